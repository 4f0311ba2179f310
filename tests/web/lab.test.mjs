// The Network Lab window against the real program and its lab: drawing, a router from the
// palette, cables run and pulled by their plugs, one console that switches between the lab's
// routers with their own logins, a phone at a lab router's hotspot, hostile names, reduced
// motion and a sample network, and a redraw that leaves the page alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRouter, launchBrowser, newPage, toastSays } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ctx = { errors: [], calls: [] };

// RouterOS API commands on any router of the lab, by its API port.
function apiAt(port, cmds, login = {}) {
  const input = JSON.stringify({ port, user: login.user || 'admin', password: login.password || '', cmds });
  return JSON.parse(execFileSync('/usr/bin/python3', [path.join(here, 'api.py')], { input, encoding: 'utf8' }));
}

before(async () => {
  ctx.r = await startRouter(['-instance', '24']);
  ctx.browser = await launchBrowser();
  ctx.page = await newPage(ctx.browser, ctx.errors);
  ctx.page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/lab/') && u.pathname !== '/lab/state') {
      ctx.calls.push({ op: u.pathname.slice(5), body: req.postData() ? JSON.parse(req.postData()) : null });
    }
  });
  await ctx.page.goto(ctx.r.url + '?auto');
  await ctx.page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
});

after(async () => {
  await ctx.browser?.close();
  await ctx.r?.stop();
  assert.deepEqual(ctx.errors, [], 'no uncaught script error');
});

const view = () => ctx.page.evaluate(() => LAB.st);
const lastCall = (op) => ctx.calls.filter((c) => c.op === op).at(-1);
const svgText = (name) => ctx.page.locator('.lab-svg text', { hasText: name }).first();

// Where a port of a router or switch sits on screen, from the device geometry table.
async function portPoint(dev, port) {
  return ctx.page.evaluate(([dev, port]) => {
    const d = LAB.st.devices.find((x) => x.id === dev);
    const sw = d.kind === 'switch';
    const wired = d.ports.filter((p) => p.kind !== 'wlan');
    const rows = wired.length > (sw ? 16 : 12) ? 2 : 1;
    const cols = Math.max(1, Math.ceil(wired.length / rows));
    const W = sw ? 52 + 17 * cols : Math.max(184, 36 + 23 * cols);
    const H = sw ? (rows === 2 ? 58 : 40) : rows === 2 ? 92 : 72;
    const i = wired.findIndex((p) => p.id === port);
    const col = rows === 1 ? i : Math.floor(i / 2), row = rows === 1 ? 0 : i % 2;
    const x = sw ? -W / 2 + 48 + 17 * col : -W / 2 + 27 + 23 * col;
    const y = sw ? H / 2 - 13 - 18 * (rows - 1 - row) : H / 2 - 19 - 23 * (rows - 1 - row);
    const r = LAB.svg.getBoundingClientRect();
    return { x: r.left + LAB.view.x + (d.x + x) * LAB.view.k, y: r.top + LAB.view.y + (d.y + y) * LAB.view.k };
  }, [dev, port]);
}

async function devPoint(dev) {
  return ctx.page.evaluate((dev) => {
    const d = LAB.st.devices.find((x) => x.id === dev);
    const r = LAB.svg.getBoundingClientRect();
    return { x: r.left + LAB.view.x + d.x * LAB.view.k, y: r.top + LAB.view.y + (d.y - 8) * LAB.view.k };
  }, dev);
}

// A point of the stage with nothing but canvas under it.
async function emptyPoint() {
  return ctx.page.evaluate(() => {
    const r = LAB.svg.getBoundingClientRect();
    for (let y = r.top + 20; y < r.bottom - 40; y += 25) {
      for (let x = r.left + 20; x < r.right - 20; x += 25) {
        const el = document.elementFromPoint(x, y);
        if (el && el.classList.contains('lab-bg')) return { x, y };
      }
    }
    return null;
  });
}

