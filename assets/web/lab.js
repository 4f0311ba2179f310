// Nelvar browser console: the Network Lab window. The lab is drawn from the view that
// /lab/state answers and from nothing else: every change the user makes is one /lab/ call
// followed by a poll, so the picture always shows what the server kept. Loaded right after the
// console's scripts, in the same global scope (S, h, openWin, toast, post, store, ...).
'use strict';

// ---- constant tables ----

const LAB_KINDS = [['pc', 'PC'], ['laptop', 'Laptop'], ['phone', 'Phone'], ['tablet', 'Tablet'], ['tv', 'Smart TV'],
  ['printer', 'Printer'], ['camera', 'Camera'], ['iot', 'Smart plug'], ['server', 'Server']];
const KIND_LABEL = Object.assign(Object.fromEntries(LAB_KINDS), { router: 'Router', switch: 'Switch', internet: 'Internet' });
const ROUTER_COLORS = ['#0F7B8A', '#8a63d2', '#e8892d', '#2ea05a', '#d24a3f', '#2f6fd6', '#c2558a', '#9b8a1a'];
const PKT_DOWN = '#F0B429';
const PKT_UP = '#6fd6e8';
const WIFI_UP = '#9ad7ff';
const AMBER = '#F0B429';
const MAX_DOTS = 420;
const LAB_CABLE = { blue: '#2f6fd6', yellow: '#e8c33a', green: '#2ea05a', red: '#d24a3f', grey: '#8d969f',
  white: '#e9ecef', orange: '#e8892d', purple: '#7d55c7' };
const cableTable = () => (typeof CABLE === 'object' && CABLE ? CABLE : LAB_CABLE);
const cableHex = (name) => cableTable()[name] || cableTable().blue;

// ---- page state ----

const LAB = {
  st: null, // the last lab view
  sel: null, // {type: 'dev'|'link', id}
  color: 'blue',
  showAddr: true,
  anim: true,
  models: null,
  model: 'hap-ac2',
  w: null,
  view: null, // {x, y, k, auto}
  fresh: new Set(),
  pending: [], // moves sent and not yet answered
  // transient
  devEls: {},
  linkEls: {},
  tunEls: {},
  sway: {},
  dots: [],
  spawn: {},
  hops: {},
  polling: false,
  drag: null,
  conn: null,
  pan: null,
  lastTap: null,
  ledAt: 0,
  inspSig: null,
  inspFirst: true,
  settingsRead: false,
};

// ---- pure helpers: kinds, colours, geometry, curves ----

const isEndKind = (kind) => kind !== 'router' && kind !== 'switch' && kind !== 'internet';
const isRadioKind = (k) => k === 'wlan' || k === 'wifi';
// The internet's port and a router's radio take any number of links.
const isSharedKind = (k) => k === 'net' || k === 'wlan';

function routerColor(id, primary) {
  if (primary) return ROUTER_COLORS[0];
  const digits = String(id || '').replace(/\D/g, '');
  let n = digits ? Number(digits) : 0;
  if (!n || !isFinite(n)) n = 1;
  return ROUTER_COLORS[1 + (n % 7)];
}

const devColor = (d) => (d && d.kind === 'router' ? routerColor(d.id, d.primary) : ROUTER_COLORS[0]);

// Body size and port positions of a device, around its centre. Every port has a drawing point
// (x, y), an anchor (ax, ay) where a cable attaches, and a facing (up).
function labGeom(d) {
  const ports = {};
  const list = Array.isArray(d.ports) ? d.ports : [];
  let w, ht;
  if (d.kind === 'router' || d.kind === 'switch') {
    const sw = d.kind === 'switch';
    const wired = sw ? list : list.filter((p) => p.kind !== 'wlan');
    const rows = wired.length > (sw ? 16 : 12) ? 2 : 1;
    const cols = sw ? Math.ceil(wired.length / rows) : Math.max(1, Math.ceil(wired.length / rows));
    w = sw ? 52 + 17 * cols : Math.max(184, 36 + 23 * cols);
    ht = sw ? (rows === 2 ? 58 : 40) : rows === 2 ? 92 : 72;
    wired.forEach((p, i) => {
      const col = rows === 1 ? i : Math.floor(i / 2);
      const row = rows === 1 ? 0 : i % 2;
      const x = sw ? -w / 2 + 48 + 17 * col : -w / 2 + 27 + 23 * col;
      const y = sw ? ht / 2 - 13 - 18 * (rows - 1 - row) : ht / 2 - 19 - 23 * (rows - 1 - row);
      ports[p.id] = { x, y, ax: x, ay: y + (sw ? 5 : 6), up: false, kind: p.kind, row };
    });
    if (!sw) {
      list.filter((p) => p.kind === 'wlan').forEach((p, j) => {
        const x = w / 2 - 20 - 20 * j;
        ports[p.id] = { x, y: -ht / 2, ax: x, ay: -ht / 2 - 17, up: true, kind: p.kind, row: 0 };
      });
    }
  } else if (d.kind === 'internet') {
    w = 150;
    ht = 84;
    for (const p of list) ports[p.id] = { x: 0, y: 34, ax: 0, ay: 40, up: false, kind: p.kind, row: 0 };
  } else {
    w = 62;
    ht = 54;
    for (const p of list) {
      ports[p.id] = p.id === 'wifi' || p.kind === 'wifi'
        ? { x: 0, y: -27, ax: 0, ay: -33, up: true, kind: p.kind, row: 0 }
        : { x: 0, y: 27, ax: 0, ay: 33, up: false, kind: p.kind, row: 0 };
    }
  }
  return { w, h: ht, ports };
}

const r1 = (v) => Math.round(v * 10) / 10;

// A cable from anchor a to anchor b (each {x, y, up}): a cubic curve that sags along each
// anchor's facing, both control points shifted by the sway offset.
function cableCurve(a, b, sx = 0, sy = 0) {
  const L = Math.hypot(b.x - a.x, b.y - a.y);
  const sag = 30 + Math.min(150, 0.24 * L);
  const c1x = a.x + sx, c1y = a.y + (a.up ? -sag : sag) + sy;
  const c2x = b.x + sx, c2y = b.y + (b.up ? -sag : sag) + sy;
  return 'M' + r1(a.x) + ' ' + r1(a.y) + 'C' + r1(c1x) + ' ' + r1(c1y) + ' ' + r1(c2x) + ' ' + r1(c2y) + ' ' + r1(b.x) + ' ' + r1(b.y);
}

// Where the line from a body's centre toward (tx, ty) leaves the body grown by 3 on every side.
function edgePoint(cx, cy, w, ht, tx, ty) {
  const hw = w / 2 + 3, hh = ht / 2 + 3;
  const dx = tx - cx, dy = ty - cy;
  if (!dx && !dy) return { x: cx, y: cy - hh };
  const t = Math.min(dx ? hw / Math.abs(dx) : Infinity, dy ? hh / Math.abs(dy) : Infinity);
  return { x: cx + dx * t, y: cy + dy * t };
}

// A Wi-Fi association: a quadratic curve between the two radio edge points, bowed to the left
// of the direction from a to b.
function wifiCurve(a, ga, b, gb) {
  const p = edgePoint(a.x, a.y, ga.w, ga.h, b.x, b.y);
  const q = edgePoint(b.x, b.y, gb.w, gb.h, a.x, a.y);
  const dx = q.x - p.x, dy = q.y - p.y;
  const L = Math.hypot(dx, dy);
  const off = Math.min(46, 0.12 * L);
  const nx = L ? dy / L : 0, ny = L ? -dx / L : 0;
  const cx = (p.x + q.x) / 2 + nx * off, cy = (p.y + q.y) / 2 + ny * off;
  return 'M' + r1(p.x) + ' ' + r1(p.y) + 'Q' + r1(cx) + ' ' + r1(cy) + ' ' + r1(q.x) + ' ' + r1(q.y);
}

// A tunnel arc from a router's top right corner toward the internet device (or up and right
// of the router without one); i is the entry's index on that router.
function tunnelArc(rx, ry, g, net, i) {
  const x1 = rx + g.w / 2 - 6, y1 = ry - g.h / 2;
  const x2 = net ? net.x + 60 : rx + 160, y2 = net ? net.y - 6 : ry - 160;
  const cx = (x1 + x2) / 2 + 70 + 26 * i;
  const cy = Math.min(y1, y2) - (50 + 18 * i);
  return { d: 'M' + r1(x1) + ' ' + r1(y1) + 'Q' + r1(cx) + ' ' + r1(cy) + ' ' + r1(x2) + ' ' + r1(y2), lx: cx - 20, ly: cy + 18 };
}

function tunnelLabel(t) {
  const s = ((t.comment || '') + ' ' + (t.iface || '')).toLowerCase();
  return (s.includes('vandro') ? 'Vandro tunnel' : 'WireGuard') + ' · ' + (t.iface || '');
}

// Hops from the internet over the links that are up; unreachable devices count as 99.
function hopDistances(st) {
  const dist = {};
  const adj = {};
  for (const d of st.devices || []) dist[d.id] = 99;
  for (const l of st.links || []) {
    if (!l.up) continue;
    (adj[l.a.dev] = adj[l.a.dev] || []).push(l.b.dev);
    (adj[l.b.dev] = adj[l.b.dev] || []).push(l.a.dev);
  }
  const queue = [];
  for (const d of st.devices || []) {
    if (d.kind === 'internet') {
      dist[d.id] = 0;
      queue.push(d.id);
    }
  }
  for (let i = 0; i < queue.length; i++) {
    const at = queue[i];
    for (const n of adj[at] || []) {
      if (dist[n] === undefined || dist[n] > dist[at] + 1) {
        dist[n] = dist[at] + 1;
        queue.push(n);
      }
    }
  }
  return dist;
}

// Traffic dots: how many a second a rate spawns, their size and their speed in canvas units.
const dotsPerSec = (bps) => Math.min(9, 0.5 + 1.7 * Math.log10(1 + bps / 2000));
const dotRadius = (bps) => 1.7 + Math.min(2.3, Math.log10(1 + bps / 100000));
const dotSpeed = (bps) => 150 + Math.min(120, 14 * Math.log10(1 + bps));
const ledChance = (bps) => Math.min(0.95, 0.03 + 0.2 * Math.log10(1 + bps / 1000));

const clampZoom = (k) => Math.max(0.25, Math.min(2.6, k));

// Zoom by factor about the screen point (px, py): the canvas point under it stays put.
function zoomAbout(view, factor, px, py) {
  const k = clampZoom(view.k * factor);
  const cx = (px - view.x) / view.k, cy = (py - view.y) / view.k;
  return { x: px - cx * k, y: py - cy * k, k };
}

// The transform that shows every device, with room for the labels right of and below bodies;
// null for an empty lab or a canvas without size.
function fitTransform(devs, geomOf, cw, ch) {
  if (!devs.length || !(cw > 0) || !(ch > 0)) return null;
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const d of devs) {
    const g = geomOf(d);
    x0 = Math.min(x0, d.x - g.w / 2 - 30);
    y0 = Math.min(y0, d.y - g.h / 2 - 40);
    x1 = Math.max(x1, d.x + g.w / 2 + 150);
    y1 = Math.max(y1, d.y + g.h / 2 + 70);
  }
  const bw = x1 - x0, bh = y1 - y0;
  const k = Math.max(0.3, Math.min(1.25, Math.min(cw / bw, ch / bh)));
  return { x: cw / 2 - k * (x0 + bw / 2), y: ch / 2 - k * (y0 + bh / 2), k };
}

const footprint = (kind) => (kind === 'router' || kind === 'switch' ? 250 : kind === 'internet' ? 180 : 165);

// A spot near (x, y) for a new device that keeps clear of the devices and of the spots taken.
function freeSpot(x, y, kind, taken) {
  const fp = footprint(kind);
  for (let i = 0; i < 40; i++) {
    const tx = x + (i % 2 ? 60 : 0), ty = y + 105 * Math.floor(i / 2);
    const clash = taken.some((o) => Math.abs(o.x - tx) < (footprint(o.kind) + fp) / 2 - 10 && Math.abs(o.y - ty) < 95);
    if (!clash) return { x: tx, y: ty };
  }
  return { x, y };
}

// ---- pure helpers over a view ----

// Look-ups by device id and by port, made once per list: a redraw asks them for every port and
// every cable end, which would otherwise scan the whole lab each time.
const labIndex = { devices: null, links: null, byId: null, byPort: null };

function devIndex(list) {
  if (labIndex.devices !== list) {
    labIndex.devices = list;
    labIndex.byId = new Map(list.map((d) => [d.id, d]));
  }
  return labIndex.byId;
}

function portIndex(list) {
  if (labIndex.links !== list) {
    labIndex.links = list;
    const m = new Map();
    for (const l of list) {
      for (const e of [l.a, l.b]) {
        const k = e.dev + '\n' + e.port;
        if (!m.has(k)) m.set(k, []);
        if (!m.get(k).includes(l)) m.get(k).push(l);
      }
    }
    labIndex.byPort = m;
  }
  return labIndex.byPort;
}

const labDev = (id, st = LAB.st) => (st && Array.isArray(st.devices) ? devIndex(st.devices).get(id) : undefined);
const labRouters = (st = LAB.st) => (st && st.devices ? st.devices.filter((d) => d.kind === 'router') : []);
const labPortOf = (d, id) => (d && Array.isArray(d.ports) ? d.ports.find((p) => p.id === id) : undefined);
const linksAt = (st, dev, port) => (Array.isArray(st.links) ? portIndex(st.links).get(dev + '\n' + port) || [] : []);
const linksOf = (st, dev) => (st.links || []).filter((l) => l.a.dev === dev || l.b.dev === dev);
const peerEnd = (l, dev, port) => (l.a.dev === dev && l.a.port === port ? l.b : l.a);

function endName(st, end) {
  const d = labDev(end.dev, st);
  if (!d) return end.dev;
  if (d.kind === 'router' || d.kind === 'switch') {
    const p = labPortOf(d, end.port);
    return d.name + ' ' + (p ? p.name : end.port);
  }
  return d.name;
}

