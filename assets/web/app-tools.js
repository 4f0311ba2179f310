// Nelvar browser console: the tool windows: terminals, Ping, Traceroute, Traffic Monitor,
// Resources, Backup, the power questions and a virtual client's voucher login.
'use strict';

// ---- terminal ----

const TERM_THEME = {
  background: '#1b2129', foreground: '#d8dee6', cursor: '#F0B429', selectionBackground: '#3d4a58',
  cyan: '#5fc6d3', brightBlack: '#7d8996', blue: '#6aa3e8', green: '#6cd88a', yellow: '#f0c25a', red: '#ff7a7a',
};

function termURL(cols) {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return scheme + location.host + gui('term') + '?t=' + encodeURIComponent(S.t || '') + '&cols=' + cols;
}

async function openTerminal() {
  if (!isLocal()) {
    return openWin('term:note', 'Terminal', { w: 520, h: 200 }, (win) => {
      win.body.append(h('p', { class: 'note' }, 'The built-in terminal is available for simulated routers. ' +
        'For a real MikroTik router use SSH (port 22) or its own WinBox.'));
    });
  }
  try {
    await loadTerminalLib();
  } catch (e) {
    toast("Couldn't load the terminal: " + e.message, true);
    return null;
  }
  const n = ++S.termN;
  return openWin('term:' + n, 'Terminal <' + n + '>', { w: 820, h: 460 }, (win) => {
    win.body.classList.add('termbody');
    const area = h('div', { class: 'termarea' });
    win.body.append(area);
    const term = new Terminal({
      fontFamily: '"IBM Plex Mono", Consolas, monospace', fontSize: 13.5, cursorBlink: true, scrollback: 3000, theme: TERM_THEME,
    });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(area);
    try {
      fit.fit();
    } catch (e) {
      /* not laid out yet: the timed fit below follows */
    }
    const ws = new WebSocket(termURL(term.cols));
    // Kept on the window for the page's own timing of keystroke echoes.
    win.ws = ws;
    win.term = term;
    // The router learns the width from every fit; the row count is the browser's own business.
    let sentCols = 0;
    const refit = () => {
      try {
        fit.fit();
      } catch (e) {
        return;
      }
      if (ws.readyState === WebSocket.OPEN && term.cols !== sentCols) {
        sentCols = term.cols;
        ws.send('\x01' + JSON.stringify({ cols: term.cols }));
      }
    };
    setTimeout(refit, 20);
    ws.addEventListener('open', () => {
      sentCols = 0;
      refit();
    });
    ws.addEventListener('message', (e) => {
      if (typeof e.data === 'string') term.write(e.data);
      else if (e.data instanceof Blob) e.data.arrayBuffer().then((b) => term.write(new Uint8Array(b)));
    });
    ws.addEventListener('close', () => {
      if (S.wins[win.id] === win) term.write('\r\n\x1b[2m[disconnected]\x1b[0m\r\n');
    });
    term.onData((d) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(d);
    });
    const ro = window.ResizeObserver ? new ResizeObserver(refit) : null;
    if (ro) ro.observe(area);
    win.onresize = refit;
    win.el.addEventListener('pointerdown', () => term.focus());
    win.closers.push(() => {
      if (ro) ro.disconnect();
      ws.close();
      term.dispose();
    });
    setTimeout(() => term.focus(), 30);
  });
}

// ---- traffic monitor ----

function openTrafficMonitor() {
  return openWin('traffic', 'Traffic Monitor', { w: 640, h: 360 }, (win) => {
    win.body.classList.add('col');
    const sel = h('select', { id: 'f' + ++winSeq });
    const box = h('div', { class: 'graphbox' });
    win.body.append(h('div', { class: 'form' }, h('div', { class: 'frow' }, h('label', { for: sel.id }, 'Interface'), sel)), box);
    const g = graph(box, ['Tx', 'Rx']);
    win.onresize = () => g.resize();
    exec('/interface/print', { '.proplist': 'name' }).then((r) => {
      const cur = sel.value;
      sel.replaceChildren(...r.items.map((x) => x.name).filter((x) => x).map((x) => h('option', { value: x }, x)));
      if (cur) sel.value = cur;
    });
    win.every(1000, async () => {
      const r = await exec('/interface/monitor-traffic', { interface: sel.value || 'ether1', once: '' });
      const it = r.items[0];
      if (it) g.push(Number(it['tx-bits-per-second']) || 0, Number(it['rx-bits-per-second']) || 0);
    });
  });
}

