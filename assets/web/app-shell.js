// Nelvar browser console: the shell: window list, main menu, top and bottom bars, the state
// overlay, the login page and the start of the page.
'use strict';

// Buttons for a menu's extra commands; a command without a label gets none.
const CMD_LABEL = {
  'reset-counters': 'Reset Counters', 'reset-counters-all': 'Reset All Counters', run: 'Run Script',
  'make-static': 'Make Static', login: 'Login…', logout: 'Logout', connect: 'Connect', disconnect: 'Disconnect',
  plug: 'Plug in', unplug: 'Unplug', sign: 'Sign', 'check-for-updates': 'Check', 'cable-test': 'Cable Test',
  'flush-cache': 'Flush Cache', 'force-update': 'Force Update', renew: 'Renew', release: 'Release',
};

// The list windows: key, title, menus as tabs, extra buttons that open a single menu, log flag.
const WINS = [
  { key: 'interfaces', title: 'Interface List', tabs: ['/interface', '/interface/ethernet', '/interface/vlan', '/interface/eoip', '/interface/wireguard', '/interface/wireguard/peers', '/interface/list', '/interface/list/member'] },
  { key: 'wireless', title: 'Wireless Tables', tabs: ['/interface/wireless', '/interface/wireless/registration-table', '/interface/wireless/security-profiles', '/interface/wireless/access-list'] },
  { key: 'wifi', title: 'WiFi', tabs: ['/interface/wifi', '/interface/wifi/registration-table'] },
  { key: 'bridge', title: 'Bridge', tabs: ['/interface/bridge', '/interface/bridge/port', '/interface/bridge/vlan', '/interface/bridge/host'] },
  { key: 'ppp', title: 'PPP', tabs: ['/interface/pppoe-server', '/interface/pppoe-server/server', '/ppp/secret', '/ppp/profile', '/ppp/active', '/interface/pppoe-client'],
    extra: [['PPP AAA', '/ppp/aaa'], ['L2TP Server', '/interface/l2tp-server/server'], ['OVPN Server', '/interface/ovpn-server/server'], ['SSTP Server', '/interface/sstp-server/server'], ['PPTP Server', '/interface/pptp-server/server']] },
  { key: 'arp', title: 'ARP List', tabs: ['/ip/arp'] },
  { key: 'addresses', title: 'Address List', tabs: ['/ip/address'] },
  { key: 'dhcpc', title: 'DHCP Client', tabs: ['/ip/dhcp-client'] },
  { key: 'dhcps', title: 'DHCP Server', tabs: ['/ip/dhcp-server', '/ip/dhcp-server/network', '/ip/dhcp-server/lease', '/ip/dhcp-server/option'] },
  { key: 'relay', title: 'DHCP Relay', tabs: ['/ip/dhcp-relay'] },
  { key: 'dns', title: 'DNS', tabs: ['/ip/dns/static', '/ip/dns/cache'], extra: [['Settings', '/ip/dns']] },
  { key: 'firewall', title: 'Firewall', tabs: ['/ip/firewall/filter', '/ip/firewall/nat', '/ip/firewall/mangle', '/ip/firewall/raw', '/ip/firewall/service-port', '/ip/firewall/connection', '/ip/firewall/address-list', '/ip/firewall/layer7-protocol'] },
  { key: 'hotspot', title: 'Hotspot', tabs: ['/ip/hotspot', '/ip/hotspot/profile', '/ip/hotspot/user', '/ip/hotspot/user/profile', '/ip/hotspot/active', '/ip/hotspot/host', '/ip/hotspot/ip-binding', '/ip/hotspot/service-port', '/ip/hotspot/walled-garden', '/ip/hotspot/walled-garden/ip', '/ip/hotspot/cookie'] },
  { key: 'neighbors', title: 'Neighbor List', tabs: ['/ip/neighbor'], extra: [['Discovery Settings', '/ip/neighbor/discovery-settings']] },
  { key: 'pool', title: 'IP Pool', tabs: ['/ip/pool', '/ip/pool/used'] },
  { key: 'routes', title: 'Route List', tabs: ['/ip/route'] },
  { key: 'services', title: 'IP Service List', tabs: ['/ip/service'] },
  { key: 'v6addr', title: 'IPv6 Address List', tabs: ['/ipv6/address'] },
  { key: 'queues', title: 'Queue List', tabs: ['/queue/simple', '/queue/tree', '/queue/type'] },
  { key: 'files', title: 'File List', tabs: ['/file'] },
  { key: 'log', title: 'Log', tabs: ['/log'], log: true },
  { key: 'radius', title: 'RADIUS', tabs: ['/radius'], extra: [['Incoming', '/radius/incoming']] },
  { key: 'users', title: 'User List', tabs: ['/user', '/user/group', '/user/active'], extra: [['Settings', '/user/settings']] },
  { key: 'scheduler', title: 'Scheduler', tabs: ['/system/scheduler'] },
  { key: 'scripts', title: 'Script List', tabs: ['/system/script', '/system/script/job'] },
  { key: 'packages', title: 'Package List', tabs: ['/system/package'], extra: [['Check For Updates', '/system/package/update']] },
  { key: 'logging', title: 'Logging', tabs: ['/system/logging', '/system/logging/action'] },
  { key: 'health', title: 'Health', tabs: ['/system/health'] },
  { key: 'history', title: 'History', tabs: ['/system/history'] },
  { key: 'certs', title: 'Certificates', tabs: ['/certificate'] },
  { key: 'netwatch', title: 'Netwatch', tabs: ['/tool/netwatch'] },
  { key: 'snmp', title: 'SNMP Communities', tabs: ['/snmp/community'], extra: [['Settings', '/snmp']] },
  { key: 'graphing', title: 'Graphing', tabs: ['/tool/graphing/interface'] },
];

