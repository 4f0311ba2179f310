// Nelvar browser console: the "Vandro & Tunnels" window: runs a pasted script on the simulated
// router and shows the cloud agent, the WireGuard tunnels and the recent fetch calls.
'use strict';

// Seconds of a RouterOS duration ("2m59s", "1d3h", "00:02:59"); NaN when it is none.
function durSecs(text) {
  const s = String(text || '').trim();
  if (!s) return NaN;
  let m = /^(\d+):(\d{1,2}):(\d{1,2})$/.exec(s);
  if (m) return +m[1] * 3600 + +m[2] * 60 + +m[3];
  const unit = { w: 604800, d: 86400, h: 3600, m: 60, s: 1 };
  let total = 0, rest = s;
  const re = /^(\d+(?:\.\d+)?)(ms|w|d|h|m|s)/;
  while (rest && (m = re.exec(rest))) {
    total += m[2] === 'ms' ? +m[1] / 1000 : +m[1] * unit[m[2]];
    rest = rest.slice(m[0].length);
  }
  return rest ? NaN : total;
}

// Under three minutes since the last handshake: the tunnel is carrying traffic.
const tunnelLive = (t) => !t.disabled && (t.peers || []).some((p) => p.lastHandshake && durSecs(p.lastHandshake) < 180);

function ageText(s) {
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.round(s / 60) + ' min ago';
  return Math.round(s / 3600) + ' h ago';
}

const stripScheme = (u) => String(u || '').replace(/^https?:\/\//i, '');
const urlPath = (u) => String(u || '').replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, '') || '/';

