// Nelvar browser console: the dashboard window: the drawn front panel, gauges, the live
// network map and the WAN traffic with the top clients.
'use strict';

const PANEL_LOOKS = {
  metal: { body: ['#46525f', '#36414e', '#262e38'], outline: '#1b2128', hi: '#6b7783', silk: '#aeb9c4', brand: '#e1e6eb', vents: '#1b2128' },
  black: { body: ['#3b3f45', '#25282d', '#141619'], outline: '#0b0c0e', hi: '#666d75', silk: '#a3abb3', brand: '#f1f3f5', vents: '#08090a' },
  white: { body: ['#ffffff', '#f2f4f6', '#dce1e5'], outline: '#a9b2ba', hi: '#ffffff', silk: '#5d6873', brand: '#2b3440', vents: null, radius: 14 },
  virtual: { body: ['#4b5764', '#3d4855', '#303a45'], outline: '#8c9aa8', hi: '#6b7783', silk: '#b5c0ca', brand: '#e8ecf0', vents: null, dashed: true },
};
const LED = { off: '#3a434d', link: '#34D058', act: '#F0B429', power: '#3aa0ff' };

const portKey = (i) => i.default || i.name;
const portNum = (k) => {
  const m = /^ether(\d+)$/.exec(k);
  return m ? Number(m[1]) : 0;
};
const natural = (a, b) => collator.compare(a, b);
const byPortKey = (a, b) => {
  const ka = portKey(a), kb = portKey(b);
  const ea = ka.startsWith('ether'), eb = kb.startsWith('ether');
  if (ea !== eb) return ea ? -1 : 1;
  return natural(ka, kb);
};

function cableColour(name, sfp) {
  return CABLE[name] || (sfp ? CABLE.yellow : CABLE.blue);
}

// The ports of a panel: copper in groups, SFP cages and radios.
function panelPorts(d) {
  const ifs = d.ifaces || [];
  const isSfp = (i) => i.type === 'ether' && (i.sfp || portKey(i).startsWith('sfp'));
  const copper = ifs.filter((i) => i.type === 'ether' && !isSfp(i) && !i.dynamic).sort(byPortKey);
  const sfp = ifs.filter(isSfp).sort(byPortKey);
  const radios = ifs.filter((i) => i.type === 'wlan' || i.type === 'wifi');
  const sizes = ((d.panel && d.panel.groups) || []).filter((n) => n > 0);
  const groups = [];
  let at = 0;
  if (sizes.length) {
    for (const n of sizes) {
      if (at >= copper.length) break;
      groups.push(copper.slice(at, at + n));
      at += n;
    }
    if (at < copper.length) groups.push(copper.slice(at));
  } else {
    for (; at < copper.length; at += 8) groups.push(copper.slice(at, at + 8));
  }
  return { groups, sfp, radios };
}

function groupLabel(g) {
  const keys = g.map(portKey);
  if (g.length > 1 && keys.every((k) => k.startsWith('ether'))) {
    return 'ether' + keys[0].slice(5) + '–' + keys[keys.length - 1].slice(5);
  }
  return keys.join(' ');
}