// The ports a band from the fixed end may end on. A lifted link does not count as using its
// ports, since it moves with the band.
function cableCandidates(st, fixed, liftedId) {
  const fd = labDev(fixed.dev, st);
  const fp = labPortOf(fd, fixed.port);
  const radio = !!fp && isRadioKind(fp.kind);
  const other = (l) => l.id !== liftedId;
  const out = [];
  for (const d of st.devices || []) {
    if (d.id === fixed.dev) continue;
    const endBusy = isEndKind(d.kind) && linksOf(st, d.id).some(other);
    if (endBusy) continue;
    for (const p of d.ports || []) {
      if (isRadioKind(p.kind) !== radio) continue;
      if (radio && p.kind === fp.kind) continue;
      if (!isSharedKind(p.kind) && linksAt(st, d.id, p.id).some(other)) continue;
      out.push({ dev: d.id, port: p.id });
    }
  }
  return out;
}

// The port a band dropped on a device's body lands in.
function dropPort(st, fixed, cands, devId) {
  const mine = cands.filter((c) => c.dev === devId);
  if (!mine.length) return null;
  const target = labDev(devId, st);
  const from = labDev(fixed.dev, st);
  if (target && target.kind === 'router') {
    const e1 = mine.find((c) => c.port === 'ether1');
    const fromKind = from ? from.kind : '';
    if (e1 && (fromKind === 'internet' || (fromKind === 'router' && !linksAt(st, devId, 'ether1').length))) return e1;
    if (fromKind !== 'internet' && fromKind !== 'router') return mine.find((c) => c.port !== 'ether1') || mine[0];
    return mine[0];
  }
  return mine[0];
}

// The status line of an end device.
function endStatusText(d) {
  const s = d.status || { status: 'unplugged' };
  if (d.off) return 'switched off';
  switch (s.status) {
    case 'login page': return 'hotspot login page';
    case 'connected': return s.online ? 'online' + (s.user ? ' · ' + s.user : '') : 'no internet';
    case 'unplugged': return 'not connected';
    case 'off': return 'switched off';
    case 'getting an address': return 'getting an address…';
    default: return s.status || 'not connected';
  }
}

function endDotColor(d) {
  const s = d.status || { status: 'unplugged' };
  if (d.off) return '#3a434d';
  if (s.online) return '#34D058';
  if (s.status === 'login page') return AMBER;
  if (s.status === 'blocked') return '#ff5a5a';
  if (s.status === 'connected') return '#3aa0ff';
  return '#56636f';
}

const noPrefix = (a) => String(a || '').split('/')[0];

// The line under a router: its WAN and LAN addresses, or why it has none.
function routerAddrLine(d) {
  if (d.state === 'booting') return 'starting…';
  if (d.state !== 'running') return 'powered off';
  const ups = Array.isArray(d.uplinks) ? d.uplinks : [];
  const up = ups.find((u) => u.addr) || ups[0];
  const parts = [];
  if (up && up.addr) parts.push('WAN ' + noPrefix(up.addr));
  const lan = (d.ports || []).find((p) => p.addr && (!up || p.id !== up.iface && p.name !== up.iface));
  if (lan) parts.push('LAN ' + noPrefix(lan.addr));
  return parts.join('   ');
}

const portLabel = (id) => {
  const m = /^ether(\d+)$/.exec(id);
  if (m) return m[1];
  if (id.startsWith('sfp-sfpplus')) return 'sfp+' + id.slice(11);
  return id;
};

const WHITE_BODY = /hap|cap|wap|audience|chateau|ax/;
const METAL_BODY = /rb5009|ccr|crs|rb4011|hex/;
const whiteBody = (model) => WHITE_BODY.test(model || '') && !METAL_BODY.test(model || '');

const devSig = (d) => [d.kind, d.name, d.model, (d.ports || []).map((p) => p.id + ':' + p.name + ':' + p.kind).join(',')].join('|');

// ---- calls ----

// One lab call with the primary's token: always on the primary itself, whichever router the
// console shows. Any failure reads as a lost connection.
async function labCall(op, body) {
  const url = '/lab/' + op + '?t=' + encodeURIComponent(S.labT || '');
  try {
    const r = body === undefined ? await getJSON(url) : await post(url, body);
    return r && typeof r === 'object' ? r : { error: 'connection lost' };
  } catch (e) {
    return { error: 'connection lost' };
  }
}

// ---- SVG elements ----

const SVGNS = 'http://www.w3.org/2000/svg';

function sv(tag, attrs, ...kids) {
  const el = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'text') el.textContent = String(v);
    else if (k === 'class') el.setAttribute('class', v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids) if (k) el.append(k);
  return el;
}

// Attribute and text writes that touch the element only when the value differs, so that a
// redraw of an unchanged view changes nothing in the document.
function sa(el, k, v) {
  const c = el.__a || (el.__a = {});
  if (c[k] === v) return;
  c[k] = v;
  if (v === null) el.removeAttribute(k);
  else el.setAttribute(k, v);
}

function stx(el, v) {
  v = v === null || v === undefined ? '' : String(v);
  if (el.__t === v) return;
  el.__t = v;
  el.textContent = v;
}

const tog = (el, cls, on) => {
  if (el.classList.contains(cls) !== !!on) el.classList.toggle(cls, !!on);
};

// Line icons on a 40 x 40 box centred on the origin.
const LAB_ICON = {
  pc: 'M-15 -13h30v20h-30zM-5 7l-2 7M5 7l2 7M-10 14h20',
  laptop: 'M-12 -12h24v16h-24zM-17 4h34l-3 6h-28z',
  phone: 'M-8 -16h16v32h-16zM-3 -12h6M0 11v1',
  tablet: 'M-13 -15h26v30h-26zM-2 11h4',
  tv: 'M-17 -12h34v21h-34zM-9 9l-3 5M9 9l3 5',
  printer: 'M-10 -16h20v9h-20zM-16 -7h32v13h-32zM-10 2h20v13h-20zM-6 7h12M-6 11h12',
  camera: 'M-15 -8h24v16h-24zM9 -3l7-4v14l-7-4M-3 8v5M-8 13h10M-3 0m-4 0a4 4 0 1 0 8 0a4 4 0 1 0-8 0',
  iot: 'M-12 -12h24v24h-24zM-5 -12v-5M5 -12v-5M-4 0a4 4 0 1 0 8 0a4 4 0 1 0-8 0',
  server: 'M-14 -15h28v9h-28zM-14 -4h28v9h-28zM-14 7h28v9h-28zM8 -10.5h2M8 0.5h2M8 11.5h2',
  switch: 'M-17 -7h34v14h-34zM-12 -1h3M-6 -1h3M0 -1h3M6 -1h3',
  internet: 'M0 -15a15 15 0 1 0 0.01 0M-15 0h30M0 -15c-8 8-8 22 0 30M0 -15c8 8 8 22 0 30',
  router: 'M-17 -3h34v12h-34zM-12 3h3M-6 3h3M0 3h3M-11 -3l-4-11M11 -3l4-11',
};

const labIcon = (kind, cls) => sv('path', { d: LAB_ICON[kind] || LAB_ICON.pc, class: cls || 'licon' });

function labDefs() {
  return sv('defs', null,
    sv('pattern', { id: 'labDots', width: 24, height: 24, patternUnits: 'userSpaceOnUse' },
      sv('circle', { cx: 12, cy: 12, r: 1, fill: '#34404c' })),
    sv('linearGradient', { id: 'labMetal', x1: 0, y1: 0, x2: 0, y2: 1 },
      sv('stop', { offset: '0', 'stop-color': '#55616e' }), sv('stop', { offset: '0.07', 'stop-color': '#3f4a56' }),
      sv('stop', { offset: '1', 'stop-color': '#262e37' })),
    sv('linearGradient', { id: 'labWhite', x1: 0, y1: 0, x2: 0, y2: 1 },
      sv('stop', { offset: '0', 'stop-color': '#ffffff' }), sv('stop', { offset: '0.08', 'stop-color': '#eef1f4' }),
      sv('stop', { offset: '1', 'stop-color': '#cfd6dc' })),
    sv('radialGradient', { id: 'labCloud' },
      sv('stop', { offset: '0', 'stop-color': '#3d5a73' }), sv('stop', { offset: '1', 'stop-color': '#25323f' })));
}

// ---- the window ----

const reducedMotionQ = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
const reducedMotion = () => !!(reducedMotionQ && reducedMotionQ.matches);

function labSettings() {
  if (LAB.settingsRead) return;
  LAB.settingsRead = true;
  LAB.showAddr = store.get('lab.addr', true) !== false;
  LAB.anim = store.get('lab.anim', true) !== false;
  const m = store.get('lab.model', 'hap-ac2');
  LAB.model = typeof m === 'string' && m ? m : 'hap-ac2';
}

function storedView() {
  const v = store.get('lab.view', null);
  if (v && [v.x, v.y, v.k].every((n) => typeof n === 'number' && isFinite(n))) return { x: v.x, y: v.y, k: clampZoom(v.k), auto: false };
  return { x: 0, y: 0, k: 1, auto: true };
}

function openLab() {
  if (!S.labT) {
    toast('The Network Lab belongs to the simulator: log in to 127.0.0.1', true);
    return null;
  }
  if (S.wins.lab) return openWin('lab');
  labSettings();
  const d = deskRect();
  return openWin('lab', 'Network Lab', { w: d.width - 20, h: d.height - 16, x: 10, y: 8 }, buildLab);
}

function buildLab(win) {
  win.global = true;
  LAB.w = win;
  LAB.view = storedView();
  LAB.inspFirst = true;
  LAB.inspSig = null;
  store.set('lab.open', true);
  win.body.classList.add('labbody');

  const svg = sv('svg', { class: 'lab-svg', role: 'application', 'aria-label': 'Network canvas' });
  const group = sv('g', { class: 'lab-view' });
  const layers = {};
  for (const n of ['tun', 'links', 'pkts', 'devs', 'plugs', 'over']) layers[n] = sv('g', { class: 'lab-' + n });
  group.append(sv('rect', { x: -50000, y: -50000, width: 100000, height: 100000, fill: 'url(#labDots)', class: 'lab-bg' }),
    ...Object.values(layers));
  svg.append(labDefs(), group);
  const legend = h('div', { class: 'lab-legend', 'aria-hidden': 'true' },
    h('span', null, h('i', { class: 'dot down' }), 'toward the devices'),
    h('span', null, h('i', { class: 'dot up' }), 'toward the internet'),
    h('span', null, h('i', { class: 'wline' }), 'Wi-Fi'));
  const hint = h('div', { class: 'lab-hint', hidden: true }, h('b', null, 'Build a network'),
    h('p', null, 'Drag a router or a device from the left onto the canvas. Then drag from a port to another port to run a cable — a phone joins a router by dragging from its Wi-Fi to the router’s antenna.'));
  const stage = h('div', { class: 'lab-stage' }, svg, legend, hint);
  const insp = h('aside', { class: 'lab-insp', 'aria-label': 'Inspector' });
  const mid = h('div', { class: 'lab-mid' }, labToolbar(), stage);
  win.body.append(h('div', { class: 'lab' }, labPalette(), mid, insp));

  Object.assign(LAB, { svg, group, layers, stage, hint, insp, devEls: {}, linkEls: {}, tunEls: {}, dots: [], spawn: {}, sway: {} });
  applyView();
  labCanvasEvents(svg);
  const keys = (e) => labKey(e);
  document.addEventListener('keydown', keys);
  LAB.lastTs = 0;
  LAB.raf = requestAnimationFrame(labFrame);
  win.onresize = () => {
    if (LAB.view && LAB.view.auto) labFit(false);
  };
  win.closers.push(() => {
    cancelAnimationFrame(LAB.raf);
    document.removeEventListener('keydown', keys);
    if (S.t) store.set('lab.open', false);
    Object.assign(LAB, { w: null, svg: null, group: null, layers: null, stage: null, hint: null, insp: null,
      devEls: {}, linkEls: {}, tunEls: {}, dots: [], spawn: {}, sway: {}, drag: null, conn: null, pan: null });
  });
  if (LAB.st) {
    labRender();
    if (LAB.view.auto) labFit(false);
  }
  renderInspector();
  win.every(1000, labPoll);
}

// ---- polling ----

// At most one poll is in flight; a poll asked for meanwhile runs once right after it, so that
// the page shows the effect of an action that was answered while the older poll was out.
function labPoll() {
  if (LAB.polling) {
    LAB.again = true;
    return LAB.polling;
  }
  LAB.polling = (async () => {
    try {
      do {
        LAB.again = false;
        await pollOnce();
      } while (LAB.again);
    } finally {
      LAB.polling = null;
    }
  })();
  return LAB.polling;
}

// A view older than the one shown: an answer that took longer than a later one does not bring
// back what the later one changed. (A view seconds older is a clock that was set back.)
function labOlder(st) {
  return !!LAB.st && st.at < LAB.st.at && LAB.st.at - st.at < 5000;
}

async function pollOnce() {
  let st = await labCall('state');
  if (st && st.expired && (await labRelogin())) st = await labCall('state');
  if (!st || st.error || !Array.isArray(st.devices) || !S.labT) return;
  if (!Array.isArray(st.links)) st.links = [];
  if (labOlder(st)) return;
  // Where the user holds or just put a device wins over the server's older position.
  if (LAB.drag && LAB.drag.moved) {
    const d = st.devices.find((x) => x.id === LAB.drag.id);
    if (d) {
      d.x = LAB.drag.dev.x;
      d.y = LAB.drag.dev.y;
      LAB.drag.dev = d;
    }
  }
  for (const p of LAB.pending) {
    const d = st.devices.find((x) => x.id === p.id);
    if (d) {
      d.x = p.x;
      d.y = p.y;
    }
  }
  LAB.st = st;
  if (LAB.w) {
    labRender();
    if (LAB.view.auto) labFit(false);
    if (LAB.inspFirst) renderInspector();
    else refreshInspector();
  }
  renderRouterChip();
}

