// Nelvar browser console: shared helpers, the console state, the calls to "/gui/", formatting
// and the window manager. The views build on these (app-table.js, app-dash.js, app-shell.js),
// and so does the lab page (lab.js); every file shares this one global scope.
'use strict';

// The console state of the page.
const S = {
  t: null, // token of the router shown; null while logged out
  info: {}, // its login information
  menus: {}, // menu path -> menu record of the schema, with F: field name -> field
  wins: {}, // window id -> window
  z: 20, // highest z-order given
  state: 'running', // the shown router's state as last seen
  cascade: 0, // windows opened, for placement
  termN: 0, // terminals opened in this page
  // The lab's fields: path prefix and device id of the router shown, per-router desks, the
  // primary's token for lab calls and its credentials (memory only).
  base: '',
  rid: null,
  desks: {},
  labT: null,
  primaryCred: null,
};

const EXPIRED = 'Session expired - please log in again.';

// ---- elements ----

const $ = (sel, root) => (root || document).querySelector(sel);
const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));

// Whether an attribute or child is left out: 0 stays.
const skip = (v) => v === null || v === undefined || v === false || v === '';

function addKids(el, kids) {
  for (const k of kids) {
    if (Array.isArray(k)) addKids(el, k);
    else if (skip(k)) continue;
    else if (k instanceof Node) el.append(k);
    else el.append(document.createTextNode(String(k)));
  }
}

// Replaces an element's children, skipping empty ones as h does (the DOM's own
// replaceChildren would write null as the text "null").
function setKids(el, ...kids) {
  el.replaceChildren();
  addKids(el, kids);
  return el;
}

// An element with attributes and children; texts become text nodes, so outside data never
// turns into markup unless it goes through "html".
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (skip(v)) continue;
    if (k === 'class') el.className = v;
    else if (k === 'html') el.innerHTML = v;
    else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
    else el.setAttribute(k, v === true ? '' : v);
  }
  addKids(el, kids);
  return el;
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
function esc(v) {
  if (v === null || v === undefined || v === '') return '';
  return String(v).replace(/[&<>"]/g, (c) => ESC[c]);
}

// Settings in local storage under "nelvar."; a broken or full store gives the default.
const store = {
  get(key, def) {
    try {
      const v = localStorage.getItem('nelvar.' + key);
      return v === null ? def : JSON.parse(v);
    } catch (e) {
      return def;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem('nelvar.' + key, JSON.stringify(value));
    } catch (e) {
      /* storage refused: the setting is simply not kept */
    }
  },
};

// ---- calls ----

// POST of a JSON body; raises when the request fails or the answer is no JSON.
async function post(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  return res.json();
}

// GET of a JSON answer; raises like post.
async function getJSON(url) {
  return (await fetch(url)).json();
}

const gui = (call) => S.base + '/gui/' + call;

// A script of the site, run once in this page's global scope.
function loadScript(src) {
  return new Promise((resolve, reject) => {
    const el = h('script', { src });
    // Scripts asked for together run in the order asked, whatever order they arrive in.
    el.async = false;
    el.addEventListener('load', resolve);
    el.addEventListener('error', () => {
      el.remove();
      reject(new Error('could not load ' + src));
    });
    document.head.append(el);
  });
}

// The terminal library (xterm.js and its fit add-on, with its style sheet) is half a megabyte
// that only a terminal window needs: it loads when the first one opens, not with the login page.
let termLib = null;
function loadTerminalLib() {
  if (!termLib) {
    let css = $('link[href="xterm.css"]');
    if (!css) {
      css = h('link', { rel: 'stylesheet', href: 'xterm.css' });
      document.head.append(css);
    }
    // A terminal drawn without its style sheet shows its helper elements; one that failed to
    // load still lets the terminal open (and the next terminal asks for it again).
    const styled = css.sheet ? null : new Promise((resolve) => {
      css.addEventListener('load', resolve);
      css.addEventListener('error', () => {
        css.remove();
        resolve();
      });
    });
    termLib = Promise.all([loadScript('xterm.js').then(() => loadScript('addon-fit.js')), styled]);
    termLib.catch(() => { termLib = null; });
  }
  return termLib;
}

// A router command with its answer text. When the text equals same, the answer is not read
// again (same is set): a table of thousands of rows that did not change costs no parsing.
// A lost connection reads as the error "connection lost".
async function execRaw(cmd, args, query, same) {
  let r, text;
  try {
    const res = await fetch(gui('exec'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ t: S.t, cmd, args: args || {}, query: query || [] }),
    });
    text = await res.text();
    if (same !== undefined && text === same) return { reply: null, text, same: true };
    r = JSON.parse(text);
    if (!r || typeof r !== 'object') throw new Error('no record');
  } catch (e) {
    return { reply: { error: 'connection lost', items: [] }, text: '' };
  }
  if (!Array.isArray(r.items)) r.items = [];
  if (r.expired) {
    sessionExpired();
  } else if (r.state && r.state !== 'running') {
    setState(r.state);
  }
  return { reply: r, text };
}

