// Nelvar browser console: the transfer helpers (calls with the token, downloads, uploads,
// drops, the clipboard), the Files window and the Hotspot Page Studio.
'use strict';

// ---- helpers ----

function tokenQS(extra) {
  const q = new URLSearchParams({ t: S.t || '' });
  for (const [k, v] of Object.entries(extra || {})) q.append(k, v === undefined || v === null ? '' : String(v));
  return q.toString();
}

const LOST = () => ({ error: 'connection lost' });

async function gpost(name, body) {
  try {
    const res = await fetch(gui(name) + '?' + tokenQS(), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    const r = await res.json();
    return r && typeof r === 'object' ? r : LOST();
  } catch (e) {
    return LOST();
  }
}

async function gget(name, query) {
  try {
    const r = await (await fetch(gui(name) + '?' + tokenQS(query))).json();
    return r && typeof r === 'object' ? r : LOST();
  } catch (e) {
    return LOST();
  }
}

function downloadURL(url, name) {
  const a = h('a', { href: url, download: name || '', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
}

function downloadText(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  downloadURL(url, name);
  setTimeout(() => URL.revokeObjectURL(url), 4000);
}

// A file's path inside what was dropped or picked: the drop's folder path, else the folder
// picker's, else its own name.
const relOf = (f) => f.relPath || f.webkitRelativePath || f.name;

async function uploadFiles(files, dir, extract, zipdir) {
  const fd = new FormData();
  for (const f of files) {
    fd.append('path', relOf(f));
    fd.append('file', f, f.name);
  }
  const q = tokenQS({ dir: dir || '', extract: extract ? '1' : '', zipdir: zipdir ? '1' : '' });
  try {
    const r = await (await fetch(gui('files/upload') + '?' + q, { method: 'POST', body: fd })).json();
    return r && typeof r === 'object' ? r : LOST();
  } catch (e) {
    return LOST();
  }
}

// Every file of a drop, with the path inside each dropped folder.
async function filesFromDrop(dt) {
  const entries = [];
  for (const it of Array.from(dt.items || [])) {
    const e = it.webkitGetAsEntry ? it.webkitGetAsEntry() : null;
    if (e) entries.push(e);
  }
  if (!entries.length) return Array.from(dt.files || []);
  const out = [];
  const fileOf = (e) => new Promise((res) => e.file(res, () => res(null)));
  const readAll = async (dir) => {
    const reader = dir.createReader();
    const all = [];
    for (;;) {
      const batch = await new Promise((res) => reader.readEntries(res, () => res([])));
      if (!batch.length) return all;
      all.push(...batch);
    }
  };
  const walk = async (e, prefix) => {
    if (e.isFile) {
      const f = await fileOf(e);
      if (f) {
        f.relPath = prefix + e.name;
        out.push(f);
      }
    } else if (e.isDirectory) {
      for (const c of await readAll(e)) await walk(c, prefix + e.name + '/');
    }
  };
  for (const e of entries) await walk(e, '');
  return out;
}

function dropZone(el, cb, label) {
  const ov = h('div', { class: 'dropov', hidden: true }, label || 'Drop files to upload');
  el.append(ov);
  let depth = 0;
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  el.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth++;
    ov.hidden = false;
  });
  el.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  el.addEventListener('dragleave', (e) => {
    if (!hasFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) ov.hidden = true;
  });
  el.addEventListener('drop', async (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    ov.hidden = true;
    const files = await filesFromDrop(e.dataTransfer);
    if (files.length) cb(files);
  });
  return ov;
}

function pickFiles(opts, cb) {
  opts = opts || {};
  const inp = h('input', { type: 'file', multiple: !opts.folder, accept: opts.accept, hidden: true });
  if (opts.folder) inp.webkitdirectory = true;
  inp.addEventListener('change', () => {
    const files = Array.from(inp.files || []);
    inp.remove();
    if (files.length) cb(files);
  });
  document.body.append(inp);
  inp.click();
}

// done: the notice on success, when the caller words it its own way.
async function copyText(text, done) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (e) {
    const ta = h('textarea', { style: { position: 'fixed', left: '-9999px' } });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    try {
      ok = document.execCommand('copy');
    } catch (e2) {
      ok = false;
    }
    ta.remove();
  }
  if (!ok) {
    toast('Copy failed: select the text and press Ctrl+C', true);
    return false;
  }
  toast(done || 'Copied. Paste it into a WinBox terminal on the router.');
  return true;
}