const isLocal = () => S.info.local === true;
const hasFn = (name) => typeof globalThis[name] === 'function';
const call = (name, ...args) => () => globalThis[name](...args);

// The main menu. "open" is an action, a single menu's path or a WINS key. Entries marked local
// show only on the simulator; "need" names the function of a window that another file of the
// console provides: without it the entry is left out rather than doing nothing.
const MENU = [
  { name: 'Dashboard', icon: 'dash', open: () => openDashboard() },
  { name: 'Network Lab', icon: 'lab', local: true, sim: true, show: () => !!S.labT, open: () => openLab() },
  { name: 'Interfaces', icon: 'iface', open: 'interfaces' },
  { name: 'Wireless', icon: 'wifi', open: 'wireless', show: () => !isLocal() || S.info.wireless === 'wlan' },
  { name: 'WiFi', icon: 'wifi', open: 'wifi', show: () => !isLocal() || S.info.wireless === 'wifi' },
  { name: 'Bridge', icon: 'bridge', open: 'bridge' },
  { name: 'PPP', icon: 'ppp', open: 'ppp' },
  { name: 'IP', icon: 'ip', sub: [['ARP', 'arp'], ['Addresses', 'addresses'], ['Cloud', '/ip/cloud'], ['DHCP Client', 'dhcpc'],
    ['DHCP Relay', 'relay'], ['DHCP Server', 'dhcps'], ['DNS', 'dns'], ['Firewall', 'firewall'], ['Hotspot', 'hotspot'],
    ['Neighbors', 'neighbors'], ['Pool', 'pool'], ['Proxy', '/ip/proxy'], ['Routes', 'routes'], ['Services', 'services'],
    ['Settings', '/ip/settings'], ['SOCKS', '/ip/socks'], ['SSH', '/ip/ssh'], ['Traffic Flow', '/ip/traffic-flow'], ['UPnP', '/ip/upnp']] },
  { name: 'IPv6', icon: 'ipv6', sub: [['Addresses', 'v6addr'], ['Settings', '/ipv6/settings']] },
  { name: 'Queues', icon: 'queue', open: 'queues' },
  { name: 'Files', icon: 'file', need: 'openFiles', open: call('openFiles') },
  { name: 'Config Transfer', icon: 'xfer', local: true, need: 'openTransfer', open: call('openTransfer') },
  { name: 'Hotspot Pages', icon: 'hs', local: true, need: 'openPageStudio', open: call('openPageStudio') },
  { name: 'Log', icon: 'log', open: 'log' },
  { name: 'RADIUS', icon: 'radius', open: 'radius' },
  { name: 'SNMP', icon: 'snmp', open: 'snmp' },
  { name: 'Certificates', icon: 'cert', open: 'certs' },
  { name: 'System', icon: 'sys', sub: [['Clock', '/system/clock'], ['Health', 'health'], ['History', 'history'],
    ['Identity', '/system/identity'], ['License', '/system/license'], ['Logging', 'logging'], ['Note', '/system/note'],
    ['NTP Client', '/system/ntp/client'], ['NTP Server', '/system/ntp/server'], ['Packages', 'packages'],
    ['Resources', call('openResources'), 'openResources'], ['RouterBOARD', '/system/routerboard'], ['Scheduler', 'scheduler'],
    ['Scripts', 'scripts'], ['Users', 'users'], ['Backup', call('doBackup'), 'doBackup'],
    ['Export / Import', call('openTransfer'), 'openTransfer'], ['Reboot', call('powerAsk', 'reboot'), 'powerAsk'],
    ['Shutdown', call('powerAsk', 'shutdown'), 'powerAsk'], ['Reset Configuration', call('powerAsk', 'reset'), 'powerAsk']] },
  { name: 'Tools', icon: 'tool', sub: [['Bandwidth Server', '/tool/bandwidth-server'], ['E-mail', '/tool/e-mail'],
    ['Graphing', 'graphing'], ['MAC Server', '/tool/mac-server'], ['Netwatch', 'netwatch'], ['Ping', call('openPing'), 'openPing'],
    ['RoMON', '/tool/romon'], ['Traceroute', call('openTraceroute'), 'openTraceroute'],
    ['Traffic Monitor', call('openTrafficMonitor'), 'openTrafficMonitor']] },
  { sep: true },
  { name: 'New Terminal', icon: 'term', need: 'openTerminal', open: call('openTerminal') },
  { name: 'Simulator', icon: 'sim', local: true, sim: true, need: 'openSim', open: call('openSim') },
  { name: 'Router Model', icon: 'model', local: true, sim: true, need: 'openSim', open: call('openSim', 'model') },
  { name: 'Wi-Fi on this PC', icon: 'pcwifi', local: true, sim: true, need: 'openPCWifi', show: () => !!S.info.wireless, open: call('openPCWifi') },
  { name: 'Vandro & Tunnels', icon: 'cloud', local: true, sim: true, need: 'openCloud', open: call('openCloud') },
  { name: 'Hotspot Portal', icon: 'win', local: true, open: () => window.open(portalURL(), '_blank', 'noopener') },
  { sep: true },
  { name: 'New WinBox', icon: 'win', open: () => window.open(location.origin + location.pathname, '_blank', 'noopener') },
  { name: 'Exit', icon: 'exit', open: () => logout() },
];