// The front panel of a router as SVG text. Options: preview (small, no cables, dark LEDs, no
// focus), board and modelName (else the session's).
function buildPanel(d, opts) {
  opts = opts || {};
  const preview = !!opts.preview;
  const panel = d.panel || {};
  const look = PANEL_LOOKS[panel.look] || PANEL_LOOKS.metal;
  const virtual = panel.look === 'virtual';
  const two = panel.rows === 2;
  const ear = panel.rack ? 26 : 0;
  const top = preview ? 6 : 24;
  const chH = two ? 172 : 116;
  const board = opts.board || S.info.board || '';
  const modelName = opts.modelName || S.info.modelName || '';
  const poeIn = new Set(panel.poeIn || []);
  const poeOut = new Set(panel.poeOut || []);
  const { groups, sfp, radios } = panelPorts(d);

  // Port positions.
  const ports = []; // [iface, x, y]
  const labels = []; // [x1, x2, text]
  let x = 170 + ear;
  const row1 = top + (two ? 30 : 36);
  for (const g of groups) {
    const cols = two ? Math.ceil(g.length / 2) : g.length;
    g.forEach((p, j) => {
      const col = two ? Math.floor(j / 2) : j;
      const rowY = two && j % 2 ? row1 + 60 : row1;
      ports.push([p, x + col * 46, rowY]);
    });
    labels.push([x, x + cols * 46 - 6, groupLabel(g)]);
    x += cols * 46 + 22;
  }
  const cages = [];
  let end = x - 22;
  if (sfp.length) {
    const sx = x;
    sfp.forEach((p, j) => cages.push([p, sx + j * 62, row1 + 5]));
    end = sx + sfp.length * 62 - 10;
    labels.push([sx, end, portKey(sfp[0]).includes('plus') ? 'SFP+' : 'SFP']);
  }
  if (!groups.length && !sfp.length) end = 170 + ear;
  const W = Math.max(end + 70 + ear, 330);
  const H = top + chH + (preview ? 6 : 92);
  const bodyR = look.radius || 9;
  const cb = top + chH; // chassis bottom
  const out = [];
  const ledAttr = (cls, k) => (preview ? `class="led ${cls}"` : `class="led ${cls}" data-k="${esc(k)}"`);

  out.push(`<defs><linearGradient id="pg" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${look.body[0]}"/>` +
    `<stop offset="0.08" stop-color="${look.body[1]}"/><stop offset="1" stop-color="${look.body[2]}"/></linearGradient></defs>`);

  // Behind the body: cables and rack ears.
  if (!preview) {
    const all = ports.concat(cages);
    const n = ports.length;
    const copperIdx = new Map(ports.map(([p], i) => [p, i]));
    for (const [p, px, py] of all) {
      if (!p.cable) continue;
      const isCage = copperIdx.get(p) === undefined;
      const i = isCage ? n - 1 : copperIdx.get(p);
      const s = (i - (n - 1) / 2) * 7;
      const cx = px + (isCage ? 26 : 20);
      const col = cableColour(p.color, isCage);
      const path = `M${cx} ${py + 18}L${cx} ${cb - 10}C${cx} ${cb + 8} ${cx + s} ${cb + 2} ${cx + s} ${cb + 18}L${cx + 1.5 * s} ${H}`;
      if (isCage) out.push(`<path d="${path}" fill="none" stroke="${col}" stroke-width="5"/>`);
      else out.push(`<path d="${path}" fill="none" stroke="${shade(col, -35)}" stroke-width="11"/><path d="${path}" fill="none" stroke="${col}" stroke-width="8"/>`);
    }
  }
  if (ear) {
    for (const ex of [0, W - ear]) {
      out.push(`<rect x="${ex}" y="${top + 4}" width="${ear}" height="${chH - 8}" rx="3" fill="${look.body[1]}" stroke="${look.outline}"/>`);
      for (const sy of [top + 18, cb - 30]) out.push(`<rect x="${ex + 8}" y="${sy}" width="10" height="12" rx="5" fill="${look.outline}"/>`);
    }
  }
  // The body.
  out.push(`<rect x="${ear + 1}" y="${top}" width="${W - 2 * ear - 2}" height="${chH}" rx="${bodyR}" fill="url(#pg)" stroke="${look.outline}"` +
    (look.dashed ? ' stroke-dasharray="6 4" stroke-width="1.5"' : '') + '/>');
  out.push(`<line x1="${ear + bodyR}" y1="${top + 1.5}" x2="${W - ear - bodyR}" y2="${top + 1.5}" stroke="${look.hi}"/>`);
  const bx = ear + 16;
  out.push(`<text x="${bx}" y="${top + 28}" class="brand" fill="${look.brand}">${esc(board || 'Router')}</text>`);
  const second = virtual ? 'virtual router' : modelName && modelName !== board ? modelName : '';
  if (second) out.push(`<text x="${bx}" y="${top + 44}" class="silk" fill="${look.silk}">${esc(second)}</text>`);
  const ly = top + 66;
  out.push(`<circle cx="${bx + 4}" cy="${ly}" r="3" ${ledAttr('pwr' + (preview ? '' : ' on'), 'PWR')} fill="${preview ? LED.off : LED.power}"/>`);
  out.push(`<text x="${bx + 11}" y="${ly + 3.5}" class="silk" fill="${look.silk}">PWR</text>`);
  out.push(`<circle cx="${bx + 46}" cy="${ly}" r="3" ${ledAttr('usr', 'USR')} fill="${LED.off}"/>`);
  out.push(`<text x="${bx + 53}" y="${ly + 3.5}" class="silk" fill="${look.silk}">USR</text>`);
  if (!virtual) {
    out.push(`<circle cx="${bx + 92}" cy="${ly}" r="2.5" fill="#11161b" stroke="${look.silk}" stroke-width="0.6"/>`);
    out.push(`<text x="${bx + 99}" y="${ly + 3.5}" class="silk" fill="${look.silk}">RST</text>`);
  }
  radios.forEach((r, i) => {
    const rx = bx + (i % 2) * 70, ry = ly + 20 + Math.floor(i / 2) * 15;
    const on = !preview && r.running;
    out.push(`<circle cx="${rx + 4}" cy="${ry}" r="3" ${ledAttr('radio', r.name)} fill="${on ? LED.link : LED.off}"/>`);
    out.push(`<text x="${rx + 11}" y="${ry + 3.5}" class="silk" fill="${look.silk}">${esc(r.name)}</text>`);
  });
  if (look.vents) {
    for (let vy = top + 22; vy < cb - 18; vy += 7) {
      for (let vx = end + 18; vx < W - ear - 14; vx += 7) out.push(`<circle cx="${vx}" cy="${vy}" r="1.4" fill="${look.vents}"/>`);
    }
  }
  for (const [x1, x2, t] of labels) {
    const yy = two ? top + chH - 22 : top + chH - 16;
    out.push(`<line x1="${x1}" y1="${yy - 10}" x2="${x2}" y2="${yy - 10}" stroke="${look.silk}" stroke-width="0.8"/>`);
    out.push(`<text x="${(x1 + x2) / 2}" y="${yy}" text-anchor="middle" class="silk" fill="${look.silk}">${esc(t)}</text>`);
  }

  const portOpen = (p) => (preview ? '<g>' :
    `<g class="port" data-k="${esc(portKey(p))}" role="button" tabindex="0" aria-label="${esc(p.name)}">`);
  for (const [p, px, py] of ports) {
    const k = portKey(p);
    const num = portNum(k);
    out.push(portOpen(p));
    out.push(`<rect x="${px}" y="${py}" width="40" height="36" rx="2" fill="#161b20" stroke="#0c0f12"/>`);
    out.push(`<path d="M${px + 7} ${py + 8}h26v17h-6v4h-14v-4h-6z" fill="#05070a"/>`);
    for (let c = 0; c < 8; c++) out.push(`<rect x="${px + 9.5 + c * 2.8}" y="${py + 8}" width="1.6" height="5" fill="#c9a64a"/>`);
    if (p.disabled) out.push(`<rect x="${px - 2}" y="${py - 2}" width="44" height="40" rx="3" fill="none" stroke="#8b1e1e" stroke-dasharray="3 2"/>`);
    out.push(`<circle cx="${px + 5}" cy="${py - 5}" r="2.6" ${ledAttr('link' + (!preview && p.running ? ' on' : ''), k)} fill="${!preview && p.running ? LED.link : LED.off}"/>`);
    out.push(`<circle cx="${px + 35}" cy="${py - 5}" r="2.6" ${ledAttr('act', k)} fill="${LED.off}"/>`);
    if (num && (poeIn.has(num) || poeOut.has(num))) {
      const out_ = poeOut.has(num);
      out.push(`<path d="M${px + 21} ${py - 10}l-3 5h3l-2 4 5-6h-3l2-3z" fill="${out_ ? '#F0B429' : 'none'}" stroke="#F0B429" stroke-width="0.7"/>`);
    }
    if (!preview && p.cable) {
      const col = cableColour(p.color, false);
      out.push(`<g class="plug"><rect x="${px + 9}" y="${py + 10}" width="22" height="22" rx="2" fill="${col}" stroke="${shade(col, -35)}"/>` +
        `<rect x="${px + 14}" y="${py + 14}" width="12" height="5" fill="${shade(col, 40)}"/></g>`);
    }
    out.push(`<text x="${px + 20}" y="${py + 47}" text-anchor="middle" class="silk" fill="${look.silk}">${esc(num ? String(num) : k)}</text>`);
    out.push('</g>');
  }
  for (const [p, px, py] of cages) {
    const k = portKey(p);
    out.push(portOpen(p));
    out.push(`<rect x="${px}" y="${py}" width="52" height="26" rx="2" fill="#20262d" stroke="#0c0f12"/><rect x="${px + 5}" y="${py + 6}" width="42" height="14" fill="#07090b"/>`);
    if (p.disabled) out.push(`<rect x="${px - 2}" y="${py - 2}" width="56" height="30" rx="3" fill="none" stroke="#8b1e1e" stroke-dasharray="3 2"/>`);
    out.push(`<circle cx="${px + 5}" cy="${py - 5}" r="2.6" ${ledAttr('link' + (!preview && p.running ? ' on' : ''), k)} fill="${!preview && p.running ? LED.link : LED.off}"/>`);
    out.push(`<circle cx="${px + 47}" cy="${py - 5}" r="2.6" ${ledAttr('act', k)} fill="${LED.off}"/>`);
    if (!preview && p.cable) {
      const col = cableColour(p.color, true);
      out.push(`<g class="plug"><rect x="${px + 7}" y="${py + 8}" width="38" height="10" fill="#b9c2cb" stroke="#6d7883"/><rect x="${px + 20}" y="${py + 10}" width="12" height="6" fill="${col}"/></g>`);
    }
    out.push(`<text x="${px + 26}" y="${py + 38}" text-anchor="middle" class="silk" fill="${look.silk}">${esc(k.replace('sfp-sfpplus', 'sfp+'))}</text>`);
    out.push('</g>');
  }

  const label = 'Front panel of ' + (board || 'Router');
  const role = preview ? 'role="img"' : 'role="group"';
  const size = preview ? 'width="100%"' : `width="${W}" height="${H}"`;
  return `<svg class="fpanel${preview ? ' preview' : ''}" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" ${size} ${role} aria-label="${esc(label)}">${out.join('')}</svg>`;
}