// ---- view: pan, zoom, fit ----

function applyView() {
  if (!LAB.group) return;
  const v = LAB.view;
  sa(LAB.group, 'transform', 'translate(' + r1(v.x) + ' ' + r1(v.y) + ') scale(' + Math.round(v.k * 1000) / 1000 + ')');
  tog(LAB.svg, 'lfar', v.k < 0.55);
  tog(LAB.svg, 'lnoaddr', !LAB.showAddr);
}

function saveView() {
  LAB.view.auto = false;
  store.set('lab.view', { x: LAB.view.x, y: LAB.view.y, k: LAB.view.k });
}

const geomOf = (d) => (LAB.devEls[d.id] && LAB.devEls[d.id].geo) || labGeom(d);

function labZoom(factor, px, py) {
  if (!LAB.svg) return;
  if (px === undefined) {
    px = LAB.svg.clientWidth / 2;
    py = LAB.svg.clientHeight / 2;
  }
  Object.assign(LAB.view, zoomAbout(LAB.view, factor, px, py));
  saveView();
  applyView();
}

function labFit(animated) {
  if (!LAB.svg || !LAB.st) return;
  const to = fitTransform(LAB.st.devices, geomOf, LAB.svg.clientWidth, LAB.svg.clientHeight);
  if (!to) return;
  // Out of automatic mode at once, so that no poll fits again while this one runs; what is
  // stored is the view the fit ends at.
  LAB.view.auto = false;
  if (!animated || reducedMotion()) {
    Object.assign(LAB.view, to);
    saveView();
    applyView();
    return;
  }
  const from = { x: LAB.view.x, y: LAB.view.y, k: LAB.view.k };
  const t0 = performance.now();
  const seq = (LAB.fitSeq = (LAB.fitSeq || 0) + 1);
  const step = (now) => {
    if (seq !== LAB.fitSeq || !LAB.svg) return;
    const t = Math.min(1, (now - t0) / 380);
    const e = 1 - Math.pow(1 - t, 3);
    LAB.view.x = from.x + (to.x - from.x) * e;
    LAB.view.y = from.y + (to.y - from.y) * e;
    LAB.view.k = from.k + (to.k - from.k) * e;
    applyView();
    if (t < 1) requestAnimationFrame(step);
    else saveView();
  };
  requestAnimationFrame(step);
}

function labToCanvas(clientX, clientY) {
  const r = LAB.svg.getBoundingClientRect();
  return { x: (clientX - r.left - LAB.view.x) / LAB.view.k, y: (clientY - r.top - LAB.view.y) / LAB.view.k };
}

// ---- drawing ----

const LED_ON = '#34D058';
const LED_OFF = '#3a434d';
const ACT_ON = '#F0B429';

// The shell of every device: a group at its position, an inner group for the entrance effect,
// the selection ring and the keyboard handling.
function devShell(d, geo) {
  const inner = sv('g', { class: 'lbody' });
  const ring = sv('rect', { class: 'lring', x: -geo.w / 2 - 7, y: -geo.h / 2 - 7, width: geo.w + 14, height: geo.h + 14, rx: 12 });
  inner.append(ring);
  const g = sv('g', { class: 'ldev k-' + (isEndKind(d.kind) ? 'end' : d.kind), 'data-id': d.id, tabindex: '0', role: 'button', 'aria-label': d.name },
    inner);
  g.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      openDevice(d.id);
    } else if (e.key === ' ') {
      e.preventDefault();
      labSelect({ type: 'dev', id: d.id });
    }
  });
  return { g, inner, ring, geo, ports: {}, kind: d.kind };
}

function portHit(e, d, p, pg, w, ht) {
  const hit = sv('rect', { class: 'lport', 'data-dev': d.id, 'data-port': p.id, x: pg.x - w / 2, y: pg.y - ht / 2, width: w, height: ht, rx: 2 });
  e.inner.append(hit);
  e.ports[p.id].hit = hit;
}

function buildRouter(d, e) {
  const { w, h: ht } = e.geo;
  const white = whiteBody(d.model);
  const color = devColor(d);
  e.body = sv('rect', { class: 'lrbody' + (white ? ' white' : ''), x: -w / 2, y: -ht / 2, width: w, height: ht, rx: white ? 12 : 7,
    fill: white ? 'url(#labWhite)' : 'url(#labMetal)', stroke: white ? '#9aa4ae' : '#161b21' });
  e.bodyStroke = white ? '#9aa4ae' : '#161b21';
  e.inner.append(e.body,
    sv('rect', { x: -w / 2, y: -ht / 2 + 6, width: 4, height: ht - 12, fill: color, class: 'lbar' }),
    sv('text', { class: 'lname' + (white ? ' dark' : ''), x: -w / 2 + 13, y: -ht / 2 + 19, text: d.name }),
    sv('text', { class: 'lmodel' + (white ? ' dark' : ''), x: -w / 2 + 13, y: -ht / 2 + 32, text: d.board || d.model || '' }));
  e.model = e.inner.lastChild;
  e.pwr = sv('circle', { class: 'lpwr', cx: w / 2 - 14, cy: -ht / 2 + 14, r: 3.2, fill: LED_OFF });
  e.globe = sv('g', { transform: 'translate(' + (w / 2 - 30) + ' ' + (-ht / 2 + 14) + ')', class: 'lglobe' },
    sv('circle', { r: 5 }), sv('path', { d: 'M-5 0h10M0 -5c-3 3-3 7 0 10M0 -5c3 3 3 7 0 10' }));
  e.inner.append(e.pwr, e.globe);
  for (const p of d.ports || []) {
    const pg = e.geo.ports[p.id];
    if (!pg) continue;
    const pe = (e.ports[p.id] = { kind: p.kind });
    if (p.kind === 'wlan') {
      e.inner.append(sv('path', { class: 'lstalk', d: 'M' + pg.x + ' ' + pg.y + 'v-13' }),
        sv('circle', { class: 'ltip', cx: pg.x, cy: pg.y - 14, r: 2.6 }));
      pe.led = sv('circle', { cx: pg.x, cy: pg.y + 6, r: 2, fill: LED_OFF });
      e.inner.append(pe.led);
      portHit(e, d, p, { x: pg.x, y: pg.y - 9 }, 14, 24);
      continue;
    }
    const sfp = p.kind === 'sfp';
    const sw = sfp ? 18 : 16, sh = sfp ? 9 : 12;
    pe.sock = sv('rect', { class: 'lsock' + (sfp ? ' sfp' : ''), x: pg.x - sw / 2, y: pg.y - sh / 2, width: sw, height: sh, rx: 1.5 });
    e.inner.append(pe.sock);
    if (!sfp) e.inner.append(sv('path', { class: 'lgold', d: 'M' + (pg.x - 5) + ' ' + (pg.y - 3.5) + 'h10' }));
    pe.led = sv('rect', { x: pg.x - 6, y: pg.y - sh / 2 - 4.5, width: 5, height: 3, fill: LED_OFF });
    pe.act = sv('rect', { x: pg.x + 1, y: pg.y - sh / 2 - 4.5, width: 5, height: 3, fill: LED_OFF });
    e.inner.append(pe.led, pe.act,
      sv('text', { class: 'lpnum' + (white ? ' dark' : ''), x: pg.x, y: pg.y + sh / 2 + 7, text: portLabel(p.id) }));
    portHit(e, d, p, pg, sw + 4, sh + 8);
  }
  e.addr = sv('text', { class: 'laddr', x: -w / 2, y: ht / 2 + 17 });
  e.tag = sv('g', { class: 'ltag', visibility: 'hidden' },
    sv('rect', { x: -w / 2 + 8, y: -ht / 2 - 22, width: 112, height: 16, rx: 8 }),
    sv('text', { x: -w / 2 + 64, y: -ht / 2 - 10.5, text: 'open in the console' }));
  e.inner.append(e.addr, e.tag);
}

function buildSwitch(d, e) {
  const { w, h: ht } = e.geo;
  e.inner.append(
    sv('rect', { class: 'lsbody', x: -w / 2, y: -ht / 2, width: w, height: ht, rx: 5, fill: 'url(#labMetal)', stroke: '#161b21' }),
    sv('path', { class: 'lsym', d: 'M' + (-w / 2 + 10) + ' ' + (-ht / 2 + 12) + 'h14l-3-3M' + (-w / 2 + 24) + ' ' + (-ht / 2 + 17) + 'h-14l3 3' }),
    sv('text', { class: 'lname', x: -w / 2, y: -ht / 2 - 6, text: d.name }));
  for (const p of d.ports || []) {
    const pg = e.geo.ports[p.id];
    if (!pg) continue;
    const pe = (e.ports[p.id] = { kind: p.kind });
    pe.sock = sv('rect', { class: 'lsock', x: pg.x - 6, y: pg.y - 5, width: 12, height: 10, rx: 1 });
    pe.led = sv('rect', { x: pg.x - 5, y: pg.y - 9, width: 4, height: 2.5, fill: LED_OFF });
    pe.act = sv('rect', { x: pg.x + 1, y: pg.y - 9, width: 4, height: 2.5, fill: LED_OFF });
    e.inner.append(pe.sock, pe.led, pe.act);
    portHit(e, d, p, pg, 15, 16);
  }
}

function buildInternet(d, e) {
  e.inner.append(
    sv('path', { class: 'lcloud', d: 'M-45 22h90a22 22 0 0 0 4-43a28 28 0 0 0-50-10a22 22 0 0 0-40 14a20 20 0 0 0-4 39z', fill: 'url(#labCloud)', stroke: '#5f87a8' }),
    sv('g', { transform: 'translate(0 -6)', class: 'lglobe big' }, labIcon('internet', 'licon')),
    sv('text', { class: 'lname mid', x: 0, y: -40, text: d.name }));
  for (const p of d.ports || []) {
    const pg = e.geo.ports[p.id];
    const pe = (e.ports[p.id] = { kind: p.kind });
    pe.sock = sv('rect', { class: 'lsock', x: pg.x - 11, y: pg.y - 6, width: 22, height: 12, rx: 2 });
    pe.led = sv('rect', { x: pg.x - 2.5, y: pg.y - 10, width: 5, height: 3, fill: LED_ON });
    e.inner.append(pe.sock, pe.led);
    portHit(e, d, p, pg, 26, 18);
  }
}

function buildEnd(d, e) {
  e.inner.append(sv('rect', { class: 'ltile', x: -31, y: -27, width: 62, height: 54, rx: 10, fill: '#2b3440', stroke: '#46525e' }),
    sv('g', { transform: 'scale(0.75)' }, labIcon(d.kind)));
  e.dot = sv('circle', { cx: 23, cy: -19, r: 4, fill: '#56636f' });
  e.inner.append(e.dot);
  for (const p of d.ports || []) {
    const pg = e.geo.ports[p.id];
    const pe = (e.ports[p.id] = { kind: p.kind });
    if (pg.up) {
      e.inner.append(sv('path', { class: 'lwarcs', d: 'M-7 -22a10 10 0 0 1 14 0M-4 -25.5a5 5 0 0 1 8 0' }));
      portHit(e, d, p, { x: 0, y: -25 }, 22, 14);
    } else {
      pe.sock = sv('rect', { class: 'lsock', x: -7, y: 22.5, width: 14, height: 9, rx: 1.5 });
      e.inner.append(pe.sock);
      portHit(e, d, p, { x: 0, y: 27 }, 20, 14);
    }
  }
  e.t1 = sv('text', { class: 'lname', x: 41, y: -8, text: d.name });
  e.t2 = sv('text', { class: 'lsub laddr', x: 41, y: 6 });
  e.t3 = sv('text', { class: 'lsub lstat', x: 41, y: 20 });
  e.inner.append(e.t1, e.t2, e.t3);
}

function buildDev(d, sig) {
  const geo = labGeom(d);
  const e = devShell(d, geo);
  e.sig = sig;
  if (d.kind === 'router') buildRouter(d, e);
  else if (d.kind === 'switch') buildSwitch(d, e);
  else if (d.kind === 'internet') buildInternet(d, e);
  else buildEnd(d, e);
  return e;
}

function stubEl(pg) {
  return sv('g', { class: 'lstub' },
    sv('path', { d: 'M' + pg.x + ' ' + (pg.y + 6) + 'c0 12 10 14 6 24' }),
    sv('circle', { cx: pg.x + 6, cy: pg.y + 34, r: 5 }),
    sv('text', { x: pg.x + 6, y: pg.y + 36.5, text: '…' }));
}

function updateRouter(e, d, st) {
  const running = d.state === 'running';
  tog(e.g, 'ldim', !running);
  const cur = S.rid === d.id;
  sa(e.body, 'stroke', cur ? devColor(d) : e.bodyStroke);
  sa(e.body, 'stroke-width', cur ? '2' : '1');
  sa(e.tag, 'visibility', cur ? 'visible' : 'hidden');
  tog(e.globe, 'on', !!d.online);
  sa(e.pwr, 'fill', running ? LED_ON : d.state === 'booting' ? AMBER : LED_OFF);
  tog(e.pwr, 'blink', d.state === 'booting');
  let stubs = false;
  for (const p of d.ports || []) {
    const pe = e.ports[p.id];
    if (!pe) continue;
    sa(pe.led, 'fill', p.up ? LED_ON : LED_OFF);
    if (pe.sock) tog(pe.sock, 'ldis', !!p.disabled);
    const stub = !!p.virtual && p.kind !== 'wlan' && !linksAt(st, d.id, p.id).length;
    if (stub && !pe.stub) {
      pe.stub = stubEl(e.geo.ports[p.id]);
      pe.stub.dataset.dev = d.id;
      pe.stub.dataset.port = p.id;
      e.inner.append(pe.stub);
    }
    if (pe.stub) sa(pe.stub, 'visibility', stub ? 'visible' : 'hidden');
    stubs = stubs || stub;
  }
  stx(e.addr, routerAddrLine(d));
  sa(e.addr, 'y', String(e.geo.h / 2 + (stubs ? 52 : 17)));
}

