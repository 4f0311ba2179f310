// Nelvar browser console: the Configuration Transfer window: export the simulator's
// configuration as a script for a real model, import a script after an analysis, and clone
// from, send to and diagnose a real router.
'use strict';

// ---- syntax colouring ----

const RSC_ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
const rscSpan = (cls, text) => '<span class="' + cls + '">' + text + '</span>';

// One script line as HTML: escaped first, so that nothing of the script becomes markup.
function hlLine(raw) {
  const line = raw.replace(/[&<>]/g, (c) => RSC_ESC[c]);
  if (/^\s*#/.test(line)) return rscSpan('c-cm', line);
  if (line.startsWith('/')) return rscSpan('c-path', line);
  if (line.startsWith(':')) return rscSpan('c-kw', line);
  const kw = /^(\s*)(add|set|remove)(?=\s|$)/.exec(line);
  const head = kw ? kw[1] + rscSpan('c-kw', kw[2]) : '';
  const rest = kw ? line.slice(kw[0].length) : line;
  return head + rest.replace(/"(?:[^"\\]|\\.)*"?|(?<=^|\s)[a-z0-9.-]+(?==)/g,
    (m) => rscSpan(m[0] === '"' ? 'c-str' : 'c-key', m));
}

function hlRSC(text) {
  return String(text || '').split('\n').map(hlLine).join('\n');
}

// A script shown in a scrolling box, coloured and laid out only where it is in view: an
// export of thousands of lines would otherwise hold the page for a second at every change.
const RSC_LINE_H = 18;
const RSC_OVERSCAN = 40;

function rscView(box) {
  let lines = [];
  const space = h('div', { class: 'rscspace' });
  const body = h('div', { class: 'rscbody' });
  space.append(body);
  box.replaceChildren(space);
  let drawn = null, queued = false;
  const draw = () => {
    queued = false;
    const top = box.scrollTop, height = box.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / RSC_LINE_H) - RSC_OVERSCAN);
    const last = Math.min(lines.length, Math.ceil((top + height) / RSC_LINE_H) + RSC_OVERSCAN);
    const key = first + ':' + last;
    if (key === drawn) return;
    drawn = key;
    body.style.transform = 'translateY(' + first * RSC_LINE_H + 'px)';
    body.innerHTML = hlRSC(lines.slice(first, last).join('\n'));
  };
  box.addEventListener('scroll', () => {
    if (!queued) {
      queued = true;
      requestAnimationFrame(draw);
    }
  });
  return {
    set(text) {
      lines = String(text || '').split('\n');
      space.style.height = lines.length * RSC_LINE_H + 'px';
      drawn = null;
      draw();
    },
  };
}

// ---- connection diagnosis ----

const PORT_WORD = { open: 'answers', refused: 'refused', silent: 'no reply', unreachable: 'no route', error: 'error' };

function codeBox(cmd, label) {
  return h('div', { class: 'codebox' }, label ? h('div', { class: 'muted' }, label) : null,
    h('pre', { class: 'code' }, cmd), h('button', { type: 'button', class: 'small', onclick: () => copyText(cmd) }, 'Copy'));
}