// The hotspot portal's login page of the shown router.
function portalURL() {
  const www = S.info.services && S.info.services.www;
  return 'http://' + location.hostname + ':' + (www || location.port || 80) + '/login';
}

const narrow = () => window.matchMedia('(max-width: 860px)').matches;

function runMenu(open) {
  if (typeof open === 'function') open();
  else if (open.startsWith('/')) openSingle(open);
  else openList(open);
  if (narrow()) $('#app').classList.remove('menu-open');
}

function renderMenu() {
  const nav = $('#menu');
  const items = [];
  for (const e of MENU) {
    if (e.sep) {
      items.push(h('hr'));
      continue;
    }
    if (e.local && !isLocal()) continue;
    if (e.show && !e.show()) continue;
    if (e.need && !hasFn(e.need)) continue;
    const cls = 'mi' + (e.sim ? ' sim' : '');
    if (e.sub) {
      const subs = e.sub.filter(([, , need]) => !need || hasFn(need));
      const list = h('div', { class: 'sub', hidden: true }, ...subs.map(([name, open]) =>
        h('button', { type: 'button', class: 'si', onclick: () => runMenu(open) }, name)));
      const btn = h('button', { type: 'button', class: cls, 'aria-expanded': 'false', onclick: () => {
        list.hidden = !list.hidden;
        btn.setAttribute('aria-expanded', String(!list.hidden));
      } }, icon(e.icon), h('span', null, e.name), h('span', { class: 'chev', 'aria-hidden': 'true' }, '›'));
      items.push(btn, list);
    } else {
      items.push(h('button', { type: 'button', class: cls, onclick: () => runMenu(e.open) }, icon(e.icon), h('span', null, e.name)));
    }
  }
  nav.replaceChildren(...items);
}