// A console call answered that its login expired: a lab router's login is renewed quietly, the
// simulator's own sends the user back to the login page.
function sessionExpired() {
  if (S.base) reloginCurrent();
  else backToLogin(EXPIRED);
}

async function exec(cmd, args = {}, query = []) {
  return (await execRaw(cmd, args, query)).reply;
}

// A table view's print, read by the rows worker (app-rows.js) so that the page parses nothing
// and gets only what changed since the answer it holds (gen, 0 for none). The answer is one of
// { same } (unchanged text, unless force), { reply } (an error), { full, rows, gen } or
// { patches, gen }: lists of triples (place of the row, property, new value or null when gone)
// for the same rows in the same order.
// Without a worker the page reads the answer itself and always gets the rows whole.
let rowsWorker; // undefined until first asked for; null where no worker can run
let rowsSeq = 0;
const rowsWaiting = new Map();

function startRowsWorker() {
  if (rowsWorker !== undefined) return rowsWorker;
  try {
    rowsWorker = new Worker('app-rows.js');
  } catch (e) {
    rowsWorker = null;
    return null;
  }
  rowsWorker.onmessage = (e) => {
    const d = e.data;
    const q = rowsWaiting.get(d.n);
    if (!q) return;
    if (d.part) {
      q.parts.push(d.part);
      return;
    }
    rowsWaiting.delete(d.n);
    if (d.full && q.parts.length) d.rows = [].concat(...q.parts, d.rows);
    if (d.patch) d.patches = [...q.parts, d.patch];
    q.resolve(d);
  };
  // A worker that cannot start (or dies) leaves the page to read its answers itself.
  rowsWorker.onerror = () => {
    rowsWorker = null;
    const waiting = Array.from(rowsWaiting.values());
    rowsWaiting.clear();
    for (const q of waiting) printOnPage(q).then(q.resolve);
  };
  return rowsWorker;
}

async function printOnPage(q) {
  const { reply, text, same } = await execRaw(q.cmd, q.args, [], q.gen && !q.force ? q.text : undefined);
  if (same) return { same: true };
  if (reply.error) return { reply };
  rowsText.set(q.key, text);
  const rows = reply.items;
  delete reply.items;
  return { full: true, rows, gen: -1, reply };
}
// Without a worker, the last answer text per view, so that an unchanged answer is not parsed.
const rowsText = new Map();

async function printRows(key, cmd, args, gen, force) {
  const w = startRowsWorker();
  const q = { key, cmd, args: args || {}, gen, force, text: rowsText.get(key) };
  let d;
  if (!w) d = await printOnPage(q);
  else {
    d = await new Promise((resolve) => {
      const n = ++rowsSeq;
      rowsWaiting.set(n, Object.assign(q, { n, resolve, parts: [] }));
      w.postMessage({ n, key, gen, force: !!force, url: new URL(gui('exec'), location.href).href,
        body: JSON.stringify({ t: S.t, cmd, args: q.args, query: [] }) });
    });
  }
  if (d.lost) return { reply: { error: 'connection lost' } };
  const r = d.reply;
  if (r && r.expired) sessionExpired();
  else if (r && r.state && r.state !== 'running') setState(r.state);
  return d;
}