function updateSwitch(e, d, st) {
  for (const p of d.ports || []) {
    const pe = e.ports[p.id];
    if (!pe) continue;
    const l = linksAt(st, d.id, p.id)[0];
    sa(pe.led, 'fill', l && l.up ? LED_ON : LED_OFF);
  }
}

function updateEnd(e, d) {
  tog(e.g, 'ldim', !!d.off);
  sa(e.dot, 'fill', endDotColor(d));
  stx(e.t2, (d.status && d.status.addr) || '');
  stx(e.t3, endStatusText(d));
}

function labRender() {
  const st = LAB.st;
  if (!st || !LAB.layers) return;
  const seen = new Set();
  for (const d of st.devices) {
    seen.add(d.id);
    const sig = devSig(d);
    let e = LAB.devEls[d.id];
    if (!e || e.sig !== sig) {
      const ne = buildDev(d, sig);
      if (e) {
        const focused = document.activeElement === e.g;
        e.g.replaceWith(ne.g);
        if (focused) ne.g.focus();
      } else LAB.layers.devs.append(ne.g);
      if (LAB.fresh.has(d.id) && !reducedMotion()) ne.inner.classList.add('lfresh');
      LAB.fresh.delete(d.id);
      LAB.devEls[d.id] = e = ne;
    }
    sa(e.g, 'transform', 'translate(' + r1(d.x) + ' ' + r1(d.y) + ')');
    sa(e.g, 'aria-label', d.name);
    tog(e.g, 'sel', !!(LAB.sel && LAB.sel.type === 'dev' && LAB.sel.id === d.id));
    if (d.kind === 'router') updateRouter(e, d, st);
    else if (d.kind === 'switch') updateSwitch(e, d, st);
    else if (isEndKind(d.kind)) updateEnd(e, d);
  }
  for (const id of Object.keys(LAB.devEls)) {
    if (!seen.has(id)) {
      LAB.devEls[id].g.remove();
      delete LAB.devEls[id];
    }
  }
  renderLinks(st);
  renderTunnels(st);
  LAB.hops = hopDistances(st);
  const routers = labRouters(st).length;
  const ends = st.devices.filter((d) => isEndKind(d.kind)).length;
  if (LAB.hint) LAB.hint.hidden = !(routers <= 1 && ends === 0);
}

// ---- links ----

function anchorOf(st, end) {
  const d = labDev(end.dev, st);
  if (!d) return null;
  const g = geomOf(d);
  const p = g.ports[end.port];
  if (!p) return { x: d.x, y: d.y, up: false };
  return { x: d.x + p.ax, y: d.y + p.ay, up: p.up };
}

function linkPath(st, l) {
  const sw = LAB.sway[l.id];
  if (l.kind === 'wifi') {
    const a = labDev(l.a.dev, st), b = labDev(l.b.dev, st);
    if (!a || !b) return '';
    return wifiCurve(a, geomOf(a), b, geomOf(b));
  }
  const a = anchorOf(st, l.a), b = anchorOf(st, l.b);
  if (!a || !b) return '';
  return cableCurve(a, b, sw ? sw.ox : 0, sw ? sw.oy : 0);
}

function buildLink(l) {
  const wifi = l.kind === 'wifi';
  const e = { kind: l.kind, g: sv('g', { class: 'llink' + (wifi ? ' wifi' : ''), 'data-link': l.id }), d: null, plugKey: null };
  e.core = sv('path', { class: 'lcore' });
  e.hit = sv('path', { class: 'lhit', 'data-link': l.id });
  if (!wifi) {
    e.shadow = sv('path', { class: 'lshadow' });
    e.hi = sv('path', { class: 'lhi' });
    e.g.append(e.shadow, e.core, e.hi, e.hit);
    e.plugs = sv('g', { class: 'lplugs', 'data-link': l.id });
    e.plugA = plugEl(l.a);
    e.plugB = plugEl(l.b);
    e.plugs.append(e.plugA, e.plugB);
  } else e.g.append(e.core, e.hit);
  return e;
}

function plugEl(end) {
  return sv('g', { class: 'lplug lport', 'data-dev': end.dev, 'data-port': end.port },
    sv('rect', { x: -5.5, y: 0, width: 11, height: 11, rx: 2.5 }),
    sv('rect', { class: 'lcontact', x: -3.5, y: -1.5, width: 7, height: 3, fill: '#d9c27a' }));
}

function placePlug(el, pt, color) {
  sa(el, 'transform', 'translate(' + r1(pt.x) + ' ' + r1(pt.y) + ')' + (pt.up ? ' rotate(180)' : ''));
  sa(el.firstChild, 'fill', color);
  sa(el.firstChild, 'stroke', shade(color, -45));
}

function updateLink(e, l, st) {
  const d = linkPath(st, l);
  const selected = !!(LAB.sel && LAB.sel.type === 'link' && LAB.sel.id === l.id);
  const lifted = !!(LAB.conn && LAB.conn.lifted === l.id);
  if (d !== e.d) {
    e.d = d;
    e.len = null;
    for (const p of [e.shadow, e.core, e.hi, e.hit]) if (p) p.setAttribute('d', d);
  }
  tog(e.g, 'llift', lifted);
  tog(e.g, 'down', !l.up);
  tog(e.g, 'sel', selected);
  if (l.kind === 'wifi') {
    sa(e.core, 'stroke', selected ? AMBER : l.up ? WIFI_UP : '#6b7783');
    return;
  }
  const hex = cableHex(l.color);
  sa(e.core, 'stroke', l.up ? hex : shade(hex, -60));
  sa(e.shadow, 'stroke', selected ? AMBER : shade(hex, -70));
  sa(e.shadow, 'stroke-width', selected ? '10.5' : '7.5');
  tog(e.plugs, 'llift', lifted);
  const key = d + '|' + hex;
  if (key !== e.plugKey) {
    e.plugKey = key;
    const a = anchorOf(st, l.a), b = anchorOf(st, l.b);
    if (a && b) {
      placePlug(e.plugA, a, hex);
      placePlug(e.plugB, b, hex);
    }
  }
}

function renderLinks(st) {
  const seen = new Set();
  for (const l of st.links) {
    seen.add(l.id);
    let e = LAB.linkEls[l.id];
    if (e && e.kind !== l.kind) {
      dropLinkEl(l.id);
      e = null;
    }
    if (!e) {
      e = LAB.linkEls[l.id] = buildLink(l);
      LAB.layers.links.append(e.g);
      if (e.plugs) LAB.layers.plugs.append(e.plugs);
      if (LAB.fresh.has(l.id) && !reducedMotion()) {
        e.g.classList.add('lfresh');
        setTimeout(() => e.g.classList.remove('lfresh'), 900);
      }
      LAB.fresh.delete(l.id);
    }
    updateLink(e, l, st);
  }
  for (const id of Object.keys(LAB.linkEls)) if (!seen.has(id)) dropLinkEl(id);
}

function dropLinkEl(id) {
  const e = LAB.linkEls[id];
  if (!e) return;
  e.g.remove();
  if (e.plugs) e.plugs.remove();
  delete LAB.linkEls[id];
  delete LAB.sway[id];
  delete LAB.spawn[id];
}

// Redraws the links of one device (while it moves) and the tunnel arcs.
function redrawLinksOf(id) {
  const st = LAB.st;
  for (const l of st.links) {
    if ((l.a.dev === id || l.b.dev === id) && LAB.linkEls[l.id]) updateLink(LAB.linkEls[l.id], l, st);
  }
  renderTunnels(st);
}

// ---- tunnels ----

function renderTunnels(st) {
  const net = st.devices.find((d) => d.kind === 'internet');
  const seen = new Set();
  for (const d of st.devices) {
    if (d.kind !== 'router' || !Array.isArray(d.tunnel)) continue;
    d.tunnel.forEach((t, i) => {
      const key = d.id + ':' + i;
      seen.add(key);
      let e = LAB.tunEls[key];
      if (!e) {
        e = LAB.tunEls[key] = { path: sv('path', { class: 'ltun' }), label: sv('text', { class: 'ltunl' }) };
        e.g = sv('g', { class: 'ltunnel' }, e.path, e.label);
        LAB.layers.tun.append(e.g);
      }
      const arc = tunnelArc(d.x, d.y, geomOf(d), net, i);
      sa(e.path, 'd', arc.d);
      sa(e.label, 'x', String(r1(arc.lx)));
      sa(e.label, 'y', String(r1(arc.ly)));
      stx(e.label, tunnelLabel(t));
    });
  }
  for (const k of Object.keys(LAB.tunEls)) {
    if (!seen.has(k)) {
      LAB.tunEls[k].g.remove();
      delete LAB.tunEls[k];
    }
  }
}

// ---- animation: sway, traffic dots, activity LEDs ----

function labFrame(ts) {
  if (!LAB.w) return;
  LAB.raf = requestAnimationFrame(labFrame);
  const dt = LAB.lastTs ? Math.min(0.05, Math.max(0, (ts - LAB.lastTs) / 1000)) : 0;
  LAB.lastTs = ts;
  if (!winLive(LAB.w) || !LAB.st) return;
  swayStep(dt);
  dotStep(dt);
  LAB.ledAt += dt;
  if (LAB.ledAt >= 0.09) {
    LAB.ledAt = 0;
    ledStep();
  }
}

function swayStep(dt) {
  const st = LAB.st;
  for (const [id, s] of Object.entries(LAB.sway)) {
    s.vx += (-70 * s.ox - 7 * s.vx) * dt;
    s.vy += (-70 * s.oy - 7 * s.vy) * dt;
    s.ox += s.vx * dt;
    s.oy += s.vy * dt;
    const done = Math.abs(s.ox) + Math.abs(s.oy) + Math.abs(s.vx) + Math.abs(s.vy) < 0.05;
    if (done) delete LAB.sway[id];
    const l = st.links.find((x) => x.id === id);
    if (l && LAB.linkEls[id]) updateLink(LAB.linkEls[id], l, st);
  }
}

// A sway kick for the links of a device that moved by (dx, dy).
function kickSway(id, dx, dy) {
  for (const l of LAB.st.links) {
    if (l.kind === 'wifi' || (l.a.dev !== id && l.b.dev !== id)) continue;
    const s = LAB.sway[l.id] || (LAB.sway[l.id] = { ox: 0, oy: 0, vx: 0, vy: 0 });
    s.vx = Math.max(-260, Math.min(260, s.vx - 2.2 * dx));
    s.vy = Math.max(-200, Math.min(200, s.vy - 1.2 * dy));
  }
}

function linkLen(e) {
  if (e.len === null || e.len === undefined) {
    try {
      e.len = e.d ? e.hit.getTotalLength() : 0;
    } catch (err) {
      e.len = 0;
    }
    if (!isFinite(e.len)) e.len = 0;
  }
  return e.len;
}

function clearDots() {
  for (const dot of LAB.dots) dot.el.remove();
  LAB.dots = [];
  LAB.spawn = {};
}

function dotStep(dt) {
  const st = LAB.st;
  if (!LAB.anim || reducedMotion()) {
    if (LAB.dots.length) clearDots();
    return;
  }
  const hops = LAB.hops;
  for (const l of st.links) {
    const e = LAB.linkEls[l.id];
    if (!e || !l.up || (LAB.conn && LAB.conn.lifted === l.id)) continue;
    for (const [dir, rate] of [[1, l.ab], [-1, l.ba]]) {
      if (!(rate > 0)) continue;
      const key = l.id + (dir > 0 ? '>' : '<');
      let n = (LAB.spawn[key] || 0) + dt * dotsPerSec(rate);
      while (n >= 1) {
        n -= 1;
        if (LAB.dots.length > MAX_DOTS) continue;
        const len = linkLen(e);
        if (!(len > 0)) continue;
        const from = dir > 0 ? l.a.dev : l.b.dev, to = dir > 0 ? l.b.dev : l.a.dev;
        const toward = (hops[from] ?? 99) <= (hops[to] ?? 99);
        const el = sv('circle', { r: r1(dotRadius(rate)), fill: toward ? PKT_DOWN : PKT_UP, class: 'lpkt' });
        LAB.layers.pkts.append(el);
        LAB.dots.push({ link: l.id, dir, s: 0, v: dotSpeed(rate), el });
      }
      LAB.spawn[key] = n;
    }
  }
  const keep = [];
  for (const dot of LAB.dots) {
    const e = LAB.linkEls[dot.link];
    const len = e ? linkLen(e) : 0;
    dot.s += dot.v * dt;
    if (!e || !(len > 0) || dot.s > len) {
      dot.el.remove();
      continue;
    }
    const p = e.hit.getPointAtLength(dot.dir > 0 ? dot.s : len - dot.s);
    dot.el.setAttribute('cx', r1(p.x));
    dot.el.setAttribute('cy', r1(p.y));
    keep.push(dot);
  }
  LAB.dots = keep;
}

function ledStep() {
  const st = LAB.st;
  for (const d of st.devices) {
    const e = LAB.devEls[d.id];
    if (!e || (d.kind !== 'router' && d.kind !== 'switch')) continue;
    for (const p of d.ports || []) {
      const pe = e.ports[p.id];
      if (!pe || !pe.act) continue;
      let on = false;
      if (d.kind === 'router') on = !!p.up && Math.random() < ledChance((p.rx || 0) + (p.tx || 0));
      else {
        const l = linksAt(st, d.id, p.id)[0];
        on = !!(l && l.up) && Math.random() < ledChance((l.ab || 0) + (l.ba || 0));
      }
      sa(pe.act, 'fill', on ? ACT_ON : LED_OFF);
    }
  }
}

// ---- palette and tool bar ----

const TILES = [
  { kind: 'router', label: 'MikroTik router', group: 'r' },
  { kind: 'switch', ports: 8, label: '8-port switch', group: 'n' },
  { kind: 'switch', ports: 24, label: '24-port switch', group: 'n' },
  { kind: 'internet', label: 'Internet', group: 'n' },
  ...LAB_KINDS.map(([kind, label]) => ({ kind, label, group: 'd' })),
];