// ---- router state ----

function setState(state) {
  if (state === S.state) return;
  S.state = state;
  const ov = $('#overlay');
  if (state === 'running') {
    ov.hidden = true;
    ov.replaceChildren();
    refreshInfo();
    return;
  }
  let box;
  if (state === 'off') {
    box = h('div', { class: 'ovbox' }, h('h2', null, 'Router is powered off'),
      h('p', null, 'All services are down, like an unplugged router.'),
      isLocal() ? h('button', { type: 'button', class: 'primary', onclick: powerOn }, 'Power on') : null);
  } else {
    box = h('div', { class: 'ovbox' }, h('h2', null, 'Rebooting'),
      h('p', null, 'Sessions were dropped. Reconnecting when the router is back…'),
      h('div', { class: 'progress' }, h('i')));
  }
  ov.replaceChildren(box);
  ov.hidden = false;
}

async function powerOn() {
  try {
    await post(gui('power'), { t: S.t, action: 'on' });
  } catch (e) {
    /* the state poll shows what happened */
  }
  pollState();
}

let statePolling = false;
async function pollState() {
  if (!S.t || !isLocal() || statePolling) return;
  statePolling = true;
  let st;
  try {
    st = (await getJSON(gui('state'))).state || 'booting';
  } catch (e) {
    st = 'booting';
  }
  statePolling = false;
  if (S.t) setState(st);
}

async function refreshInfo() {
  if (!S.t) return;
  let r;
  try {
    r = await getJSON(gui('info') + '?t=' + encodeURIComponent(S.t));
  } catch (e) {
    return;
  }
  if (!r || r.error || !S.t) return;
  const model = S.info.model;
  Object.assign(S.info, r);
  renderTop();
  if (r.model !== model) {
    renderMenu();
    for (const w of Object.values(S.wins)) if (w.kick) w.kick();
  }
}

function renderTop() {
  const i = S.info;
  const target = i.target || '127.0.0.1';
  const who = i.user + '@' + target + ' (' + (i.identity || '') + ')';
  // A real router that would not tell its version and board gets no second half.
  let t = who;
  if (i.local || i.version || i.board) {
    t += ' - ' + (i.local ? 'Nelvar simulating ' : '') + 'RouterOS ' + (i.version || '') + ' on ' + (i.board || '') +
      (i.arch ? ' (' + i.arch + ')' : '');
  }
  $('#sessTitle').textContent = t;
  document.title = who + ' - Nelvar';
  const link = $('#portalLink');
  link.hidden = !i.local;
  if (i.local) link.href = portalURL();
  const ports = $('#ports');
  if (i.local) {
    const s = i.services || {};
    ports.replaceChildren(...[['API', 'api'], ['API-SSL', 'api-ssl'], ['REST', 'www'], ['SSH', 'ssh'], ['Telnet', 'telnet']]
      .filter(([, k]) => s[k]).map(([n, k]) => h('span', { class: 'port' }, n + ' ', h('b', null, String(s[k])))));
  } else ports.replaceChildren(h('span', null, 'managed over the RouterOS API'));
  renderRouterChip();
}

