// Nelvar browser console: the Simulator window: power and behaviour, router model, vouchers,
// virtual clients and ports.
'use strict';

const SIM_TABS = [
  ['power', 'Power & behaviour'],
  ['model', 'Router model'],
  ['vouchers', 'Vouchers'],
  ['clients', 'Virtual clients'],
  ['ports', 'Ports & cables'],
];

// Uptime in seconds as 1d2h3m4s: days and hours only when not zero.
function fmtUptime(sec) {
  sec = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(sec / 86400), hr = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60), s = sec % 60;
  return (d ? d + 'd' : '') + (hr ? hr + 'h' : '') + m + 'm' + s + 's';
}

// A settings label, with the protocol and network words in their usual capitals.
function simLabel(name) {
  return fieldLabel(name).replace(/\bpppoe\b/gi, 'PPPoE').replace(/\bwan\b/gi, 'WAN').replace(/\blan\b/gi, 'LAN');
}

// Megabytes as the model cards show them.
function fmtMB(mb) {
  mb = Number(mb) || 0;
  if (mb >= 1024) return +(mb / 1024).toFixed(1) + ' GB';
  return mb + ' MB';
}

function openSim(tab) {
  if (!isLocal()) return null;
  const old = S.wins.sim;
  if (old) {
    openWin('sim');
    if (tab && old.showTab) old.showTab(tab);
    return old;
  }
  return openWin('sim', 'Simulator', { w: 900, h: 600 }, (win) => {
    win.body.classList.add('col');
    const bar = h('div', { class: 'tabs', role: 'tablist' });
    const panes = h('div', { class: 'panes scroll simpanes' });
    const built = {};
    let current = null;
    const BUILD = { power: simPowerTab, model: simModelTab, vouchers: simVoucherTab, clients: simClientsTab, ports: simPortsTab };
    win.showTab = (key) => {
      if (!BUILD[key]) key = 'power';
      current = key;
      if (!built[key]) {
        built[key] = BUILD[key](win);
        panes.append(built[key].el);
      }
      for (const [k, t] of Object.entries(built)) t.el.hidden = k !== key;
      for (const b of bar.children) b.setAttribute('aria-selected', b.dataset.k === key ? 'true' : 'false');
      built[key].reload();
    };
    for (const [k, label] of SIM_TABS) bar.append(h('button', { type: 'button', role: 'tab', 'data-k': k, onclick: () => win.showTab(k) }, label));
    win.body.append(bar, panes);
    win.kick = () => current && built[current].reload();
    win.every(2000, () => current && built[current].reload(), false);
    win.showTab(tab || 'power');
  });
}

// ---- power & behaviour ----

function simPowerTab() {
  const m = S.menus['/sim/settings'];
  const fields = m ? m.fields.filter((f) => !f.ro) : [];
  const pill = h('span', { class: 'pill' });
  const eds = {};
  let last = null; // the settings as last read
  let filled = false;
  const form = h('div', { class: 'form grid' }, ...fields.map((f) => {
    eds[f.n] = fieldEditor(m, f, '', false);
    const label = eds[f.n].row.querySelector('label');
    if (label && label.firstChild) label.firstChild.textContent = simLabel(f.n);
    return eds[f.n].row;
  }));
  const stored = (f, v) => (f.k === 'bool' ? (v === 'true' || v === 'yes' ? 'yes' : 'no') : v === undefined ? '' : String(v));

  const apply = async () => {
    if (!last) return;
    const args = {};
    for (const f of fields) {
      const v = eds[f.n].get();
      if (v !== stored(f, last[f.n])) args[f.n] = v;
    }
    if (Object.keys(args).length) {
      const r = await exec('/sim/settings/set', args);
      if (r.error) alert(r.error);
    }
    await reload();
  };

  const chips = h('div', { class: 'chips' });
  const drawChips = () => {
    const s = S.info.services || {};
    const host = S.info.hostIP || location.hostname;
    const list = [['RouterOS API', s.api], ['API-SSL', s['api-ssl']],
      ['REST', s.www ? 'http://' + host + ':' + s.www + '/rest' : ''], ['SSH', s.ssh], ['Telnet', s.telnet],
      ['Hotspot page', portalURL()]];
    setKids(chips, ...list.filter(([, v]) => v).map(([n, v]) => h('span', { class: 'chip' }, n + ' ', h('b', null, String(v)))));
    return host;
  };
  const appHost = h('b');

  const el = h('div', { class: 'simtab' },
    h('section', null, h('h3', null, 'Power'),
      h('p', null, 'Reboot drops every API, SSH and Telnet session and clears dynamic entries, the same way a real router does. Use it to check that your app reconnects.'),
      h('div', { class: 'simrow' }, pill,
        h('button', { type: 'button', onclick: () => powerAsk('reboot') }, 'Reboot'),
        h('button', { type: 'button', onclick: () => powerAsk('shutdown') }, 'Shut down'),
        h('button', { type: 'button', onclick: () => powerAsk('reset') }, 'Reset configuration'))),
    h('section', null, h('h3', null, 'Simulated network behaviour'),
      h('p', null, 'Auto hotspot clients arrive on the hotspot bridge and log in with unused vouchers, like real customers. Auto PPPoE clients dial in with every enabled secret.'),
      form,
      h('div', { class: 'simrow' }, h('button', { type: 'button', class: 'primary', onclick: apply }, 'Apply settings'))),
    h('section', null, h('h3', null, 'Connect your app'),
      h('p', null, 'Point the Vandro app (or any RouterOS tool) at ', appHost, '. Log in as admin with the router password.'),
      chips));

  async function reload() {
    appHost.textContent = drawChips();
    let st = null;
    try {
      st = await getJSON(gui('state'));
    } catch (e) {
      st = null;
    }
    const state = (st && st.state) || 'unknown';
    pill.className = 'pill ' + (state === 'running' ? 'good' : state === 'off' ? 'bad' : 'warn');
    setKids(pill, h('i', { class: 'dot' }), state + (st ? ' · up ' + fmtUptime(st.uptime) : ''));
    if (!m) return;
    const r = await exec('/sim/settings/print');
    if (r.error || !r.items[0]) return;
    last = r.items[0];
    if (!filled) {
      filled = true;
      for (const f of fields) eds[f.n].set(last[f.n] === undefined ? '' : last[f.n]);
    }
  }
  return { el, reload };
}

