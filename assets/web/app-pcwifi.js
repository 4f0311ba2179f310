// Nelvar browser console: the "Wi-Fi on this PC" window: puts a simulated radio on the air
// through the PC's own Wi-Fi, with QR codes for a phone and the devices that joined.
'use strict';

// The QR picture of a text, drawn by the router; label is its alternative text.
function qrImg(text, label) {
  return h('img', { class: 'qr', width: '200', height: '200', alt: label || '',
    src: gui('qr') + '?' + tokenQS({ text: text || '' }) });
}

const PCW_HEAD = { on: 'Broadcasting', starting: 'Starting', stopping: 'Switching off…', failed: 'Could not broadcast' };

function openPCWifi() {
  if (!isLocal()) return null;
  return openWin('pcwifi', 'Wi-Fi on this PC', { w: 980, h: 620 }, (win) => {
    win.body.classList.add('pcw');
    let posting = false, qrKey = null;
    const led = h('span', { class: 'pcwled', 'aria-hidden': 'true' });
    const head = h('h3', { class: 'pcwhead' });
    const second = h('div', { class: 'pcwsub' });
    const band = h('div', { class: 'pcwband', role: 'status', 'aria-label': 'Broadcast status' }, led, h('div', null, head, second));
    const sw = h('input', { type: 'checkbox', id: 'pcw' + ++winSeq, role: 'switch' });
    const radio = h('select', { id: 'pcw' + ++winSeq });
    const notes = h('div', { class: 'pcwnotes' });
    const boxes = h('div', { class: 'pcwqr' });
    const devBody = h('tbody');
    win.body.append(band, h('div', { class: 'pcwcols' },
      h('div', { class: 'pcwleft' },
        h('label', { class: 'pcwswitch', for: sw.id }, sw, ' Broadcast the router’s Wi-Fi from this PC'),
        h('p', { class: 'muted' }, 'Phones that join get the simulator’s hotspot login page and log in with real vouchers.'),
        h('div', { class: 'vform' }, h('label', { for: radio.id }, 'Simulated radio'), radio),
        notes),
      h('div', { class: 'pcwright' }, boxes,
        h('h3', null, 'Devices on this Wi-Fi'),
        h('div', { class: 'tscroll' }, h('table', { class: 'tbl plain', 'aria-label': 'Devices on this Wi-Fi' },
          h('thead', null, h('tr', null, ...['Device', 'MAC address', 'Address on the PC', 'Address in the router', 'Logged in as', 'Joined']
            .map((c) => h('th', { scope: 'col' }, c)))), devBody)))));

    function headline(st) {
      const state = st.state || 'off';
      const caps = st.caps || {}, want = st.want || {};
      const idle = () => (want.on && st.detail ? st.detail : caps.supported ? 'This PC can broadcast with ' + caps.method + '.'
        : caps.reason || 'Checking this PC’s Wi-Fi…');
      switch (state) {
        case 'on':
          return ['Broadcasting “' + (st.ssid || '') + '”', 'from this PC (' + (caps.method || '') + ') for ' + (st.radio || '') +
            (st.pcIp ? ' · this PC is ' + st.pcIp + ' on that network' : '')];
        case 'starting': return ['Starting “' + (st.ssid || '…') + '”…', idle()];
        case 'stopping': return [PCW_HEAD.stopping, idle()];
        case 'failed': return [PCW_HEAD.failed, st.detail || caps.reason || ''];
        default: return ['Not broadcasting', idle()];
      }
    }

    function drawRadios(st) {
      const want = st.want || {};
      const auto = h('option', { value: 'auto' }, 'Automatic (the hotspot radio, 2.4 GHz first)');
      const opts = (st.radios || []).map((r) => h('option', { value: r.name, disabled: !!r.disabled },
        r.name + ' — ' + (r.ssid || '(no SSID)') + ' (' + (String(r.band || '').startsWith('5') ? '5 GHz' : '2.4 GHz') + ', ' +
        (r.open ? 'open' : 'password') + ')' + (r.disabled ? ' · disabled' : '')));
      radio.replaceChildren(auto, ...opts);
      const pick = want.radio && (st.radios || []).some((r) => r.name === want.radio) ? want.radio : 'auto';
      radio.value = pick;
    }

    function drawNotes(st) {
      const state = st.state || 'off', caps = st.caps || {}, want = st.want || {};
      const kids = [];
      if (st.pcPass) {
        kids.push(h('p', { class: 'warnnote' }, 'The simulated SSID is open, but Windows Mobile Hotspot always needs a password. Phones join with “' +
          (st.pass || '') + '”. The login page still works as on the router.'));
      }
      if (state === 'on' && caps.captiveWhy) kids.push(h('p', { class: 'muted' }, caps.captiveWhy));
      if (st.restore) kids.push(h('p', { class: 'muted' }, st.restore));
      if (state === 'on' && st.firewallCmd) {
        kids.push(h('div', { class: 'fwnote' },
          h('p', null, 'If phones join but the login page does not open, Windows Firewall is blocking Nelvar. Run this once in an administrator Command Prompt:'),
          h('pre', { class: 'code' }, st.firewallCmd),
          h('button', { type: 'button', class: 'small', onclick: () => copyText(st.firewallCmd) }, 'Copy')));
      }
      if (!caps.supported && !want.on && caps.reason) kids.push(h('p', { class: 'warnnote' }, caps.reason));
      notes.replaceChildren(...kids);
    }

    function drawPhone(st) {
      const key = JSON.stringify([st.state === 'on' ? st.wifiQR || '' : '', st.state === 'on' ? st.portal || '' : '']);
      if (key === qrKey) return;
      qrKey = key;
      if (st.state === 'on' && st.wifiQR) {
        const portal = String(st.portal || '');
        boxes.replaceChildren(
          h('div', { class: 'qrbox' }, h('div', { class: 'step' }, h('span', { class: 'badge' }, '1'), ' Join the Wi-Fi'),
            qrImg(st.wifiQR, 'Wi-Fi QR code'), h('b', null, st.ssid || ''), h('div', null, st.pass ? 'Password ' + st.pass : 'Open network')),
          h('div', { class: 'qrbox' }, h('div', { class: 'step' }, h('span', { class: 'badge' }, '2'), ' Open the login page'),
            qrImg(portal, 'Login page QR code'), h('div', { class: 'mono' }, portal.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')),
            h('div', { class: 'muted' }, st.captive ? 'Phones usually open it by themselves' : 'Or wait for the phone’s “sign in” prompt')));
      } else {
        boxes.replaceChildren(h('div', { class: 'qrbox' }, h('b', null, 'Phones join here'),
          h('p', { class: 'muted' }, 'Switch on broadcasting to get a QR code for the Wi-Fi and one for the login page.')), h('div', { class: 'qrbox' }));
      }
    }

    function drawDevices(st) {
      const list = st.clients || [];
      if (!list.length) {
        setKids(devBody, h('tr', null, h('td', { colspan: '6', class: 'muted' },
          st.state === 'on' ? 'No devices yet. Scan code 1 with a phone.' : '—')));
        return;
      }
      setKids(devBody, ...list.map((c) => h('tr', { class: c.user || c.loggedIn ? '' : 'warn' },
        h('td', null, c.name || ''), h('td', null, c.mac || ''), h('td', null, c.ip || ''), h('td', null, c.simAddress || ''),
        h('td', null, c.user || (c.loggedIn ? 'bypassed' : 'not logged in')), h('td', null, c.since || ''))));
    }

    function show(st) {
      const state = st.state || 'off';
      sw.checked = !!(st.want && st.want.on);
      const [hd, sub] = headline(st);
      head.textContent = hd;
      second.textContent = sub;
      band.dataset.state = ['on', 'starting', 'stopping', 'failed'].includes(state) ? state : 'off';
      drawRadios(st);
      drawNotes(st);
      drawPhone(st);
      drawDevices(st);
    }

    async function poll() {
      if (posting) return;
      const r = await gget('pcwifi');
      if (r.error || posting || !S.wins.pcwifi) return;
      show(r);
    }

    async function send(body) {
      posting = true;
      let r;
      try {
        r = await gpost('pcwifi', body);
      } finally {
        posting = false;
      }
      if (r.error) toast(r.error, true);
      else show(r);
    }

    sw.addEventListener('change', () => send({ on: sw.checked }));
    radio.addEventListener('change', () => send({ radio: radio.value }));
    // The starting picture, until the first status arrives.
    show({});
    win.every(2500, poll);
  });
}
