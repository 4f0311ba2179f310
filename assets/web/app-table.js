// Nelvar browser console: the table view of a menu, list windows, the item dialog, the
// single-menu window and the traffic graph.
'use strict';

// Height of one drawn line of a table, in CSS pixels (app.css uses the same).
const LINE_H = 22;
// Lines drawn beyond the visible ones, above and below.
const OVERSCAN = 12;
// Table views made in this page, each the key of its rows in the rows worker.
let tableSeq = 0;

// Making the locale's collator takes tens of milliseconds: it is made at its first use (or
// while the login page waits for input), not while the page loads.
let collatorMade = null;
const collator = {
  compare: (a, b) => (collatorMade || (collatorMade = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }))).compare(a, b),
};

function isReadOnlyPath(path, ro) {
  return !!ro || (S.info.local === false && path.startsWith('/sim'));
}

// The columns a table shows when its caller names none.
function defaultCols(m) {
  let cols = m.cols && m.cols.length ? m.cols
    : m.fields.filter((f) => !f.hide && f.n !== 'comment' && f.n !== 'disabled').slice(0, 6).map((f) => f.n);
  // Stored code runs as its owner: a list of it says whose each row is.
  if (m.F.owner && m.F.policy && !cols.includes('owner')) cols = [cols[0], 'owner', ...cols.slice(1)];
  return cols;
}

function flagsOf(m, row) {
  let s = '';
  for (const fl of m.flags || []) if (row[fl.f] === fl.v) s += fl.c;
  return s;
}

// A sort key: numbers compare as numbers when both values begin as numbers.
function sortKey(v) {
  const s = v === undefined || v === null ? '' : String(v);
  const n = parseFloat(s);
  return { s, n, num: !isNaN(n), lead: /^[0-9.]/.test(s) };
}

function compareKeys(a, b) {
  if (a.num && b.num && a.lead && a.n !== b.n) return a.n < b.n ? -1 : 1;
  return collator.compare(a.s, b.s);
}

const LOG_COLOURS = [[/error|critical/, '#D64545'], [/warning/, '#9a6b00'], [/account/, '#0F7B8A']];

