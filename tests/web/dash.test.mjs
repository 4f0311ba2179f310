// The dashboard against the running simulation, and the console through reboots, power-off
// and a session ended from outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite } from './harness.mjs';

const ctx = consoleSuite({ setup: (r) => r.api([['/sim/settings/set', { 'boot-time': '1s' }]]) });

const port = (name) => ctx.r.api([['/sim/port/print', {}]])[0].rows.find((p) => p.interface === name);

test('front panel, a cable pulled by a click, gauges and top clients', async () => {
  const { r, page } = ctx;
  const dash = page.getByRole('dialog', { name: 'Dashboard' });
  const panel = dash.getByRole('group', { name: 'Front panel of RB4011iGS+' });
  await panel.waitFor();
  for (const g of ['CPU', 'Memory', 'Uptime']) await dash.getByRole('group', { name: g, exact: true }).waitFor();

  if (port('ether2').cable !== true) r.api([['/sim/port/plug', { numbers: port('ether2')['.id'] }]]);
  const link = page.locator('circle.led.link[data-k="ether2"]');
  await page.waitForFunction(() => document.querySelector('circle.led.link[data-k="ether2"]')?.classList.contains('on'));
  await panel.getByRole('button', { name: 'ether2', exact: true }).click();
  await page.waitForFunction(() => !document.querySelector('circle.led.link[data-k="ether2"]')?.classList.contains('on'));
  assert.equal(port('ether2').cable, false);
  assert.equal(await link.getAttribute('fill'), '#3a434d');

  const res = r.api([
    ['/sim/port/plug', { numbers: port('ether2')['.id'] }],
    ['/sim/client/add', { name: 'web-test-laptop', interface: 'bridge-lan', kind: 'laptop' }],
    ['/sim/client/connect', { numbers: 'web-test-laptop' }],
  ]);
  assert.equal(res[2].error, undefined, JSON.stringify(res));
  const top = dash.getByRole('region', { name: 'WAN traffic' });
  await top.getByText('web-test-laptop').waitFor();
});

test('reboot, shutdown and power-on show on the desk', async () => {
  const { r, page } = ctx;
  // The page polls the state every 1.5 s: a boot shorter than that can pass unseen.
  r.api([['/sim/settings/set', { 'boot-time': '5s' }], ['/system/reboot', {}]]);
  const overlay = page.locator('#overlay');
  await overlay.getByRole('heading', { name: 'Rebooting' }).waitFor();
  await overlay.waitFor({ state: 'hidden' });
  await page.getByRole('group', { name: 'Front panel of RB4011iGS+' }).waitFor();

  r.api([['/system/shutdown', {}]]);
  await overlay.getByRole('heading', { name: 'Router is powered off' }).waitFor();
  await overlay.getByRole('button', { name: 'Power on' }).click();
  await overlay.waitFor({ state: 'hidden' });
  // The session's next command logs it in again after the power cycle.
  await page.evaluate(() => exec('/system/identity/print'));
  const active = r.api([['/user/active/print', {}]])[0].rows.filter((x) => x.via === 'winbox');
  assert.equal(active.length, 1);
});

test('a session ended from outside returns to the login page', async () => {
  const { r, page } = ctx;
  const t = await page.evaluate(() => S.t);
  const res = await page.request.post(r.url + 'gui/logout', { data: { t } });
  assert.equal(res.status(), 200);
  await page.locator('#loginMsg').getByText('Session expired - please log in again.').waitFor();
  assert.equal(await page.locator('#app').isVisible(), false);
  assert.equal(await page.evaluate(() => Object.keys(S.wins).length), 0);
});