// ---- router model ----

const MODEL_FILTERS = [['All', null], ['Home & office', 'home'], ['Routers', 'router'], ['Cloud Core', 'ccr'],
  ['Switches', 'switch'], ['Access points', 'ap'], ['Virtual', 'virtual']];

function simModelTab() {
  let models = [];
  let readFor = null; // the session's model when the catalogue was read
  let chosen = null;
  let family = null;
  const filters = h('div', { class: 'simrow', role: 'group', 'aria-label': 'Model families' });
  const grid = h('div', { class: 'mcards' });
  const barText = h('span', { class: 'mbar-t' }, 'Choose a model');
  const keep = h('input', { type: 'checkbox', id: 'f' + ++winSeq });
  keep.checked = true;
  const switchBtn = h('button', { type: 'button', class: 'primary', disabled: true, onclick: () => switchTo(chosen) }, 'Switch router model');
  const el = h('div', { class: 'simtab' }, filters, grid,
    h('div', { class: 'mbar' }, barText,
      h('label', { class: 'check', for: keep.id }, keep, ' Keep vouchers, hotspot and PPP users, profiles, admin users and files'),
      switchBtn));

  const drawFilters = () => setKids(filters, ...MODEL_FILTERS.map(([label, fam]) =>
    h('button', { type: 'button', 'aria-pressed': family === fam ? 'true' : 'false', onclick: () => {
      family = fam;
      drawFilters();
      drawCards();
    } }, label)));

  const drawBar = () => {
    if (!chosen) {
      barText.textContent = 'Choose a model';
      switchBtn.disabled = true;
      return;
    }
    barText.textContent = chosen.current ? chosen.board + ' is the current model' : 'Switch to ' + chosen.board;
    switchBtn.disabled = !!chosen.current;
  };

  const choose = (mdl) => {
    chosen = mdl;
    for (const c of grid.children) c.classList.toggle('sel', c.dataset.k === mdl.key);
    for (const c of grid.children) c.setAttribute('aria-selected', c.dataset.k === mdl.key ? 'true' : 'false');
    drawBar();
  };

  async function switchTo(mdl) {
    if (!mdl || mdl.current) return;
    const text = 'Switch this router to ' + mdl.board + ' (' + mdl.name + ')?\n\n' +
      'The router reboots with ' + mdl.board + ' hardware and the default configuration for it (interfaces, bridges, DHCP, hotspot and PPPoE server).\n\n' +
      (keep.checked ? 'Vouchers, hotspot and PPP users, profiles, admin users, scripts and files are kept.'
        : 'Everything else is reset to defaults, including vouchers and PPP secrets.');
    if (!confirm(text)) return;
    const r = await exec('/sim/change-model', { model: mdl.key, 'keep-users': keep.checked ? 'yes' : 'no' });
    if (r.error) {
      if (r.error !== 'connection lost') alert(r.error);
      else setState('booting');
      return;
    }
    setState('booting');
  }

  function card(mdl) {
    const cpu = mdl.cores + ' × ' + mdl.mhz + ' MHz, ' + mdl.arch;
    const mem = fmtMB(mdl.mem) + ' RAM, ' + fmtMB(mdl.hdd) + ' storage';
    const pic = h('div', { class: 'mpic', html: buildPanel(modelPanelData(mdl), { preview: true, board: mdl.board, modelName: mdl.name }) });
    const c = h('div', { class: 'mcard', role: 'option', tabindex: '0', 'data-k': mdl.key, 'aria-selected': 'false' }, pic,
      h('div', { class: 'mhead' }, h('b', null, mdl.board), mdl.current ? h('span', { class: 'tag' }, 'current') : null),
      h('div', { class: 'mname' }, mdl.name),
      h('dl', { class: 'status' }, h('dt', null, 'Ports'), h('dd', null, mdl.summary || '—'),
        h('dt', null, 'CPU'), h('dd', null, cpu), h('dt', null, 'Memory'), h('dd', null, mem)),
      h('p', { class: 'muted' }, mdl.desc));
    c.addEventListener('click', () => choose(mdl));
    c.addEventListener('dblclick', () => {
      choose(mdl);
      switchTo(mdl);
    });
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        choose(mdl);
      }
    });
    return c;
  }

  function drawCards() {
    setKids(grid, ...models.filter((x) => !family || x.family === family).map(card));
    if (chosen) choose(chosen);
  }

  async function reload() {
    if (readFor !== null && readFor === S.info.model) return;
    let r;
    try {
      r = await getJSON(gui('models'));
    } catch (e) {
      return;
    }
    models = Array.isArray(r.models) ? r.models : [];
    readFor = S.info.model;
    const keyOf = chosen && chosen.key;
    chosen = models.find((x) => x.key === keyOf) || models.find((x) => x.current) || null;
    drawFilters();
    drawCards();
    drawBar();
  }
  return { el, reload };
}