function tileIcon(kind) {
  return sv('svg', { viewBox: '-22 -22 44 44', class: 'lab-tico', 'aria-hidden': 'true' }, labIcon(kind));
}

function modelText(m) {
  let t = m.board + '  ·  ' + (m.ether || 0);
  if (m.sfp) t += '+' + m.sfp + ' SFP';
  if (m.wireless) t += ' · Wi-Fi';
  return t;
}

async function labModels() {
  if (LAB.models) return LAB.models;
  const r = await labCall('models');
  if (r && Array.isArray(r.models)) LAB.models = r.models;
  return LAB.models || [];
}

function fillModels(sel, models) {
  const groups = new Map();
  for (const m of models) {
    if (!groups.has(m.family)) groups.set(m.family, []);
    groups.get(m.family).push(m);
  }
  const kids = [];
  for (const [fam, list] of groups) {
    kids.push(h('optgroup', { label: fam || 'Other' }, ...list.map((m) => h('option', { value: m.key }, modelText(m)))));
  }
  setKids(sel, ...kids);
  sel.value = LAB.model;
  if (sel.value !== LAB.model && models[0]) sel.value = LAB.model;
}

function labPalette() {
  const sel = h('select', { 'aria-label': 'Model of new routers', onchange: (e) => {
    LAB.model = e.target.value;
    store.set('lab.model', LAB.model);
  } }, h('option', { value: LAB.model }, LAB.model));
  labModels().then((ms) => ms.length && fillModels(sel, ms));
  const own = h('input', { type: 'checkbox', onchange: (e) => store.set('lab.ownlan', e.target.checked) });
  own.checked = store.get('lab.ownlan', true) !== false;
  const tile = (t) => {
    const el = h('div', { class: 'lab-tile', tabindex: '0', role: 'button', 'aria-label': t.label, title: 'Drag onto the canvas, or press Enter to add' },
      tileIcon(t.kind), h('span', null, t.label));
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        labAddAt(t);
      }
    });
    el.addEventListener('pointerdown', (e) => paletteDrag(e, t, el));
    return el;
  };
  const tiles = (g) => TILES.filter((t) => t.group === g).map(tile);
  return h('div', { class: 'lab-pal' },
    h('h4', null, 'Routers'), ...tiles('r'), sel,
    h('label', { class: 'lab-check' }, own, 'Give it its own LAN subnet'),
    h('h4', null, 'Network'), ...tiles('n'),
    h('h4', null, 'Devices'), h('div', { class: 'lab-grid' }, ...tiles('d')),
    h('p', { class: 'lab-note' }, 'Every router here is a full simulated router with its own configuration, services and ports on this PC.'));
}

function paletteDrag(e, t, el) {
  if (e.button !== 0) return;
  e.preventDefault();
  el.focus();
  const x0 = e.clientX, y0 = e.clientY;
  let ghost = null, moved = false;
  const over = (ev) => {
    if (!LAB.stage) return false;
    const r = LAB.stage.getBoundingClientRect();
    return ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
  };
  const move = (ev) => {
    if (!moved && Math.abs(ev.clientX - x0) + Math.abs(ev.clientY - y0) < 3) return;
    moved = true;
    if (!ghost) {
      ghost = el.cloneNode(true);
      ghost.className = 'lab-tile lab-ghost';
      ghost.removeAttribute('tabindex');
      document.body.append(ghost);
    }
    ghost.style.left = ev.clientX - 30 + 'px';
    ghost.style.top = ev.clientY - 20 + 'px';
    tog(ghost, 'over', over(ev));
  };
  const up = (ev) => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    if (ghost) ghost.remove();
    if (!moved) labAddAt(t);
    else if (over(ev)) labAddAt(t, labToCanvas(ev.clientX, ev.clientY));
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function labToolbar() {
  const swatches = h('span', { class: 'lab-sw', role: 'radiogroup', 'aria-label': 'New cables' });
  const drawSwatches = () => setKids(swatches, ...Object.entries(cableTable()).map(([name, hex]) =>
    h('button', { type: 'button', class: 'lab-swatch' + (name === LAB.color ? ' on' : ''), role: 'radio', 'aria-checked': String(name === LAB.color),
      'aria-label': name + ' cable', title: name + ' cable', style: { background: hex }, onclick: () => {
        LAB.color = name;
        drawSwatches();
      } })));
  drawSwatches();
  const check = (label, key, get, set) => {
    const box = h('input', { type: 'checkbox', onchange: (e) => {
      set(e.target.checked);
      store.set(key, e.target.checked);
    } });
    box.checked = get();
    return h('label', { class: 'lab-check' }, box, label);
  };
  const sample = h('button', { type: 'button', class: 'lab-samples', onclick: () => {
    const r = sample.getBoundingClientRect();
    showPop(r.left, r.bottom + 4, 'Add a sample network', 'built around your main router', [
      ['Home: phone, laptop, TV and a PC', () => labTemplate('home')],
      ['Office: switch, PCs, printer and a server', () => labTemplate('office')],
      ['Hotspot towers: two hAP towers with phones', () => labTemplate('towers')],
      ['Chain: router behind router behind router', () => labTemplate('chain')],
    ]);
  } }, 'Sample networks');
  return h('div', { class: 'lab-bar', role: 'toolbar', 'aria-label': 'Lab tools' },
    h('button', { type: 'button', title: 'Fit the whole network in view', onclick: () => labFit(true) }, 'Fit'),
    h('button', { type: 'button', title: 'Zoom out', 'aria-label': 'Zoom out', onclick: () => labZoom(1 / 1.2) }, '−'),
    h('button', { type: 'button', title: 'Zoom in', 'aria-label': 'Zoom in', onclick: () => labZoom(1.2) }, '+'),
    h('span', { class: 'lab-sep' }), h('span', { class: 'lab-lbl' }, 'New cables'), swatches, h('span', { class: 'lab-sep' }),
    check('Addresses', 'lab.addr', () => LAB.showAddr, (v) => {
      LAB.showAddr = v;
      applyView();
    }),
    check('Traffic', 'lab.anim', () => LAB.anim, (v) => {
      LAB.anim = v;
    }),
    h('span', { class: 'lab-fill' }), sample);
}

// ---- adding ----

async function labAddAt(t, pt) {
  if (!LAB.st || !LAB.svg) return;
  if (!pt) {
    const r = LAB.svg.getBoundingClientRect();
    pt = labToCanvas(r.left + r.width / 2 + (Math.random() * 160 - 80), r.top + r.height / 2 + (Math.random() * 100 - 50));
  }
  const body = { kind: t.kind, x: Math.round(pt.x), y: Math.round(pt.y) };
  let hold = null;
  if (t.kind === 'router') {
    body.model = LAB.model;
    body.ownLan = store.get('lab.ownlan', true) !== false;
    hold = sv('g', { class: 'lhold', transform: 'translate(' + body.x + ' ' + body.y + ')' },
      sv('rect', { x: -92, y: -36, width: 184, height: 72, rx: 7 }), sv('text', { x: 0, y: 4, text: 'booting RouterOS…' }));
    LAB.layers.over.append(hold);
  }
  if (t.kind === 'switch') body.ports = t.ports;
  const r = await labCall('add', body);
  if (hold) hold.remove();
  if (r.error) {
    toast(r.error, true);
    return;
  }
  LAB.fresh.add(r.id);
  await labPoll();
  labSelect({ type: 'dev', id: r.id });
}

// ---- selection and opening ----

function labSelect(sel) {
  LAB.sel = sel || null;
  if (LAB.st) labRender();
  renderInspector();
}

function openDevice(id) {
  const d = labDev(id);
  if (!d) return;
  labSelect({ type: 'dev', id });
  if (d.kind === 'router') switchRouter(id);
  else if (isEndKind(d.kind) && d.status && d.status.status === 'login page') hotspotLoginDialog(d);
}

// ---- canvas pointer handling ----

function labCanvasEvents(svg) {
  svg.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    hideTip();
    $('#pop').hidden = true;
    const t = e.target;
    const port = t.closest('.lport');
    const stub = t.closest('.lstub');
    const dev = t.closest('.ldev');
    const link = t.closest('[data-link]');
    if (!LAB.st) return;
    e.preventDefault();
    if (port) startCable(e, port.dataset.dev, port.dataset.port);
    else if (stub) stubMenu(e, stub.dataset.dev, stub.dataset.port);
    else if (dev) startMove(e, dev.dataset.id);
    else if (link) labSelect({ type: 'link', id: link.dataset.link });
    else startPan(e);
    if (LAB.drag || LAB.conn || LAB.pan) svg.setPointerCapture(e.pointerId);
    if (dev && !LAB.conn) dev.focus({ preventScroll: true });
  });
  svg.addEventListener('pointermove', (e) => {
    if (LAB.drag) moveDrag(e);
    else if (LAB.conn) moveCable(e);
    else if (LAB.pan) movePan(e);
    else hoverTip(e);
  });
  const end = (e) => {
    if (LAB.drag) endDrag(e);
    else if (LAB.conn) endCable(e);
    else if (LAB.pan) endPan(e);
  };
  svg.addEventListener('pointerup', end);
  svg.addEventListener('pointercancel', end);
  svg.addEventListener('pointerleave', () => {
    if (!LAB.drag && !LAB.conn && !LAB.pan) hideTip();
  });
  svg.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = svg.getBoundingClientRect();
    labZoom(Math.exp(-0.0016 * e.deltaY), e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  svg.addEventListener('contextmenu', (e) => {
    const dev = e.target.closest('.ldev');
    const link = e.target.closest('[data-link]');
    if (!LAB.st || (!dev && !link)) return;
    e.preventDefault();
    hideTip();
    if (dev) {
      const d = labDev(dev.dataset.id);
      if (!d) return;
      labSelect({ type: 'dev', id: d.id });
      showPop(e.clientX, e.clientY, d.name, (KIND_LABEL[d.kind] || d.kind) + (d.board ? ' · ' + d.board : ''), devActions(d));
    } else {
      const l = LAB.st.links.find((x) => x.id === link.dataset.link);
      if (!l) return;
      labSelect({ type: 'link', id: l.id });
      showPop(e.clientX, e.clientY, 'Cable', endName(LAB.st, l.a) + ' ↔ ' + endName(LAB.st, l.b), [['Unplug', () => labUnlink(l.id)]]);
    }
  });
}

function stubMenu(e, devId, portId) {
  const d = labDev(devId);
  const p = labPortOf(d, portId);
  if (!p) return;
  showPop(e.clientX, e.clientY, 'Simulated devices on ' + p.name, 'from the Simulator window, not on this canvas', [
    ['Unplug them, free the port', async () => {
      await labCall('virtual', { id: devId, port: p.name });
      labPoll();
    }],
  ]);
}

function startPan(e) {
  LAB.pan = { px: e.clientX, py: e.clientY, vx: LAB.view.x, vy: LAB.view.y, moved: false };
  tog(LAB.svg, 'lpanning', true);
}

function movePan(e) {
  const p = LAB.pan;
  const dx = e.clientX - p.px, dy = e.clientY - p.py;
  if (Math.abs(dx) + Math.abs(dy) > 3) p.moved = true;
  LAB.view.x = p.vx + dx;
  LAB.view.y = p.vy + dy;
  applyView();
}

function endPan() {
  const p = LAB.pan;
  LAB.pan = null;
  tog(LAB.svg, 'lpanning', false);
  if (!p.moved) labSelect(null);
  else saveView();
}

function startMove(e, id) {
  const d = labDev(id);
  if (!d) return;
  LAB.drag = { id, dev: d, sx: d.x, sy: d.y, px: e.clientX, py: e.clientY, moved: false };
}

function moveDrag(e) {
  const g = LAB.drag;
  const nx = Math.round(g.sx + (e.clientX - g.px) / LAB.view.k);
  const ny = Math.round(g.sy + (e.clientY - g.py) / LAB.view.k);
  if (!g.moved && Math.hypot(nx - g.sx, ny - g.sy) < 4) return;
  g.moved = true;
  const dx = nx - g.dev.x, dy = ny - g.dev.y;
  g.dev.x = nx;
  g.dev.y = ny;
  kickSway(g.id, dx, dy);
  const el = LAB.devEls[g.id];
  if (el) sa(el.g, 'transform', 'translate(' + nx + ' ' + ny + ')');
  redrawLinksOf(g.id);
}

function endDrag() {
  const g = LAB.drag;
  LAB.drag = null;
  if (!g.moved) {
    const now = performance.now();
    if (LAB.lastTap && LAB.lastTap.id === g.id && now - LAB.lastTap.t < 420) {
      LAB.lastTap = null;
      openDevice(g.id);
    } else {
      LAB.lastTap = { id: g.id, t: now };
      labSelect({ type: 'dev', id: g.id });
    }
    return;
  }
  const p = { id: g.id, x: g.dev.x, y: g.dev.y };
  LAB.pending.push(p);
  labCall('move', p).finally(() => {
    LAB.pending = LAB.pending.filter((x) => x !== p);
  });
}

// ---- running and moving cables ----