// A table of a menu's items with its toolbar, find box and status line. Options: cols, ro,
// preset (for new items), extra ([label, action(selectedRows, refresh)]), log, dbl(row),
// proplist (the properties to read, in place of the shown columns, flags and labels).
// Only the lines in view are drawn, so a table of many thousand rows stays light to refresh
// and to scroll; sorting, filtering, selection and counts work over all rows.
function tableView(path, opts) {
  opts = opts || {};
  const m = S.menus[path];
  if (!m) {
    return { el: h('div', { class: 'note' }, 'Unknown menu ' + path), refresh() {}, rows: [], selected: () => [] };
  }
  const ro = isReadOnlyPath(path, opts.ro);
  const cols = opts.log ? ['time', 'topics', 'message'] : opts.cols || defaultCols(m);
  const st = { rows: [], gen: 0, sel: new Set(), sortCol: null, dir: 1, filter: '', err: '', printErr: false, last: null, busy: false };
  const key = ++tableSeq;
  // The table reads only what it shows, flags and labels; a row's dialog reads the item whole.
  const proplist = opts.proplist || ['.id', ...cols, 'comment', 'disabled', 'dynamic', 'invalid',
    ...(m.flags || []).map((fl) => fl.f), ...LABEL_KEYS.filter((k) => m.F[k])].filter((k, i, a) => a.indexOf(k) === i).join(',');
  let shown = []; // the rows after filter and sort
  // The lines to draw: k for the row shown[k], ~k for the comment line above it (whole numbers
  // keep ten thousand lines cheap to rebuild).
  let lines = [];
  const lineRow = (i) => (i >= 0 && i < lines.length ? shown[lines[i] < 0 ? ~lines[i] : lines[i]] : null);

  const status = h('div', { class: 'tstatus' });
  const thead = h('thead');
  const tbody = h('tbody');
  const colgroup = h('colgroup');
  const table = h('table', { class: 'tbl' + (opts.log ? ' log' : '') }, colgroup, thead, tbody);
  const scroller = h('div', { class: 'tscroll' }, table);
  const find = h('input', { type: 'search', class: 'find', placeholder: 'Find', 'aria-label': 'Find', spellcheck: 'false' });
  const bar = h('div', { class: 'tbar', role: 'toolbar', 'aria-label': m.title });
  const el = h('div', { class: 'tview', tabindex: '0' }, bar, scroller, status);
  const view = { el, refresh, get rows() { return st.rows; }, selected };

  function selected() {
    return st.rows.filter((r) => st.sel.has(r['.id']));
  }

  // ---- toolbar ----
  const iconBtn = (title, ico, act) =>
    h('button', { type: 'button', class: 'tb ico-btn', title, 'aria-label': title, onclick: act }, icon(ico));
  const textBtn = (label, act) => h('button', { type: 'button', class: 'tb', onclick: act }, label);
  const hasDisabled = !!m.F.disabled, hasComment = !!m.F.comment;
  if (!ro) {
    if (!m.noAdd) bar.append(iconBtn('Add', 'add', () => openItem(path, null, opts.preset)));
    if (!m.noRemove) bar.append(iconBtn('Remove', 'remove', () => runOnSel('remove')));
    if (hasDisabled && !m.dyn) {
      bar.append(iconBtn('Enable', 'enable', () => runOnSel('enable')));
      bar.append(iconBtn('Disable', 'disable', () => runOnSel('disable')));
    }
    if (hasComment) bar.append(iconBtn('Comment', 'comment', commentSel));
    const cmds = (m.cmds || []).filter((c) => CMD_LABEL[c] && cmdAvailable(path, c));
    if (cmds.length) {
      bar.append(h('span', { class: 'tsep' }));
      for (const c of cmds) bar.append(textBtn(CMD_LABEL[c], () => tableCommand(c)));
    }
  }
  if (opts.extra && opts.extra.length) {
    bar.append(h('span', { class: 'tsep' }));
    for (const [label, act] of opts.extra) bar.append(textBtn(label, () => act(selected(), refresh)));
  }
  bar.append(h('span', { class: 'tgrow' }), find);

  find.addEventListener('input', () => {
    st.filter = find.value.toLowerCase();
    recompute();
  });

  async function tableCommand(c) {
    if (c === 'login') {
      if (path === '/sim/client') voucherLogin(selected()[0]);
      else if (path === '/ip/hotspot/active') hotspotLoginForm(refresh);
      return;
    }
    if (c === 'reset-counters-all') return runCmd(c, {});
    runOnSel(c);
  }

  function cmdErr(text) {
    st.err = text;
    st.printErr = false;
  }

  // What the router did other than asked (a policy it narrowed) shows as a refusal does.
  function cmdDone(c, r) {
    if (r.error) cmdErr("Couldn't " + c + ' ' + m.title + ': ' + r.error);
    else cmdErr(Array.isArray(r.warnings) && r.warnings.length ? r.warnings.join('; ') : '');
  }

  async function runCmd(c, args) {
    const r = await exec(path + '/' + c, args);
    cmdDone(c, r);
    if (!r.error && c === 'remove') st.sel.clear();
    drawStatus();
    await refresh();
  }

  // On the simulator a script runs as the item window's Run Script runs it, as a console
  // line would, so that a refusal it meets comes back here rather than only to the log.
  async function runScripts(ids) {
    for (const id of ids) {
      const r = await gpost('script/run', { text: '/system script run ' + id });
      cmdErr(r.error ? "Couldn't run " + m.title + ': ' + r.error.replace(/ \(line 1 column \d+\)$/, '') : '');
      if (r.error) break;
    }
    drawStatus();
    await refresh();
  }

  async function runOnSel(c) {
    const ids = selected().map((r) => r['.id']);
    if (!ids.length) {
      cmdErr('Select an item first');
      drawStatus();
      return;
    }
    if (c === 'remove' && ids.length > 1 && !confirm('Remove ' + ids.length + ' items?')) return;
    if (c === 'run' && path === '/system/script' && S.info.local !== false) return runScripts(ids);
    await runCmd(c, { numbers: ids.join(',') });
  }

  async function commentSel() {
    const sel = selected();
    if (!sel.length) {
      cmdErr('Select an item first');
      drawStatus();
      return;
    }
    const text = prompt('Comment', sel[0].comment || '');
    if (text === null) return;
    const r = await exec(path + '/comment', { numbers: sel.map((x) => x['.id']).join(','), comment: text });
    cmdDone('comment', r);
    drawStatus();
    await refresh();
  }

  // ---- header ----
  const flagW = Math.max(2, (m.flags || []).length) * 9 + 10;
  function drawHead() {
    const ths = [h('th', { class: 'fl', scope: 'col', 'aria-label': 'Flags' })];
    for (const c of cols) {
      const mark = st.sortCol === c ? (st.dir > 0 ? ' ▲' : ' ▼') : '';
      ths.push(h('th', {
        scope: 'col',
        class: st.sortCol === c ? 'sorted' : null,
        'aria-sort': st.sortCol === c ? (st.dir > 0 ? 'ascending' : 'descending') : null,
        onclick: () => {
          if (st.sortCol === c) st.dir = -st.dir;
          else {
            st.sortCol = c;
            st.dir = 1;
          }
          drawHead();
          recompute();
        },
      }, colTitle(c), mark ? h('span', { class: 'smark', 'aria-hidden': 'true' }, mark) : null));
    }
    thead.replaceChildren(h('tr', null, ...ths));
  }

  // Column widths come from the titles and the first rows, once, so that drawing other lines
  // while scrolling does not shift them.
  let widthsSet = false;
  function setWidths() {
    const sample = st.rows.slice(0, 200);
    const ws = cols.map((c) => {
      let n = colTitle(c).length + 2;
      for (const r of sample) n = Math.max(n, cellVal(m, c, r[c]).length);
      return Math.min(opts.log && c === 'message' ? 200 : 36, n);
    });
    const total = ws.reduce((a, b) => a + b, 0);
    colgroup.replaceChildren(h('col', { style: { width: flagW + 'px' } }),
      ...ws.map((w, i) => h('col', { style: { width: (opts.log && cols[i] === 'message') ? 'auto' : ((w / total) * 100).toFixed(2) + '%' } })));
    table.style.minWidth = Math.max(total * 7.4 + flagW, 300) + 'px';
    widthsSet = sample.length > 0;
  }

  // ---- rows ----
  function recompute() {
    let rows = st.rows;
    if (st.filter) {
      const f = st.filter;
      rows = rows.filter((r) => {
        for (const k in r) if (String(r[k]).toLowerCase().includes(f)) return true;
        return false;
      });
    }
    if (st.sortCol) {
      const c = st.sortCol, d = st.dir;
      rows = rows.map((r) => [sortKey(r[c]), r]).sort((a, b) => d * compareKeys(a[0], b[0])).map((x) => x[1]);
    }
    shown = rows;
    lines = [];
    for (let k = 0; k < rows.length; k++) {
      if (!opts.log && rows[k].comment) lines.push(~k);
      lines.push(k);
    }
    table.setAttribute('aria-rowcount', String(rows.length + 1));
    drawRows(true);
    drawStatus();
  }

  // The drawn lines cover the visible ones with some to spare, so that slow scrolling redraws
  // now and then; a fast scroll, which leaves nothing drawn in view, draws little to spare.
  let drawnFrom = -1, drawnTo = -1, drawnTop = 0;
  function drawRows(force) {
    const vis = Math.ceil((scroller.clientHeight || 400) / LINE_H);
    const top = Math.floor(scroller.scrollTop / LINE_H);
    const end = Math.min(lines.length, top + vis + 1);
    if (!force && top >= drawnFrom && end <= drawnTo) return;
    const spare = Math.abs(top - drawnTop) > vis ? 2 : OVERSCAN;
    const from = Math.max(0, top - spare);
    const to = Math.min(lines.length, top + vis + spare);
    drawnFrom = from;
    drawnTo = to;
    drawnTop = top;
    const trs = [];
    if (from > 0) trs.push(h('tr', { class: 'pad', 'aria-hidden': 'true', style: { height: from * LINE_H + 'px' } }));
    for (let i = from; i < to; i++) trs.push(drawLine(i));
    if (to < lines.length) trs.push(h('tr', { class: 'pad', 'aria-hidden': 'true', style: { height: (lines.length - to) * LINE_H + 'px' } }));
    tbody.replaceChildren(...trs);
  }

  const cell = (text, title) => {
    const td = document.createElement('td');
    if (title !== undefined && title !== null && title !== '') td.title = title;
    td.textContent = text;
    return td;
  };
  function drawLine(i) {
    const r = lineRow(i), isComment = lines[i] < 0;
    const tr = document.createElement('tr');
    tr.dataset.i = i;
    if (isComment) {
      tr.className = 'cmt';
      const td = cell(';;; ' + r.comment);
      td.colSpan = cols.length + 1;
      tr.append(td);
      return tr;
    }
    const on = st.sel.has(r['.id']);
    tr.className = 'r' + (on ? ' sel' : '') + (r.disabled === 'true' ? ' dis' : '') + (r.dynamic === 'true' ? ' dyn' : '') +
      (r.invalid === 'true' ? ' inv' : '');
    tr.setAttribute('aria-selected', on ? 'true' : 'false');
    const fl = cell(flagsOf(m, r));
    fl.className = 'fl';
    tr.append(fl);
    for (const c of cols) {
      const v = r[c];
      const td = cell(cellVal(m, c, v), v);
      if (opts.log && c === 'message') {
        const hit = LOG_COLOURS.find(([re]) => re.test(r.topics || ''));
        if (hit) td.style.color = hit[1];
      }
      tr.append(td);
    }
    return tr;
  }

  let rafPending = false;
  scroller.addEventListener('scroll', () => {
    if (rafPending) return;
    rafPending = true;
    requestAnimationFrame(() => {
      rafPending = false;
      drawRows(false);
    });
  });
  if (window.ResizeObserver) new ResizeObserver(() => drawRows(false)).observe(scroller);

  function drawStatus() {
    const n = shown.length;
    let t = n + ' item' + (n === 1 ? '' : 's');
    if (n !== st.rows.length) t += ' out of ' + st.rows.length;
    const k = st.sel.size;
    if (k) t += ' (' + k + ' selected)';
    setKids(status, h('span', null, t), st.err ? h('span', { class: 'err' }, st.err) : null);
  }

  // ---- selection ----
  function rowAt(target) {
    const tr = target.closest('tr[data-i]');
    if (!tr) return null;
    return lineRow(Number(tr.dataset.i));
  }

  tbody.addEventListener('click', (e) => {
    const r = rowAt(e.target);
    if (!r) return;
    const id = r['.id'];
    if (e.shiftKey && st.last !== null) {
      const ids = shown.map((x) => x['.id']);
      const a = ids.indexOf(st.last), b = ids.indexOf(id);
      if (a >= 0 && b >= 0) for (let i = Math.min(a, b); i <= Math.max(a, b); i++) st.sel.add(ids[i]);
      else st.sel.add(id);
    } else if (e.ctrlKey || e.metaKey) {
      if (st.sel.has(id)) st.sel.delete(id);
      else st.sel.add(id);
    } else {
      st.sel = new Set([id]);
    }
    st.last = id;
    markSelected();
    drawStatus();
  });

  // Selection changes only mark the drawn rows: redrawing them would swallow a double click.
  function markSelected() {
    for (const tr of tbody.children) {
      if (!tr.classList.contains('r')) continue;
      const r = lineRow(Number(tr.dataset.i));
      const on = !!r && st.sel.has(r['.id']);
      tr.classList.toggle('sel', on);
      tr.setAttribute('aria-selected', on ? 'true' : 'false');
    }
  }

  tbody.addEventListener('dblclick', async (e) => {
    const r = rowAt(e.target);
    if (!r) return;
    if (opts.dbl) {
      opts.dbl(r);
      return;
    }
    const got = await exec(path + '/print', {}, ['?.id=' + r['.id']]);
    openItem(path, got.items[0] || r, null, { ro });
  });

  el.addEventListener('keydown', (e) => {
    if (e.key !== 'Delete' || e.target === find || ro || m.noRemove || !st.sel.size) return;
    if (e.target.closest('input, textarea, select')) return;
    e.preventDefault();
    runOnSel('remove');
  });

  // ---- refresh ----
  async function refresh() {
    if (st.busy) return;
    st.busy = true;
    try {
      // A failed print's message stays until a print succeeds, even one that brings the rows
      // already shown; a command's message stays until the next command.
      const d = await printRows(key, path + '/print', { '.proplist': proplist }, st.gen, st.printErr);
      if (d.same) return;
      const reply = d.reply || {};
      if (reply.error) {
        st.err = reply.error;
        st.printErr = true;
        drawStatus();
        return;
      }
      if (st.printErr) {
        st.err = '';
        st.printErr = false;
      }
      st.gen = d.gen;
      if (!d.full) {
        // Values changed in place: the lines stay, unless a comment line came or went, or the
        // filter or the sort may now read otherwise.
        let n = 0, relined = false;
        for (const p of d.patches) {
          for (let i = 0; i < p.length; i += 3) {
            const row = st.rows[p[i]];
            if (!row) continue;
            const had = !!row.comment;
            if (p[i + 2] === null) delete row[p[i + 1]];
            else row[p[i + 1]] = p[i + 2];
            if (had !== !!row.comment) relined = true;
            n++;
          }
        }
        if (n && (relined || st.filter || st.sortCol)) recompute();
        else if (n) drawRows(true);
        drawStatus();
        return;
      }
      st.rows = d.rows;
      const follow = opts.log && scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 30;
      if (st.sel.size) {
        const ids = new Set(st.rows.map((r) => r['.id']));
        for (const id of Array.from(st.sel)) if (!ids.has(id)) st.sel.delete(id);
      }
      if (!widthsSet) setWidths();
      recompute();
      if (follow) {
        scroller.scrollTop = scroller.scrollHeight;
        drawRows(false);
      }
    } finally {
      st.busy = false;
    }
  }

  setWidths();
  drawHead();
  recompute();
  return view;
}