function formText(title, text, cb) {
  return openWin('text:' + title + ':' + Date.now(), title, { w: 640, h: 420 }, (win) => {
    win.body.classList.add('col');
    const ta = h('textarea', { spellcheck: 'false', class: 'fill', 'aria-label': title });
    ta.value = text || '';
    win.body.append(h('div', { class: 'form fillbox' }, ta), h('div', { class: 'btns' },
      h('button', { type: 'button', class: 'primary', onclick: () => {
        win.close();
        cb(ta.value);
      } }, 'Use this text')));
    ta.focus();
  });
}

// ---- Files window ----

// The toast of an upload: the saved count, then any errors; bad news when there are errors.
function uploadToast(r, what) {
  if (r.error) {
    toast(r.error, true);
    return;
  }
  const errs = r.errors || [];
  toast((r.saved || []).length + what + (errs.length ? ' · ' + errs.join('; ') : ''), errs.length > 0);
}

function openFiles() {
  if (!isLocal()) return openList('files');
  return openWin('files', 'File List', { w: 860, h: 460 }, (win) => {
    win.body.classList.add('col');
    const folder = h('select', { id: 'f' + ++winSeq, 'aria-label': 'Upload into' });
    const fillFolders = async () => {
      const r = await exec('/file/print', { '.proplist': 'name,type' });
      if (r.error) return;
      const cur = folder.value;
      const dirs = r.items.filter((x) => x.type === 'directory' && x.name).map((x) => x.name).sort(collator.compare);
      // The root's value is empty, which h leaves out: an option without one would send its label.
      const root = h('option', null, '/ (top level)');
      root.value = '';
      folder.replaceChildren(root, ...dirs.map((d) => h('option', { value: d }, '/' + d)));
      folder.value = dirs.includes(cur) ? cur : '';
    };
    let view = null;
    const refresh = () => Promise.all([view.refresh(), fillFolders()]);
    const upload = async (files, extract) => {
      if (extract === undefined) {
        extract = files.some((f) => /\.zip$/i.test(f.name)) &&
          confirm('Extract the .zip file(s) into the folder? (Cancel keeps the .zip as one file)');
      }
      const r = await uploadFiles(files, folder.value, extract, false);
      uploadToast(r, ' file(s) uploaded');
      await refresh();
    };
    const newFolder = async () => {
      const name = prompt('Folder name (use / for sub-folders)', folder.value ? folder.value + '/new-folder' : 'new-folder');
      if (!name) return;
      const r = await exec('/file/add', { name, type: 'directory' });
      if (r.error) toast(r.error, true);
      await refresh();
    };
    const download = (rows) => {
      if (!rows.length) {
        toast('Select a file or folder first', true);
        return;
      }
      for (const row of rows) {
        const dir = row.type === 'directory';
        const base = row.name.split('/').pop();
        downloadURL(gui('files/download') + '?' + tokenQS({ name: row.name }), dir ? base + '.zip' : base);
      }
    };
    const extra = [
      ['Upload files…', () => pickFiles({}, (f) => upload(f))],
      ['Upload folder…', () => pickFiles({ folder: true }, (f) => upload(f, false))],
      ['New folder', newFolder],
      ['Download', download],
    ];
    if (hasFn('openTransfer')) {
      extra.push(['Import .rsc…', (rows) => {
        const rsc = rows.find((x) => /\.rsc$/i.test(x.name));
        if (!rsc) toast('Select a .rsc file first', true);
        else openTransfer('import', rsc.name);
      }]);
    }
    extra.push(['Page Studio', (rows) => openPageStudio(rows[0] && rows[0].type === 'directory' ? rows[0].name : undefined)]);
    // The table leaves the files' contents on the router: a refresh every 3 s would otherwise
    // carry every file whole. A row's dialog reads its item in full.
    const cols = S.menus['/file'] ? defaultCols(S.menus['/file']) : ['name', 'type', 'size', 'last-modified'];
    view = tableView('/file', {
      extra,
      proplist: ['.id', ...cols, 'creation-time', 'comment', 'disabled', 'dynamic'].join(','),
      dbl: async (row) => {
        const r = await exec('/file/print', {}, ['?.id=' + row['.id']]);
        openItem('/file', r.items[0] || row);
      },
    });
    win.body.append(h('div', { class: 'form frow upbar' }, h('label', { for: folder.id }, 'Upload into '), folder,
      h('span', { class: 'muted' }, 'Drag files, folders or .zip archives anywhere on this window.')), view.el);
    fillFolders();
    dropZone(win.el, (files) => upload(files), 'Drop to upload into /' + folder.value);
    win.kick = refresh;
    win.every(3000, () => view.refresh());
  });
}