// ---- vouchers, clients, ports ----

function simVoucherTab() {
  const inp = (label, attrs, def) => {
    const i = h('input', Object.assign({ id: 'f' + ++winSeq, type: 'text', spellcheck: 'false' }, attrs));
    if (def) i.value = def;
    return [h('label', { for: i.id }, label), i];
  };
  const [lCount, count] = inp('Count', {}, '10');
  const profile = h('select', { id: 'f' + ++winSeq });
  const [lLen, length] = inp('Length', {}, '6');
  const [lPre, prefix] = inp('Prefix', { placeholder: 'optional' });
  const [lUp, uptime] = inp('Uptime limit', { placeholder: 'e.g. 1h' });
  const [lData, data] = inp('Data limit', { placeholder: 'e.g. 500M' });
  const charset = h('select', { id: 'f' + ++winSeq }, h('option', { value: 'mixed' }, 'letters + digits'), h('option', { value: 'numbers' }, 'digits only'));
  const codes = h('textarea', { rows: '5', readonly: true, placeholder: 'Generated codes appear here, one per line.', 'aria-label': 'Generated codes' });
  const users = tableView('/ip/hotspot/user');
  const gen = h('button', { type: 'button', class: 'primary', onclick: async () => {
    gen.disabled = true;
    const r = await exec('/sim/generate-vouchers', {
      count: count.value, profile: profile.value, length: length.value, prefix: prefix.value,
      'limit-uptime': uptime.value, 'limit-bytes-total': data.value, charset: charset.value,
    });
    gen.disabled = false;
    if (r.error) {
      alert(r.error);
      return;
    }
    codes.value = r.items.map((x) => x.name).join('\n');
    users.refresh();
  } }, 'Generate');
  const row = (...k) => h('div', { class: 'frow' }, ...k);
  const el = h('div', { class: 'simtab col' },
    h('h3', null, 'Generate hotspot vouchers'),
    h('p', null, 'Creates hotspot users with the code as both name and password, exactly as a voucher app would through the API.'),
    h('div', { class: 'form vform' }, row(lCount, count), row(h('label', { for: profile.id }, 'Profile'), profile), row(lLen, length),
      row(lPre, prefix), row(lUp, uptime), row(lData, data), row(h('label', { for: charset.id }, 'Characters'), charset), row(gen)),
    codes, h('div', { class: 'simtable' }, users.el));
  let profiles = false;
  async function reload() {
    if (!profiles) {
      profiles = true;
      const r = await exec('/ip/hotspot/user/profile/print', { '.proplist': 'name' });
      const cur = profile.value;
      profile.replaceChildren(...r.items.map((x) => x.name).filter((x) => x).map((x) => h('option', { value: x }, x)));
      if (cur) profile.value = cur;
      if (r.error) profiles = false;
    }
    await users.refresh();
  }
  return { el, reload };
}

function simTableTab(path, opts) {
  const v = tableView(path, opts);
  return { el: h('div', { class: 'simtab col' }, v.el), reload: () => v.refresh() };
}

const simClientsTab = () => simTableTab('/sim/client', { preset: { kind: 'phone', interface: 'bridge-hotspot' } });
const simPortsTab = () => simTableTab('/sim/port');