// Whether a menu command's button can act in this build.
function cmdAvailable(path, c) {
  if (c === 'login' && path === '/sim/client') return typeof voucherLogin === 'function';
  return true;
}

// A form's first field takes the focus as its window is built (the window is on the desk by
// then). A focus put off to a timer could come after the user had clicked into another field
// (a busy machine runs timers late) and move what was being typed there.
function focusFirst(form) {
  const first = form.querySelector('input[type=text], input[type=password], textarea, select');
  if (first) first.focus();
}

// The small command form: labelled inputs, "Run" and "Cancel"; the inputs that are not empty
// go to act as named arguments, an error stays under the form.
function cmdForm(title, fields, act, then) {
  const win = openWin('form:' + title + ':' + Date.now(), title, { w: 420, h: 110 + 32 * fields.length }, (w) => {
    const msg = h('div', { class: 'msg' });
    const inputs = fields.map(([name, label, ph]) => {
      const id = 'f' + ++winSeq;
      return [name, h('input', { id, type: 'text', placeholder: ph, spellcheck: 'false' }), label];
    });
    const form = h('form', { class: 'form' },
      ...inputs.map(([, inp, label]) => h('div', { class: 'frow' }, h('label', { for: inp.id }, label), inp)),
      msg,
      h('div', { class: 'btns' },
        h('button', { type: 'submit', class: 'primary' }, 'Run'),
        h('button', { type: 'button', onclick: () => w.close() }, 'Cancel')));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const args = {};
      for (const [name, inp] of inputs) if (inp.value !== '') args[name] = inp.value;
      const r = await act(args);
      if (r && r.error) {
        msg.className = 'msg err';
        msg.textContent = r.error;
        return;
      }
      w.close();
      if (then) then();
    });
    w.body.append(form);
    focusFirst(form);
  });
  return win;
}