// A catalogue model (a card of "/gui/models") as the data buildPanel draws.
function modelPanelData(card) {
  const ifaces = [];
  for (const n of card.ether || []) ifaces.push({ name: n, default: n, type: 'ether' });
  for (const n of card.sfp || []) ifaces.push({ name: n, default: n, type: 'ether', sfp: true });
  for (const n of card.wireless || []) ifaces.push({ name: n, default: n, type: card.wkind || 'wlan' });
  return { ifaces, panel: card.panel };
}

// Opens the item dialog of a named item in the menu that fits its type.
async function itemDialogByName(path, name) {
  const r = await exec(path + '/print', {}, ['?name=' + name]);
  const row = r.items[0];
  if (!row) return;
  const target = { ether: '/interface/ethernet', bridge: '/interface/bridge', vlan: '/interface/vlan', wlan: '/interface/wireless' }[row.type] || path;
  if (target === path || !S.menus[target]) return openItem(path, row);
  const t = await exec(target + '/print', {}, ['?name=' + name]);
  openItem(t.items[0] ? target : path, t.items[0] || row);
}

// ---- gauges ----

function gaugeList(d) {
  const res = d.resource || {};
  const num = (v) => (v === undefined || v === '' || isNaN(Number(v)) ? null : Number(v));
  const list = [];
  const cpu = num(res['cpu-load']);
  list.push({ name: 'CPU', value: cpu === null ? '–' : String(cpu), unit: cpu === null ? '' : '%', bar: cpu, colour: cpu > 80 ? 'red' : cpu > 50 ? 'amber' : '' });
  const total = num(res['total-memory']), free = num(res['free-memory']);
  const used = total && free !== null ? Math.round(((total - free) / total) * 100) : null;
  list.push({ name: 'Memory', value: used === null ? '–' : String(used), unit: used === null ? '' : '% of ' + fmtBytes(total), bar: used });
  const hv = (n) => {
    const row = (d.health || []).find((x) => x.name === n);
    return row ? row.value : undefined;
  };
  const temp = hv('temperature');
  if (temp !== undefined) {
    const t = Number(temp);
    list.push({ name: 'Temperature', value: temp, unit: '°C', bar: (t - 20) * 1.4, colour: t > 65 ? 'red' : '' });
  }
  const volt = hv('voltage');
  if (volt !== undefined) list.push({ name: 'Voltage', value: volt, unit: 'V' });
  list.push({ name: 'Uptime', value: res.uptime || '–' });
  const c = d.counts || {};
  list.push({ name: 'Hotspot online', value: String(c.hotspot || 0) });
  list.push({ name: 'PPPoE online', value: String(c.ppp || 0) });
  list.push({ name: 'DHCP leases', value: String(c.leases || 0) });
  if (d.wan !== undefined) list.push({ name: 'Internet', value: d.wan ? 'online' : 'offline', colour: d.wan ? '' : 'red' });
  return list;
}