function renderDiag(d, recheck) {
  d = d || {};
  const ports = d.ports || [], fix = d.fix || [];
  const good = d.api === 'open' && !fix.length;
  const link = d.self ? 'same address' : d.sameNet ? 'same network' : 'through a gateway';
  const seen = d.vendor && d.mac ? 'MikroTik MAC ' + d.mac : d.seen || (d.mac ? 'MAC ' + d.mac : '');
  const box = h('div', { class: 'diag ' + (good ? 'good' : 'bad'), role: 'region', 'aria-label': 'Diagnosis' },
    h('h4', null, d.headline || ''),
    h('div', { class: 'diagpath' + (d.sameNet || d.self ? '' : ' routed') },
      h('div', { class: 'node' }, h('b', null, 'This PC'), h('div', null, d.localIp || 'unknown'), h('div', { class: 'muted' }, d.localNet || '')),
      h('div', { class: 'diaglink' }, link),
      h('div', { class: 'node' }, h('b', null, 'Router'), h('div', null, d.host || ''), h('div', { class: 'muted' }, seen))),
    h('div', { class: 'tiles' }, ...ports.map((p) => {
      const time = p.state === 'silent' ? 'waited ' + ((p.ms || 0) / 1000).toFixed(1) + ' s' : (p.ms || 0) + ' ms';
      const tip = ['Used for: ' + (p.need || ''), p.detail || '', time].filter((x) => x).join('\n');
      return h('div', { class: 'tile ' + (p.state || ''), title: tip },
        h('b', null, p.name || p.svc || ''), h('div', null, String(p.port || '')), h('div', null, PORT_WORD[p.state] || p.state || ''));
    })));
  if ((d.explain || []).length) box.append(h('h4', null, 'What this means'), ...d.explain.map((t) => h('p', null, t)));
  if (fix.length) {
    box.append(h('h4', null, fix.length === 1 ? 'How to fix it' : 'Ways to fix it'), ...fix.map((f) => h('div', { class: 'fix' },
      h('b', null, f.title || ''), f.text ? h('p', null, f.text) : null,
      f.cmd ? codeBox(f.cmd) : null, f.undo ? codeBox(f.undo, 'To remove it afterwards') : null)));
  }
  if (recheck) box.append(h('button', { type: 'button', onclick: recheck }, 'Check again'));
  return box;
}

// ---- helpers ----

const textLines = (s) => (s ? s.split('\n').length - (s.endsWith('\n') ? 1 : 0) : 0);
const fileSafe = (s) => s.replace(/[^A-Za-z0-9_.-]+/g, '-');
const REAL_DEFAULTS = { host: '192.168.88.1', user: 'admin', apiPort: 8728, ftpPort: 21, sshPort: 22, method: 'auto' };

// A port field: its number, or the default when it is empty or not a number.
function portOf(text, def) {
  const s = String(text || '').trim();
  const n = /^\d+$/.test(s) ? parseInt(s, 10) : NaN;
  return n > 0 && n <= 65535 ? n : def;
}

function field(label, input) {
  input.id = input.id || 'x' + ++winSeq;
  return [h('label', { for: input.id }, label), input];
}

// ---- the window ----

const XFER_TABS = [['export', 'Export to a real router'], ['import', 'Import a configuration'], ['real', 'Real router (clone or send)']];