function hotspotLoginForm(refresh) {
  cmdForm('Hotspot login', [
    ['user', 'User'],
    ['password', 'Password'],
    ['mac-address', 'MAC address', 'AA:BB:CC:00:00:10'],
    ['ip', 'IP address', '10.5.50.250'],
  ], (args) => exec('/ip/hotspot/active/login', args), refresh);
}

// ---- list windows ----

function openList(key) {
  const def = WINS.find((w) => w.key === key);
  if (!def) return null;
  const size = def.log ? { w: 860, h: 460 } : { w: 820, h: 400 };
  return openWin('list:' + key, def.title, size, (win) => {
    const tabs = def.tabs.filter((p) => S.menus[p]);
    const views = {};
    const panes = h('div', { class: 'panes' });
    let current = null;
    const tabBar = h('div', { class: 'tabs', role: 'tablist' });
    const extra = (def.extra || []).map(([label, p]) => [label, () => openSingle(p)]);
    const show = (p) => {
      current = p;
      if (!views[p]) {
        const more = extra.slice();
        if (p === '/ip/hotspot/user' && typeof openSim === 'function') more.push(['Generate vouchers…', () => openSim('vouchers')]);
        views[p] = tableView(p, { log: def.log, extra: more });
        panes.append(views[p].el);
      }
      for (const [q, v] of Object.entries(views)) v.el.hidden = q !== p;
      for (const b of tabBar.children) b.setAttribute('aria-selected', b.dataset.p === p ? 'true' : 'false');
      views[p].refresh();
    };
    if (tabs.length > 1) {
      for (const p of tabs) {
        tabBar.append(h('button', { type: 'button', role: 'tab', 'data-p': p, onclick: () => show(p) }, S.menus[p].title));
      }
      win.body.append(tabBar);
    }
    win.body.append(panes);
    win.body.classList.add('col');
    if (!tabs.length) panes.append(h('div', { class: 'note' }, 'Unknown menu ' + def.tabs[0]));
    else show(tabs[0]);
    win.kick = () => current && views[current].refresh();
    win.every(def.log ? 1500 : 2000, () => current && views[current].refresh(), false);
  });
}