async function dragMouse(from, to) {
  const m = ctx.page.mouse;
  await m.move(from.x, from.y);
  await m.down();
  await m.move(from.x + 12, from.y + 12, { steps: 3 });
  await m.move(to.x, to.y, { steps: 8 });
  await m.up();
}

test('the lab window, a router from the palette and a cable run and pulled by its plug', async () => {
  const { page } = ctx;
  await page.evaluate(() => openLab());
  await page.getByRole('dialog', { name: 'Network Lab' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('nelvar.lab.open')), 'true');
  await svgText('MikroTik-25').waitFor();
  await svgText('Internet').waitFor();
  // The first fit comes by itself and jumps: the view kept is the one it ends at.
  await page.waitForFunction(() => LAB.view.auto === false);
  const [kept, shown] = await page.evaluate(() => [JSON.parse(localStorage.getItem('nelvar.lab.view')), { x: LAB.view.x, y: LAB.view.y, k: LAB.view.k }]);
  assert.deepEqual(kept, shown);
  assert.notDeepEqual(kept, { x: 0, y: 0, k: 1 });

  const stage = page.locator('.lab-stage');
  const box = await stage.boundingBox();
  await page.getByRole('button', { name: 'MikroTik router' }).dragTo(stage, { targetPosition: { x: box.width - 200, y: box.height - 160 } });
  await svgText('MikroTik-R2').waitFor({ timeout: 30000 });
  const add = lastCall('add').body;
  assert.deepEqual({ kind: add.kind, model: add.model, ownLan: add.ownLan }, { kind: 'router', model: 'hap-ac2', ownLan: true });
  assert.ok(Number.isInteger(add.x) && Number.isInteger(add.y));

  await dragMouse(await portPoint('r1', 'ether2'), await devPoint('r2'));
  await page.waitForFunction(() => LAB.st.links.some((l) => l.a.dev === 'r1' && l.a.port === 'ether2'));
  const link = lastCall('link').body;
  assert.deepEqual([link.aDev, link.aPort, link.bDev, link.bPort], ['r1', 'ether2', 'r2', 'ether1']);

  // The plug at r1's end comes out when dropped on empty canvas.
  await dragMouse(await portPoint('r1', 'ether2'), await emptyPoint());
  await page.getByText('Unplugged MikroTik-25 ether2').waitFor();
  assert.ok(lastCall('unlink'));
  await page.waitForFunction(() => !LAB.st.links.some((l) => l.a.dev === 'r1' && l.a.port === 'ether2' || l.b.dev === 'r1' && l.b.port === 'ether2'));
});