function drawGauges(box, d) {
  const list = gaugeList(d);
  const names = list.map((g) => g.name).join('|');
  if (box.dataset.names !== names) {
    box.dataset.names = names;
    box.replaceChildren(...list.map((g) => h('div', { class: 'gauge', role: 'group', 'aria-label': g.name },
      h('div', { class: 'glabel' }, g.name),
      h('div', { class: 'gnum' }, h('b'), h('span', { class: 'gunit' })),
      g.bar !== undefined ? h('div', { class: 'gbar' }, h('i')) : null)));
  }
  list.forEach((g, i) => {
    const el = box.children[i];
    el.querySelector('b').textContent = g.value;
    el.querySelector('.gunit').textContent = g.unit ? ' ' + g.unit : '';
    el.className = 'gauge' + (g.colour ? ' ' + g.colour : '');
    const bar = el.querySelector('.gbar i');
    if (bar) bar.style.width = Math.max(2, Math.min(100, g.bar || 0)) + '%';
  });
}

function drawTopClients(box, d) {
  const list = (d.clients || []).filter((c) => c.status === 'connected')
    .sort((a, b) => (b.down || 0) + (b.up || 0) - ((a.down || 0) + (a.up || 0))).slice(0, 8);
  if (!list.length) {
    box.replaceChildren(h('div', { class: 'muted' }, 'No active clients yet'));
    return;
  }
  box.replaceChildren(...list.map((c) => h('div', { class: 'tc' },
    h('span', { class: 'tcn' }, c.user || c.pppoe || c.name, ' ', h('span', { class: 'muted' }, c.address || '')),
    h('span', { class: 'tcr' }, fmtBps(c.down)))));
}

// ---- the window ----