// ---- field editors (item dialog and single-menu window) ----

const truthy = (v) => v === 'true' || v === 'yes';
const secretName = (n) => n.includes('password') || n.includes('secret') || n.endsWith('key');

// An editor for a field: {row, input, get(), set(v)}; onChange runs on every user change.
function fieldEditor(m, f, value, ro, onChange) {
  const id = 'f' + ++winSeq;
  const label = h('label', { for: id, title: f.n }, fieldLabel(f.n),
    f.req ? h('span', { class: 'req', 'aria-hidden': 'true' }, ' *') : null);
  let input, get, set;
  if (f.k === 'bool') {
    input = h('input', { id, type: 'checkbox' });
    input.checked = truthy(value);
    get = () => (input.checked ? 'yes' : 'no');
    set = (v) => { input.checked = truthy(v); };
  } else if (f.k === 'enum' || f.k === 'ref') {
    input = h('select', { id });
    const fill = (choices, cur) => {
      const seen = new Set();
      input.replaceChildren(...choices.filter((c) => !seen.has(c) && seen.add(c)).map((c) => h('option', { value: c }, c)));
      input.value = cur;
    };
    if (f.k === 'enum') fill([...(f.req ? [] : ['']), ...(f.enum || []), value || ''], value || '');
    else {
      fill([value || ''], value || '');
      const rm = S.menus[f.ref];
      const key = (rm && rm.unique) || 'name';
      exec(f.ref + '/print', { '.proplist': key }).then((r) => {
        const cur = input.value;
        const keys = (r.items || []).map((x) => x[key]).filter((x) => x);
        fill([...(f.req ? [] : ['']), cur, ...(f.extra || []), ...keys], cur);
      });
    }
    get = () => input.value;
    set = (v) => { input.value = v || ''; };
  } else if (f.k === 'text') {
    input = h('textarea', { id, rows: '8', spellcheck: 'false' });
    input.value = value || '';
    get = () => input.value;
    set = (v) => { input.value = v || ''; };
  } else {
    const secret = f.hide || secretName(f.n);
    input = h('input', { id, type: secret ? 'password' : 'text', spellcheck: 'false', autocomplete: 'off' });
    input.value = value || '';
    if (secret) {
      input.addEventListener('focus', () => { input.type = 'text'; });
      input.addEventListener('blur', () => { input.type = 'password'; });
    }
    get = () => input.value;
    set = (v) => { input.value = v || ''; };
  }
  if (f.req) input.setAttribute('aria-required', 'true');
  if (ro) input.disabled = true;
  input.addEventListener('input', () => onChange && onChange(f.n));
  input.addEventListener('change', () => onChange && onChange(f.n));
  const row = h('div', { class: 'frow' + (f.k === 'text' ? ' wide' : '') }, label, input);
  return { row, input, get, set };
}

// A boolean's stored "true"/"false" counts as "yes"/"no", a missing one as its default.
function normValue(f, v) {
  if (f.k === 'bool') {
    if (v === undefined || v === null || v === '') v = f.d || 'false';
    return truthy(v) ? 'yes' : 'no';
  }
  return v === undefined || v === null ? '' : String(v);
}

function statusList(m, fields, row) {
  return h('dl', { class: 'status' }, ...fields.filter((f) => row && row[f.n] !== undefined)
    .map((f) => [h('dt', null, fieldLabel(f.n)), h('dd', { title: row[f.n] }, cellVal(m, f.n, row[f.n]))]));
}

// Whether an item of this menu has live traffic to graph.
function isTrafficPath(path) {
  if (path === '/interface/vlan') return true;
  if (!path.startsWith('/interface')) return false;
  if (['/port', 'list', 'registration', 'peers', 'host', '/server/', 'security', 'access', 'vlan'].some((w) => path.includes(w))) return false;
  return !path.endsWith('/server');
}