// ---- ping and traceroute ----

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// The number of pings a count input asks for: nothing, no number or 0 means the usual four.
function pingCount(text) {
  const n = Math.trunc(Number(String(text).trim()));
  if (String(text).trim() === '' || !isFinite(n) || n === 0) return 4;
  return n;
}

// The frame of Ping and Traceroute: the inputs, Start and Stop, a table and the status line.
function toolWindow(key, title, inputs, cols, start) {
  return openWin(key, title, { w: 620, h: 380 }, (win) => {
    win.body.classList.add('col');
    const tbody = h('tbody');
    const status = h('div', { class: 'tstatus', role: 'status' });
    const ctl = { stopped: false, running: false, tbody, win };
    ctl.say = (text, bad) => setKids(status, bad ? h('span', { class: 'err' }, text) : h('span', null, text));
    const row = h('div', { class: 'frow' });
    const vals = {};
    for (const [name, label, def] of inputs) {
      const inp = h('input', { id: 'f' + ++winSeq, type: 'text', spellcheck: 'false', size: name === 'address' ? 18 : 4 });
      inp.value = def;
      vals[name] = inp;
      row.append(h('label', { for: inp.id }, label), inp);
    }
    const startBtn = h('button', { type: 'submit', class: 'primary' }, 'Start');
    const stopBtn = h('button', { type: 'button', onclick: () => { ctl.stopped = true; } }, 'Stop');
    row.append(startBtn, stopBtn);
    const form = h('form', { class: 'form' }, row);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (ctl.running) return;
      ctl.running = true;
      ctl.stopped = false;
      startBtn.disabled = true;
      tbody.replaceChildren();
      ctl.say('');
      try {
        const args = {};
        for (const [k, inp] of Object.entries(vals)) args[k] = inp.value.trim();
        await start(args, ctl);
      } finally {
        ctl.running = false;
        startBtn.disabled = false;
      }
    });
    win.closers.push(() => { ctl.stopped = true; });
    const table = h('table', { class: 'tbl plain' },
      h('thead', null, h('tr', null, ...cols.map((c) => h('th', { scope: 'col' }, c)))), tbody);
    win.body.append(form, h('div', { class: 'tscroll' }, table), status);
  });
}

function openPing() {
  return toolWindow('ping', 'Ping', [['address', 'Address', '8.8.8.8'], ['count', 'Count', '4']],
    ['Seq', 'Host', 'Time', 'TTL', 'Size', 'Status'], async (args, ctl) => {
      const count = pingCount(args.count);
      let sent = 0, received = 0;
      for (let i = 0; i < count && !ctl.stopped; i++) {
        if (i > 0) {
          await sleep(800);
          if (ctl.stopped) break;
        }
        const r = await exec('/ping', { address: args.address, count: '1' });
        if (!S.wins[ctl.win.id]) return;
        if (r.error) {
          ctl.say(r.error, true);
          return;
        }
        const it = r.items[0] || {};
        ctl.tbody.append(h('tr', null, h('td', null, String(i)), h('td', null, it.host), h('td', null, it.time),
          h('td', null, it.ttl), h('td', null, it.size), h('td', { class: 'err' }, it.status)));
        sent++;
        if (!it.status) received++;
        ctl.say('sent ' + sent + ', received ' + received + ', packet loss ' + Math.round(((sent - received) * 100) / sent) + '%');
      }
    });
}

function openTraceroute() {
  return toolWindow('traceroute', 'Traceroute', [['address', 'Address', '8.8.8.8']],
    ['#', 'Address', 'Loss', 'Last', 'Status'], async (args, ctl) => {
      const r = await exec('/tool/traceroute', { address: args.address });
      if (r.error) {
        ctl.say(r.error, true);
        return;
      }
      r.items.forEach((it, i) => ctl.tbody.append(h('tr', null, h('td', null, String(i + 1)), h('td', null, it.address),
        h('td', null, it.loss), h('td', null, it.last), h('td', null, it.status))));
    });
}

// ---- resources ----

const RESOURCE_UNIT = { 'cpu-load': ' %', 'cpu-frequency': ' MHz' };