// ---- Hotspot Page Studio ----

const PREVIEWS = [['login.html', 'login', 'Login'], ['login.html', 'error', 'Wrong voucher'],
  ['status.html', 'status', 'Logged in'], ['logout.html', 'logout', 'Logged out']];
const CHECK_WORD = { ok: 'OK', info: 'Info', warn: 'Check', error: 'Fix' };

// A page-set folder name from a design's name: anything but letters, digits, _ . - becomes -.
const setName = (s) => s.replace(/[^A-Za-z0-9_.-]+/g, '-');

function openPageStudio(dir) {
  if (!isLocal()) return null;
  const old = S.wins.studio;
  if (old) {
    openWin('studio');
    if (dir !== undefined && old.pick) old.pick(dir);
    return old;
  }
  const desk = deskRect();
  const w = Math.min(1180, desk.width - 24), ht = Math.min(700, desk.height - 20);
  return openWin('studio', 'Hotspot Page Studio', { w, h: ht, x: 12, y: 10 }, (win) => {
    win.body.classList.add('studio');
    let sets = [];
    let sel = dir;
    const list = h('div', { class: 'hslist', role: 'listbox', 'aria-label': 'Login page sets' });
    const head = h('div', { class: 'hshead' });
    const previews = h('div', { class: 'hsprev' });
    const check = h('div', { class: 'hscheck', role: 'region', 'aria-label': 'Pre-flight check' });
    // The browser closes a question it asks for the page, as a Cancel, when a preview commits
    // its first page (which moves the preview to a process of its own): the studio asks only
    // once the previews on show have loaded, or after three seconds for one that never does.
    let previewsShown = Promise.resolve();
    const uploadBtn = h('button', { type: 'button', onclick: async () => {
      await previewsShown;
      if (confirm('Upload a .zip archive? (Cancel to choose a folder instead)')) pickFiles({ accept: '.zip' }, install);
      else pickFiles({ folder: true }, install);
    } }, 'Upload folder or .zip…');
    const copyBtn = h('button', { type: 'button', onclick: copyDefault }, 'New copy of the default pages');
    win.body.append(
      h('div', { class: 'hsleft' }, h('h3', null, 'Login page sets'),
        h('p', { class: 'muted' }, 'Each folder with a login.html is a page set. The active set is what customers see.'),
        list, h('div', { class: 'simrow' }, uploadBtn, copyBtn),
        h('p', { class: 'muted' }, 'Tip: drag a folder or a .zip of your design onto this window.')),
      h('div', { class: 'hsright' }, head, previews, check));

    const label = (d) => (d === '' ? '/' : d);

    // Loads overlap (a pick, then a delete): only the newest may draw, or an answer from
    // before the delete brings the deleted set back.
    let loads = 0;
    async function load() {
      const mine = ++loads;
      const r = await gget('hotspot/dirs');
      if (mine !== loads) return;
      if (r.error) {
        toast(r.error, true);
        return;
      }
      sets = r.dirs || [];
      if (!sets.some((s) => s.dir === sel)) {
        const act = sets.find((s) => s.active) || sets[0];
        sel = act ? act.dir : undefined;
      }
      setKids(list, ...sets.map((s) => {
        const item = h('div', { class: 'hsitem' + (s.dir === sel ? ' sel' : ''), role: 'option', tabindex: '0',
          'aria-selected': s.dir === sel ? 'true' : 'false' },
        h('b', null, label(s.dir)), s.active ? h('span', { class: 'tag' }, 'active') : null,
        h('div', { class: 'muted' }, s.files + ' files, ' + fmtBytes(s.size)));
        const pick = () => win.pick(s.dir);
        item.addEventListener('click', pick);
        item.addEventListener('keydown', (e) => e.key === 'Enter' && pick());
        return item;
      }));
      drawSet();
    }
    win.pick = (d) => {
      sel = d;
      load();
    };

    function drawSet() {
      const s = sets.find((x) => x.dir === sel);
      if (!s) {
        setKids(head, h('p', { class: 'muted' }, 'No page set yet.'));
        previews.replaceChildren();
        previewsShown = Promise.resolve();
        check.replaceChildren();
        return;
      }
      const B = (text, fn, attrs) => h('button', Object.assign({ type: 'button', onclick: fn }, attrs || {}), text);
      setKids(head, h('h3', null, label(s.dir)), h('div', { class: 'simrow' },
        s.active ? B('Active on the hotspot', null, { disabled: true }) : B('Make active', () => activate(s.dir), { class: 'primary' }),
        B('Open live login page', () => window.open(portalURL(), '_blank', 'noopener')),
        B('Edit files', () => openFiles()),
        B('Download .zip', () => downloadURL(gui('files/download') + '?' + tokenQS({ name: s.dir }), (s.dir || 'files') + '.zip')),
        hasFn('openTransfer') ? B('Send to a real router…', () => openTransfer('real')) : null,
        B('Delete', () => remove(s))));
      const t = Date.now();
      const path = s.dir.split('/').filter((x) => x).map(encodeURIComponent).join('/');
      const frames = PREVIEWS.map(([page, state, caption]) => h('iframe', {
        src: S.base + '/hspreview/' + (path ? path + '/' : '') + page + '?state=' + state + '&_=' + t,
        sandbox: 'allow-scripts allow-forms', loading: 'lazy', title: caption }));
      previewsShown = Promise.race([
        Promise.all(frames.map((f) => new Promise((res) => f.addEventListener('load', res, { once: true })))),
        new Promise((res) => setTimeout(res, 3000))]);
      setKids(previews, ...frames.map((f, i) => h('figure', { class: 'phone' }, f, h('figcaption', null, PREVIEWS[i][2]))));
      runCheck(s.dir);
    }

    async function runCheck(d) {
      setKids(check, h('h3', null, 'Pre-flight check'), h('p', { class: 'muted' }, 'Checking…'));
      const r = await gget('hotspot/check', { dir: d });
      if (sel !== d) return;
      const items = r.error ? [] : r.items || [];
      setKids(check, h('h3', null, 'Pre-flight check'), ...items.map((it) => {
        const hosts = it.hosts || [];
        const btn = hosts.length ? h('button', { type: 'button', class: 'small', onclick: async () => {
          btn.disabled = true;
          for (const host of hosts) {
            await exec('/ip/hotspot/walled-garden/add', { 'dst-host': host, comment: 'added by Page Studio for ' + label(d) });
          }
          toast(hosts.length + ' host(s) allowed before login');
        } }, 'Add to walled garden') : null;
        return h('div', { class: 'hsfind ' + (it.level || '') },
          h('b', null, CHECK_WORD[it.level] || it.level || ''), ' ', h('span', null, it.text), btn ? ' ' : null, btn);
      }));
    }

    async function activate(d) {
      const r = await gpost('hotspot/activate', { dir: d });
      if (r.error) toast(r.error, true);
      else {
        toast(label(d) + ' is now the hotspot login page');
        load();
      }
    }

    async function remove(s) {
      if (s.active) {
        toast('Make another set active first', true);
        return;
      }
      await previewsShown;
      if (!confirm('Delete the folder ' + label(s.dir) + ' and all its files?')) return;
      const r = await exec('/file/remove', { numbers: s.dir });
      if (r.error) toast(r.error, true);
      sel = undefined;
      load();
    }

    async function copyDefault() {
      await previewsShown;
      const name = prompt('New folder name', 'hotspot-custom');
      if (!name) return;
      const r = await gpost('hotspot/copy', { from: 'hotspot', to: name });
      if (r.error) {
        toast(r.error, true);
        return;
      }
      sel = name;
      await load();
      toast('Copied the default pages to ' + name + '. Edit them in Files or download, edit and upload again.');
    }

    async function install(files) {
      if (!files.length) return;
      const zip = files.length === 1 && /\.zip$/i.test(files[0].name);
      const first = relOf(files[0]).split('/');
      const suggest = setName(zip ? files[0].name.replace(/\.zip$/i, '') : first.length > 1 ? first[0] : 'hotspot-new');
      await previewsShown;
      const name = prompt('Name of the new page set folder', suggest);
      if (!name) return;
      let r;
      if (zip) r = await uploadFiles(files, name, true, false);
      else {
        // The dropped folder's own name gives way to the set's.
        for (const f of files) {
          const parts = relOf(f).split('/');
          f.relPath = parts.length > 1 ? parts.slice(1).join('/') : parts[0];
        }
        r = await uploadFiles(files, name, false, false);
      }
      if (r.error) {
        toast(r.error, true);
        return;
      }
      const errs = r.errors || [];
      toast((r.saved || []).length + ' files installed in ' + name + (errs.length ? ' · ' + errs.join('; ') : ''), errs.length > 0);
      sel = name;
      load();
    }

    dropZone(win.el, install, 'Drop a page folder or .zip to install it');
    win.kick = load;
    load();
  });
}