// ---- item dialog ----

// The dialog of one item (row), or of a new one (row null, preset overlaid on the defaults).
// o.ro makes it read-only; o.said is a message to show as it opens.
function openItem(path, row, preset, o) {
  const m = S.menus[path];
  if (!m) return null;
  o = o || {};
  const ro = isReadOnlyPath(path, o.ro);
  const isNew = !row;
  const id = 'dlg:' + path + ':' + (isNew ? 'new' + Date.now() : row['.id']);
  const one = singular(m.title);
  const title = (isNew ? 'New ' + one : one + ' <' + itemLabel(row) + '>');
  const editable = m.fields.filter((f) => !f.ro && f.n !== 'disabled');
  const readonly = m.fields.filter((f) => f.ro);
  const ht = Math.min(560, 140 + 30 * editable.length);
  return openWin(id, title, { w: 560, h: ht }, (win) => {
    win.body.classList.add('col');
    let base = row ? Object.assign({}, row) : null; // the item as last read
    const changed = new Set(Object.keys(preset || {}));
    const eds = {};
    const init = {};
    if (isNew) {
      for (const f of m.fields) if (f.d) init[f.n] = f.d;
      // A new row is owned by whoever adds it, unless the add names another: the default
      // owner would be a promise the router does not keep.
      if (m.F.owner && !m.F.owner.ro) init.owner = S.info.user || '';
      Object.assign(init, preset || {});
    } else for (const f of editable) init[f.n] = normValue(f, row[f.n]);

    const msg = h('div', { class: 'msg', role: 'alert' });
    const say = (t, bad) => {
      msg.className = 'msg' + (bad ? ' err' : ' ok');
      msg.textContent = t;
    };
    const general = h('div', { class: 'form grid' }, ...editable.map((f) => {
      eds[f.n] = fieldEditor(m, f, init[f.n], ro, (n) => changed.add(n));
      return eds[f.n].row;
    }));
    // What each editor showed when it was last filled from the item: apply sends what the user
    // changed since, not what the router changed meanwhile (a new owner, a narrowed policy),
    // which the editors would otherwise send back. An editor the user changed after typed was
    // taken keeps the change.
    const shown = {};
    const showItem = (item, typed) => {
      for (const f of editable) {
        const v = normValue(f, item[f.n]);
        if (!typed || eds[f.n].get() === typed[f.n]) eds[f.n].set(v);
        shown[f.n] = v;
      }
    };
    if (!isNew) showItem(row);
    // Stored code runs as its owner: the window says whose it is, also where only the router
    // sets it (a scheduler entry is its maker's).
    let ownerEd = null;
    if (m.F.owner && m.F.owner.ro) {
      ownerEd = fieldEditor(m, m.F.owner, isNew ? S.info.user || '' : row.owner || '', true, () => {});
      general.append(ownerEd.row);
    }

    const panes = [['General', general]];
    let statusPane = null;
    if (!isNew && readonly.length) {
      statusPane = h('div', { class: 'form' }, statusList(m, readonly, base));
      panes.push(['Status', statusPane]);
    }
    let g = null;
    if (!isNew && isTrafficPath(path)) {
      const box = h('div', { class: 'graphbox' });
      panes.push(['Traffic', box]);
      g = graph(box, ['Tx', 'Rx']);
      win.onresize = () => g.resize();
      const feed = async () => {
        const r = await exec('/interface/monitor-traffic', { interface: (base && base.name) || '', once: '' });
        const it = r.items[0];
        if (it) g.push(Number(it['tx-bits-per-second']) || 0, Number(it['rx-bits-per-second']) || 0);
      };
      win.every(1000, feed);
    }

    const area = h('div', { class: 'panes scroll' });
    if (panes.length > 1) {
      const bar = h('div', { class: 'tabs', role: 'tablist' });
      const show = (name) => {
        for (const [n, el] of panes) el.hidden = n !== name;
        for (const b of bar.children) b.setAttribute('aria-selected', b.textContent === name ? 'true' : 'false');
        if (name === 'Traffic' && g) g.resize();
      };
      for (const [n] of panes) bar.append(h('button', { type: 'button', role: 'tab', onclick: () => show(n) }, n));
      win.body.append(bar);
      for (const [, el] of panes) area.append(el);
      show('General');
    } else area.append(general);
    win.body.append(area, msg);

    // What apply sends: for a new item the changed and the required fields, for an existing
    // one the fields whose editor differs from what it showed of the item.
    const argsToSend = () => {
      const args = {};
      for (const f of editable) {
        const v = eds[f.n].get();
        if (isNew) {
          if (changed.has(f.n) || (f.req && v !== '')) args[f.n] = v;
        } else if (v !== shown[f.n]) args[f.n] = v;
      }
      return args;
    };

    const apply = async (close) => {
      const args = argsToSend();
      if (!isNew && !Object.keys(args).length) {
        if (close) win.close();
        return;
      }
      if (!isNew) args.numbers = base['.id'];
      const typed = {};
      for (const f of editable) typed[f.n] = eds[f.n].get();
      const r = await exec(path + (isNew ? '/add' : '/set'), args);
      if (r.error) {
        say("Couldn't " + (isNew ? 'add new' : 'change') + ' ' + one + ' - ' + r.error, true);
        return;
      }
      // What the router did other than asked (words it dropped from a policy) stays in view
      // beside the outcome: a window that says it leaves open.
      const warned = Array.isArray(r.warnings) && r.warnings.length > 0;
      const done = (isNew ? 'Added' : 'Saved') + (warned ? ' - ' + r.warnings.join('; ') : '');
      say(done);
      refreshAll();
      if (close && !warned) {
        win.close();
        return;
      }
      if (isNew) {
        if (r.ret) {
          win.close();
          const got = await exec(path + '/print', {}, ['?.id=' + r.ret]);
          if (got.items[0]) openItem(path, got.items[0], null, { said: done });
        }
        return;
      }
      if (await reread()) showItem(base, typed);
    };

    // Whether the item could be read again.
    const reread = async () => {
      const r = await exec(path + '/print', {}, ['?.id=' + base['.id']]);
      if (!r.items[0]) return false;
      base = r.items[0];
      if (ownerEd) ownerEd.set(base.owner || '');
      if (statusPane) statusPane.replaceChildren(statusList(m, readonly, base));
      return true;
    };
    if (!isNew) win.every(2000, reread, false);

    // On the simulator the script runs as a line typed at the console would run it, in this
    // call, so that a refusal it meets comes back here; the router's run command starts it
    // as a job of its own and tells its failure only to the log. A real router answers its
    // own run command.
    const runScript = async () => {
      if (S.info.local === false) return act('run');
      const r = await gpost('script/run', { text: '/system script run ' + base['.id'] });
      refreshAll();
      // A position would name a place in the one line sent here, not in the script.
      if (r.error) say("Couldn't run " + one + ' - ' + r.error.replace(/ \(line 1 column \d+\)$/, ''), true);
      else say('Done');
    };

    const act = async (cmd, after) => {
      const r = await exec(path + '/' + cmd, { numbers: base['.id'] });
      if (r.error) {
        say("Couldn't " + cmd + ' ' + one + ' - ' + r.error, true);
        return;
      }
      refreshAll();
      if (after === 'close') win.close();
      else say('Done');
    };

    const btns = h('div', { class: 'btns' });
    const B = (label, fn, cls) => h('button', { type: 'button', class: cls, onclick: fn }, label);
    if (!ro) btns.append(B('OK', () => apply(true), 'primary'));
    btns.append(B('Cancel', () => win.close()));
    if (!ro) btns.append(B('Apply', () => apply(false)));
    if (!isNew && !ro) {
      btns.append(h('span', { class: 'tgrow' }));
      if (m.F.disabled && !m.dyn) {
        const off = base.disabled === 'true';
        btns.append(B(off ? 'Enable' : 'Disable', () => act(off ? 'enable' : 'disable', 'close')));
      }
      if (!m.noAdd) {
        // A copy is its maker's: the original's owner stays behind, as do read-only fields.
        btns.append(B('Copy', () => {
          const p = {};
          for (const f of editable) {
            const v = eds[f.n].get();
            if (v !== '' && f.n !== 'owner') p[f.n] = v;
          }
          if (p.name) p.name += '-copy';
          openItem(path, null, p);
        }));
      }
      if (!m.noRemove) btns.append(B('Remove', () => act('remove', 'close')));
      if (path === '/sim/client') {
        if (typeof voucherLogin === 'function') btns.append(B('Login…', () => voucherLogin(base)));
        btns.append(B('Disconnect', () => act('disconnect')));
      }
      if (path === '/system/script') btns.append(B('Run Script', runScript));
      if (path === '/ip/hotspot/user') btns.append(B('Reset Counters', () => act('reset-counters')));
    }
    win.body.append(btns);
    if (o.said) say(o.said);
    focusFirst(general);
  });
}

