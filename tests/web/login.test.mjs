// The browser console's login page, sessions on this router and on another one, and what the
// page keeps in local storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, startRouter, newPage, login, menu, until } from './harness.mjs';

const ctx = consoleSuite({ loggedIn: false });

const storage = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

test('login page, a refused password, then a session on this router', async () => {
  const { r, browser, errors } = ctx;
  const page = await newPage(browser, errors);
  await page.goto(r.url);
  assert.equal(await page.title(), 'Nelvar');
  assert.equal(await page.getByLabel('Connect to').inputValue(), '127.0.0.1');
  assert.equal(await page.getByLabel('Login').inputValue(), 'admin');
  assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('placeholder'), 'empty on a new router');
  const own = page.locator('#nbTable tbody tr').first();
  await own.getByText('this simulator').waitFor();

  await page.getByLabel('Password', { exact: true }).fill('not-the-password');
  await page.getByRole('button', { name: 'Connect' }).click();
  const msg = page.locator('#loginMsg');
  await msg.getByText('ERROR: wrong username or password').waitFor();
  assert.equal(await msg.evaluate((el) => getComputedStyle(el).color), 'rgb(214, 69, 69)');

  await page.getByLabel('Password', { exact: true }).fill('');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
  const title = await page.locator('#sessTitle').textContent();
  assert.equal(title, 'admin@127.0.0.1 (MikroTik) - Nelvar simulating RouterOS 7.18.2 (stable) on RB4011iGS+ (arm)');
  const ports = await page.locator('#ports').textContent();
  for (const [name, key] of [['API', 'api'], ['API-SSL', 'api-ssl'], ['REST', 'www'], ['SSH', 'ssh'], ['Telnet', 'telnet']]) {
    assert.ok(ports.includes(name + ' ' + r.ports[key]), ports);
  }
  assert.deepEqual(JSON.parse((await storage(page))['nelvar.last']), { host: '127.0.0.1', user: 'admin', keep: false });

  // Disconnect ends the router's session of this console.
  await page.getByRole('button', { name: 'Disconnect' }).click();
  await page.locator('#loginMsg').getByText('Disconnected.').waitFor();
  const active = r.api([['/user/active/print', {}]])[0].rows.filter((x) => x.via === 'winbox');
  assert.equal(active.length, 0);
  await page.context().close();
});

test('the desk\'s scripts: a Connect waits for them, and one that could not load them leaves no session', async () => {
  const { r, browser, errors } = ctx;
  const page = await newPage(browser, errors);
  // The lab's script, the last the desk loads: refused twice (the login page's own early load
  // and the first Connect), then held back until released.
  let refusals = 2, holding = false, release;
  const held = new Promise((res) => { release = res; });
  await page.route('**/lab.js', async (route) => {
    if (refusals > 0) {
      refusals--;
      return route.abort();
    }
    holding = true;
    await held;
    return route.continue();
  });
  const sessions = () => r.api([['/user/active/print', {}]])[0].rows.filter((x) => x.via === 'winbox').length;
  const before = sessions();
  await page.goto(r.url);
  await until(() => refusals <= 1);
  assert.equal(refusals, 1, 'the login page loads the desk\'s scripts by itself');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#loginMsg').getByText('ERROR: simulator not reachable').waitFor();
  // The router's session of that login was closed again.
  await until(() => sessions() === before);
  assert.equal(sessions(), before);

  const answered = page.waitForResponse((q) => q.url().endsWith('/gui/login'));
  await page.getByRole('button', { name: 'Connect' }).click();
  // The router has answered the login and the script is held: a Connect that went on without
  // it would show the desk now. A moment more gives such a desk the time to come.
  await answered;
  assert.ok(await until(() => holding), 'the Connect asks for the script again');
  await page.waitForTimeout(500);
  assert.equal(await page.getByRole('dialog', { name: 'Dashboard' }).count(), 0);
  assert.equal(await page.locator('#app').isVisible(), false);
  release();
  // The scripts that had run before are not run again: their names would clash, an uncaught
  // error that the suite reports at its end.
  await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
  assert.equal(await page.evaluate(() => typeof openLab), 'function');
  await page.context().close();
});

