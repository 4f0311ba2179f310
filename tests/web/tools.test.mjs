// Terminal windows, the tool windows, the power questions and the Simulator window of the
// browser console, checked against the router through its API and on the terminal's socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answerNext, consoleSuite, menu, newPage, login, startRouter, until } from './harness.mjs';

const ctx = consoleSuite();

// The arguments of every command the page sends from now on, per command.
function recordExec(page) {
  const seen = [];
  const on = (q) => {
    if (q.url().endsWith('/gui/exec')) seen.push(q.postDataJSON());
  };
  page.on('request', on);
  return { seen, of: (cmd) => seen.filter((x) => x.cmd === cmd), stop: () => page.off('request', on) };
}

// The next question the page asks, once the answer (accept or not) has reached it.
const nextQuestion = async (page, accept) => {
  const { text, took } = await answerNext(page, accept);
  assert.ok(took, `the question "${text}" closed before its answer`);
  return text;
};

const termText = (win) => win.locator('.xterm-rows').innerText();

test('terminal: banner and prompt, resize first, a command, quit, and a closed window closes its socket', async () => {
  const { page } = ctx;
  const sockets = [];
  page.on('websocket', (ws) => {
    const rec = { ws, sent: [], closed: false };
    ws.on('framesent', (f) => rec.sent.push(f.payload.toString()));
    ws.on('close', () => { rec.closed = true; });
    sockets.push(rec);
  });
  await menu(page, 'New Terminal');
  const win = page.getByRole('dialog', { name: 'Terminal <1>' });
  await win.waitFor();
  await win.getByText('Simulating RouterOS 7.18.2 (stable) on RB4011iGS+').waitFor();
  await win.getByText('] >').first().waitFor();
  assert.equal(sockets.length, 1);
  assert.ok(sockets[0].ws.url().includes('/gui/term?t='), sockets[0].ws.url());
  assert.match(sockets[0].sent[0], /^\x01\{"cols":\d+\}$/);

  await win.click();
  await page.keyboard.type('/system identity print');
  await page.keyboard.press('Enter');
  await win.getByText('name: MikroTik').waitFor();
  // Edits in the middle of the line send only what changed; the terminal shows the line.
  await page.keyboard.type(':put xbd');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.type('c');
  await page.keyboard.press('Home');
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Delete');
  await page.keyboard.type('a');
  await page.keyboard.press('End');
  await page.keyboard.press('Backspace');
  const edited = async () => (await termText(win)).split('\n').filter((l) => l.includes('] > :put')).pop();
  assert.ok(await until(async () => (await edited())?.trimEnd() === '[admin@MikroTik] > :put abc'), await edited());
  await page.keyboard.press('Enter');
  // The output's own line: the edited command's "abc" may be drawn as a span of its own too.
  assert.ok(await until(async () => (await termText(win)).split('\n').some((l) => l.trimEnd() === 'abc')),
    'the output of :put abc: ' + (await termText(win)));
  await page.keyboard.type('quit');
  await page.keyboard.press('Enter');
  await win.getByText('Session closed. Open a new terminal to reconnect.').waitFor();
  await win.getByText('[disconnected]').waitFor();
  // The scroll-back stays after the end.
  assert.ok((await termText(win)).includes('name: MikroTik'));

  await menu(page, 'New Terminal');
  const second = page.getByRole('dialog', { name: 'Terminal <2>' });
  await second.getByText('Simulating RouterOS').waitFor();
  await second.getByRole('button', { name: 'Close' }).click();
  await page.waitForFunction(() => !document.querySelector('.termarea') || document.querySelectorAll('.termarea').length === 1);
  assert.ok(await until(() => sockets[1].closed), 'the second socket closed with its window');
  await win.getByRole('button', { name: 'Close' }).click();
});

