// The "Vandro & Tunnels" window and its two calls, in the browser and over plain HTTP.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, menu, toastSays } from './harness.mjs';

const ctx = consoleSuite();

async function gui(call, body, query = '') {
  const res = await fetch(ctx.r.url + 'gui/' + call + query, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return res.json();
}
const tokenOf = async (user, password) => (await gui('login', { host: '127.0.0.1', user, password })).t;

test('cloud calls over HTTP: the first status, no session, a read-only user', async () => {
  assert.deepEqual(await gui('cloud', {}, '?t=nope'), { error: 'not available' });
  assert.deepEqual(await gui('script/run', { t: 'nope', text: ':put 1' }), { error: 'not available' });
  const t = await tokenOf('admin', '');
  assert.deepEqual(await gui('cloud', undefined, '?t=' + t), { link: { installed: false }, tunnels: null, calls: null, logins: null });

  ctx.r.api([['/user/add', { name: 'viewer', group: 'read', password: 'vv' }]]);
  const rt = await tokenOf('viewer', 'vv');
  assert.ok(rt);
  const r = await gui('script/run', { t: rt, text: '/ip address add address=10.9.9.1/24 interface=ether2' });
  assert.match(r.error, /^not enough permissions \(9\)/);
  const rows = ctx.r.api([['/ip/address/print', {}]])[0].rows;
  assert.ok(!rows.some((x) => x.address === '10.9.9.1/24'));
});

test('cloud window: empty state, a run, the agent line', async () => {
  const { page } = ctx;
  await menu(page, 'Vandro & Tunnels');
  const win = page.getByRole('dialog', { name: 'Vandro & Tunnels' });
  await win.getByText('Not installed. Paste Vandro’s install block on the left.').waitFor();
  await win.getByText('No /tool fetch calls yet.').waitFor();
  await win.getByText('None. Vandro adds vandro-wg on RouterOS 7', { exact: false }).waitFor();

  const run = win.getByRole('button', { name: 'Run on the simulated router' });
  await win.getByRole('textbox', { name: 'Script' }).fill('   \n ');
  await run.click();
  await toastSays(page, 'Paste the script first', { bad: true });

  const out = win.getByRole('status', { name: 'Script output' });
  await win.getByRole('textbox', { name: 'Script' }).fill(':put hello');
  await run.click();
  await page.waitForFunction(() => /\(\d+\.\d s\)$/.test(document.querySelector('.cloudout').textContent));
  // How long the run took is the machine's: a busy one takes a second or more.
  assert.match(await out.textContent(), /^hello\n\(\d+\.\d s\)$/);
  assert.ok(await run.isEnabled());

  // A failure keeps the output printed before it and marks the area.
  await win.getByRole('textbox', { name: 'Script' }).fill(':put "<b>x</b>"\n:error boom');
  await run.click();
  await page.waitForFunction(() => document.querySelector('.cloudout').classList.contains('bad'));
  assert.match(await out.textContent(), /^<b>x<\/b>\nboom \(line 2 column 1\)\n\(\d+\.\d s\)$/);

  const install = [
    '/system script add name=vandro-link source=":local url \\"https://vandro.test/api/agent/v1\\"\\r\\n:put \\$url"',
    '/system scheduler add name=vandro-link interval=1m on-event=vandro-link disabled=yes',
  ].join('\n');
  await win.getByRole('textbox', { name: 'Script' }).fill(install);
  await run.click();
  await win.getByText('Checks in with vandro.test every 1m (scheduler disabled). No check-in yet.').waitFor();
});

test('cloud window: the handshake lamp, tunnel logins and calls stay text', async () => {
  const { page } = ctx;
  const peer = (hs) => ({ endpoint: '203.0.113.5:51820', allowed: '10.7.0.2/32', lastHandshake: hs, rx: '2048', tx: '1024', comment: '', disabled: false });
  const tunnel = (name, hs) => ({ name, running: true, disabled: false, publicKey: 'k', comment: '', addresses: ['10.7.0.1/24'], peers: [peer(hs)] });
  const status = {
    link: { installed: true, server: 'https://vandro.test', runs: '3', lastStarted: '', interval: '1m', enabled: true, lastPoll: 125, lastOK: false, lastMsg: '<i>refused</i>' },
    tunnels: [tunnel('live', '2m59s'), tunnel('late', '3m1s'), tunnel('old', '1h2m'), tunnel('day', '1d'),
      { name: 'quiet', running: false, disabled: false, publicKey: 'k', comment: '', addresses: null, peers: null }],
    calls: [{ at: '2026-01-01T10:00:00.5Z', method: 'POST', url: 'https://vandro.test/api/agent/v1/poll', ok: false, msg: '<img src=x onerror="window.__pwned=1">', ms: 40, job: 'vandro-link' }],
    logins: ['2026-01-01 10:00:00  user admin logged in from 10.7.0.2 via api  (×3, last at this time)'],
  };
  await page.route('**/gui/cloud?*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) }));
  const win = page.getByRole('dialog', { name: 'Vandro & Tunnels' });
  await win.getByText('Last check-in 2 min ago failed: <i>refused</i>').waitFor();
  const lamp = (name) => win.locator('.tunnel[data-name="' + name + '"] .lamp').getAttribute('class');
  assert.equal(await lamp('live'), 'lamp on');
  for (const name of ['late', 'old', 'day', 'quiet']) assert.equal(await lamp(name), 'lamp boot', name);
  await win.getByText('203.0.113.5:51820 · handshake 2m59s ago · rx 2', { exact: false }).first().waitFor();
  await win.getByText('Logins through the tunnel:').waitFor();
  await win.getByText(status.logins[0]).waitFor();
  const row = win.getByRole('row', { name: /POST \/api\/agent\/v1\/poll/ });
  await row.getByText(status.calls[0].msg).waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.unroute('**/gui/cloud?*');
});