let statsBusy = false;
async function topStats() {
  if (!S.t || S.state !== 'running' || statsBusy) return;
  statsBusy = true;
  try {
    const r = await exec('/system/resource/print', { '.proplist': 'cpu-load,uptime,free-memory,total-memory' });
    const it = r.items[0] || {};
    const fig = (label, value) => h('span', { class: 'fig' }, label + ' ', h('b', null, value || '–'));
    $('#stats').replaceChildren(
      fig('CPU', it['cpu-load'] !== undefined ? it['cpu-load'] + '%' : ''),
      fig('Uptime', it.uptime),
      fig('Free memory', it['free-memory'] !== undefined ? fmtBytes(it['free-memory']) : ''));
  } finally {
    statsBusy = false;
  }
}

// ---- kept passwords: the browser's credential store, never local storage ----

const credId = (host, user) => user + '@' + host;
const hasCredStore = () => !!(window.PasswordCredential && navigator.credentials);

function keepPassword(host, user, password) {
  if (!hasCredStore() || !password) return;
  try {
    navigator.credentials.store(new PasswordCredential({ id: credId(host, user), password, name: user + ' on ' + host })).catch(() => {});
  } catch (e) {
    /* no store: the password is simply not kept */
  }
}

// The kept password of a router, or '' when the store has none (or asks too long).
async function keptPassword(host, user, interactive) {
  if (!hasCredStore()) return '';
  try {
    const got = navigator.credentials.get({ password: true, mediation: interactive ? 'optional' : 'silent' });
    const c = await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 1500))]);
    if (c && c.id === credId(host, user)) return c.password || '';
  } catch (e) {
    /* refused or unsupported */
  }
  return '';
}

async function fillForm(e, interactive) {
  $('#host').value = e.host || '127.0.0.1';
  $('#user').value = e.user || 'admin';
  $('#keep').checked = !!e.keep;
  $('#pass').value = e.keep ? await keptPassword(e.host, e.user, interactive) : '';
}

// ---- login page ----

const loginVisible = () => !$('#login').hidden;

function say(text, bad) {
  const m = $('#loginMsg');
  m.textContent = text || '';
  m.className = 'msg' + (bad ? ' err' : '');
}

function showLogin(message) {
  $('#app').hidden = true;
  $('#login').hidden = false;
  document.title = 'Nelvar';
  say(message);
  loadNeighbors(false);
}

// Forgets the session and everything on the desk.
function forgetSession() {
  S.t = null;
  closeAllWins();
  closeAllDesks();
  S.info = {};
  S.state = 'running';
  S.cascade = 0;
  $('#overlay').hidden = true;
  $('#pop').hidden = true;
  hideTip();
}

function backToLogin(message) {
  if (!S.t) return;
  forgetSession();
  showLogin(message);
}

async function logout() {
  if (!S.t) return;
  const calls = [post(gui('logout'), { t: S.t })];
  for (const d of Object.values(S.desks || {})) {
    if (d && d.t && d.t !== S.t) calls.push(post((d.base || '') + '/gui/logout', { t: d.t }));
  }
  await Promise.allSettled(calls);
  forgetSession();
  showLogin('Disconnected.');
}