test('tools: traffic monitor draws, resources, ping with its count and stop, shutdown cancelled', async () => {
  const { r, page } = ctx;
  const rec = recordExec(page);
  await menu(page, 'Tools', 'Traffic Monitor');
  const tm = page.getByRole('dialog', { name: 'Traffic Monitor' });
  await tm.getByLabel('Interface').locator('option[value="ether1"]').waitFor({ state: 'attached' });
  await page.waitForFunction(() => document.querySelector('[aria-label="Tx and Rx graph"]')?.width > 10);
  assert.ok(await until(() => rec.of('/interface/monitor-traffic').length >= 2), 'monitors every second');
  assert.equal(rec.of('/interface/monitor-traffic')[0].args.once, '');


  await menu(page, 'System', 'Resources');
  const res = page.getByRole('dialog', { name: 'Resources' });
  await res.getByText('cpu-load', { exact: true }).waitFor();
  assert.match(await res.locator('dt:text-is("cpu-load") + dd').textContent(), /^\d+ %$/);
  await res.getByRole('img', { name: 'CPU load graph' }).waitFor();

  // Ping: an empty count means four, one command each.
  await menu(page, 'Tools', 'Ping');
  const ping = page.getByRole('dialog', { name: 'Ping' });
  await ping.getByLabel('Address').fill('127.0.0.1');
  await ping.getByLabel('Count').fill('');
  await ping.getByRole('button', { name: 'Start' }).click();
  await ping.getByText('sent 4, received 4, packet loss 0%').waitFor();
  assert.equal(await ping.locator('tbody tr').count(), 4);
  assert.deepEqual(rec.of('/ping').map((x) => x.args), Array(4).fill({ address: '127.0.0.1', count: '1' }));
  // Stop ends a run after the ping in flight and keeps the totals.
  await ping.getByLabel('Count').fill('10');
  await ping.getByRole('button', { name: 'Start' }).click();
  // The first answer of this run (Start empties the table); a failure says what the status said.
  await ping.locator('tbody tr').first().waitFor().catch(async (e) => {
    throw new Error(`no ping answered; status: ${await ping.getByRole('status').textContent()}\n${e.message}`);
  });
  // A busy machine can land the click a ping or two later: what counts is the rows at the click.
  const stop = ping.getByRole('button', { name: 'Stop' });
  await stop.evaluate((b) => b.addEventListener('click', () => {
    window.__rowsAtStop = b.closest('[role=dialog]').querySelectorAll('tbody tr').length;
  }, { once: true }));
  await stop.click();
  await ping.locator('button:enabled', { hasText: 'Start' }).waitFor();
  const atStop = await page.evaluate(() => window.__rowsAtStop);
  const rows = await ping.locator('tbody tr').count();
  assert.ok(atStop >= 1 && rows >= atStop && rows <= atStop + 1 && rows < 10, `${atStop} then ${rows}`);
  assert.equal(await ping.getByRole('status').textContent(), `sent ${rows}, received ${rows}, packet loss 0%`);

  // Cancel leaves the router running and sends nothing.
  const asked = nextQuestion(page, false);
  await menu(page, 'System', 'Shutdown');
  assert.equal(await asked, 'Shut down the router? You can power it on again from this window.');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#overlay').isVisible(), false);
  assert.equal(r.api([['/system/identity/print', {}]])[0].rows.length, 1);
  rec.stop();
  for (const w of ['Traffic Monitor', 'Resources', 'Ping']) await page.getByRole('dialog', { name: w }).getByRole('button', { name: 'Close' }).click();
});