function openDashboard() {
  const desk = deskRect();
  return openWin('dash', 'Dashboard', { w: Math.min(1180, desk.width - 24), h: Math.min(780, desk.height - 20), x: 12, y: 10 }, (win) => {
    win.body.classList.add('dash');
    const local = S.info.local !== false;
    const panelBox = h('div', { class: 'panelbox' });
    const panelBtns = h('div', { class: 'panelbtns' });
    const gauges = h('div', { class: 'gauges' });
    const mapCanvas = h('canvas', { class: 'map', 'aria-label': 'Network map', role: 'img' });
    const graphBox = h('div', { class: 'graphbox' });
    const top = h('div', { class: 'topclients' });
    win.body.append(
      h('div', { class: 'panelwrap' }, panelBtns, panelBox),
      gauges,
      h('div', { class: 'cards' },
        h('section', { class: 'card mapcard', 'aria-label': 'Network map' },
          h('h3', null, 'Network map', h('span', { class: 'note' }, 'click a device for actions')), mapCanvas),
        h('section', { class: 'card wancard', 'aria-label': 'WAN traffic' },
          h('h3', null, 'WAN traffic'), graphBox, h('h4', null, 'Top clients'), top)));
    if (local) {
      if (typeof openSim === 'function') panelBtns.append(h('button', { type: 'button', onclick: () => openSim('model') }, 'Change model'));
      if (typeof openPCWifi === 'function' && S.info.wireless) panelBtns.append(h('button', { type: 'button', onclick: () => openPCWifi() }, 'Wi-Fi on this PC'));
    }
    const wan = graph(graphBox, ['Download', 'Upload']);
    const map = new Topology(mapCanvas);
    let data = null;
    let panelKey = '';
    let plugged = null; // the ports drawn with a cable, once drawn

    const drawPanel = (d) => {
      const key = JSON.stringify([S.info.board, (d.ifaces || []).map((i) => [i.name, i.cable, i.running, i.disabled, i.color, i.type])]);
      if (key === panelKey) return;
      panelKey = key;
      panelBox.innerHTML = buildPanel(d);
      // A plug that was not there at the last drawing slides in.
      const now = new Set((d.ifaces || []).filter((i) => i.cable).map(portKey));
      if (plugged) {
        for (const g of $$('g.port', panelBox)) {
          const p = $('.plug', g);
          if (p && !plugged.has(g.dataset.k)) p.classList.add('slide');
        }
      }
      plugged = now;
      wirePorts();
    };

    const ifaceOf = (k) => (data && (data.ifaces || []).find((i) => portKey(i) === k)) || null;
    let clickTimer = null;
    const portClick = (k, now) => {
      const p = ifaceOf(k);
      if (!p) return;
      if (!local) return itemDialogByName('/interface', p.name);
      if (!p.portId) return;
      const act = async () => {
        await exec('/sim/port/' + (p.cable ? 'unplug' : 'plug'), { numbers: p.portId });
        poll();
      };
      // A double-click opens the settings; it must not plug and unplug on the way.
      clearTimeout(clickTimer);
      if (now) act();
      else clickTimer = setTimeout(act, 250);
    };
    const portTip = (e, k) => {
      const p = ifaceOf(k);
      if (!p) return;
      let state;
      if (p.disabled) state = 'disabled';
      else if (p.running) state = 'link up · ' + (p.speed || '1G') + 'bps full duplex';
      else if (p.cable === false) state = 'no cable';
      else state = 'no link';
      const num = portNum(portKey(p));
      if (p.poe) state += ' · PoE out';
      else if (num && ((data.panel && data.panel.poeIn) || []).includes(num) && (p.default || '').startsWith('ether')) state += ' · PoE in';
      const hint = local ? 'click to ' + (p.cable ? 'unplug' : 'plug in') + ' the cable · double-click for settings' : 'double-click for settings';
      showTip(e, `<b>${esc(p.name)}</b>${p.comment ? ' <i>' + esc(p.comment) + '</i>' : ''}<br>${esc(state)}<br>` +
        `rx ${esc(fmtBps(p.rx))} · tx ${esc(fmtBps(p.tx))}<br>${esc(p.mac)}<br><span class="muted">${esc(hint)}</span>`);
    };
    const wirePorts = () => {
      for (const g of $$('g.port', panelBox)) {
        const k = g.dataset.k;
        g.addEventListener('pointermove', (e) => portTip(e, k));
        g.addEventListener('pointerleave', hideTip);
        g.addEventListener('click', () => portClick(k, false));
        g.addEventListener('dblclick', () => {
          clearTimeout(clickTimer);
          const p = ifaceOf(k);
          if (p) itemDialogByName('/interface', p.name);
        });
        g.addEventListener('keydown', (e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            portClick(k, true);
          }
        });
      }
    };

    const show = (d) => {
      data = d;
      drawPanel(d);
      // Link LEDs follow every poll, without a new drawing.
      for (const led of $$('circle.led.link', panelBox)) {
        const p = ifaceOf(led.dataset.k);
        const on = !!(p && p.running);
        led.classList.toggle('on', on);
        led.setAttribute('fill', on ? LED.link : LED.off);
      }
      drawGauges(gauges, d);
      const w = (d.ifaces || []).find((i) => i.name === 'ether1') || (d.ifaces || []).find((i) => i.type === 'ether');
      wan.push(w ? w.rx : 0, w ? w.tx : 0);
      drawTopClients(top, d);
      map.update(d);
    };

    const poll = async () => {
      let d;
      try {
        d = await getJSON(gui('dash') + '?t=' + encodeURIComponent(S.t));
      } catch (e) {
        return; // kept as shown until the next poll
      }
      if (!d || typeof d !== 'object') return;
      if (d.expired) return sessionExpired();
      if (d.error) {
        if (d.state) setState(d.state);
        return;
      }
      show(d);
    };
    win.kick = poll;
    win.every(1000, poll);

    const leds = setInterval(() => {
      if (!data || S.state !== 'running' || !winLive(win)) return;
      for (const led of $$('circle.led.act', panelBox)) {
        const p = ifaceOf(led.dataset.k);
        let on = false;
        if (p && p.running) {
          const pr = Math.min(0.95, 0.04 + 0.2 * Math.log10(1 + ((p.rx || 0) + (p.tx || 0)) / 1000));
          on = Math.random() < pr;
        }
        led.setAttribute('fill', on ? LED.act : LED.off);
        led.classList.toggle('on', on);
      }
      const usr = $('circle.led.usr', panelBox);
      if (usr) {
        const on = (data.cpu || 0) > 40 && Math.random() < 0.5;
        usr.setAttribute('fill', on ? LED.link : LED.off);
        usr.classList.toggle('on', on);
      }
    }, 85);
    win.onresize = () => {
      wan.resize();
      map.resize();
    };
    win.closers.push(() => clearInterval(leds), () => map.stop(), hideTip);
  });
}