let nbBusy = false;
async function loadNeighbors(refresh) {
  if (!loginVisible() || nbBusy) return;
  nbBusy = true;
  let r;
  try {
    r = await getJSON('/gui/neighbors' + (refresh ? '?refresh=1' : ''));
  } catch (e) {
    r = null;
  } finally {
    nbBusy = false;
  }
  if (!r || !loginVisible()) return;
  const rows = [r.self, ...(r.list || [])].filter((x) => x);
  const body = $('#nbTable tbody');
  body.replaceChildren(...rows.map((n) => {
    const addr = n.self ? '127.0.0.1' : n.ip + (n.nelvar && n.api && n.api !== 8728 ? ':' + n.api : '');
    const tag = n.self ? 'this simulator' : n.nelvar ? 'Nelvar' : '';
    const ipText = n.self ? n.ip || '127.0.0.1' : n.ip;
    const tr = h('tr', { tabindex: '0' },
      h('td', null, n.mac), h('td', null, ipText, tag ? h('span', { class: 'tag' }, tag) : null),
      h('td', null, n.identity), h('td', null, n.version), h('td', null, n.board), h('td', null, n.uptime));
    const pick = () => {
      for (const x of body.children) x.classList.remove('sel');
      tr.classList.add('sel');
      $('#host').value = addr;
    };
    tr.addEventListener('click', pick);
    tr.addEventListener('dblclick', () => {
      pick();
      $('#pass').focus();
    });
    tr.addEventListener('keydown', (e) => e.key === 'Enter' && pick());
    return tr;
  }));
}

function renderSaved() {
  const list = store.get('saved', []);
  const body = $('#savedTable tbody');
  if (!Array.isArray(list) || !list.length) {
    body.replaceChildren(h('tr', null, h('td', { colspan: '4', class: 'muted' }, 'No saved routers yet. Fill in the form and choose "Add to saved".')));
    return;
  }
  body.replaceChildren(...list.map((e, i) => {
    const tr = h('tr', { tabindex: '0' }, h('td', null, e.host), h('td', null, e.user), h('td', null, e.keep ? 'password kept' : ''),
      h('td', null, h('button', { type: 'button', class: 'small', onclick: (ev) => {
        ev.stopPropagation();
        const now = store.get('saved', []);
        now.splice(i, 1);
        store.set('saved', now);
        renderSaved();
      } }, 'Remove')));
    tr.addEventListener('click', () => fillForm(e, true));
    tr.addEventListener('dblclick', () => fillForm(e, true).then(() => $('#pass').focus()));
    return tr;
  }));
}

function addSaved() {
  const host = $('#host').value.trim(), user = $('#user').value.trim(), keep = $('#keep').checked;
  if (!host) return;
  const list = store.get('saved', []).filter((e) => !(e.host === host && e.user === user));
  list.push({ host, user, keep });
  store.set('saved', list);
  if (keep) keepPassword(host, user, $('#pass').value);
  renderSaved();
  showLoginTab('saved');
}