function startCable(e, devId, portId) {
  const st = LAB.st;
  const d = labDev(devId);
  const p = labPortOf(d, portId);
  if (!p) return;
  let fixed = { dev: devId, port: portId }, lifted = null, color = LAB.color;
  const here = linksAt(st, devId, portId);
  if (here.length && !isSharedKind(p.kind)) {
    const l = here[0];
    lifted = l.id;
    fixed = peerEnd(l, devId, portId);
    color = l.color || 'blue';
  }
  const fp = labPortOf(labDev(fixed.dev), fixed.port);
  const radio = !!fp && isRadioKind(fp.kind);
  const cands = cableCandidates(st, fixed, lifted);
  const hex = radio ? WIFI_UP : cableHex(color);
  const band = sv('g', { class: 'lband' + (radio ? ' radio' : '') },
    sv('path', { class: 'lbshadow', stroke: shade(hex, -70) }), sv('path', { class: 'lbcore', stroke: hex }),
    sv('circle', { r: 5, fill: hex }));
  LAB.layers.over.append(band);
  LAB.conn = { fixed, lifted, color, radio, cands, press: { dev: devId, port: portId }, moved: false, snap: null,
    sx: e.clientX, sy: e.clientY, band, marked: [] };
  for (const c of cands) {
    const pe = LAB.devEls[c.dev] && LAB.devEls[c.dev].ports[c.port];
    if (!pe) continue;
    for (const el of [pe.hit, pe.sock]) if (el) {
      el.classList.add('lcand');
      LAB.conn.marked.push(el);
    }
  }
  tog(LAB.svg, 'lconnecting', true);
  if (lifted) {
    const l = st.links.find((x) => x.id === lifted);
    if (l && LAB.linkEls[lifted]) updateLink(LAB.linkEls[lifted], l, st);
  }
  drawBand(labToCanvas(e.clientX, e.clientY));
}

function drawBand(pt) {
  const c = LAB.conn;
  const st = LAB.st;
  const [shadowEl, core, dot] = c.band.childNodes;
  let d;
  const snapPt = c.snap ? anchorOf(st, c.snap) : null;
  const endPt = snapPt || { x: pt.x, y: pt.y, up: false };
  if (c.radio) {
    const a = labDev(c.fixed.dev);
    const b = c.snap ? labDev(c.snap.dev) : null;
    d = b ? wifiCurve(a, geomOf(a), b, geomOf(b)) : wifiCurve(a, geomOf(a), { x: pt.x, y: pt.y }, { w: -6, h: -6 });
  } else {
    const a = anchorOf(st, c.fixed);
    d = a ? cableCurve(a, endPt) : '';
  }
  shadowEl.setAttribute('d', d);
  core.setAttribute('d', d);
  dot.setAttribute('cx', r1(endPt.x));
  dot.setAttribute('cy', r1(endPt.y));
}

function moveCable(e) {
  const c = LAB.conn;
  if (Math.abs(e.clientX - c.sx) + Math.abs(e.clientY - c.sy) > 2) c.moved = true;
  const pt = labToCanvas(e.clientX, e.clientY);
  const reach = 30 / LAB.view.k;
  let best = null, bd = Infinity;
  for (const cand of c.cands) {
    const a = anchorOf(LAB.st, cand);
    if (!a) continue;
    const dist = Math.hypot(a.x - pt.x, a.y - pt.y);
    if (dist < reach && dist < bd) {
      bd = dist;
      best = cand;
    }
  }
  const was = c.snap;
  if (!was || !best || was.dev !== best.dev || was.port !== best.port) {
    if (c.snapEl) c.snapEl.classList.remove('lsnap');
    c.snap = best;
    c.snapEl = best && LAB.devEls[best.dev] && LAB.devEls[best.dev].ports[best.port] ? LAB.devEls[best.dev].ports[best.port].hit : null;
    if (c.snapEl) c.snapEl.classList.add('lsnap');
  }
  drawBand(pt);
}

function endCableUI(c) {
  c.band.remove();
  for (const el of c.marked) el.classList.remove('lcand');
  if (c.snapEl) c.snapEl.classList.remove('lsnap');
  tog(LAB.svg, 'lconnecting', false);
}

async function endCable(e) {
  const c = LAB.conn;
  const st = LAB.st;
  let target = c.snap;
  if (!target) {
    const under = document.elementFromPoint(e.clientX, e.clientY);
    const dev = under && under.closest && under.closest('.ldev');
    if (dev && dev.dataset.id !== c.fixed.dev) target = dropPort(st, c.fixed, c.cands, dev.dataset.id);
  }
  endCableUI(c);
  LAB.conn = null;
  const restore = () => {
    const l = st.links.find((x) => x.id === c.lifted);
    if (l && LAB.linkEls[l.id]) updateLink(LAB.linkEls[l.id], l, st);
  };
  if (!c.moved) {
    restore();
    labSelect({ type: 'dev', id: c.press.dev });
    return;
  }
  if (c.lifted) {
    if (target && target.dev === c.press.dev && target.port === c.press.port) {
      restore();
      return;
    }
    const gone = labCall('unlink', { id: c.lifted });
    if (!target) {
      toast('Unplugged ' + endName(st, c.press));
      if (LAB.st) LAB.st.links = LAB.st.links.filter((x) => x.id !== c.lifted);
      labRender();
      await gone;
      labPoll();
      return;
    }
    const r = await gone;
    if (r.error) {
      toast(r.error, true);
      restore();
      return;
    }
  }
  if (!target) return;
  const r = await labCall('link', { aDev: c.fixed.dev, aPort: c.fixed.port, bDev: target.dev, bPort: target.port, color: c.color });
  if (r.error) toast(r.error, true);
  else {
    LAB.fresh.add(r.id);
    LAB.sel = { type: 'link', id: r.id };
  }
  await labPoll();
  if (!r.error) labSelect({ type: 'link', id: r.id });
}

// ---- tips ----

const LAB_PORT_WORD = { ether: 'Ethernet', sfp: 'SFP', wlan: 'radio', wifi: 'Wi-Fi', nic: 'Ethernet', net: 'uplink' };

function hoverTip(e) {
  if (!LAB.st) return;
  const t = e.target;
  const port = t.closest('.lport');
  const stub = t.closest('.lstub');
  const link = t.closest('[data-link]');
  const st = LAB.st;
  if (port) {
    const d = labDev(port.dataset.dev);
    const p = labPortOf(d, port.dataset.port);
    if (!p) return hideTip();
    const ls = linksAt(st, d.id, p.id);
    const lines = [esc(d.name) + ' · <b>' + esc(p.name) + '</b> <span class="muted">' + esc(LAB_PORT_WORD[p.kind] || p.kind) + '</span>'];
    if (d.kind === 'router') {
      let s;
      if (p.disabled) s = 'disabled';
      else if (p.up) s = 'link up' + (p.speed ? ' · ' + esc(p.speed) + 'bps' : '');
      else s = ls.length ? 'no link' : 'no cable';
      lines.push(s);
    }
    if (p.addr) lines.push(esc(p.addr));
    for (const l of ls) lines.push('to ' + esc(endName(st, peerEnd(l, d.id, p.id))));
    if (d.kind === 'router' && p.up) lines.push('rx ' + fmtBps(p.rx) + ' · tx ' + fmtBps(p.tx));
    lines.push('<span class="muted">' + (ls.length && !isSharedKind(p.kind) ? 'drag the plug to move or pull it out' : 'drag from here to connect') + '</span>');
    showTip(e, lines.join('<br>'));
  } else if (stub) {
    showTip(e, 'Simulated devices plugged in from the Simulator window.<br><span class="muted">click to unplug them</span>');
  } else if (link && !t.closest('.ldev')) {
    const l = st.links.find((x) => x.id === link.dataset.link);
    if (!l) return hideTip();
    showTip(e, '<b>' + esc(endName(st, l.a)) + ' ↔ ' + esc(endName(st, l.b)) + '</b><br>' +
      (l.up ? 'link up' : 'no link') + ' · ' + (l.kind === 'wifi' ? 'Wi-Fi' : esc(l.color || 'blue') + ' cable') + '<br>' +
      '→ ' + fmtBps(l.ab) + '<br>← ' + fmtBps(l.ba) + '<br><span class="muted">drag a plug to move it · right-click to unplug</span>');
  } else hideTip();
}

// ---- keys ----

function labKey(e) {
  const w = LAB.w;
  if (!w || !w.el.classList.contains('active') || w.el.classList.contains('parked') || w.el.classList.contains('minimized')) return;
  const t = e.target;
  if (t && t.closest && t.closest('input, select, textarea, [contenteditable="true"]')) return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === 'Escape') labSelect(null);
  else if (e.key === 'Delete' || e.key === 'Backspace') {
    const s = LAB.sel;
    if (!s) return;
    e.preventDefault();
    if (s.type === 'link') labUnlink(s.id);
    else labRemove(s.id);
  } else if (e.key === 'f' || e.key === 'F') labFit(true);
}

// ---- actions ----

async function labUnlink(id) {
  const r = await labCall('unlink', { id });
  if (r.error) toast(r.error, true);
  else if (LAB.sel && LAB.sel.type === 'link' && LAB.sel.id === id) labSelect(null);
  await labPoll();
}

async function labRemove(id) {
  const d = labDev(id);
  if (!d) return;
  if (d.primary) {
    toast('The main router stays in the lab', true);
    return;
  }
  if (d.kind === 'router') {
    if (!confirm('Remove ' + d.name + '? Its configuration and files are deleted.')) return;
    if (S.rid === id) {
      const main = labRouters().find((x) => x.primary);
      if (!(await switchRouter(main ? main.id : 'r1'))) return;
    }
  }
  const r = await labCall('remove', { id });
  if (r.error) {
    toast(r.error, true);
    return;
  }
  dropDesk(id);
  labSelect(null);
  await labPoll();
}

async function labPower(id, action) {
  const r = await labCall('power', { id, action });
  if (r.error) toast(r.error, true);
  setTimeout(labPoll, 300);
}

async function openTerminalOn(id) {
  if ((await switchRouter(id)) && typeof openTerminal === 'function') openTerminal();
}

function devActions(d) {
  const acts = [];
  if (d.kind === 'router') {
    acts.push(['Configure in this console', () => switchRouter(d.id)], ['Open a terminal', () => openTerminalOn(d.id)]);
    if (d.state === 'running') acts.push(['Reboot', () => labPower(d.id, 'reboot')], ['Power off', () => labPower(d.id, 'off')]);
    else acts.push(['Power on', () => labPower(d.id, 'on')]);
  } else if (isEndKind(d.kind)) {
    if (d.status && d.status.status === 'login page') acts.push(['Log in to the hotspot…', () => hotspotLoginDialog(d)]);
    acts.push(d.off ? ['Switch on', () => labPower(d.id, 'on')] : ['Switch off', () => labPower(d.id, 'off')]);
  }
  if (!d.primary) acts.push(['Remove', () => labRemove(d.id)]);
  return acts;
}

// ---- sample networks ----

async function labTemplate(name) {
  if (!LAB.st) await labPoll();
  if (!LAB.st) return;
  toast('Building the sample network…');
  const main = labRouters().find((d) => d.primary) || labDev('r1');
  if (!main) return;
  const X = main.x, Y = main.y;
  const taken = [];
  // What this build added: the lab's view shows it only from its next tick on, so a step that
  // reads the view waits until the view holds all of it.
  const madeDevs = [], madeLinks = [];
  const has = (list, id) => list.some((x) => x.id === id);
  const fresh = async () => {
    for (let i = 0; i < 50; i++) {
      const st = await labCall('state');
      if (st && Array.isArray(st.devices)) {
        if (!Array.isArray(st.links)) st.links = [];
        if (!labOlder(st)) LAB.st = st;
        if (madeDevs.every((id) => has(st.devices, id)) && madeLinks.every((id) => has(st.links, id))) return;
      }
      await sleep(200);
    }
    toast('The lab did not show the sample network\'s new devices in time', true);
    throw new Error('stop');
  };
  const add = async (body, x, y) => {
    const spot = freeSpot(x, y, body.kind, [...LAB.st.devices, ...taken]);
    taken.push({ x: spot.x, y: spot.y, kind: body.kind });
    const r = await labCall('add', Object.assign({}, body, { x: Math.round(spot.x), y: Math.round(spot.y) }));
    if (r.error) {
      toast(r.error, true);
      throw new Error('stop');
    }
    LAB.fresh.add(r.id);
    madeDevs.push(r.id);
    return r.id;
  };
  const link = async (aDev, aPort, bDev, bPort, color) => {
    const r = await labCall('link', { aDev, aPort, bDev, bPort, color: color || LAB.color });
    if (!r.error) {
      LAB.fresh.add(r.id);
      madeLinks.push(r.id);
    }
  };
  const freeEther = (id) => {
    const d = labDev(id);
    return d ? (d.ports || []).filter((p) => (p.kind === 'ether' || p.kind === 'sfp') && p.id !== 'ether1' && !linksAt(LAB.st, id, p.id).length).map((p) => p.id) : [];
  };
  const radio = (id) => {
    const p = (labDev(id) || {}).ports || [];
    const w = p.find((x) => x.kind === 'wlan');
    return w ? w.id : null;
  };
  const hap = (nm) => ({ kind: 'router', model: 'hap-ac2', ownLan: true, name: nm });
  try {
    await fresh();
    const r1id = main.id;
    const e1free = () => !linksAt(LAB.st, r1id, 'ether1').length;
    let net = LAB.st.devices.find((d) => d.kind === 'internet');
    if (!net || e1free()) {
      const netId = net ? net.id : await add({ kind: 'internet' }, X, Y - 210);
      if (e1free()) await link(r1id, 'ether1', netId, 'net', 'blue');
      await fresh();
    }
    if (name !== 'home' && !freeEther(r1id).length) {
      toast('Free an Ethernet port on ' + labDev(r1id).name + ' first', true);
      return;
    }
    if (name === 'home') {
      const rad = radio(r1id);
      if (rad) {
        for (const [kind, dx] of [['phone', -190], ['laptop', 0], ['tablet', 190]]) {
          const id = await add({ kind }, X + dx, Y + 240);
          await link(id, 'wifi', r1id, rad);
        }
      }
      const free = freeEther(r1id);
      if (free[0]) {
        const tv = await add({ kind: 'tv' }, X + 380, Y + 90);
        await link(tv, 'eth', r1id, free[0], 'grey');
      }
      if (free[1]) {
        const pc = await add({ kind: 'pc' }, X - 400, Y + 90);
        await link(pc, 'eth', r1id, free[1], 'green');
      }
    } else if (name === 'office') {
      const sw = await add({ kind: 'switch', ports: 8 }, X, Y + 200);
      await link(r1id, freeEther(r1id)[0], sw, 'p1', 'yellow');
      await fresh();
      const s = labDev(sw);
      const kinds = ['pc', 'pc', 'pc', 'printer', 'server'];
      for (let i = 0; i < kinds.length; i++) {
        const id = await add({ kind: kinds[i] }, s.x - 380 + 190 * i, s.y + 170);
        await link(id, 'eth', sw, 'p' + (i + 2), kinds[i] === 'server' ? 'red' : 'blue');
      }
    } else if (name === 'towers') {
      const free = freeEther(r1id);
      const north = await add(hap('Tower-North'), X - 330, Y + 250);
      await link(r1id, free[0], north, 'ether1', 'yellow');
      const south = await add(hap('Tower-South'), X + 330, Y + 250);
      if (free[1]) await link(r1id, free[1], south, 'ether1', 'yellow');
      await fresh();
      for (const id of [north, south]) {
        const t = labDev(id);
        const rad = radio(id);
        if (!t || !rad) continue;
        for (const [kind, dx] of [['phone', -205], ['phone', -30], ['laptop', 145]]) {
          const d = await add({ kind }, t.x + dx, t.y + 210);
          await link(d, 'wifi', id, rad);
        }
      }
    } else if (name === 'chain') {
      const branch = await add(hap('Branch'), X + 60, Y + 250);
      await link(r1id, freeEther(r1id)[0], branch, 'ether1', 'yellow');
      await fresh();
      const shop = await add(hap('Shop'), X + 120, Y + 500);
      const bf = freeEther(branch);
      if (bf[0]) await link(branch, bf[0], shop, 'ether1', 'yellow');
      await fresh();
      for (const id of [branch, shop]) {
        const r = labDev(id);
        const f = freeEther(id);
        if (!r || !f[0]) continue;
        const pc = await add({ kind: 'pc' }, r.x + 290, r.y + 40);
        await link(pc, 'eth', id, f[0], 'green');
      }
    }
  } catch (e) {
    if (e.message !== 'stop') throw e;
  }
  await labPoll();
  labFit(true);
  if (name === 'towers') toast('The phones wait at the towers’ hotspot login page: select one and log it in.');
}