// ---- single menus ----

function openSingle(path) {
  const m = S.menus[path];
  if (!m) return null;
  const editable = m.fields.filter((f) => !f.ro);
  const readonly = m.fields.filter((f) => f.ro);
  const ht = Math.min(560, 120 + 30 * m.fields.length);
  return openWin('single:' + path, m.title, { w: 520, h: ht }, (win) => {
    win.body.classList.add('col');
    let item = null;
    const eds = {};
    const ro = isReadOnlyPath(path);
    const form = h('div', { class: 'form grid' });
    const status = h('div', { class: 'form' });
    const msg = h('div', { class: 'msg', role: 'alert' });
    const say = (t, bad) => {
      msg.className = 'msg' + (bad ? ' err' : ' ok');
      msg.textContent = t;
    };
    const load = async (fill) => {
      const r = await exec(path + '/print');
      if (r.error) {
        say(r.error, true);
        return;
      }
      item = r.items[0] || {};
      if (fill) for (const f of editable) eds[f.n].set(item[f.n] === undefined ? f.d || '' : item[f.n]);
      if (readonly.length) status.replaceChildren(h('h3', null, 'Status'), statusList(m, readonly, item));
    };
    for (const f of editable) {
      eds[f.n] = fieldEditor(m, f, '', ro);
      form.append(eds[f.n].row);
    }
    const apply = async (close) => {
      if (!item) return;
      const args = {};
      for (const f of editable) {
        const v = eds[f.n].get();
        const was = f.k === 'bool' ? (item[f.n] === 'true' ? 'yes' : 'no') : item[f.n] === undefined ? '' : item[f.n];
        if (v !== was) args[f.n] = v;
      }
      if (Object.keys(args).length) {
        const r = await exec(path + '/set', args);
        if (r.error) {
          say(r.error, true);
          return;
        }
        say('Saved');
        if (path === '/system/identity') refreshInfo();
        await load(false);
      }
      if (close) win.close();
    };
    const btns = h('div', { class: 'btns' });
    const B = (label, fn, cls) => h('button', { type: 'button', class: cls, onclick: fn }, label);
    if (editable.length && !ro) {
      btns.append(B('OK', () => apply(true), 'primary'), B('Cancel', () => win.close()), B('Apply', () => apply(false)));
    } else btns.append(B('Close', () => win.close()));
    if (!ro) {
      for (const c of (m.cmds || []).filter((c) => CMD_LABEL[c])) {
        btns.append(B(CMD_LABEL[c], async () => {
          const r = await exec(path + '/' + c);
          if (r.error) say(r.error, true);
          else {
            say('Done');
            load(false);
          }
        }));
      }
    }
    win.body.append(h('div', { class: 'panes scroll' }, form, status), msg, btns);
    load(true);
    if (readonly.length) win.every(2000, () => load(false), false);
    focusFirst(form);
  });
}