function showLoginTab(which) {
  for (const b of $$('#loginTabs [role=tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === which));
  $('#nbTable').hidden = which !== 'neighbors';
  $('#savedTable').hidden = which !== 'saved';
}

async function loadSchema() {
  try {
    const r = await getJSON('/gui/schema');
    const menus = {};
    for (const m of r.menus || []) {
      m.F = {};
      for (const f of m.fields || []) m.F[f.n] = f;
      menus[m.path] = m;
    }
    S.menus = menus;
  } catch (e) {
    /* tried again at the next login */
  }
}

// The scripts of the desk's windows and of the lab: the login page needs none of them, so they
// load (in this order, into this page's one scope) once the form is usable, and a login waits
// for them. One that did not arrive is asked for again by the next login; those that ran are
// never run twice (their top-level names would clash).
const DESK_SCRIPTS = ['app-table.js', 'app-dash.js', 'app-tools.js', 'app-sim.js', 'app-files.js', 'app-transfer.js',
  'app-pcwifi.js', 'app-cloud.js', 'lab.js'];
const deskScripts = new Map();
function loadDesk() {
  return Promise.all(DESK_SCRIPTS.map((src) => {
    let p = deskScripts.get(src);
    if (!p) {
      p = loadScript(src);
      deskScripts.set(src, p);
      p.catch(() => deskScripts.delete(src));
    }
    return p;
  }));
}

let loggingIn = false;
async function doLogin() {
  if (loggingIn) return;
  loggingIn = true;
  const btn = $('#connect');
  const host = $('#host').value.trim(), user = $('#user').value.trim(), password = $('#pass').value;
  const keep = $('#keep').checked;
  say('Connecting to ' + host + '…');
  btn.disabled = true;
  try {
    if (!Object.keys(S.menus).length) await loadSchema();
    const [answer, desk] = await Promise.allSettled([post('/gui/login', { host, user, password }), loadDesk()]);
    let r = answer.status === 'fulfilled' ? answer.value : null;
    if (desk.status === 'rejected') {
      // Without the desk's scripts the session could not be shown: it is not left open.
      if (r && r.t) post('/gui/logout', { t: r.t }).catch(() => {});
      r = null;
    }
    if (!r || r.error || !r.t) {
      say((r && r.error) || 'ERROR: simulator not reachable', true);
      return;
    }
    say('Logging in… loading menus…');
    store.set('last', { host, user, keep });
    if (keep) keepPassword(host, user, password);
    const t = r.t;
    delete r.t;
    Object.assign(S, { t, info: r, state: 'running', base: '', rid: null, labT: null, primaryCred: null });
    if (r.local) {
      S.labT = t;
      S.rid = 'r1';
      S.primaryCred = { user, password };
    }
    $('#login').hidden = true;
    $('#app').hidden = false;
    renderTop();
    renderMenu();
    openDashboard();
    topStats();
    if (r.local) {
      const st = await labCall('state');
      if (st && !st.error && Array.isArray(st.devices) && st.devices.length && S.t === t) {
        LAB.st = st;
        renderRouterChip();
        const routers = st.devices.filter((d) => (d.kind || d.type) === 'router').length;
        if (routers > 1 || store.get('lab.open', false)) openLab();
      }
    }
  } finally {
    btn.disabled = false;
    loggingIn = false;
  }
}

async function boot() {
  // The console has no service worker. One on its origin was put there by a stored page of a
  // version that let such pages run as the console; it would read every login that passes.
  navigator.serviceWorker?.getRegistrations().then((regs) => regs.forEach((reg) => reg.unregister()), () => {});
  const schema = loadSchema();
  const last = store.get('last', {}) || {};
  const filled = fillForm({ host: last.host, user: last.user, keep: last.keep }, false);

  $('#loginForm').addEventListener('submit', (e) => {
    e.preventDefault();
    doLogin();
  });
  $('#addSaved').addEventListener('click', addSaved);
  for (const b of $$('#loginTabs [role=tab]')) b.addEventListener('click', () => showLoginTab(b.dataset.tab));
  $('#nbRefresh').addEventListener('click', () => loadNeighbors(true));
  $('#disconnect').addEventListener('click', logout);
  $('#routerChip').addEventListener('click', (e) => routerChipMenu(e));
  $('#menuToggle').addEventListener('click', () => {
    $('#app').classList.toggle(narrow() ? 'menu-open' : 'menu-collapsed');
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') $('#pop').hidden = true;
  });
  renderSaved();
  showLoginTab('neighbors');
  showLogin('');
  setInterval(() => loadNeighbors(false), 5000);
  setInterval(pollState, 1500);
  setInterval(topStats, 3000);
  await schema;
  // What the desk needs is made while the login page waits for input, once the form is usable:
  // its scripts, the table views' worker and the collator.
  const idle = (fn) => (window.requestIdleCallback ? requestIdleCallback(fn, { timeout: 300 }) : setTimeout(fn, 50));
  idle(() => loadDesk().then(() => idle(() => {
    startRowsWorker();
    collator.compare('a', 'b');
  }), () => {}));
  if (new URLSearchParams(location.search).has('auto')) {
    await filled;
    doLogin();
  }
}

document.addEventListener('DOMContentLoaded', boot);