// ---- inspector ----

const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
const devName = (id) => (labDev(id) || { name: id }).name;

function inspSig(st, sel) {
  if (!sel) {
    return JSON.stringify(['none', st.devices.map((d) => [d.id, d.name, d.state, !!d.online, !!(d.status && d.status.online)]), st.links.length, S.rid]);
  }
  if (sel.type === 'link') {
    const l = st.links.find((x) => x.id === sel.id);
    return JSON.stringify(['link', sel.id, l && l.up, l && l.color]);
  }
  const d = labDev(sel.id, st);
  if (!d) return 'gone';
  return JSON.stringify(['dev', d.id, d.name, d.state, !!d.online, d.via || '', !!d.off, d.status || null, d.uplinks || [],
    (d.ports || []).map((p) => [p.id, !!p.up, p.addr || '', !!p.disabled, !!p.virtual]),
    linksOf(st, d.id).map((l) => [l.id, !!l.up]), S.rid, (d.tunnel || []).length]);
}

// The selection as it stands in the view; one that disappeared falls back to the overview.
function liveSel() {
  const st = LAB.st, s = LAB.sel;
  if (!s || !st) return null;
  if (s.type === 'dev' && labDev(s.id, st)) return s;
  if (s.type === 'link' && st.links.some((l) => l.id === s.id)) return s;
  LAB.sel = null;
  return null;
}

function renderInspector() {
  const box = LAB.insp;
  if (!box) return;
  const st = LAB.st;
  if (!st) {
    setKids(box, h('p', { class: 'lab-muted' }, 'Loading the lab…'));
    LAB.inspSig = null;
    return;
  }
  LAB.inspFirst = false;
  const sel = liveSel();
  LAB.inspSig = inspSig(st, sel);
  LAB.live = [];
  let page;
  if (!sel) page = inspOverview(st);
  else if (sel.type === 'link') page = inspLink(st, st.links.find((l) => l.id === sel.id));
  else {
    const d = labDev(sel.id, st);
    page = d.kind === 'router' ? inspRouter(st, d) : isEndKind(d.kind) ? inspEnd(st, d) : inspNet(st, d);
  }
  setKids(box, ...page);
  writeLive();
}

function refreshInspector() {
  const box = LAB.insp;
  if (!box || !LAB.st) return;
  const sig = inspSig(LAB.st, liveSel());
  const a = document.activeElement;
  const typing = a && box.contains(a) && a.matches('input, select, textarea');
  if (sig !== LAB.inspSig && !typing) renderInspector();
  else writeLive();
}

function writeLive() {
  for (const f of LAB.live || []) f();
}

// A cell whose text follows the live numbers of every poll.
function liveCell(fn, attrs) {
  const el = h('span', attrs || null);
  const f = () => stx(el, fn());
  LAB.live.push(f);
  return el;
}

const row = (label, value, cls) => h('div', { class: 'lab-row' }, h('span', { class: 'lab-k' }, label), h('span', { class: 'lab-v' + (cls ? ' ' + cls : '') }, value));

function nameEditor(d) {
  const input = h('input', { class: 'lab-name', 'aria-label': 'Name', spellcheck: 'false' });
  input.value = d.name;
  let cancel = false;
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      input.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      cancel = true;
      input.value = d.name;
      input.blur();
    }
  });
  input.addEventListener('blur', async () => {
    const name = input.value.trim();
    if (cancel || !name || name === d.name) {
      cancel = false;
      input.value = d.name;
      return;
    }
    const r = await labCall('rename', { id: d.id, name });
    if (r.error) {
      toast(r.error, true);
      input.value = d.name;
      return;
    }
    d.name = name;
    await labPoll();
    if (S.rid === d.id) refreshInfo();
  });
  return input;
}

function actionButtons(list) {
  return h('div', { class: 'lab-acts' }, ...list.map(([label, fn]) =>
    h('button', { type: 'button', class: label === 'Remove' ? 'danger' : label === 'Log in to the hotspot…' ? 'primary' : '', onclick: fn }, label)));
}

function swatch(color) {
  return h('i', { class: 'lab-swatchdot', style: { background: color } });
}

function inspOverview(st) {
  const routers = labRouters(st);
  const ends = st.devices.filter((d) => isEndKind(d.kind));
  const online = ends.filter((d) => d.status && d.status.online).length;
  const counter = (n, one, many) => h('div', { class: 'lab-count' }, h('b', null, String(n)), h('span', null, n === 1 ? one : many));
  return [
    h('h3', null, 'Your network'),
    h('div', { class: 'lab-counts' }, counter(routers.length, 'router', 'routers'), counter(ends.length, 'device', 'devices'),
      counter(st.links.length, 'connection', 'connections')),
    ends.length ? h('p', null, online + ' of ' + ends.length + ' devices reach the internet.') : null,
    h('h4', null, 'Routers'),
    ...routers.map((d) => {
      const cur = S.rid === d.id;
      const stText = d.state !== 'running' ? d.state || 'off' : d.online ? 'online' : 'offline';
      return h('button', { type: 'button', class: 'lab-rbtn' + (cur ? ' cur' : ''), onclick: () => switchRouter(d.id) },
        swatch(devColor(d)), h('span', { class: 'lab-rname' }, d.name), h('span', { class: 'lab-muted' }, (d.board || d.model || '') + ' · ' + stText),
        h('span', { class: 'lab-mark' }, cur ? 'configuring' : 'Configure'));
    }),
    h('h4', null, 'How it works'),
    h('ul', { class: 'lab-tips' },
      h('li', null, 'Drag from a port to another port to run a cable. Drop on a device to use its first free port.'),
      h('li', null, 'Drag a plugged cable end to move it, or drop it on empty canvas to pull it out.'),
      h('li', null, 'Phones and laptops join a router over Wi-Fi: drag from their Wi-Fi to the router’s antenna.'),
      h('li', null, 'Double-click a router to configure it here; the console switches to that router.'),
      h('li', null, 'Delete removes the selection; F fits the network in view.')),
  ];
}

function portRate(id, port) {
  return () => {
    const p = labPortOf(labDev(id), port);
    return p && p.up ? fmtBps((p.rx || 0) + (p.tx || 0)) : '';
  };
}

function inspRouter(st, d) {
  const cur = S.rid === d.id;
  const running = d.state === 'running';
  const out = [
    h('div', { class: 'lab-head' }, swatch(devColor(d)), nameEditor(d)),
    h('div', { class: 'lab-muted' }, (d.board || d.model || '') + (d.primary ? ' · main router' : '')),
    cur
      ? h('button', { type: 'button', class: 'lab-wide primary', onclick: () => openDashboard() }, 'Configuring this router')
      : h('button', { type: 'button', class: 'lab-wide', disabled: !running, onclick: () => switchRouter(d.id) }, 'Configure in this console'),
    row('State', running ? 'running' : d.state || 'off'),
  ];
  if (!running) out.push(row('Internet', '—'));
  else if (d.online) out.push(row('Internet', 'online' + (d.via ? ' (' + d.via + ')' : ''), 'good'));
  else out.push(row('Internet', d.via || 'offline', 'bad'));
  for (const u of d.uplinks || []) {
    const v = u.mode === 'none' ? 'no DHCP server on that cable' : (u.addr || 'asking for an address…') + (u.from ? ' from ' + devName(u.from) : '');
    out.push(row('Uplink ' + u.iface, v));
  }
  if (Array.isArray(d.tunnel) && d.tunnel.length) out.push(row('Tunnel', d.tunnel.map((t) => t.iface).join(', ') + ' up', 'good'));
  out.push(h('h4', null, 'Ports'));
  out.push(h('table', { class: 'lab-ports' }, h('tbody', null, ...(d.ports || []).map((p) => {
    const peers = linksAt(st, d.id, p.id).map((l) => endName(st, peerEnd(l, d.id, p.id)));
    const what = peers.length ? peers.join(', ') : p.virtual ? 'simulated devices' : p.kind === 'wlan' ? 'no clients' : '—';
    return h('tr', null, h('td', null, h('i', { class: 'lab-led' + (p.up ? ' on' : '') }), p.name), h('td', null, what),
      h('td', { class: 'lab-rate' }, liveCell(portRate(d.id, p.id))));
  }))));
  const svc = d.services || {};
  const host = (S.info && S.info.hostIP) || location.hostname;
  const reach = [['API', 'api'], ['Web', 'www'], ['SSH', 'ssh']].filter(([, k]) => svc[k]);
  if (reach.length) {
    out.push(h('h4', null, 'Reach it from other tools'), ...reach.map(([label, k]) => row(label, host + ':' + svc[k], 'mono')),
      h('p', { class: 'lab-muted' }, 'The Vandro app and other RouterOS tools connect to these ports on this PC.'));
  }
  out.push(actionButtons(devActions(d).filter(([label]) => label !== 'Configure in this console')));
  return out;
}

const USAGES = [['auto', 'Typical use'], ['idle', 'Idle'], ['browsing', 'Browsing'], ['streaming', 'Streaming video'], ['heavy', 'Downloading a lot']];

function inspEnd(st, d) {
  const s = d.status || { status: 'unplugged' };
  let status, cls = '';
  if (d.off) status = 'switched off';
  else if (s.online) {
    status = 'online';
    cls = 'good';
  } else if (s.status === 'connected') status = 'on the network, no internet';
  else if (s.status === 'login page') {
    status = 'waiting at the hotspot login page';
    cls = 'warn';
  } else status = s.status || 'unplugged';
  const out = [
    h('div', { class: 'lab-head' }, sv('svg', { viewBox: '-22 -22 44 44', class: 'lab-hico', 'aria-hidden': 'true' }, labIcon(d.kind)), nameEditor(d)),
    h('div', { class: 'lab-muted' }, KIND_LABEL[d.kind] || d.kind),
    row('Status', status, cls),
  ];
  if (s.addr) out.push(row('Address', s.addr));
  const via = s.via && labDev(s.via, st);
  if (via) out.push(row('Served by', h('button', { type: 'button', class: 'lab-link', onclick: () => switchRouter(via.id) }, via.name)));
  if (s.user) out.push(row('Hotspot user', s.user));
  out.push(row('MAC', d.mac || '', 'mono'));
  if (!d.off && (s.status === 'connected' || s.status === 'login page')) {
    const sel = h('select', { 'aria-label': 'Using it for', onchange: async (e) => {
      const r = await labCall('usage', { id: d.id, usage: e.target.value });
      if (r.error) toast(r.error, true);
    } }, ...USAGES.map(([v, label]) => h('option', { value: v }, label)));
    sel.value = 'auto';
    labCall('client', { id: d.id }).then((r) => {
      if (r && !r.error && r.client) sel.value = r.client.usage || 'auto';
    });
    out.push(row('Using it for', sel));
  }
  if (!linksOf(st, d.id).length) {
    const wifi = (d.ports || []).some((p) => p.kind === 'wifi');
    out.push(h('p', { class: 'lab-muted' }, wifi
      ? 'Drag from its Wi-Fi symbol to a router’s antenna, or from its Ethernet port to a router or switch port.'
      : 'Drag from its Ethernet port to a router or switch port.'));
  }
  const acts = devActions(d).filter(([label]) => label !== 'Log in to the hotspot…');
  if (s.user) {
    acts.unshift(['Log out of the hotspot', async () => {
      const r = await labCall('hslogout', { id: d.id });
      if (r.error) toast(r.error, true);
      labPoll();
    }]);
  }
  if (s.status === 'login page' && !d.off) acts.unshift(['Log in to the hotspot…', () => hotspotLoginDialog(d)]);
  out.push(actionButtons(acts));
  return out;
}