test('one console for every router: a password asked once, expired logins renewed', async () => {
  const { page, r } = ctx;
  const r2 = (await view()).devices.find((d) => d.id === 'r2');
  await page.waitForFunction(() => LAB.st.devices.find((d) => d.id === 'r2')?.state === 'running', null, { timeout: 30000 });
  const api = (await view()).devices.find((d) => d.id === 'r2').services.api;
  assert.ok(api, JSON.stringify(r2));
  assert.equal(apiAt(api, [['/user/set', { numbers: 'admin', password: 'lab-Secret-7' }]])[0].error, undefined);

  const logins = [];
  page.on('request', (req) => req.url().includes('/r/r2/gui/login') && logins.push(req.url()));
  const switched = page.evaluate(() => switchRouter('r2'));
  const dlg = page.getByRole('dialog', { name: 'Log in to MikroTik-R2' });
  await dlg.getByText('MikroTik-R2 has a password on its admin user.').waitFor();
  assert.equal(await dlg.getByLabel('Login').inputValue(), 'admin');
  await dlg.getByLabel('Password').fill('lab-Secret-7');
  await dlg.getByRole('button', { name: 'Log in' }).click();
  assert.equal(await switched, true);
  assert.equal(logins.length, 2, 'one refused login, one with the typed password');
  await page.getByText('Now configuring MikroTik-R2').first().waitFor();
  assert.equal(await page.locator('#routerChip').textContent(), 'MikroTik-R2▾');

  const seen = [];
  const note = (req) => seen.push(new URL(req.url()).pathname);
  page.on('request', note);
  const id = await page.evaluate(() => exec('/system/identity/print'));
  assert.equal(id.items[0].name, 'MikroTik-R2');
  assert.ok(seen.includes('/r/r2/gui/exec'), seen.join(' '));
  page.off('request', note);

  const kept = await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage), document.cookie, location.href]));
  assert.ok(!kept.includes('lab-Secret-7'), kept);

  // The primary's login ended from outside: the next poll logs it in again.
  const labT = await page.evaluate(() => S.labT);
  assert.equal((await (await page.request.post(r.url + 'gui/logout', { data: { t: labT } })).json()).error, undefined);
  await page.waitForFunction((old) => S.labT && S.labT !== old, labT);

  // r2's login ended: the next console call logs in again with the typed password.
  const t2 = await page.evaluate(() => S.t);
  assert.equal((await page.request.post(r.url + 'r/r2/gui/logout', { data: { t: t2 } })).status(), 200);
  await page.evaluate(() => exec('/system/identity/print'));
  await page.waitForFunction((old) => S.t !== old, t2);
  const again = await page.evaluate(() => exec('/system/identity/print'));
  assert.equal(again.items[0].name, 'MikroTik-R2');
  assert.equal(await page.evaluate(() => S.rid), 'r2');
  assert.equal(await page.evaluate(() => S.base), '/r/r2');
});

test('a lab router named with markup shows the characters and makes no element', async () => {
  const { page } = ctx;
  const name = '<b>x</b>';
  const res = await page.evaluate((name) => labCall('rename', { id: 'r2', name }), name);
  assert.deepEqual(res, { ok: true });
  await page.evaluate(() => labPoll());
  await page.evaluate(() => labSelect({ type: 'dev', id: 'r2' }));
  await svgText(name).waitFor();
  assert.equal(await page.locator('.lab-insp .lab-name').inputValue(), name);
  assert.equal(await page.locator('.lab b, .lab-insp b, #routerChip b').filter({ hasText: /^x$/ }).count(), 0);
  assert.equal(await page.locator('#routerChip').textContent(), name + '▾');
  await page.evaluate(() => labCall('rename', { id: 'r2', name: 'MikroTik-R2' }));
});