// ---- graph ----

const GRAPH_TOPS = [1e3, 1e4, 5e4, 1e5, 5e5, 1e6, 2e6, 5e6, 1e7, 2e7, 5e7, 1e8, 2e8, 5e8, 1e9, 2e9, 1e10];
const GRAPH_POINTS = 90;

// The top of the scale for the largest value shown.
function graphTop(max) {
  const v = Math.max(max, 1000);
  for (const t of GRAPH_TOPS) if (t >= 1.1 * v) return t;
  return 1.2 * v;
}

// A rate graph of named series in a container: push(one value per series), resize().
function graph(container, names, colors, opts) {
  colors = colors || ['#0F7B8A', '#E0951A'];
  opts = opts || {};
  const data = names.map(() => []);
  const vals = names.map(() => h('span', { class: 'gval' }, fmtBps(0)));
  const legend = h('div', { class: 'glegend' }, ...names.map((n, i) =>
    h('span', { class: 'gitem' }, h('i', { class: 'sw', style: { background: colors[i] } }), n + ' ', opts.noValue ? null : vals[i])));
  const canvas = h('canvas', { class: 'graph', role: 'img', 'aria-label': names.join(' and ') + ' graph' });
  container.append(legend, canvas);

  const draw = () => {
    const pr = window.devicePixelRatio || 1;
    const cw = Math.max(10, Math.round(canvas.clientWidth * pr));
    const ch = Math.max(10, Math.round(canvas.clientHeight * pr));
    if (canvas.width !== cw) canvas.width = cw;
    if (canvas.height !== ch) canvas.height = ch;
    const c = canvas.getContext('2d');
    c.clearRect(0, 0, cw, ch);
    let max = 0;
    for (const s of data) for (const v of s) if (v > max) max = v;
    const top = graphTop(max);
    const y0 = 8 * pr, y1 = ch - 8 * pr;
    c.lineWidth = pr;
    c.font = 11 * pr + 'px "IBM Plex Sans", system-ui, sans-serif';
    c.textBaseline = 'top';
    for (let i = 0; i <= 4; i++) {
      const y = Math.round(y0 + ((y1 - y0) * i) / 4) + 0.5;
      c.strokeStyle = '#e3e7eb';
      c.beginPath();
      c.moveTo(0, y);
      c.lineTo(cw, y);
      c.stroke();
      if (i < 4) {
        c.fillStyle = '#7a8591';
        c.fillText(fmtBps(top * (1 - i / 4)), 4 * pr, y + 2 * pr);
      }
    }
    const step = cw / (GRAPH_POINTS - 1);
    data.forEach((s, k) => {
      if (s.length < 2) return;
      const pts = s.map((v, i) => [cw - (s.length - 1 - i) * step, y1 - ((y1 - y0) * v) / top]);
      c.beginPath();
      pts.forEach(([x, y], i) => (i ? c.lineTo(x, y) : c.moveTo(x, y)));
      c.strokeStyle = colors[k];
      c.lineWidth = 1.6 * pr;
      c.stroke();
      c.lineTo(pts[pts.length - 1][0], y1);
      c.lineTo(pts[0][0], y1);
      c.closePath();
      c.globalAlpha = 0.1;
      c.fillStyle = colors[k];
      c.fill();
      c.globalAlpha = 1;
    });
  };

  if (window.ResizeObserver) new ResizeObserver(draw).observe(canvas);
  setTimeout(draw, 30);
  return {
    push(...values) {
      if (values.length === 1 && Array.isArray(values[0])) values = values[0];
      data.forEach((s, i) => {
        s.push(Number(values[i]) || 0);
        if (s.length > GRAPH_POINTS) s.shift();
        vals[i].textContent = fmtBps(s[s.length - 1]);
      });
      draw();
    },
    resize: draw,
  };
}