function inspNet(st, d) {
  const sw = d.kind === 'switch';
  const n = (d.ports || []).length;
  const used = (d.ports || []).filter((p) => linksAt(st, d.id, p.id).length).length;
  return [
    h('div', { class: 'lab-head' }, sv('svg', { viewBox: '-22 -22 44 44', class: 'lab-hico', 'aria-hidden': 'true' }, labIcon(d.kind)), nameEditor(d)),
    h('div', { class: 'lab-muted' }, sw ? n + '-port switch' : 'Internet uplink'),
    sw ? row('Ports in use', used + ' of ' + n) : row('Connections', String(linksOf(st, d.id).length)),
    h('p', null, sw
      ? 'A plain unmanaged switch: everything plugged in shares one network, and DHCP comes from the router on it.'
      : 'A router plugged in here gets an address from your PC’s network, like a modem. Switch the internet off in the Simulator window to see what happens downstream.'),
    actionButtons(devActions(d)),
  ];
}

function inspLink(st, l) {
  const rate = (key) => () => {
    const x = LAB.st.links.find((y) => y.id === l.id);
    return fmtBps(x ? x[key] : 0);
  };
  const out = [
    h('h3', null, l.kind === 'wifi' ? 'Wi-Fi connection' : 'Cable'),
    row('From', endName(st, l.a)),
    row('To', endName(st, l.b)),
    l.up ? row('Link', 'up', 'good') : row('Link', 'down — one end is off or disabled', 'bad'),
    row('→ ' + devName(l.b.dev), liveCell(rate('ab'))),
    row('← ' + devName(l.a.dev), liveCell(rate('ba'))),
  ];
  if (l.kind !== 'wifi') {
    const curColor = l.color || 'blue';
    out.push(h('h4', null, 'Colour'), h('div', { class: 'lab-colors' }, ...Object.entries(cableTable()).map(([name, hex]) =>
      h('button', { type: 'button', class: 'lab-swatch' + (name === curColor ? ' on' : ''), 'aria-label': name, title: name,
        'aria-pressed': String(name === curColor), style: { background: hex }, onclick: async () => {
          await labCall('color', { id: l.id, color: name });
          labPoll();
        } }))));
  }
  out.push(h('div', { class: 'lab-acts' }, h('button', { type: 'button', class: 'danger', onclick: () => labUnlink(l.id) }, 'Unplug')));
  return out;
}

// ---- hotspot login dialog ----

async function hotspotLoginDialog(d) {
  const r = await labCall('vouchers', { id: d.id });
  if (r.error) {
    toast(r.error, true);
    return;
  }
  const users = Array.isArray(r.users) ? r.users : [];
  openWin('lablogin:' + d.id, 'Log in ' + d.name + ' to the hotspot', { w: 420, h: 230 }, (win) => {
    win.global = true;
    const intro = h('p', null, 'The hotspot of ' + (r.routerName || '') + ' holds ' + d.name + ' at its login page.');
    if (!users.length) {
      win.body.append(h('div', { class: 'form lab-dlg' }, intro,
        h('p', { class: 'lab-muted' }, 'There are no hotspot users on that router yet: add some under IP → Hotspot → Users, or generate vouchers in the Simulator window.'),
        h('div', { class: 'btns' }, h('button', { type: 'button', onclick: () => win.close() }, 'Cancel'))));
      return;
    }
    const label = (u) => u.name + '  (' + (u.profile || '') + (u.limit ? ', ' + u.limit : '') + ')';
    const pick = h('select', { id: 'hsv-' + d.id }, ...users.map((u, i) => h('option', { value: String(i) }, label(u))));
    // The password is shown masked: it is a secret of the router's user, even when filled in.
    const pass = h('input', { type: 'password', id: 'hsp-' + d.id, autocomplete: 'off' });
    pass.value = users[0].password || '';
    pick.addEventListener('change', () => {
      pass.value = users[Number(pick.value)].password || '';
    });
    const status = h('div', { class: 'msg err', role: 'alert' });
    const go = async () => {
      const u = users[Number(pick.value)];
      const res = await labCall('hslogin', { id: d.id, user: u.name, password: pass.value });
      if (res.error) {
        status.textContent = res.error;
        return;
      }
      win.close();
      toast(d.name + ' logged in as ' + u.name);
      labPoll();
    };
    pass.addEventListener('keydown', (e) => e.key === 'Enter' && go());
    win.body.append(h('div', { class: 'form lab-dlg' }, intro,
      h('div', { class: 'lab-fields' }, h('label', { for: pick.id }, 'Voucher'), pick, h('label', { for: pass.id }, 'Password'), pass),
      status,
      h('div', { class: 'btns' }, h('button', { type: 'button', class: 'primary', onclick: go }, 'Log in'),
        h('button', { type: 'button', onclick: () => win.close() }, 'Cancel'))));
  });
}

// ---- one console for every router of the lab ----

const mainRouterId = () => {
  const m = labRouters().find((d) => d.primary);
  return m ? m.id : 'r1';
};

function renderRouterChip() {
  const chip = $('#routerChip');
  if (!chip) return;
  if (!S.labT) {
    chip.hidden = true;
    chip.__key = null;
    return;
  }
  const d = labDev(S.rid);
  const color = d && d.kind === 'router' ? devColor(d) : ROUTER_COLORS[0];
  const name = d ? d.name : (S.info && S.info.identity) || 'router';
  chip.hidden = false;
  const key = color + '|' + name;
  if (chip.__key !== key) {
    chip.__key = key;
    setKids(chip, h('i', { class: 'chip-dot', style: { background: color } }), h('span', null, name), h('span', { class: 'chip-arrow', 'aria-hidden': 'true' }, '▾'));
    chip.setAttribute('aria-label', 'Router ' + name + ': switch router');
    chip.setAttribute('aria-haspopup', 'menu');
  }
  const app = $('#app');
  if (app && app.style.getPropertyValue('--rc') !== color) app.style.setProperty('--rc', color);
}

async function routerChipMenu() {
  if (!LAB.st) await labPoll();
  const chip = $('#routerChip');
  const r = chip.getBoundingClientRect();
  const entries = labRouters().map((d) => [(S.rid === d.id ? '● ' : '') + d.name + (d.state !== 'running' ? ' (' + (d.state || 'off') + ')' : ''),
    () => switchRouter(d.id)]);
  entries.push(['Open the Network Lab', () => openLab()]);
  showPop(r.left, r.bottom + 4, 'Switch router', 'each router keeps its own windows', entries);
}

// A console login on a router's base; a request that fails reads as the router not answering.
async function loginAt(base, cred, name) {
  try {
    const r = await post(base + '/gui/login', { host: '127.0.0.1', user: cred.user, password: cred.password });
    if (!r || typeof r !== 'object') throw new Error('no answer');
    if (!r.error && !r.t) return { error: name + ' is not answering' };
    return r;
  } catch (e) {
    return { error: name + ' is not answering' };
  }
}

// Asks for a user and password of a router; null when cancelled or closed.
function passwordDialog(d, err) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    const old = S.wins['labpw:' + d.id];
    if (old) closeWin(old);
    openWin('labpw:' + d.id, 'Log in to ' + d.name, { w: 400, h: 200 }, (win) => {
      win.global = true;
      win.closers.push(() => finish(null));
      const user = h('input', { id: 'lpu-' + d.id, spellcheck: 'false', autocomplete: 'off' });
      user.value = 'admin';
      const pass = h('input', { id: 'lpp-' + d.id, type: 'password', autocomplete: 'off' });
      const ok = () => {
        finish({ user: user.value.trim(), password: pass.value });
        win.close();
      };
      pass.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') ok();
      });
      win.body.append(h('div', { class: 'form lab-dlg' },
        h('p', null, d.name + ' has a password on its admin user.'),
        h('div', { class: 'lab-fields' }, h('label', { for: user.id }, 'Login'), user, h('label', { for: pass.id }, 'Password'), pass),
        h('div', { class: 'msg err', role: 'alert' }, err || ''),
        h('div', { class: 'btns' }, h('button', { type: 'button', class: 'primary', onclick: ok }, 'Log in'),
          h('button', { type: 'button', onclick: () => win.close() }, 'Cancel'))));
      pass.focus();
    });
  });
}

const ASK_AGAIN = /password|login|denied|invalid/i;

function topSweep() {
  const top = $('#top');
  if (!top) return;
  top.classList.remove('switched');
  void top.offsetWidth;
  top.classList.add('switched');
  setTimeout(() => top.classList.remove('switched'), 950);
}

async function switchRouter(id) {
  if (!LAB.st) await labPoll();
  const d = labDev(id);
  if (!d || d.kind !== 'router') {
    toast('That router is not in the lab', true);
    return false;
  }
  if (S.rid === id) {
    const w = S.wins.dash;
    if (w) {
      w.el.classList.remove('minimized');
      focusWin(w);
      renderTasks();
    } else openDashboard();
    return true;
  }
  if (d.state === 'failed') {
    toast(d.name + ' did not start', true);
    return false;
  }
  const base = d.base || '';
  const desk = S.desks[id] || {};
  let t = desk.t, info = desk.info;
  if (t) {
    try {
      const r = await getJSON(base + '/gui/info?t=' + encodeURIComponent(t));
      if (r && typeof r === 'object' && !r.error && !r.expired) info = Object.assign({}, info || {}, r);
      else t = null;
    } catch (e) {
      t = null;
    }
  }
  let cred = desk.cred;
  if (!t) {
    const first = d.primary && S.primaryCred ? S.primaryCred : desk.cred || { user: 'admin', password: '' };
    let typed = null;
    let r = await loginAt(base, first, d.name);
    for (let ask = 1; r.error && ask <= 3; ask++) {
      if (!ASK_AGAIN.test(r.error)) {
        toast(r.error, true);
        return false;
      }
      const ans = await passwordDialog(d, ask > 1 ? r.error : '');
      if (!ans) return false;
      typed = ans;
      r = await loginAt(base, ans, d.name);
    }
    if (r.error) {
      toast(r.error, true);
      return false;
    }
    if (!S.labT) return false;
    t = r.t;
    info = Object.assign({}, r);
    delete info.t;
    if (d.primary) S.labT = t;
    cred = typed || desk.cred || { user: 'admin', password: '' };
  }
  if (!S.labT || S.rid === id) return S.rid === id;

  // Park the windows of the router being left; global windows stay on screen.
  const leaving = S.rid;
  const ld = S.desks[leaving] || (S.desks[leaving] = {});
  ld.wins = {};
  const keep = {};
  for (const w of Object.values(S.wins)) {
    if (w.global) keep[w.id] = w;
    else {
      w.el.classList.add('parked');
      w.el.classList.remove('active');
      ld.wins[w.id] = w;
    }
  }
  Object.assign(ld, { t: S.t, info: S.info, base: S.base });
  if (!ld.cred) ld.cred = labDev(leaving) && labDev(leaving).primary && S.primaryCred ? S.primaryCred : { user: 'admin', password: '' };

  // Enter the other router's desk.
  const nd = S.desks[id] || (S.desks[id] = {});
  Object.assign(nd, { t, info, base, cred });
  for (const w of Object.values(nd.wins || {})) {
    w.el.classList.remove('parked');
    keep[w.id] = w;
  }
  nd.wins = {};
  Object.assign(S, { rid: id, t, info, base, state: 'running', wins: keep });
  const ov = $('#overlay');
  ov.hidden = true;
  ov.replaceChildren();
  renderTop();
  renderMenu();
  renderTasks();
  renderRouterChip();
  topSweep();
  const own = Object.values(S.wins).filter((w) => !w.global);
  if (!own.length) openDashboard();
  else focusWin(own.reduce((a, b) => (Number(b.el.style.zIndex) > Number(a.el.style.zIndex) ? b : a)));
  refreshInfo();
  topStats();
  pollState();
  if (LAB.w) {
    labRender();
    refreshInspector();
  }
  toast('Now configuring ' + d.name);
  return true;
}

// A new lab token for the primary after its login expired; the console's own token for the
// primary follows, wherever it is kept.
async function labRelogin() {
  const c = S.primaryCred;
  if (!c) return false;
  let r;
  try {
    r = await post('/gui/login', { host: '127.0.0.1', user: c.user, password: c.password });
  } catch (e) {
    return false;
  }
  if (!r || r.error || !r.t || !S.labT) return false;
  S.labT = r.t;
  const main = mainRouterId();
  if (S.rid === main || !S.base) S.t = r.t;
  else if (S.desks[main]) S.desks[main].t = r.t;
  return true;
}

let reloginRun = null;

// Logs the current lab router in again after one of its calls answered expired; requests that
// arrive meanwhile share the same attempt.
function reloginCurrent() {
  if (!reloginRun) {
    reloginRun = reloginOnce().finally(() => {
      reloginRun = null;
    });
  }
  return reloginRun;
}

async function reloginOnce() {
  const id = S.rid;
  if (!id || !S.labT) return false;
  const desk = S.desks[id] || (S.desks[id] = {});
  const d = labDev(id);
  const r = await loginAt(S.base, desk.cred || { user: 'admin', password: '' }, d ? d.name : 'that router');
  if (S.rid !== id) return false;
  if (!r.error && r.t) {
    S.t = r.t;
    desk.t = r.t;
    return true;
  }
  toast('Logged out of ' + ((S.info && S.info.identity) || 'that router') + ': ' + r.error, true);
  await switchRouter(mainRouterId());
  return false;
}

// Stops and removes windows that are parked on a desk (they are not in S.wins).
function dropParked(desk) {
  for (const w of Object.values((desk && desk.wins) || {})) {
    if (S.wins[w.id] === w) continue;
    for (const t of w.timers) clearInterval(t);
    w.timers = [];
    for (const c of w.closers) {
      try {
        c();
      } catch (e) {
        /* a closer's failure must not keep the window */
      }
    }
    w.el.remove();
  }
}

function dropDesk(id) {
  const desk = S.desks[id];
  if (!desk) return;
  dropParked(desk);
  delete S.desks[id];
}

function closeAllDesks() {
  for (const desk of Object.values(S.desks || {})) dropParked(desk);
  Object.assign(S, { desks: {}, base: '', rid: null, labT: null, primaryCred: null });
  LAB.st = null;
  LAB.sel = null;
  LAB.pending = [];
  renderRouterChip();
  const app = $('#app');
  if (app) app.style.removeProperty('--rc');
}