test('a phone at a lab router’s hotspot logs in from the dialog', async () => {
  const { page } = ctx;
  const login = { password: 'lab-Secret-7' };
  const api = (await view()).devices.find((d) => d.id === 'r2').services.api;
  // The hotspot runs on the bridge that holds the radio.
  const member = apiAt(api, [['/interface/bridge/port/print', {}]], login)[0].rows.find((p) => p.interface === 'wlan1');
  assert.ok(member, 'the radio is in a bridge');
  const setup = apiAt(api, [['/ip/hotspot/add', { name: 'hs-lab', interface: member.bridge }],
    ['/ip/hotspot/user/add', { name: 'guest', password: 'pw-guest-1' }]], login);
  assert.deepEqual(setup.map((x) => x.error), [undefined, undefined], JSON.stringify(setup));
  // r2 behind r1, a phone on r2's radio.
  assert.equal((await page.evaluate(() => labCall('link', { aDev: 'r1', aPort: 'ether2', bDev: 'r2', bPort: 'ether1', color: 'yellow' }))).error, undefined);
  const r2 = (await view()).devices.find((d) => d.id === 'r2');
  const phone = await page.evaluate(([x, y]) => labCall('add', { kind: 'phone', x, y }), [r2.x, r2.y + 220]);
  assert.ok(phone.id, JSON.stringify(phone));
  const wifi = await page.evaluate((id) => labCall('link', { aDev: id, aPort: 'wifi', bDev: 'r2', bPort: 'wlan1' }), phone.id);
  assert.equal(wifi.error, undefined);
  await page.waitForFunction((id) => LAB.st.devices.find((d) => d.id === id)?.status?.status === 'login page', phone.id, { timeout: 30000 });

  await page.evaluate((id) => openDevice(id), phone.id);
  const dlg = page.getByRole('dialog', { name: 'Log in Phone 1 to the hotspot' });
  await dlg.getByText('The hotspot of MikroTik-R2 holds Phone 1 at its login page.').waitFor();
  const pass = dlg.getByLabel('Password');
  assert.equal(await pass.getAttribute('type'), 'password');
  // The router has users of its own: choosing one fills its password in.
  const pick = dlg.getByLabel('Voucher');
  await pick.selectOption(await pick.locator('option', { hasText: /^guest {2}\(/ }).getAttribute('value'));
  assert.equal(await pass.inputValue(), 'pw-guest-1');
  await dlg.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('Phone 1 logged in as guest').waitFor();
  await dlg.waitFor({ state: 'detached' });
  await svgText('online · guest').waitFor({ timeout: 30000 });
});

test('reduced motion draws no dot; the office sample network; a redraw that changes nothing', async () => {
  const { page } = ctx;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const before = await view();
  await page.evaluate(() => openLab());
  // The lab's view shows a change from its next tick on, which a busy machine can delay: here
  // the first views after the switch is added still show the lab without it.
  let last = null, stale = 0, staleServed = 0;
  const lagState = async (route) => {
    const res = await route.fetch();
    const body = await res.text();
    if (stale > 0 && last) {
      stale--;
      staleServed++;
      return route.fulfill({ response: res, body: last });
    }
    last = body;
    return route.fulfill({ response: res, body });
  };
  const lagAdd = async (route) => {
    const res = await route.fetch();
    if (route.request().postDataJSON().kind === 'switch') stale = 4;
    return route.fulfill({ response: res });
  };
  await page.route('**/lab/state*', lagState);
  await page.route('**/lab/add*', lagAdd);
  await page.getByRole('button', { name: 'Sample networks' }).click();
  await page.getByRole('menuitem', { name: 'Office: switch, PCs, printer and a server' }).click();
  await page.waitForFunction((n) => LAB.st.devices.length === n + 6, before.devices.length, { timeout: 30000 });
  await page.waitForFunction((n) => LAB.st.links.length === n + 6, before.links.length, { timeout: 30000 });
  // A view fetched for the page at this moment is handed over before the routes go.
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal(staleServed, 4);
  const st = await view();
  const sw = st.devices.find((d) => d.kind === 'switch');
  const at = (port) => st.links.find((l) => (l.a.dev === sw.id && l.a.port === port) || (l.b.dev === sw.id && l.b.port === port));
  const far = (l) => st.devices.find((d) => d.id === (l.a.dev === sw.id ? l.b.dev : l.a.dev));
  assert.deepEqual([far(at('p1')).id, at('p1').color], ['r1', 'yellow']);
  assert.deepEqual(['p2', 'p3', 'p4', 'p5', 'p6'].map((p) => [far(at(p)).kind, at(p).color]),
    [['pc', 'blue'], ['pc', 'blue'], ['pc', 'blue'], ['printer', 'blue'], ['server', 'red']]);

  // Frames go by with traffic on the lab's cables, and none of them spawns a dot.
  await page.evaluate(() => new Promise((res) => {
    let n = 0;
    const f = () => (++n < 40 ? requestAnimationFrame(f) : res());
    requestAnimationFrame(f);
  }));
  assert.equal(await page.locator('.lpkt').count(), 0);

  const changes = await page.evaluate(() => {
    const seen = [];
    const obs = new MutationObserver((recs) => seen.push(...recs.map((r) => r.type)));
    obs.observe(LAB.w.el, { childList: true, subtree: true });
    labRender();
    labRender();
    seen.push(...obs.takeRecords().map((r) => r.type));
    obs.disconnect();
    return seen;
  });
  assert.deepEqual(changes, []);

  // Under reduced motion the Fit button jumps too, and keeps where it lands.
  await page.evaluate(() => labZoom(0.5));
  const zoomed = await page.evaluate(() => JSON.parse(localStorage.getItem('nelvar.lab.view')));
  await page.getByRole('button', { name: 'Fit', exact: true }).click();
  const [kept, shown] = await page.evaluate(() => [JSON.parse(localStorage.getItem('nelvar.lab.view')), { x: LAB.view.x, y: LAB.view.y, k: LAB.view.k }]);
  assert.deepEqual(kept, shown);
  assert.notDeepEqual(kept, zoomed);

  // The main router cannot be removed, also not with the Delete key.
  await page.evaluate(() => labSelect({ type: 'dev', id: 'r1' }));
  await page.locator('.ldev[data-id="r1"]').focus();
  await page.keyboard.press('Delete');
  await page.getByText('The main router stays in the lab').waitFor();
});

test('wrong passwords, a cancelled ask, the router on screen removed, and logout', async () => {
  const { page, r } = ctx;
  const dlg = page.getByRole('dialog', { name: 'Log in to MikroTik-R2' });
  const asks = [];
  page.on('request', (req) => req.url().includes('/r/r2/gui/login') && asks.push(req.postDataJSON().password));
  const endR2 = async () => {
    const t = await page.evaluate(() => (S.rid === 'r2' ? S.t : S.desks.r2.t));
    await page.request.post(r.url + 'r/r2/gui/logout', { data: { t } });
  };
  assert.equal(await page.evaluate(() => switchRouter('r1')), true);

  // The password typed before serves again once the token expired.
  await endR2();
  asks.length = 0;
  assert.equal(await page.evaluate(() => switchRouter('r2')), true);
  assert.deepEqual(asks, ['lab-Secret-7']);

  const api = (await view()).devices.find((d) => d.id === 'r2').services.api;
  assert.equal(apiAt(api, [['/user/set', { numbers: 'admin', password: 'other-Pass-9' }]], { password: 'lab-Secret-7' })[0].error, undefined);
  assert.equal(await page.evaluate(() => switchRouter('r1')), true);
  await endR2();

  // Three wrong answers end with the router's own words.
  let switched = page.evaluate(() => switchRouter('r2'));
  for (let i = 0; i < 3; i++) {
    await dlg.getByLabel('Password').waitFor();
    if (i > 0) await dlg.getByText('ERROR: wrong username or password').waitFor();
    await dlg.getByLabel('Password').fill('wrong-' + i);
    // The next ask opens a dialog of the same name, at once when the router answers quickly:
    // it is this dialog that must go, not every dialog of that name.
    const asked = await dlg.elementHandle();
    await dlg.getByRole('button', { name: 'Log in' }).click();
    await asked.waitForElementState('hidden');
  }
  assert.equal(await switched, false);
  await toastSays(page, 'ERROR: wrong username or password', { bad: true });
  assert.equal(await page.evaluate(() => S.rid), 'r1');

  switched = page.evaluate(() => switchRouter('r2'));
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await switched, false);

  switched = page.evaluate(() => switchRouter('r2'));
  await dlg.getByLabel('Password').fill('other-Pass-9');
  await dlg.getByLabel('Password').press('Enter');
  assert.equal(await switched, true);

  // Removing the router on screen goes back to the main router first.
  page.once('dialog', (d) => d.accept());
  await page.evaluate(() => labRemove('r2'));
  assert.equal(await page.evaluate(() => [S.rid, S.base, !!S.desks.r2, LAB.st.devices.some((d) => d.id === 'r2')].join()), 'r1,,false,false');

  await page.getByRole('button', { name: 'Disconnect' }).click();
  await page.locator('#login').waitFor();
  assert.equal(await page.locator('#routerChip').isHidden(), true);
  assert.equal(await page.evaluate(() => JSON.stringify([S.desks, S.labT, S.primaryCred, LAB.st])), '[{},null,null,null]');
});