// ---- network map ----

const MAP_RING = { down: '#d64545', ppp: '#0F7B8A', in: '#1f8a3b', free: '#6d7c8a', wait: '#b8860b' };
const MAX_PACKETS = 600;
const PACKET_SPEED = 0.8; // curves crossed per second

function curvePoint(a, b, t) {
  const mx = (a[0] + b[0]) / 2;
  const u = 1 - t;
  const x = u * u * u * a[0] + 3 * u * u * t * mx + 3 * u * t * t * mx + t * t * t * b[0];
  const y = u * u * u * a[1] + 3 * u * u * t * a[1] + 3 * u * t * t * b[1] + t * t * t * b[1];
  return [x, y];
}

function curve(c, a, b) {
  const mx = (a[0] + b[0]) / 2;
  c.beginPath();
  c.moveTo(a[0], a[1]);
  c.bezierCurveTo(mx, a[1], mx, b[1], b[0], b[1]);
  c.stroke();
}

const packetRate = (max, bps) => Math.min(max, 1.6 * Math.log10(1 + (bps || 0) / 2000));

// The live map of the router's clients on a canvas: update(dash data), resize(), stop().
function Topology(canvas) {
  const reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  let data = null, W = 200, H = 260, pr = 1;
  let nodes = []; // placed clients: {c, x, y}
  let heads = []; // group headings: [x, text]
  let packets = [];
  const spawn = new Map(); // fractional packets owed per stream
  let last = 0, frame = 0, stopped = false;
  const cloud = () => [56, H / 2];
  const router = () => [Math.max(160, 0.24 * W), H / 2];

  const hotspotIface = (c) => (c.iface || '').includes('hotspot');
  const ring = (c) => {
    if (c.status !== 'connected') return MAP_RING.down;
    if (c.pppoe) return MAP_RING.ppp;
    if (c.user) return MAP_RING.in;
    if (c.auto === 'lan' || !hotspotIface(c)) return MAP_RING.free;
    return MAP_RING.wait;
  };

  const layout = () => {
    nodes = [];
    heads = [];
    if (!data) return;
    const groups = new Map();
    for (const c of data.clients || []) {
      if (c.status === 'disconnected') continue;
      const g = c.pppoe ? 'PPPoE' : c.iface || '?';
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(c);
    }
    const names = Array.from(groups.keys()).sort(natural);
    const x0 = router()[0] + 120;
    const gw = Math.max(130, (W - x0) / Math.max(1, names.length));
    const per = Math.max(1, Math.floor((H - 50) / 34));
    names.forEach((g, gi) => {
      const list = groups.get(g).sort((a, b) => natural(a.name || '', b.name || ''));
      const gx = x0 + gi * gw;
      heads.push([gx, g + ' (' + list.length + ')']);
      const subs = Math.ceil(list.length / per);
      const dx = Math.min(70, gw / subs);
      list.forEach((c, i) => {
        const sc = Math.floor(i / per), k = i % per;
        const inCol = Math.min(per, list.length - sc * per);
        const y = H / 2 + (k - (inCol - 1) / 2) * 34 + 10;
        nodes.push({ c, x: gx + 14 + sc * dx, y });
      });
    });
  };

  const resize = () => {
    pr = window.devicePixelRatio || 1;
    W = Math.max(200, canvas.clientWidth || 200);
    H = Math.max(260, canvas.clientHeight || 260);
    canvas.width = Math.round(W * pr);
    canvas.height = Math.round(H * pr);
    layout();
    dirty = true;
  };

  const owe = (key, rate, dt) => {
    const v = (spawn.get(key) || 0) + rate * dt;
    const n = Math.floor(v);
    spawn.set(key, v - n);
    return n;
  };
  const addPacket = (a, b, colour, speed) => {
    packets.push({ a, b, colour, t: 0, speed });
    if (packets.length > MAX_PACKETS) packets.splice(0, packets.length - MAX_PACKETS);
  };

  const drawClientIcon = (c, x, y, kind) => {
    c.strokeStyle = '#3b4754';
    c.fillStyle = '#3b4754';
    c.lineWidth = 1.2;
    if (kind === 'phone' || kind === 'tablet') c.strokeRect(x - 3, y - 5, 6, 10);
    else if (kind === 'laptop' || kind === 'desktop') {
      c.strokeRect(x - 5, y - 4, 10, 7);
      c.beginPath();
      c.moveTo(x - 6, y + 5);
      c.lineTo(x + 6, y + 5);
      c.stroke();
    } else if (kind === 'tv') {
      c.strokeRect(x - 6, y - 4, 12, 8);
    } else if (kind === 'cpe') {
      c.beginPath();
      c.moveTo(x, y + 5);
      c.lineTo(x, y - 2);
      c.stroke();
      c.beginPath();
      c.arc(x, y - 2, 4, Math.PI * 1.15, Math.PI * 1.85);
      c.stroke();
    } else {
      c.beginPath();
      c.arc(x, y, 2.5, 0, Math.PI * 2);
      c.fill();
    }
  };

  // A frame with no packet in flight, none to send and nothing new to show draws nothing: an
  // idle map costs the page no drawing.
  let dirty = true;
  const moving = () => {
    if (packets.length) return true;
    if (!data || reduced || S.state !== 'running') return false;
    return (data.clients || []).some((x) => x.down > 0 || x.up > 0);
  };

  const draw = (now) => {
    if (stopped) return;
    frame = requestAnimationFrame(draw);
    const dt = Math.min(0.1, last ? (now - last) / 1000 : 0);
    last = now;
    if (!dirty && !moving()) return;
    dirty = false;
    const c = canvas.getContext('2d');
    c.setTransform(pr, 0, 0, pr, 0, 0);
    c.clearRect(0, 0, W, H);
    c.font = '12px "IBM Plex Sans", system-ui, sans-serif';
    const cl = cloud(), rt = router();
    const wanUp = !data || data.wan !== false;
    const running = S.state === 'running';

    // Lines.
    c.lineWidth = 3;
    c.strokeStyle = wanUp ? '#9fb3c2' : '#d64545';
    c.setLineDash(wanUp ? [] : [6, 5]);
    curve(c, [cl[0] + 30, cl[1]], [rt[0] - 44, rt[1]]);
    c.lineWidth = 1.2;
    for (const n of nodes) {
      const on = n.c.status === 'connected';
      c.strokeStyle = on ? '#c3ccd5' : '#e3b4b4';
      c.setLineDash(on ? [] : [3, 3]);
      curve(c, [rt[0] + 44, rt[1]], [n.x - 11, n.y]);
    }
    c.setLineDash([]);

    // Packets.
    if (data && running && !reduced && dt > 0) {
      const total = (data.clients || []).reduce((s, x) => s + (x.down || 0) + (x.up || 0), 0);
      const ia = [cl[0] + 30, cl[1]], ib = [rt[0] - 44, rt[1]];
      if (wanUp) {
        for (let i = owe('in', packetRate(6, total), dt); i > 0; i--) addPacket(ia, ib, '#0F7B8A', PACKET_SPEED * 0.9);
        for (let i = owe('out', packetRate(3, total / 10), dt); i > 0; i--) addPacket(ib, ia, '#E0951A', PACKET_SPEED * 0.9);
      }
      for (const n of nodes) {
        if (n.c.status !== 'connected') continue;
        const a = [rt[0] + 44, rt[1]], b = [n.x - 11, n.y];
        const sp = () => PACKET_SPEED * (0.7 + Math.random() * 0.4);
        for (let i = owe('d' + n.c.id + n.c.name, packetRate(5, n.c.down), dt); i > 0; i--) addPacket(a, b, '#0F7B8A', sp());
        for (let i = owe('u' + n.c.id + n.c.name, packetRate(3, n.c.up), dt); i > 0; i--) addPacket(b, a, '#E0951A', sp());
      }
    }
    packets = packets.filter((p) => (p.t += p.speed * dt) < 1);
    for (const p of packets) {
      const [x, y] = curvePoint(p.a, p.b, p.t);
      c.fillStyle = p.colour;
      c.beginPath();
      c.arc(x, y, 2.2, 0, Math.PI * 2);
      c.fill();
    }

    // The Internet.
    c.fillStyle = wanUp ? '#e4ebf1' : '#f6dede';
    c.strokeStyle = wanUp ? '#9fb3c2' : '#d64545';
    c.lineWidth = 1.2;
    c.beginPath();
    c.arc(cl[0] - 14, cl[1] + 3, 14, Math.PI * 0.5, Math.PI * 1.5);
    c.arc(cl[0] - 2, cl[1] - 9, 15, Math.PI, Math.PI * 1.9);
    c.arc(cl[0] + 16, cl[1] + 1, 13, Math.PI * 1.4, Math.PI * 0.5);
    c.closePath();
    c.fill();
    c.stroke();
    c.fillStyle = wanUp ? '#3b4754' : '#a33';
    c.textAlign = 'center';
    c.fillText(wanUp ? 'Internet' : 'offline', cl[0], cl[1] + 5);
    if (data && data.upstream) {
      const u = data.upstream.length > 22 ? data.upstream.slice(0, 21) + '…' : data.upstream;
      c.fillStyle = '#6d7c8a';
      c.font = '11px "IBM Plex Sans", system-ui, sans-serif';
      c.fillText(u, cl[0], cl[1] + 34);
      c.font = '12px "IBM Plex Sans", system-ui, sans-serif';
    }

    // The router.
    c.fillStyle = '#2B3440';
    c.beginPath();
    c.roundRect ? c.roundRect(rt[0] - 44, rt[1] - 20, 88, 40, 5) : c.rect(rt[0] - 44, rt[1] - 20, 88, 40);
    c.fill();
    for (let i = 0; i < 5; i++) {
      c.fillStyle = '#34D058';
      c.beginPath();
      c.arc(rt[0] - 30 + i * 8, rt[1] + 10, 2, 0, Math.PI * 2);
      c.fill();
    }
    c.fillStyle = '#e8ecf0';
    c.fillText((S.info.identity || 'router').slice(0, 13), rt[0], rt[1] - 3);

    // Clients.
    c.textAlign = 'left';
    c.fillStyle = '#6d7c8a';
    c.font = '600 11px "IBM Plex Sans Condensed", system-ui, sans-serif';
    for (const [x, t] of heads) c.fillText(t, x, 16);
    c.font = '12px "IBM Plex Sans", system-ui, sans-serif';
    for (const n of nodes) {
      const col = ring(n.c);
      c.fillStyle = '#fff';
      c.strokeStyle = col;
      c.lineWidth = 2.4;
      c.beginPath();
      c.arc(n.x, n.y, 11, 0, Math.PI * 2);
      c.fill();
      c.stroke();
      drawClientIcon(c, n.x, n.y, n.c.kind);
      if (n.c.status === 'connected' && hotspotIface(n.c) && !n.c.user) {
        c.fillStyle = '#b8860b';
        c.fillRect(n.x + 6, n.y - 12, 7, 5);
      }
      c.fillStyle = '#1E252D';
      c.fillText((n.c.user || n.c.pppoe || n.c.name || '').slice(0, 16), n.x + 16, n.y - 1);
      c.fillStyle = n.c.status === 'connected' ? '#6d7c8a' : '#d64545';
      c.fillText(n.c.status === 'connected' ? n.c.address || '' : n.c.status || '', n.x + 16, n.y + 12);
    }
    if (data && !nodes.length) {
      c.fillStyle = '#6d7c8a';
      c.textAlign = 'center';
      const msg = S.info.local !== false ? 'No clients connected yet. Add one in Simulator, or open the hotspot login page.' : 'No DHCP or PPP clients found.';
      c.fillText(msg, (rt[0] + 60 + W) / 2, H / 2 + 50, W - rt[0] - 70);
    }
  };

  const hit = (e) => {
    const r = canvas.getBoundingClientRect();
    const x = e.clientX - r.left, y = e.clientY - r.top;
    return nodes.find((n) => Math.hypot(n.x - x, n.y - y) <= 14 || (x >= n.x && x <= n.x + 110 && Math.abs(y - n.y) <= 12));
  };
  canvas.addEventListener('pointermove', (e) => {
    const n = hit(e);
    canvas.style.cursor = n && S.info.local !== false && n.c.id ? 'pointer' : '';
    if (!n) return hideTip();
    const c = n.c;
    showTip(e, `<b>${esc(c.name)}</b> <span class="muted">${esc(c.kind)}</span><br>` +
      `${esc(c.status === 'connected' ? c.address : c.status)}<br>${esc(c.mac)}` +
      (c.user ? `<br>hotspot user ${esc(c.user)}` : '') + (c.pppoe ? `<br>PPPoE ${esc(c.pppoe)}` : '') +
      `<br>down ${esc(fmtBps(c.down))} · up ${esc(fmtBps(c.up))}`);
  });
  canvas.addEventListener('pointerleave', hideTip);
  canvas.addEventListener('click', (e) => {
    const n = hit(e);
    if (!n || S.info.local === false || !n.c.id) return;
    hideTip();
    const c = n.c;
    const on = c.status === 'connected';
    const run = (cmd) => async () => {
      await exec('/sim/client/' + cmd, { numbers: c.id });
      refreshAll();
    };
    const entries = [];
    if (on && hotspotIface(c) && !c.user && typeof voucherLogin === 'function') {
      entries.push(['Log in with a voucher…', () => voucherLogin({ '.id': c.id, name: c.name })]);
    }
    if (c.user) entries.push(['Log out of hotspot', run('logout')]);
    entries.push(on ? ['Disconnect device', run('disconnect')] : ['Connect device', run('connect')]);
    entries.push(['Device settings…', async () => {
      const r = await exec('/sim/client/print', {}, ['?.id=' + c.id]);
      if (r.items[0]) openItem('/sim/client', r.items[0]);
    }]);
    showPop(e.clientX, e.clientY, c.name, [c.address, c.mac].filter((x) => x).join(' · '), entries);
  });

  const ro = window.ResizeObserver ? new ResizeObserver(resize) : null;
  if (ro) ro.observe(canvas);
  resize();
  frame = requestAnimationFrame(draw);

  this.update = (d) => {
    data = d;
    layout();
    dirty = true;
  };
  this.resize = resize;
  this.stop = () => {
    stopped = true;
    cancelAnimationFrame(frame);
    if (ro) ro.disconnect();
  };
}