function openTransfer(tab, data) {
  if (!isLocal()) {
    toast('Config transfer works on the simulator session', true);
    return null;
  }
  tab = XFER_TABS.some(([k]) => k === tab) ? tab : 'export';
  // The Files window hands over the name of a stored file.
  if (typeof data === 'string') data = { file: data };
  const old = S.wins.transfer;
  if (old) {
    openWin('transfer');
    old.show(tab, data);
    return old;
  }
  const desk = deskRect();
  return openWin('transfer', 'Configuration Transfer', { w: Math.min(1060, desk.width - 30), h: Math.min(660, desk.height - 24) }, (win) => {
    win.body.classList.add('xfer');
    const X = { sections: null, lastScript: '', panes: {} };
    const tabs = h('div', { class: 'tabs', role: 'tablist' });
    const panes = h('div', { class: 'xpanes' });
    const buttons = {};
    for (const [key, label] of XFER_TABS) {
      buttons[key] = h('button', { type: 'button', role: 'tab', 'aria-selected': 'false', onclick: () => win.show(key) }, label);
      tabs.append(buttons[key]);
    }
    win.body.append(tabs, panes);
    const builders = { export: buildExport, import: buildImport, real: buildReal };

    win.show = async (key, start) => {
      for (const [k, b] of Object.entries(buttons)) b.setAttribute('aria-selected', String(k === key));
      for (const [k, p] of Object.entries(X.panes)) p.el.hidden = k !== key;
      if (!X.sections) {
        const r = await gget('config/sections');
        if (!r.error) X.sections = r;
      }
      if (!X.panes[key]) {
        X.panes[key] = builders[key]();
        X.panes[key].el.hidden = buttons[key].getAttribute('aria-selected') !== 'true';
        panes.append(X.panes[key].el);
      }
      X.panes[key].shown(start);
    };

    const secs = () => X.sections || { sections: [], models: [], current: '', identity: '' };
    const boardOf = (key) => (secs().models.find((m) => m.key === key) || {}).board || key || '';

    // ---- export ----
    function buildExport() {
      const s = secs();
      const boxes = s.sections.map((sec) => {
        const cb = h('input', { type: 'checkbox', value: sec.key });
        cb.checked = sec.key !== 'services';
        return cb;
      });
      const sensitive = h('input', { type: 'checkbox' });
      // A user who may not see secrets starts with an export it may make.
      sensitive.checked = s.sensitive !== false;
      const target = h('select', { id: 'x' + ++winSeq },
        ...s.models.map((m) => h('option', { value: m.key }, m.board + (m.key === s.current ? '  (this simulator)' : ''))));
      target.value = s.current;
      const kind = 'xk' + ++winSeq;
      const addKind = h('input', { type: 'radio', name: kind, value: 'add' });
      const fullKind = h('input', { type: 'radio', name: kind, value: 'full' });
      addKind.checked = true;
      const fileName = h('input', { id: 'x' + ++winSeq, spellcheck: 'false' });
      fileName.value = fileSafe(s.identity || 'nelvar') + '.rsc';
      const status = h('div', { class: 'msg', role: 'status', 'aria-label': 'Export status' });
      const notes = h('ul', { class: 'xnotes' });
      const pre = h('pre', { class: 'rsc', 'aria-label': 'Exported script' });
      const view = rscView(pre);
      const name = () => fileName.value.trim() || 'nelvar-config.rsc';
      let timer = null, seq = 0;

      async function run() {
        clearTimeout(timer);
        const my = ++seq;
        const r = await gpost('config/export', {
          sections: boxes.filter((b) => b.checked).map((b) => b.value), sensitive: sensitive.checked,
          target: target.value, full: fullKind.checked, wrap: true, fileName: name(),
        });
        if (my !== seq) return;
        if (r.error) {
          status.textContent = r.error;
          status.className = 'msg err';
          return;
        }
        const script = r.script || '';
        const warns = r.warnings || [];
        X.lastScript = script;
        view.set(script);
        status.className = 'msg';
        status.textContent = (r.lines || 0) + ' commands, ' + textLines(script) + ' lines' + (warns.length ? ', ' + warns.length + ' note(s)' : '');
        notes.replaceChildren(...warns.map((w) => h('li', null, w)));
      }
      const later = () => {
        clearTimeout(timer);
        timer = setTimeout(run, 150);
      };
      win.closers.push(() => clearTimeout(timer));

      async function save() {
        const n = name();
        let r = await exec('/file/add', { name: n, contents: X.lastScript });
        if (r.error && r.error.includes('already')) r = await exec('/file/set', { numbers: n, contents: X.lastScript });
        if (r.error) toast(r.error, true);
        else toast('Saved as ' + n + ' in Files');
      }
      const B = (text, fn) => h('button', { type: 'button', onclick: fn }, text);
      const el = h('div', { class: 'xpane xexport' },
        h('div', { class: 'xleft' },
          h('h4', null, 'What to include'),
          h('div', { class: 'xsecs' }, ...boxes.map((b, i) => h('label', { class: 'check' }, b, ' ' + s.sections[i].title))),
          h('label', { class: 'check' }, sensitive, ' Include passwords and keys (vouchers, PPP secrets, Wi-Fi keys)'),
          h('div', { class: 'vform' }, ...field('Target router', target)),
          h('p', { class: 'muted' }, 'Pick the real router model. Ports it does not have are left out and listed below.'),
          h('h4', null, 'Script type'),
          h('label', { class: 'check' }, addKind, ' Add to a router that is already set up'),
          h('label', { class: 'check' }, fullKind, ' Full configuration for a freshly reset router'),
          h('div', { class: 'vform' }, ...field('File name', fileName))),
        h('div', { class: 'xright' }, status,
          h('div', { class: 'simrow' },
            B('Copy', () => copyText(X.lastScript, 'Copied to the clipboard')),
            B('Save to router files', save),
            B('Send to a real router…', () => win.show('real', { script: X.lastScript, fileName: name() })),
            B('Download .rsc', () => downloadText(X.lastScript, name()))),
          notes, pre));
      for (const c of [...boxes, sensitive, target, addKind, fullKind]) c.addEventListener('change', later);
      fileName.addEventListener('input', later);
      return { el, shown: () => run() };
    }

    // ---- import ----
    function buildImport() {
      const I = { text: '', name: '', info: null, file: '' };
      const pick = h('select', { id: 'x' + ++winSeq });
      const result = h('div', { class: 'xresult', role: 'region', 'aria-label': 'Analysis' });
      const report = h('div', { class: 'xreport', role: 'region', 'aria-label': 'Import report' });

      async function fillPick() {
        const r = await exec('/file/print', { '.proplist': 'name,type' });
        const first = h('option', null, 'Or pick from router files…');
        first.value = '';
        const names = (r.error ? [] : r.items).map((x) => x.name || '').filter((n) => /\.(rsc|txt)$/i.test(n)).sort(collator.compare);
        pick.replaceChildren(first, ...names.map((n) => h('option', { value: n }, n)));
      }
      pick.addEventListener('change', () => {
        if (pick.value) analyse({ file: pick.value }, pick.value);
      });

      async function fromFile(f) {
        if (!f) return;
        if (/\.backup$/i.test(f.name)) {
          report.replaceChildren();
          setKids(result, h('p', { class: 'warnnote' }, f.name + ' is a binary RouterOS backup. ',
            'Backups are encrypted and only restore on the same kind of router, so they cannot be read here. On the router run ',
            h('code', null, '/export show-sensitive file=myrouter'), ' and import myrouter.rsc instead.'));
          return;
        }
        let text;
        try {
          text = await f.text();
        } catch (e) {
          toast('Could not read ' + f.name, true);
          return;
        }
        analyse({ text }, f.name);
      }

      async function analyse(body, name) {
        report.replaceChildren();
        setKids(result, h('p', { class: 'muted' }, 'Analysing…'));
        const r = await gpost('config/analyze', body);
        if (r.error) {
          setKids(result, h('p', { class: 'err' }, r.error));
          return;
        }
        showInfo(body.file ? r.text || '' : body.text, r.info, name, body.file || '');
      }

      // A router file is imported by its name, so that the router runs it as the file it is,
      // within the rights of whoever wrote it, rather than as text the user typed.
      function showInfo(text, info, name, file) {
        Object.assign(I, { text, info, name, file });
        report.replaceChildren();
        if (!info || !info.commands) {
          setKids(result, h('p', { class: 'warnnote' }, 'No RouterOS commands found in this file.'));
          return;
        }
        const current = info.currentBoard || boardOf(info.current);
        const kids = [h('p', { class: 'xhead' }, (name || 'Script') + ' — ' + info.commands + ' commands' +
          (info.version ? ', exported by RouterOS ' + info.version : '') + (info.modelLine ? ' on ' + info.modelLine : ''))];
        const other = info.matchKey && info.matchKey !== info.current;
        const grp = 'xm' + ++winSeq;
        const sw = h('input', { type: 'radio', name: grp, value: 'switch' });
        const keep = h('input', { type: 'radio', name: grp, value: 'keep' });
        sw.checked = true;
        kids.push(h('h4', null, 'Router model'));
        if (other) {
          kids.push(h('label', { class: 'check' }, sw, ' Switch the simulator to ' + info.matchBoard + ' first (recommended: same ports as the real router)'),
            h('label', { class: 'check' }, keep, ' Keep ' + current + ' and map the interfaces below'));
        } else if (info.matchKey) {
          kids.push(h('p', null, 'This file comes from the same model as the simulator (' + current + ').'));
        } else {
          kids.push(h('p', null, 'The file does not name a known model. It will be imported into the ' + current + '.'));
        }
        const mapBox = h('div', { class: 'xmap' });
        let selects = [];
        const drawMap = () => {
          const missing = (other && sw.checked ? info.missingIfSwitched : info.missing) || [];
          const avail = info.available || [];
          selects = missing.map((m) => {
            const s = h('select', { 'aria-label': m, 'data-if': m });
            const skipOpt = h('option', null, 'skip lines using it');
            skipOpt.value = '';
            s.replaceChildren(skipOpt, ...avail.map((a) => h('option', { value: a }, a)));
            return s;
          });
          if (!missing.length) {
            mapBox.replaceChildren();
            return;
          }
          mapBox.replaceChildren(h('h4', null, 'Interfaces this router does not have'),
            h('p', { class: 'muted' }, 'Choose where each one should go, or skip the lines that use it.'),
            h('div', { class: 'vform' }, ...selects.flatMap((s) => field(s.dataset.if, s))));
        };
        sw.addEventListener('change', drawMap);
        keep.addEventListener('change', drawMap);
        drawMap();
        kids.push(mapBox);
        const hw = 'xh' + ++winSeq;
        const replace = h('input', { type: 'radio', name: hw, value: 'replace' });
        const merge = h('input', { type: 'radio', name: hw, value: 'merge' });
        replace.checked = !!info.fullConfig;
        merge.checked = !info.fullConfig;
        // An export carries no login passwords: the users it adds come without one.
        const bare = (info.noPassword || []).length ? ' The users ' + info.noPassword.join(', ') + ' of the file, which this router lacks, come back without a password: an export carries none.' : '';
        kids.push(h('h4', null, 'How to import'),
          h('label', { class: 'check' }, replace, ' Replace the configuration (like reset no-defaults and run-after-reset). Keeps your admin login, the other users and files.' + bare),
          h('label', { class: 'check' }, merge, ' Merge into the current configuration (add or update items)'));
        if ((info.unsupported || []).length) kids.push(h('p', { class: 'warnnote' }, 'Not simulated, these menus will be skipped: ' + info.unsupported.join(', ')));
        if (info.sensitiveHidden) {
          kids.push(h('p', { class: 'warnnote' }, 'This export has no passwords. Vouchers and PPP secrets will be created with empty passwords. Export with show-sensitive to include them.'));
        }
        const restartNote = h('span', { class: 'muted' }, 'The simulator restarts while the file is applied.');
        const go = h('button', { type: 'button', class: 'primary' }, 'Import');
        const syncNote = () => { restartNote.hidden = !replace.checked; };
        replace.addEventListener('change', syncNote);
        merge.addEventListener('change', syncNote);
        syncNote();
        go.addEventListener('click', async () => {
          if (replace.checked && !confirm('Replace the simulator configuration with this file?')) return;
          const mapping = {};
          for (const s of selects) mapping[s.dataset.if] = s.value;
          go.disabled = true;
          go.textContent = 'Importing…';
          const source = I.file ? { file: I.file } : { text: I.text };
          const r = await gpost('config/import', { ...source, mapping, replace: replace.checked, model: other && sw.checked ? info.matchKey : '' });
          go.disabled = false;
          go.textContent = 'Import';
          showReport(r);
          setTimeout(() => {
            refreshInfo();
            refreshAll();
          }, 1500);
        });
        kids.push(h('div', { class: 'simrow' }, go, restartNote));
        setKids(result, ...kids);
      }

      function showReport(r) {
        if (r.error) {
          setKids(report, h('p', { class: 'err' }, r.error));
          return;
        }
        const problems = (r.err || 0) + (r.warn || 0) + (r.skipped || 0);
        const only = h('input', { type: 'checkbox' });
        only.checked = problems > 0;
        const body = h('tbody');
        const draw = () => setKids(body, ...(r.lines || []).filter((l) => !only.checked || l.status !== 'ok').map((l) =>
          h('tr', { class: 'st-' + l.status }, h('td', null, String(l.line)), h('td', null, l.status), h('td', { title: l.text }, l.text),
            h('td', { title: l.msg || '' }, l.msg || ''))));
        only.addEventListener('change', draw);
        draw();
        const bare = (r.noPassword || []).length ? h('p', { class: 'warnnote' }, 'Users added without a password: ' + r.noPassword.join(', ') + '. Set one for each under System > Users.') : null;
        setKids(report, h('p', { class: 'xhead', role: 'status' }, 'Imported ' + r.commands + ' commands in ' + r.duration), bare,
          h('div', { class: 'chips' }, h('span', { class: 'chip ok' }, r.ok + ' ok'), h('span', { class: 'chip warn' }, r.warn + ' warnings'),
            h('span', { class: 'chip bad' }, r.err + ' errors'), h('span', { class: 'chip' }, r.skipped + ' skipped')),
          h('label', { class: 'check' }, only, ' Only show problems'),
          h('div', { class: 'tscroll' }, h('table', { class: 'tbl plain', 'aria-label': 'Import lines' },
            h('thead', null, h('tr', null, ...['Line', 'Result', 'Command', 'Details'].map((c) => h('th', { scope: 'col' }, c)))), body)));
      }

      const el = h('div', { class: 'xpane ximport' },
        h('div', { class: 'xsources' },
          h('div', { class: 'xdrop' }, h('b', null, 'Drop a .rsc export here'),
            h('p', { class: 'muted' }, 'Make one on the real router with  /export show-sensitive file=myrouter  then download it from WinBox > Files.')),
          h('div', { class: 'simrow' },
            h('button', { type: 'button', onclick: () => pickFiles({ accept: '.rsc,.txt,.backup,.auto.rsc' }, (f) => fromFile(f[0])) }, 'Choose file…'),
            pick,
            h('button', { type: 'button', onclick: () => formText('Paste a RouterOS script', '', (t) => analyse({ text: t }, 'pasted script')) }, 'Paste text…'))),
        result, report);
      dropZone(el, (files) => fromFile(files[0]), 'Drop the .rsc file');
      return {
        el,
        shown(start) {
          fillPick();
          if (start && start.script !== undefined) {
            showInfo(start.script, start.info, start.name || 'cloned router');
          } else if (start && start.file) analyse({ file: start.file }, start.file);
        },
      };
    }

    // ---- real router ----
    function buildReal() {
      const kept = Object.assign({}, REAL_DEFAULTS, store.get('realrouter', {}) || {});
      const inp = (v, attrs) => {
        const i = h('input', Object.assign({ spellcheck: 'false' }, attrs || {}));
        i.value = v === undefined || v === null ? '' : String(v);
        return i;
      };
      const host = inp(kept.host), user = inp(kept.user), pass = inp('', { type: 'password', placeholder: 'router password', autocomplete: 'off' });
      const apiPort = inp(kept.apiPort, { 'aria-label': 'API port', inputmode: 'numeric' });
      const sshPort = inp(kept.sshPort, { 'aria-label': 'SSH port', inputmode: 'numeric' });
      const ftpPort = inp(kept.ftpPort, { 'aria-label': 'FTP port', inputmode: 'numeric' });
      const method = h('select', null, h('option', { value: 'auto' }, 'Automatic: API, then SSH'),
        h('option', { value: 'api' }, 'API only'), h('option', { value: 'ssh' }, 'SSH only'));
      method.value = ['auto', 'api', 'ssh'].includes(kept.method) ? kept.method : 'auto';
      const out = h('div', { class: 'xrealout', role: 'region', 'aria-label': 'Connection result' });
      const log = h('pre', { class: 'xlog', role: 'log', 'aria-label': 'Log', hidden: true });
      let pending = null;

      function opts() {
        const o = {
          host: host.value.trim(), user: user.value.trim(), password: pass.value,
          apiPort: portOf(apiPort.value, 8728), ftpPort: portOf(ftpPort.value, 21), sshPort: portOf(sshPort.value, 22), method: method.value,
        };
        store.set('realrouter', { host: o.host, user: o.user, apiPort: o.apiPort, ftpPort: o.ftpPort, sshPort: o.sshPort, method: o.method });
        return o;
      }
      const bad = (text) => setKids(out, h('p', { class: 'err' }, text));
      const busy = async (btn, label, work) => {
        const old = btn.textContent;
        btn.disabled = true;
        btn.textContent = label;
        try {
          await work();
        } finally {
          btn.disabled = false;
          btn.textContent = old;
        }
      };
      const showLog = (r) => {
        const lines = (r.log || []).join('\n');
        log.textContent = lines + (r.error ? (lines ? '\n\n' : '') + r.error : '');
        log.classList.toggle('bad', !!r.error);
        log.hidden = !log.textContent;
      };

      const checkBtn = h('button', { type: 'button', title: 'Check which MikroTik ports answer, without logging in' }, 'Check ports');
      const check = () => busy(checkBtn, 'Checking…', async () => {
        const o = opts();
        setKids(out, h('p', { class: 'muted' }, 'Checking the MikroTik ports on ' + o.host + '. This takes up to 5 seconds…'));
        const r = await gpost('real/diagnose', o);
        if (r.error) bad(r.error);
        else setKids(out, renderDiag(r.diag, check));
      });
      checkBtn.addEventListener('click', check);

      const testBtn = h('button', { type: 'button', class: 'primary' }, 'Test connection');
      testBtn.addEventListener('click', () => busy(testBtn, 'Connecting…', async () => {
        const o = opts();
        const r = await gpost('real/probe', o);
        if (r.error) {
          if (r.diag) setKids(out, renderDiag(r.diag), h('details', null, h('summary', null, 'Technical details'), h('pre', null, r.error)));
          else bad(r.error);
          return;
        }
        const p = h('p', null, h('b', null, r.identity || 'Router'),
          ' — ' + (r.model || r.board || '') + ', RouterOS ' + (r.version || '') + ', up ' + (r.uptime || '') + '. Connected over ' + (r.via || '') + '. ' +
          (r.matchKey ? 'Matches the simulator model ' + r.matchBoard + '. ' : 'No matching simulator model. ') +
          (r.ftp ? 'FTP is available.' : 'FTP is not available, so hotspot pages cannot be copied. ') +
          ((r.hotspotDirs || []).length ? ' Hotspot pages: ' + r.hotspotDirs.join(', ') + '.' : ''));
        const kids = [p];
        if (r.via === 'SSH' && o.method !== 'ssh') {
          kids.push(h('p', { class: 'warnnote' }, 'The API port did not answer, so Nelvar used SSH. Clone, send and /import work over SSH. Click Check ports to see why the API is blocked.'));
        }
        if (!r.ftp && r.ftpError) kids.push(h('p', { class: 'muted small' }, r.ftpError));
        setKids(out, ...kids);
      }));

      const files = h('input', { type: 'checkbox' });
      files.checked = true;
      const cloneBtn = h('button', { type: 'button' }, 'Clone into the simulator');
      cloneBtn.addEventListener('click', () => busy(cloneBtn, 'Reading the router…', async () => {
        const o = opts();
        const r = await gpost('real/clone', Object.assign(o, { files: files.checked }));
        showLog(r);
        if (r.error) {
          if (r.diag) setKids(out, renderDiag(r.diag), h('details', null, h('summary', null, 'Technical details'), h('pre', null, r.error)));
          else bad(r.error);
          return;
        }
        if (r.diag) setKids(out, renderDiag(r.diag));
        toast('Router read. Review and import it.');
        win.show('import', { script: r.script || '', info: r.info, name: 'clone of ' + o.host });
      }));

      const sendName = inp('nelvar-config.rsc');
      sendName.id = 'x' + ++winSeq;
      const pages = h('select', { id: 'x' + ++winSeq });
      const run = h('input', { type: 'checkbox' });
      const runWarn = h('p', { class: 'warnnote', hidden: true }, 'This changes the live router. Test the file on a spare router first. With a full-configuration script the router resets itself.');
      run.addEventListener('change', () => { runWarn.hidden = !run.checked; });
      const uses = h('p', { class: 'muted' }, 'Uses the script from the Export tab.');
      async function fillPages() {
        const r = await gget('hotspot/dirs');
        const cur = pages.value;
        const none = h('option', null, 'No hotspot pages');
        none.value = '';
        const dirs = r.error ? [] : r.dirs || [];
        pages.replaceChildren(none, ...dirs.map((d) => h('option', { value: d.dir }, (d.dir || '/') + (d.active ? ' (active)' : ''))));
        pages.value = dirs.some((d) => d.dir === cur) ? cur : '';
      }
      const sendBtn = h('button', { type: 'button', class: 'primary' }, 'Send to the router');
      sendBtn.addEventListener('click', () => busy(sendBtn, 'Sending…', async () => {
        const o = opts();
        let script = pending ? pending.script : X.lastScript;
        if (!script) {
          const r = await gpost('config/export', { sensitive: true, wrap: true });
          if (r.error) {
            bad(r.error);
            return;
          }
          script = r.script || '';
        }
        const fileName = sendName.value.trim() || 'nelvar-config.rsc';
        const steps = ['upload ' + fileName];
        if (pages.value) steps.push('upload the ' + pages.value + ' page folder');
        if (run.checked) steps.push('RUN /import on the router');
        if (!confirm('Connect to ' + o.host + ' and ' + steps.join(', ') + '?')) return;
        const r = await gpost('real/send', Object.assign(o, { script, fileName, run: run.checked, pagesDir: pages.value }));
        showLog(r);
        if (r.diag) setKids(out, renderDiag(r.diag));
        else if (r.error) bad(r.error);
        toast(r.error ? 'Send failed' : 'Sent to ' + o.host, !!r.error);
      }));

      const grid = h('div', { class: 'vform' }, ...field('Router address', host), ...field('User', user), ...field('Password', pass),
        ...field('Connect using', method),
        h('label', null, 'Ports'), h('div', { class: 'simrow xports' }, 'API ', apiPort, ' SSH ', sshPort, ' FTP ', ftpPort));
      const el = h('div', { class: 'xpane xreal' },
        h('div', { class: 'xleft' }, grid, h('div', { class: 'simrow' }, testBtn, checkBtn),
          h('p', { class: 'muted' }, 'Nelvar logs in with the RouterOS API (port 8728). If that port is off or blocked it tries SSH (port 22). FTP (port 21) copies files and hotspot pages.'),
          out),
        h('div', { class: 'xright' },
          h('div', { class: 'card xcard' }, h('h3', null, 'Clone a real router into the simulator'),
            h('p', null, 'Reads the configuration over the API (or SSH) without changing anything on the router, then lets you review and import it. Hotspot vouchers and PPP secrets come with their passwords.'),
            h('label', { class: 'check' }, files, ' Also copy the hotspot login pages (FTP, or SCP over SSH)'), h('div', { class: 'simrow' }, cloneBtn)),
          h('div', { class: 'card xcard' }, h('h3', null, 'Send to the real router'),
            h('p', null, 'Uploads the exported script, and optionally a hotspot page folder, into the router\'s Files.'), uses,
            h('div', { class: 'vform' }, ...field('File name', sendName), ...field('Hotspot pages', pages)),
            h('label', { class: 'check' }, run, ' Run /import on the router after uploading'), runWarn, h('div', { class: 'simrow' }, sendBtn)),
          log));
      return {
        el,
        shown(start) {
          fillPages();
          if (start && start.script) {
            pending = { script: start.script, fileName: start.fileName || 'nelvar-config.rsc' };
            sendName.value = pending.fileName;
            uses.textContent = 'Ready to send ' + pending.fileName + ' (' + textLines(pending.script) + ' lines) from the Export tab.';
          }
        },
      };
    }

    win.show(tab, data);
  });
}