test('kept passwords never reach local storage', async () => {
  const { r, browser, errors } = ctx;
  const secret = 'Kept-Pw-7731';
  r.api([['/user/set', { numbers: 'admin', password: secret }]]);
  try {
    const page = await newPage(browser, errors);
    await page.goto(r.url);
    await page.getByLabel('Password', { exact: true }).fill(secret);
    await page.getByLabel('Keep password').check();
    await page.getByRole('button', { name: 'Add to saved' }).click();
    await page.locator('#savedTable').getByText('password kept').waitFor();
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
    const all = await storage(page);
    assert.ok(all['nelvar.saved'] && all['nelvar.last']);
    for (const [k, v] of Object.entries(all)) assert.ok(!v.includes(secret), k + ' holds the password');
    assert.deepEqual(JSON.parse(all['nelvar.last']), { host: '127.0.0.1', user: 'admin', keep: true });
    await page.context().close();
  } finally {
    r.api([['/user/set', { numbers: 'admin', password: '' }]], { password: secret });
  }
});

test('outside text shows as text: identity, log, comments, client and file names', async () => {
  const { r, browser, errors } = ctx;
  const bad = '<img src=x onerror="window.__pwned=1">';
  const res = r.api([
    ['/system/identity/set', { name: bad }],
    ['/ip/address/add', { address: '10.77.0.1/24', interface: 'ether5', comment: bad }],
    ['/interface/set', { numbers: 'ether3', comment: bad }],
    ['/sim/client/add', { name: bad, interface: 'bridge-lan', kind: 'laptop' }],
    ['/file/add', { name: 'x' + bad, contents: bad }],
  ]);
  for (const x of res) assert.equal(x.error, undefined, JSON.stringify(x));
  const page = await newPage(browser, errors);
  // A failed login writes its user name into the router's log.
  await page.goto(r.url);
  await page.getByLabel('Login').fill(bad);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#loginMsg').getByText('ERROR: wrong username or password').waitFor();
  await page.locator('#nbTable').getByText(bad).waitFor();
  await page.getByLabel('Login').fill('admin');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
  assert.ok((await page.locator('#sessTitle').textContent()).includes(bad));

  await page.locator('g.port[data-k="ether3"]').hover();
  await page.locator('#tip').getByText(bad).waitFor();
  await menu(page, 'Log');
  await page.getByRole('dialog', { name: 'Log' }).getByText('login failure for user ' + bad, { exact: false }).first().waitFor();
  await menu(page, 'IP', 'Addresses');
  await page.getByRole('dialog', { name: 'Address List' }).getByText(';;; ' + bad).waitFor();
  await menu(page, 'Interfaces');
  await page.getByRole('dialog', { name: 'Interface List' }).getByText(';;; ' + bad).waitFor();
  await page.evaluate(() => openList('files'));
  await page.getByRole('dialog', { name: 'File List' }).getByText('x' + bad).waitFor();

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img').count(), 0);
  await page.context().close();
  r.api([['/system/identity/set', { name: 'MikroTik' }]]);
});

test('a session on another router over its API', async () => {
  const { r, browser, errors } = ctx;
  const other = await startRouter(['-identity', 'far-router']);
  try {
    const page = await newPage(browser, errors);
    await login(page, r.url, { host: '127.0.0.1:' + other.ports.api });
    const title = await page.locator('#sessTitle').textContent();
    assert.ok(title.startsWith('admin@127.0.0.1 (far-router)') && !title.includes('Nelvar'), title);
    const nav = page.getByRole('navigation', { name: 'Main menu' });
    await nav.getByRole('button', { name: 'Wireless', exact: true }).waitFor();
    await nav.getByRole('button', { name: 'WiFi', exact: true }).waitFor();
    for (const local of ['Network Lab', 'Hotspot Portal', 'Simulator', 'Config Transfer']) {
      assert.equal(await nav.getByRole('button', { name: local, exact: true }).count(), 0, local);
    }
    assert.equal(await page.locator('#ports').textContent(), 'managed over the RouterOS API');
    assert.equal(await page.locator('#portalLink').isVisible(), false);
    await page.context().close();
  } finally {
    await other.stop();
  }
});