// ---- notices, tip and pop-up ----

function toast(msg, bad) {
  const t = h('div', { class: 'toast' + (bad ? ' bad' : ''), role: 'status' }, msg);
  $('#toasts').append(t);
  setTimeout(() => t.classList.add('fade'), 3800);
  setTimeout(() => t.remove(), 4400);
}

// Puts a floating box beside a point, kept inside the page.
function placeBox(el, x, y) {
  const vw = window.innerWidth, vh = window.innerHeight;
  const r = el.getBoundingClientRect();
  el.style.left = Math.max(4, Math.min(x, vw - r.width - 4)) + 'px';
  el.style.top = Math.max(4, Math.min(y, vh - r.height - 4)) + 'px';
}

// The tooltip; its markup is the caller's, who escapes whatever came from outside.
function showTip(ev, html) {
  const tip = $('#tip');
  tip.innerHTML = html;
  tip.hidden = false;
  const x = Math.min(ev.clientX + 14, window.innerWidth - 290);
  placeBox(tip, x, ev.clientY + 14);
}

function hideTip() {
  $('#tip').hidden = true;
}

// A pop-up menu of [label, action] entries at x, y; heading and sub-line are plain text.
function showPop(x, y, heading, sub, entries) {
  const pop = $('#pop');
  const close = () => {
    pop.hidden = true;
    document.removeEventListener('pointerdown', outside, true);
  };
  const outside = (e) => {
    if (!pop.contains(e.target)) close();
  };
  setKids(pop,
    heading ? h('div', { class: 'pop-h' }, heading) : null,
    sub ? h('div', { class: 'pop-s' }, sub) : null,
    ...(entries || []).map(([label, act]) =>
      h('button', { type: 'button', role: 'menuitem', onclick: () => { close(); act(); } }, label))
  );
  pop.hidden = false;
  placeBox(pop, x, y);
  setTimeout(() => document.addEventListener('pointerdown', outside, true), 0);
  const first = $('button', pop);
  if (first) first.focus();
}

// ---- formatting ----