test('simulator: settings send only what changed, the model picker, vouchers and a voucher login', async () => {
  const { r, page } = ctx;
  const rec = recordExec(page);
  await menu(page, 'Simulator');
  const sim = page.getByRole('dialog', { name: 'Simulator' });
  await sim.getByText(/running · up \d+m\d+s/).waitFor();
  const lan = sim.getByLabel('LAN devices', { exact: true });
  await page.waitForFunction(() => [...document.querySelectorAll('label')].some((l) => l.textContent === 'LAN devices' && document.getElementById(l.htmlFor)?.value !== ''));
  await sim.getByLabel('Auto PPPoE clients').waitFor();
  await sim.getByLabel('WAN online').waitFor();

  await sim.getByRole('button', { name: 'Apply settings' }).click();
  await sim.getByRole('button', { name: 'Apply settings' }).click();
  await page.waitForTimeout(300);
  assert.equal(rec.of('/sim/settings/set').length, 0, 'nothing changed, nothing sent');
  const was = Number(await lan.inputValue());
  await lan.fill(String(was + 3));
  await sim.getByRole('button', { name: 'Apply settings' }).click();
  await until(() => rec.of('/sim/settings/set').length);
  assert.deepEqual(rec.of('/sim/settings/set').map((x) => x.args), [{ 'lan-devices': String(was + 3) }]);
  const lanDevices = () => String(r.api([['/sim/settings/print', {}]])[0].rows[0]['lan-devices']);
  await until(() => lanDevices() === String(was + 3));
  assert.equal(lanDevices(), String(was + 3));

  // The model picker: the current card is tagged and cannot be switched to.
  await sim.getByRole('tab', { name: 'Router model' }).click();
  const cur = sim.locator('.mcard', { has: page.locator('.tag', { hasText: 'current' }) });
  await cur.waitFor();
  assert.equal(await cur.locator('.mhead b').textContent(), 'RB4011iGS+');
  await sim.getByText('RB4011iGS+ is the current model').waitFor();
  assert.equal(await sim.getByRole('button', { name: 'Switch router model' }).isDisabled(), true);
  await cur.dblclick();
  const other = sim.locator('.mcard:not(.sel)').first();
  const board = await other.locator('.mhead b').textContent();
  await other.click();
  await sim.getByText('Switch to ' + board).waitFor();
  const asked = nextQuestion(page, false);
  await sim.getByRole('button', { name: 'Switch router model' }).click();
  assert.ok((await asked).startsWith('Switch this router to ' + board + ' ('), 'asks before switching');
  assert.equal(rec.of('/sim/change-model').length, 0);
  await sim.getByRole('button', { name: 'Virtual', exact: true }).click();
  const models = (await (await page.request.get(r.url + 'gui/models')).json()).models;
  const virt = models.filter((x) => x.family === 'virtual').map((x) => x.board);
  assert.ok(virt.length > 0 && virt.length < models.length);
  assert.deepEqual(await sim.locator('.mcard .mhead b').allTextContents(), virt);
  await sim.getByRole('button', { name: 'All', exact: true }).click();
  assert.equal(await sim.locator('.mcard').count(), models.length);

  // Ten vouchers, listed by the router too.
  await sim.getByRole('tab', { name: 'Vouchers' }).click();
  await sim.getByLabel('Count').fill('10');
  await sim.getByRole('button', { name: 'Generate' }).click();
  const codesBox = sim.getByLabel('Generated codes');
  await page.waitForFunction(() => document.querySelector('[aria-label="Generated codes"]')?.value.split('\n').length === 10);
  const codes = (await codesBox.inputValue()).split('\n');
  const users = r.api([['/ip/hotspot/user/print', {}]])[0].rows.map((u) => u.name);
  for (const c of codes) assert.ok(users.includes(c), c);

  // A connected client on the hotspot bridge logs in with a voucher; a wrong password keeps the
  // window with the router's error.
  const add = r.api([
    ['/sim/client/add', { name: 'web-phone', interface: 'bridge-hotspot', kind: 'phone' }],
    ['/sim/client/connect', { numbers: 'web-phone' }],
  ]);
  assert.equal(add[1].error, undefined, JSON.stringify(add));
  await sim.getByRole('tab', { name: 'Virtual clients' }).click();
  await sim.getByRole('cell', { name: 'web-phone', exact: true }).click();
  await sim.getByRole('button', { name: 'Login…' }).click();
  const dlg = page.getByRole('dialog', { name: 'Log in web-phone' });
  await dlg.getByLabel('Voucher').selectOption(await dlg.locator('option', { hasText: codes[0] + '  (' }).getAttribute('value'));
  assert.equal(await dlg.getByLabel('Password').inputValue(), codes[0]);
  await dlg.getByLabel('Password').fill('wrong-password');
  await dlg.getByRole('button', { name: 'Log in' }).click();
  const err = dlg.locator('.msg.err');
  await err.waitFor();
  assert.ok((await err.textContent()).length > 0);
  await dlg.getByLabel('Voucher').selectOption(await dlg.locator('option', { hasText: codes[1] + '  (' }).getAttribute('value'));
  assert.equal(await dlg.getByLabel('Password').inputValue(), codes[1]);
  await dlg.getByRole('button', { name: 'Log in' }).click();
  await dlg.waitFor({ state: 'detached' });
  const active = r.api([['/ip/hotspot/active/print', {}]])[0].rows;
  assert.ok(active.some((a) => a.user === codes[1]), JSON.stringify(active));
  rec.stop();
});