function openCloud() {
  if (!isLocal()) return null;
  return openWin('cloud', 'Vandro & Tunnels', { w: 1000, h: 640 }, (win) => {
    win.body.classList.add('cloud');
    const ta = h('textarea', { spellcheck: 'false', class: 'cloudscript', 'aria-label': 'Script',
      placeholder: 'Paste the install block from Vandro here (Vandro > Routers > Vandro Link > copy), or any RouterOS script.' });
    const out = h('pre', { class: 'cloudout', role: 'status', 'aria-label': 'Script output', hidden: true });
    const runBtn = h('button', { type: 'button', class: 'primary', onclick: run }, 'Run on the simulated router');
    const linkCard = h('div', { class: 'card cloudcard', role: 'region', 'aria-label': 'Vandro Link' });
    const tunCard = h('div', { class: 'card cloudcard', role: 'region', 'aria-label': 'WireGuard tunnels' });
    const callBody = h('tbody');
    win.body.append(
      h('div', { class: 'cloudleft' }, h('h3', null, 'Connect to Vandro'),
        h('p', null, 'In Vandro, add a router and choose Vandro Link. Copy the install block and paste it below. The simulated router then checks in with Vandro like a real MikroTik, and on RouterOS 7 it also opens the Vandro Tunnel (WireGuard), so Vandro reaches its API from the internet.'),
        ta, h('div', { class: 'simrow' }, runBtn), h('p', { class: 'muted' }, 'You can also paste it into New Terminal.'), out),
      h('div', { class: 'cloudright' }, linkCard, tunCard,
        h('div', { class: 'card cloudcard', role: 'region', 'aria-label': 'Recent HTTPS calls by scripts' },
          h('h3', null, 'Recent HTTPS calls by scripts'),
          h('div', { class: 'tscroll' }, h('table', { class: 'tbl plain' },
            h('thead', null, h('tr', null, h('th', { scope: 'col' }, 'When'), h('th', { scope: 'col' }, 'Call'), h('th', { scope: 'col' }, 'Result'))),
            callBody)))));

    async function run() {
      if (!ta.value.trim()) {
        toast('Paste the script first', true);
        return;
      }
      runBtn.disabled = true;
      runBtn.textContent = 'Running…';
      out.hidden = false;
      out.classList.remove('bad');
      out.textContent = 'Running…';
      const r = await gpost('script/run', { text: ta.value });
      runBtn.disabled = false;
      runBtn.textContent = 'Run on the simulated router';
      const lines = [];
      const text = String(r.output || '').replace(/\n$/, '');
      if (text) lines.push(text);
      if (r.error) lines.push(r.error);
      lines.push('(' + ((r.ms || 0) / 1000).toFixed(1) + ' s)');
      out.textContent = lines.join('\n');
      out.classList.toggle('bad', !!r.error);
      refresh();
    }

    const lamp = (state) => h('span', { class: 'lamp ' + state, 'aria-hidden': 'true' });

    function drawLink(l) {
      let state = 'grey', text;
      if (!l.installed) text = 'Not installed. Paste Vandro’s install block on the left.';
      else {
        state = l.lastOK === true ? 'on' : l.lastPoll === undefined ? 'boot' : 'off';
        text = 'Checks in with ' + stripScheme(l.server) + ' every ' + (l.interval || '?') +
          (l.enabled === false ? ' (scheduler disabled)' : '') + '. ';
        if (l.lastPoll === undefined) text += 'No check-in yet.';
        else if (l.lastOK) text += 'Last check-in ' + ageText(l.lastPoll) + ': OK.';
        else text += 'Last check-in ' + ageText(l.lastPoll) + ' failed: ' + (l.lastMsg || '');
      }
      setKids(linkCard, h('h3', null, lamp(state), ' Vandro Link'), h('p', { class: 'cloudline' }, text));
    }

    function drawTunnels(list, logins) {
      const kids = [h('h3', null, 'WireGuard tunnels')];
      if (!list.length) {
        kids.push(h('p', { class: 'cloudline' }, 'None. Vandro adds vandro-wg on RouterOS 7 when the tunnel is switched on in Vandro. Any /interface wireguard you add here connects for real.'));
      }
      for (const t of list) {
        const state = t.disabled ? 'grey' : tunnelLive(t) ? 'on' : 'boot';
        kids.push(h('div', { class: 'tunnel', 'data-name': t.name },
          h('div', null, lamp(state), ' ', h('b', null, t.name), ' ', h('span', { class: 'muted' }, (t.addresses || []).join(', '))),
          ...(t.peers || []).map((p) => h('div', { class: 'peer muted' },
            (p.endpoint || 'no endpoint') + ' · ' + (p.lastHandshake ? 'handshake ' + p.lastHandshake + ' ago' : 'no handshake yet') +
            ' · rx ' + fmtBytes(p.rx || 0) + ' · tx ' + fmtBytes(p.tx || 0)))));
      }
      if (logins.length) {
        kids.push(h('h4', null, 'Logins through the tunnel:'),
          h('div', { class: 'logins' }, ...logins.map((line) => h('div', { class: 'mono' }, line))));
      }
      setKids(tunCard, ...kids);
    }

    function drawCalls(calls) {
      if (!calls.length) {
        setKids(callBody, h('tr', null, h('td', { colspan: '3', class: 'muted' }, 'No /tool fetch calls yet.')));
        return;
      }
      setKids(callBody, ...calls.map((c) => {
        const when = new Date(c.at);
        return h('tr', { class: c.ok ? '' : 'inv' },
          h('td', null, isNaN(when) ? String(c.at || '') : when.toLocaleTimeString()),
          h('td', { title: c.url }, (c.method || '') + ' ' + urlPath(c.url)),
          c.ok ? h('td', null, 'OK (' + c.ms + ' ms)') : h('td', { title: c.msg || '' }, c.msg || ''));
      }));
    }

    async function refresh() {
      const r = await gget('cloud');
      if (r.error || !S.wins.cloud) return;
      drawLink(r.link || {});
      drawTunnels(r.tunnels || [], r.logins || []);
      drawCalls(r.calls || []);
    }

    win.kick = refresh;
    win.every(3000, refresh);
  });
}
