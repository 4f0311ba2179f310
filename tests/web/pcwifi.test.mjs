// The "Wi-Fi on this PC" window on a model with a radio: the picture of a PC that cannot
// broadcast (no PowerShell here), and a broadcasting status handed to the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, menu, toastSays } from './harness.mjs';

const ctx = consoleSuite({ args: ['-model', 'hap-ax2'] });

const ON = {
  caps: { os: 'linux', supported: true, method: 'hostapd', reason: '', captive: true, captiveWhy: 'Phones see the login page as a captive portal.' },
  state: 'on', detail: '', radio: 'wifi1', ssid: 'Cafe <Guest>', pass: 'secret123', open: false, pcPass: false, pcIp: '192.168.137.1',
  clients: [{ mac: 'AA:BB:CC:00:11:22', ip: '192.168.137.50', name: '<b>Pixel</b>', simAddress: '10.5.50.7', user: '', since: '10:02:03', loggedIn: false }],
  captive: true, device: 'wlan0', restore: 'Your own hotspot settings come back when broadcasting stops.',
  want: { on: true, radio: 'wifi1', captive: true, password: '' },
  radios: [{ name: 'wifi1', ssid: 'Cafe <Guest>', band: '2ghz-ax', open: false, disabled: false },
    { name: 'wifi2', ssid: '', band: '5ghz-ax', open: true, disabled: true }],
  portal: 'http://192.168.137.1:8080/login', wifiQR: 'WIFI:T:WPA;S:Cafe <Guest>;P:secret123;;',
  firewallCmd: 'netsh advfirewall firewall add rule name="Nelvar" dir=in action=allow program="nelvar.exe"',
};

test('pc wifi: the menu entry and dashboard button, then the picture of a PC that cannot broadcast', async () => {
  const { page } = ctx;
  await page.getByRole('dialog', { name: 'Dashboard' }).getByRole('button', { name: 'Wi-Fi on this PC' }).waitFor();
  await menu(page, 'Wi-Fi on this PC');
  const win = page.getByRole('dialog', { name: 'Wi-Fi on this PC' });
  const band = win.getByRole('status', { name: 'Broadcast status' });
  // The real controller: without PowerShell this PC cannot broadcast, and says why.
  await page.waitForResponse((r) => r.url().includes('/gui/pcwifi'));
  await band.locator('.pcwsub', { hasText: 'PowerShell failed' }).waitFor();
  assert.equal(await band.locator('h3').textContent(), 'Not broadcasting');
  assert.equal(await band.locator('.pcwsub').textContent(),
    'PowerShell failed: powershell.exe is neither on the search path nor in the system folder');
  await win.getByRole('cell', { name: '—', exact: true }).waitFor();
  assert.ok(!(await win.getByRole('switch').isChecked()));
});

test('pc wifi: a broadcasting status, the radio list, and the switch', async () => {
  const { page } = ctx;
  const posts = [];
  let postReply = ON;
  await page.route('**/gui/pcwifi?*', async (route) => {
    const req = route.request();
    if (req.method() === 'POST') {
      posts.push(req.postDataJSON());
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(postReply) });
    }
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(ON) });
  });
  const win = page.getByRole('dialog', { name: 'Wi-Fi on this PC' });
  const band = win.getByRole('status', { name: 'Broadcast status' });
  await band.getByText('Broadcasting “Cafe <Guest>”').waitFor();
  assert.equal(await band.locator('.pcwsub').textContent(),
    'from this PC (hostapd) for wifi1 · this PC is 192.168.137.1 on that network');
  assert.equal(await band.getAttribute('data-state'), 'on');

  const wifiQR = win.getByRole('img', { name: 'Wi-Fi QR code' });
  const portalQR = win.getByRole('img', { name: 'Login page QR code' });
  for (const [img, text] of [[wifiQR, ON.wifiQR], [portalQR, ON.portal]]) {
    const src = new URL(await img.getAttribute('src'), ctx.r.url);
    assert.equal(src.pathname, '/gui/qr');
    assert.equal(src.searchParams.get('text'), text);
    assert.ok(src.searchParams.get('t'));
  }
  await win.getByText('192.168.137.1:8080/login', { exact: true }).waitFor();
  await win.getByText('Password secret123').waitFor();
  await win.getByText('Phones usually open it by themselves').waitFor();

  const row = win.getByRole('row', { name: /AA:BB:CC:00:11:22/ });
  assert.deepEqual(await row.locator('td').allTextContents(),
    ['<b>Pixel</b>', 'AA:BB:CC:00:11:22', '192.168.137.50', '10.5.50.7', 'not logged in', '10:02:03']);
  assert.match(await row.getAttribute('class'), /warn/);

  await win.getByText('Windows Firewall is blocking Nelvar', { exact: false }).waitFor();
  await win.getByText(ON.firewallCmd, { exact: true }).waitFor();
  await win.locator('.fwnote').getByRole('button', { name: 'Copy' }).waitFor();
  await win.getByText(ON.restore).waitFor();

  // The disabled radio is listed but cannot be picked.
  const radio = win.getByLabel('Simulated radio');
  const opt = radio.locator('option[value="wifi2"]');
  assert.equal(await opt.textContent(), 'wifi2 — (no SSID) (5 GHz, open) · disabled');
  assert.ok(await opt.isDisabled());
  assert.equal(await radio.inputValue(), 'wifi1');

  // Switching off posts the one key; a refusal shows as a failure notice.
  postReply = { error: 'the PC refused: no adapter' };
  await win.getByRole('switch').uncheck();
  await toastSays(page, 'the PC refused: no adapter', { bad: true });
  assert.deepEqual(posts, [{ on: false }]);
  await page.unroute('**/gui/pcwifi?*');
});