function fmtBytes(n) {
  n = typeof n === 'string' && n.trim() !== '' ? Number(n) : n;
  if (typeof n !== 'number' || !isFinite(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  if (u === 0) return Math.round(n) + ' B';
  return n.toFixed(n < 10 ? 2 : 1) + ' ' + units[u];
}

function fmtBps(n) {
  n = Number(n);
  if (!isFinite(n)) n = 0;
  if (n >= 1e9) return (n / 1e9).toFixed(2) + ' Gbps';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' Mbps';
  if (n >= 1e3) return (n / 1e3).toFixed(1) + ' kbps';
  return Math.round(n) + ' bps';
}

const BYTE_PROPS = new Set(['rx-byte', 'tx-byte', 'fp-rx-byte', 'fp-tx-byte', 'bytes-in', 'bytes-out',
  'limit-bytes-in', 'limit-bytes-out', 'limit-bytes-total', 'total-bytes', 'free-memory', 'total-memory',
  'free-hdd-space', 'total-hdd-space', 'size', 'orig-bytes', 'repl-bytes']);
const RATE_PROPS = new Set(['rate', 'bytes', 'orig-rate', 'repl-rate']);

const menuOf = (m) => (typeof m === 'string' ? S.menus[m] : m);

// The text of a table cell or a read-only field.
function cellVal(menu, prop, value) {
  if (value === undefined || value === null) return '';
  const m = menuOf(menu);
  const f = m && m.F && m.F[prop];
  if (f && f.k === 'bool') {
    if (value === 'true') return 'yes';
    if (value === 'false') return 'no';
  }
  if (BYTE_PROPS.has(prop) && /^\d+$/.test(value)) return fmtBytes(Number(value));
  if (RATE_PROPS.has(prop) && /^\d+(\/\d+)?$/.test(value)) {
    const fmt = prop === 'bytes' ? fmtBytes : fmtBps;
    return value.split('/').map((p) => fmt(Number(p))).join(' / ');
  }
  if (prop === 'contents' && value.length > 60) return value.slice(0, 60) + '…';
  return value;
}

const LABEL_KEYS = ['name', 'user', 'address', 'mac-address', 'interface', 'dst-address', 'chain', 'list', 'host', '.id'];
function itemLabel(item) {
  for (const k of LABEL_KEYS) if (item && item[k]) return item[k];
  return '';
}

const PLURALS = ['Servers', 'Profiles', 'Users', 'Rules', 'Addresses', 'Secrets', 'Leases', 'Networks', 'Routes',
  'Pools', 'Ports', 'Lists', 'Members', 'Scripts', 'Bindings', 'Clients', 'Queues', 'Communities', 'Certificates',
  'Files', 'Groups', 'Hosts', 'Entries', 'Types'];
function singular(title) {
  title = title || '';
  if (title.endsWith('ies')) return title.slice(0, -3) + 'y';
  for (const w of PLURALS) {
    if (title === w || title.endsWith(' ' + w)) {
      const one = w === 'Addresses' ? 'Address' : w.slice(0, -1);
      return title.slice(0, title.length - w.length) + one;
    }
  }
  return title;
}

// A field's label: blanks for hyphens, the first letter upper-cased.
function fieldLabel(name) {
  const t = name.replace(/-/g, ' ');
  return t.charAt(0).toUpperCase() + t.slice(1);
}

// A column title: as a label, with the first whole word ip, mac and mtu in capitals.
function colTitle(name) {
  return fieldLabel(name).replace(/\bip\b/i, 'IP').replace(/\bmac\b/i, 'MAC').replace(/\bmtu\b/i, 'MTU');
}

// Cable colours of the simulated ports.
const CABLE = { blue: '#2f6fd6', yellow: '#e8c33a', green: '#2ea05a', red: '#d24a3f', grey: '#8d969f',
  white: '#e9ecef', orange: '#e8892d', purple: '#7d55c7' };

// A "#rrggbb" colour with the amount added to each channel.
function shade(color, amount) {
  const m = /^#([0-9a-f]{6})$/i.exec(color || '');
  if (!m) return color;
  const n = parseInt(m[1], 16);
  const ch = (s) => Math.max(0, Math.min(255, ((n >> s) & 255) + amount)).toString(16).padStart(2, '0');
  return '#' + ch(16) + ch(8) + ch(0);
}

// ---- icons: line drawings on a 16 x 16 grid ----

const ICON = {
  dash: 'M2 10a6 6 0 0 1 12 0M8 10l3-3M2 13h12',
  iface: 'M2 4h12v8H2zM5 12v2M11 12v2M5 7h2v2H5zM9 7h2v2H9z',
  wifi: 'M2 6a9 9 0 0 1 12 0M4 8.5a6 6 0 0 1 8 0M6 11a3 3 0 0 1 4 0M8 13.5v.5',
  bridge: 'M1 6h14M3 6v6M13 6v6M3 6q5 5 10 0M6 8.5v3.5M10 8.5v3.5',
  ppp: 'M2 8h3M11 8h3M5 5h6v6H5zM8 3v2M8 11v2',
  ip: 'M3 3h10v10H3zM6 6v4M8.5 10V6h1.5a1.2 1.2 0 0 1 0 2.4H8.5',
  queue: 'M2 4h12M2 8h9M2 12h6',
  file: 'M4 2h5l3 3v9H4zM9 2v3h3',
  log: 'M3 2h10v12H3zM5 5h6M5 8h6M5 11h4',
  radius: 'M8 8m-2 0a2 2 0 1 0 4 0a2 2 0 1 0-4 0M3.5 3.5a6.4 6.4 0 0 0 0 9M12.5 3.5a6.4 6.4 0 0 1 0 9',
  sys: 'M8 5.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.5 1.5M11.5 11.5L13 13M3 13l1.5-1.5M11.5 4.5L13 3',
  tool: 'M10 2a3 3 0 0 0-3 4L2 11l3 3 5-5a3 3 0 0 0 4-3l-2 1-2-2z',
  term: 'M2 3h12v10H2zM4 6l2 2-2 2M8 10h4',
  sim: 'M3 3h10v7H3zM6 13h4M8 10v3M5 8l2-2 2 1 2-2',
  win: 'M2 3h12v10H2zM2 6h12',
  exit: 'M9 3H3v10h6M7 8h7M11 5l3 3-3 3',
  hs: 'M8 2l5 2v4c0 3-2.5 5-5 6-2.5-1-5-3-5-6V4zM6 8l1.5 1.5L10.5 6',
  ipv6: 'M2 3h12v10H2zM5 6v4M7 6v4M11 6H9.5v4H11v-2H9.5',
  snmp: 'M2 12l3-4 3 2 3-5 3 3M2 14h12',
  cert: 'M3 2h10v8H3zM5 5h6M5 7h4M8 10l-1.5 4L8 13l1.5 1L8 10',
  xfer: 'M3 5h9M9 2l3 3-3 3M13 11H4M7 8l-3 3 3 3',
  model: 'M1 5h14v6H1zM3 8h1M6 8h1M9 8h1M12 8h1',
  pcwifi: 'M2 9h12v4H2zM6 15h4M4 6a6 6 0 0 1 8 0M6 4a3 3 0 0 1 4 0',
  cloud: 'M4 12a3 3 0 0 1 0-6a4 4 0 0 1 7.5-1A3.5 3.5 0 0 1 12 12z',
  lab: 'M6 2h4M7 2v4l-4 7a1 1 0 0 0 1 1.5h8A1 1 0 0 0 13 13L9 6V2M5 10h6',
};

// The table toolbar's glyphs.
const TOOL_ICON = {
  add: 'M8 3v10M3 8h10',
  remove: 'M3 8h10',
  enable: 'M3 8.5l3 3 7-7',
  disable: 'M4 4l8 8M12 4l-8 8',
  comment: 'M2 3h12v8H7l-3 3v-3H2z',
};

// An icon as an inline SVG element; an unknown name draws "win".
function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('class', 'ico');
  svg.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', ICON[name] || TOOL_ICON[name] || ICON.win);
  svg.append(p);
  return svg;
}

// ---- windows ----

function deskRect() {
  return $('#desk').getBoundingClientRect();
}

let winSeq = 0;

// Whether a window's timers may run now.
function winLive(w) {
  const c = w.el.classList;
  return !c.contains('minimized') && !c.contains('parked') && S.state === 'running' && !document.hidden;
}

function openWin(id, title, opts, build) {
  const old = S.wins[id];
  if (old) {
    old.el.classList.remove('minimized');
    focusWin(old);
    renderTasks();
    return old;
  }
  opts = opts || {};
  const desk = deskRect();
  const w = Math.max(60, Math.min(opts.w || 640, desk.width - 20));
  const ht = Math.max(60, Math.min(opts.h || 380, desk.height - 20));
  const off = (S.cascade % 8) * 26;
  S.cascade++;
  const left = opts.x !== undefined ? opts.x : Math.max(8, Math.min(30 + off, desk.width - w - 8));
  const top = opts.y !== undefined ? opts.y : Math.max(8, Math.min(18 + off, desk.height - ht - 8));

  const tid = 'wt' + ++winSeq;
  const titleEl = h('span', { class: 'wtitle', id: tid }, title);
  const btn = (label, cls, act) =>
    h('button', { type: 'button', class: 'wbtn ' + cls, 'aria-label': label, title: label, onclick: act });
  const body = h('div', { class: 'wbody' });
  const grip = h('div', { class: 'wgrip', 'aria-hidden': 'true' });
  const el = h('div', { class: 'win', role: 'dialog', 'aria-labelledby': tid },
    h('div', { class: 'wbar' }, titleEl,
      h('span', { class: 'wbtns' },
        btn('Minimize', 'min', () => minimizeWin(win)),
        btn('Maximize', 'max', () => maximizeWin(win)),
        btn('Close', 'close', () => closeWin(win)))),
    body, grip);
  Object.assign(el.style, { left: left + 'px', top: top + 'px', width: w + 'px', height: ht + 'px' });

  const win = {
    id, el, body, title, timers: [], closers: [],
    setTitle(t) {
      win.title = t;
      titleEl.textContent = t;
      renderTasks();
    },
    // Runs fn now (unless now is false) and every ms; a run is skipped while the window is out
    // of sight or the router is not running, and while the previous run has not finished.
    every(ms, fn, now = true) {
      let busy = false;
      const run = () => {
        if (busy || !S.wins[id] || !winLive(win)) return;
        busy = true;
        Promise.resolve().then(fn).catch(() => {}).finally(() => { busy = false; });
      };
      if (now) run();
      win.timers.push(setInterval(run, ms));
    },
    close() {
      closeWin(win);
    },
  };
  el.addEventListener('pointerdown', () => focusWin(win), true);
  const bar = el.firstChild;
  bar.addEventListener('dblclick', (e) => {
    if (!e.target.closest('.wbtn')) maximizeWin(win);
  });
  dragWith(win, bar, 'move');
  dragWith(win, grip, 'size');

  S.wins[id] = win;
  $('#desk').append(el);
  focusWin(win);
  build(win);
  renderTasks();
  return win;
}

function minimizeWin(win) {
  win.el.classList.add('minimized');
  win.el.classList.remove('active');
  renderTasks();
}

function maximizeWin(win) {
  win.el.classList.toggle('maxed');
  if (win.onresize) win.onresize();
}

// Moves or resizes a window while the pointer is held on the handle.
function dragWith(win, handle, mode) {
  handle.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('.wbtn') || win.el.classList.contains('maxed')) return;
    e.preventDefault();
    const el = win.el;
    const x0 = e.clientX, y0 = e.clientY;
    const l0 = el.offsetLeft, t0 = el.offsetTop, w0 = el.offsetWidth, h0 = el.offsetHeight;
    const desk = deskRect();
    const move = (ev) => {
      const dx = ev.clientX - x0, dy = ev.clientY - y0;
      if (mode === 'move') {
        el.style.left = Math.max(-(w0 - 80), Math.min(l0 + dx, desk.width - 60)) + 'px';
        el.style.top = Math.max(0, Math.min(t0 + dy, desk.height - 28)) + 'px';
      } else {
        el.style.width = Math.max(260, w0 + dx) + 'px';
        el.style.height = Math.max(120, h0 + dy) + 'px';
      }
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (win.onresize) win.onresize();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
}

function focusWin(win) {
  for (const w of Object.values(S.wins)) if (w !== win) w.el.classList.remove('active');
  if (!win.el.classList.contains('active') || Number(win.el.style.zIndex) !== S.z) {
    win.el.style.zIndex = ++S.z;
  }
  win.el.classList.add('active');
  renderTasks();
}

function closeWin(win) {
  if (S.wins[win.id] !== win) return;
  for (const t of win.timers) clearInterval(t);
  win.timers = [];
  for (const c of win.closers) {
    try {
      c();
    } catch (e) {
      /* a closer's failure must not keep the window */
    }
  }
  win.el.remove();
  delete S.wins[win.id];
  renderTasks();
}

function closeAllWins() {
  for (const w of Object.values(S.wins)) closeWin(w);
}

function renderTasks() {
  const bar = $('#tasks');
  if (!bar) return;
  bar.replaceChildren(...Object.values(S.wins)
    .filter((w) => !w.el.classList.contains('parked'))
    .map((w) => {
      const c = w.el.classList;
      return h('button', {
        type: 'button',
        class: 'task' + (c.contains('active') && !c.contains('minimized') ? ' on' : '') + (c.contains('minimized') ? ' dim' : ''),
        onclick: () => {
          if (c.contains('active') && !c.contains('minimized')) minimizeWin(w);
          else {
            c.remove('minimized');
            focusWin(w);
          }
        },
      }, w.title);
    }));
}

// Asks every open window to reload what it shows.
function refreshAll() {
  for (const w of Object.values(S.wins)) {
    if (w.kick) {
      try {
        w.kick();
      } catch (e) {
        /* one window's failure leaves the others */
      }
    }
  }
}