test('a session on another router over its API: the terminal is a note, no Simulator, and only Reboot asks', async () => {
  const { r, browser, errors } = ctx;
  const other = await startRouter();
  try {
    const page = await newPage(browser, errors);
    await login(page, r.url, { host: '127.0.0.1:' + other.ports.api });
    await menu(page, 'New Terminal');
    const note = page.getByRole('dialog', { name: 'Terminal', exact: true });
    await note.getByText('The built-in terminal is available for simulated routers.', { exact: false }).waitFor();
    assert.equal(await note.locator('.xterm').count(), 0);
    assert.equal(await page.evaluate(() => openSim('model')), null);
    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await menu(page, 'System', 'Shutdown');
    await menu(page, 'System', 'Reset Configuration');
    await menu(page, 'System', 'Reboot');
    // A question of the two entries before would have come before this one.
    await until(() => asked.includes('Reboot the router?'));
    assert.deepEqual(asked, ['Reboot the router?']);
    await page.context().close();
  } finally {
    await other.stop();
  }
});

test('simulator: Reboot and Reset configuration ask, act and come back', async () => {
  const { r, page } = ctx;
  // One API command, tried again while the router is starting and its API not yet open.
  const soon = async (cmd, args = {}) => {
    for (let i = 0; ; i++) {
      let res;
      try {
        res = r.api([[cmd, args]])[0];
      } catch (e) {
        res = { error: String(e) };
      }
      if (!res.error || i >= 100) return res.rows ? res.rows[0] || {} : {};
      await page.waitForTimeout(200);
    }
  };
  const seconds = (up) => [...String(up).matchAll(/(\d+)([wdhms])/g)]
    .reduce((s, [, n, u]) => s + Number(n) * { w: 604800, d: 86400, h: 3600, m: 60, s: 1 }[u], 0);
  // The overlay's headings as they come and go, however quickly.
  await page.evaluate(() => {
    window.__overlays = [];
    new MutationObserver(() => {
      const h2 = document.querySelector('#overlay h2');
      if (h2) window.__overlays.push(h2.textContent);
    }).observe(document.querySelector('#overlay'), { childList: true, subtree: true });
  });
  await menu(page, 'Simulator');
  const sim = page.getByRole('dialog', { name: 'Simulator' });
  await sim.getByRole('tab', { name: 'Power & behaviour' }).click();
  await sim.getByText(/running · up/).waitFor();
  let before = 0;
  while ((before = seconds((await soon('/system/resource/print')).uptime)) < 3) await page.waitForTimeout(200);

  let asked = nextQuestion(page, true);
  await sim.getByRole('button', { name: 'Reboot', exact: true }).click();
  assert.equal(await asked, 'Reboot the router?');
  await page.waitForFunction(() => window.__overlays.includes('Rebooting'));
  await page.locator('#overlay').waitFor({ state: 'hidden', timeout: 30000 });
  assert.ok(seconds((await soon('/system/resource/print')).uptime) < before, 'the router started again');

  await soon('/system/identity/set', { name: 'before-reset' });
  asked = nextQuestion(page, true);
  await sim.getByRole('button', { name: 'Reset configuration' }).click();
  assert.equal(await asked, 'Reset the configuration to factory defaults? All settings, vouchers and secrets will be lost.');
  let name = '';
  for (let i = 0; i < 100 && name !== 'MikroTik'; i++) {
    await page.waitForTimeout(200);
    name = (await soon('/system/identity/print')).name;
  }
  assert.equal(name, 'MikroTik');
  await page.locator('#overlay').waitFor({ state: 'hidden', timeout: 30000 });
  await sim.getByText(/running · up/).waitFor();
});