function openResources() {
  return openWin('resources', 'Resources', { w: 560, h: 480 }, (win) => {
    win.body.classList.add('col');
    const list = h('div', { class: 'form' });
    const box = h('div', { class: 'graphbox' });
    win.body.append(h('div', { class: 'panes scroll' }, list, box));
    const g = graph(box, ['CPU load'], ['#0F7B8A'], { noValue: true });
    win.onresize = () => g.resize();
    const m = S.menus['/system/resource'];
    win.every(1000, async () => {
      const r = await exec('/system/resource/print');
      const it = r.items[0];
      if (r.error || !it) {
        if (r.error) setKids(list, h('div', { class: 'msg err' }, r.error));
        return;
      }
      const names = m ? m.fields.map((f) => f.n) : Object.keys(it);
      setKids(list, h('dl', { class: 'status' }, ...names.filter((n) => it[n] !== undefined).map((n) =>
        [h('dt', null, n), h('dd', null, cellVal(m, n, it[n]) + (RESOURCE_UNIT[n] || ''))])));
      g.push((Number(it['cpu-load']) || 0) * 10000);
    });
  });
}

// ---- backup and power ----

async function doBackup() {
  const name = prompt('Backup name', (S.info.identity || 'router') + '-backup');
  if (!name) return;
  const r = await exec('/system/backup/save', { name });
  alert(r.error ? r.error : 'Backup ' + name + '.backup saved. You can see it in Files and restore it with /system backup load.');
}

const POWER_ASK = {
  reboot: 'Reboot the router?',
  shutdown: 'Shut down the router? You can power it on again from this window.',
  reset: 'Reset the configuration to factory defaults? All settings, vouchers and secrets will be lost.',
};

// Asks before a reboot, shutdown or reset. A real router is only ever rebooted from here: it
// cannot be powered on again from the console.
async function powerAsk(kind) {
  if (!isLocal()) {
    if (kind === 'reboot' && confirm(POWER_ASK.reboot)) await exec('/system/reboot');
    return;
  }
  if (!POWER_ASK[kind] || !confirm(POWER_ASK[kind])) return;
  if (kind === 'reset') {
    const r = await exec('/system/reset-configuration');
    if (r.error && r.error !== 'connection lost') alert(r.error);
  } else {
    try {
      await post(gui('power'), { t: S.t, action: kind === 'reboot' ? 'reboot' : 'off' });
    } catch (e) {
      /* the state poll shows what happened */
    }
  }
  pollState();
}

// ---- voucher login of a virtual client ----

function voucherOption(u) {
  let t = u.profile || '';
  if (u['limit-uptime']) t += ', ' + u['limit-uptime'];
  if (u.uptime) t += ', used ' + u.uptime;
  return u.name + '  (' + t + ')';
}

async function voucherLogin(client) {
  if (!client || !client['.id']) {
    alert('Select a virtual client first');
    return null;
  }
  const r = await exec('/ip/hotspot/user/print');
  const users = r.items.filter((u) => u.default !== 'true' && u.name);
  const name = client.name || client['.id'];
  return openWin('vlogin:' + client['.id'], 'Log in ' + name, { w: 400, h: 220 }, (win) => {
    win.body.classList.add('col');
    const sel = h('select', { id: 'f' + ++winSeq }, ...users.map((u, i) => h('option', { value: String(i) }, voucherOption(u))));
    const pass = h('input', { id: 'f' + ++winSeq, type: 'text', spellcheck: 'false', autocomplete: 'off',
      placeholder: 'password (filled from the user)' });
    const fill = () => {
      const u = users[Number(sel.value)];
      pass.value = (u && u.password) || '';
    };
    sel.addEventListener('change', fill);
    fill();
    const msg = h('div', { class: 'msg', role: 'alert' });
    const form = h('form', { class: 'form grid' },
      h('div', { class: 'frow' }, h('label', { for: sel.id }, 'Voucher'), sel),
      h('div', { class: 'frow' }, h('label', { for: pass.id }, 'Password'), pass));
    const go = h('button', { type: 'submit', class: 'primary' }, 'Log in');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const u = users[Number(sel.value)];
      go.disabled = true;
      const res = await exec('/sim/client/login', { numbers: client['.id'], user: u ? u.name : '', password: pass.value });
      go.disabled = false;
      if (res.error) {
        msg.className = 'msg err';
        msg.textContent = res.error;
        return;
      }
      win.close();
      refreshAll();
    });
    go.setAttribute('form', form.id = 'f' + ++winSeq);
    win.body.append(h('div', { class: 'panes scroll' }, form), msg,
      h('div', { class: 'btns' }, go, h('button', { type: 'button', onclick: () => win.close() }, 'Cancel')));
    sel.focus();
  });
}
