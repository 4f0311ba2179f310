// List windows, item dialogs and the traffic graph of the browser console, checked against the
// router through its API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answerNext, consoleSuite, menu, newPage, login, until } from './harness.mjs';

const ctx = consoleSuite();

const addresses = () => ctx.r.api([['/ip/address/print', {}]])[0].rows;
// The arguments of the next command the page sends for cmd.
const nextExec = (cmd) => ctx.page.waitForRequest((q) => q.url().endsWith('/gui/exec') && q.postDataJSON().cmd === cmd)
  .then((q) => q.postDataJSON().args);
// The page's next question, once its yes has reached it.
const nextQuestion = async () => {
  const { text, took } = await answerNext(ctx.page, true);
  assert.ok(took, `the question "${text}" closed before its answer`);
  return text;
};

test('address list: one window, add, refused input, change, find and remove', async () => {
  const { r, page } = ctx;
  // PPPoE boxes that dial in bring addresses of their own, and the WAN's DHCP client one
  // within the first steps: the count must hold still.
  r.api([['/sim/settings/set', { 'auto-pppoe-clients': 'no' }]]);
  const settled = () => !addresses().some((a) => a.interface.startsWith('<pppoe-')) &&
    r.api([['/ip/dhcp-client/print', {}]])[0].rows.every((c) => c.status === 'bound');
  assert.ok(await until(settled, 60000), 'the PPPoE addresses went and the DHCP client is bound: ' + JSON.stringify(addresses()));
  await menu(page, 'IP', 'Addresses');
  await menu(page, 'IP', 'Addresses');
  assert.equal(await page.getByRole('dialog', { name: 'Address List' }).count(), 1);
  const list = page.getByRole('dialog', { name: 'Address List' });
  const before = addresses().length;
  await list.locator('.tstatus').getByText(before + ' items').waitFor();

  // Add with the two fields a user fills in.
  await list.getByRole('button', { name: 'Add' }).click();
  let dlg = page.getByRole('dialog', { name: 'New Address' });
  await dlg.getByLabel('Address').fill('10.9.9.1/24');
  await dlg.getByLabel('Interface').selectOption('ether4');
  await dlg.getByRole('button', { name: 'OK' }).click();
  await dlg.waitFor({ state: 'detached' });
  await list.locator('.tstatus').getByText(before + 1 + ' items').waitFor();
  assert.ok(addresses().some((a) => a.address === '10.9.9.1/24' && a.interface === 'ether4'));

  // A refused address keeps the dialog and what was typed.
  await list.getByRole('button', { name: 'Add' }).click();
  dlg = page.getByRole('dialog', { name: 'New Address' });
  await dlg.getByLabel('Address').fill('10.9.9.300/24');
  await dlg.getByLabel('Interface').selectOption('ether4');
  await dlg.getByRole('button', { name: 'OK' }).click();
  await dlg.getByText("Couldn't add new Address - ").waitFor();
  const shown = await dlg.getByRole('alert').textContent();
  const direct = r.api([['/ip/address/add', { address: '10.9.9.300/24', interface: 'ether4' }]])[0].error;
  assert.ok(direct && shown.includes(direct.replace(/^.*?: /, '')), shown + ' / ' + direct);
  assert.equal(await dlg.getByLabel('Address').inputValue(), '10.9.9.300/24');
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  // The row's dialog sends only what changed.
  await list.getByRole('cell', { name: '10.9.9.1/24', exact: true }).dblclick();
  dlg = page.getByRole('dialog', { name: 'Address <10.9.9.1/24>' });
  await dlg.getByLabel('Comment').fill('uplink test');
  const sent = nextExec('/ip/address/set');
  await dlg.getByRole('button', { name: 'OK' }).click();
  const args = await sent;
  assert.deepEqual(Object.keys(args).sort(), ['comment', 'numbers']);
  assert.equal(args.comment, 'uplink test');
  await list.getByText(';;; uplink test').waitFor();

  // Find names both counts.
  await list.getByLabel('Find').fill('10.9.9');
  await list.locator('.tstatus').getByText('1 item out of ' + (before + 1)).waitFor();
  assert.equal(await list.locator('.tstatus').textContent(), '1 item out of ' + (before + 1) + ' (1 selected)');
  await list.getByLabel('Find').fill('');

  // Two rows removed at once are asked about first.
  r.api([['/ip/address/add', { address: '10.9.8.1/24', interface: 'ether5' }]]);
  await list.getByRole('cell', { name: '10.9.8.1/24', exact: true }).click();
  await list.getByRole('cell', { name: '10.9.9.1/24', exact: true }).click({ modifiers: ['Control'] });
  await list.locator('.tstatus').getByText('(2 selected)').waitFor();
  const asked = nextQuestion();
  await list.getByRole('button', { name: 'Remove' }).click();
  assert.equal(await asked, 'Remove 2 items?');
  await list.locator('.tstatus').getByText(before + ' items').waitFor();
  assert.ok(!addresses().some((a) => a.address.startsWith('10.9.')));
});

// A dialog's first field takes the focus as the dialog opens, never later: on a busy machine a
// late focus moved what the user was already typing into another field (a row's dialog then
// changed the address instead of the comment). The page's clock stands still while the dialog
// opens and the user types, and runs between the click and the typing.
test('a dialog leaves the field the user clicked into to the user, however late its timers run', async () => {
  const { r, browser, errors } = ctx;
  r.api([['/ip/address/add', { address: '10.9.6.1/24', interface: 'ether4' }]]);
  const page = await newPage(browser, errors);
  await page.clock.install();
  await login(page, r.url);
  await menu(page, 'IP', 'Addresses');
  const list = page.getByRole('dialog', { name: 'Address List' });
  const cell = list.getByRole('cell', { name: '10.9.6.1/24', exact: true });
  await cell.waitFor();
  const typeComment = async (dlg) => {
    await dlg.getByLabel('Comment').click();
    await page.clock.runFor(1000);
    await page.keyboard.type('typed early');
  };

  // A second ahead of the page's clock, which runs on while the call is on its way: on a busy
  // machine the call can come after that second, and is made again from where the clock is.
  for (let ahead = 1000; ; ahead *= 4) {
    const at = (await page.evaluate(() => Date.now())) + ahead;
    const late = await page.clock.pauseAt(at).then(() => false, (e) => {
      if (ahead >= 64000 || !/to the past/.test(e.message)) throw e;
      return true;
    });
    if (!late) break;
  }
  await cell.dblclick();
  let dlg = page.getByRole('dialog', { name: 'Address <10.9.6.1/24>' });
  await typeComment(dlg);
  const sent = page.waitForRequest((q) => q.url().endsWith('/gui/exec') && q.postDataJSON().cmd === '/ip/address/set');
  await dlg.getByRole('button', { name: 'OK' }).click();
  const args = (await sent).postDataJSON().args;
  assert.deepEqual(args, { comment: 'typed early', numbers: args.numbers });

  await list.getByRole('button', { name: 'Add' }).click();
  dlg = page.getByRole('dialog', { name: 'New Address' });
  await typeComment(dlg);
  assert.deepEqual([await dlg.getByLabel('Address').inputValue(), await dlg.getByLabel('Comment').inputValue()], ['', 'typed early']);
  await page.clock.resume();
  await page.context().close();
  r.api([['/ip/address/remove', { numbers: r.api([['/ip/address/print', {}]])[0].rows.find((a) => a.address === '10.9.6.1/24')['.id'] }]]);
});

test('interface list sorts names by their numbers; an interface dialog graphs its traffic', async () => {
  const { r, page } = ctx;
  await menu(page, 'Interfaces');
  const list = page.getByRole('dialog', { name: 'Interface List' });
  await list.getByRole('cell', { name: 'ether10', exact: true }).waitFor();
  await list.getByRole('columnheader', { name: 'Name' }).click();
  const names = async () => (await list.locator('tbody tr.r td:nth-child(2)').allTextContents());
  let got = await names();
  assert.ok(got.indexOf('ether1') < got.indexOf('ether2') && got.indexOf('ether2') < got.indexOf('ether10'), got.join(' '));
  await list.getByRole('columnheader', { name: 'Name' }).click();
  got = await names();
  assert.ok(got.indexOf('ether10') < got.indexOf('ether2'), got.join(' '));

  await list.getByRole('cell', { name: 'ether1', exact: true }).dblclick();
  const dlg = page.getByRole('dialog', { name: 'Interfaces <ether1>' });
  await dlg.getByRole('tab', { name: 'Traffic' }).click();
  const canvas = dlg.getByRole('img', { name: 'Tx and Rx graph' });
  await canvas.waitFor();
  await page.waitForFunction(() => {
    const c = [...document.querySelectorAll('canvas.graph')].pop();
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < px.length; i += 4) if (px[i]) return true;
    return false;
  });
  assert.equal(await dlg.getByRole('tab', { name: 'Status' }).count(), 1);
});

test('a user of the read group is refused in the router\'s words, and the words stay', async () => {
  const { r, browser, errors } = ctx;
  r.api([['/user/add', { name: 'viewer', group: 'read', password: 'view-pw' }]]);
  const direct = r.api([['/ip/address/add', { address: '10.9.7.1/24', interface: 'ether4' }]],
    { user: 'viewer', password: 'view-pw' })[0].error;
  assert.ok(direct && direct.includes('not enough permissions (9)'), direct);
  const page = await newPage(browser, errors);
  await login(page, r.url, { user: 'viewer', password: 'view-pw' });
  await menu(page, 'IP', 'Addresses');
  const list = page.getByRole('dialog', { name: 'Address List' });
  await list.getByRole('button', { name: 'Add' }).click();
  const dlg = page.getByRole('dialog', { name: 'New Address' });
  await dlg.getByLabel('Address').fill('10.9.7.1/24');
  await dlg.getByLabel('Interface').selectOption('ether4');
  await dlg.getByRole('button', { name: 'OK' }).click();
  await dlg.getByText("Couldn't add new Address - not enough permissions (9)").waitFor();
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  // The refresh after a refused command keeps its message.
  await list.locator('tbody tr.r').first().click();
  const reprinted = page.waitForResponse((q) => q.url().endsWith('/gui/exec') && q.request().postDataJSON().cmd === '/ip/address/print');
  await list.getByRole('button', { name: 'Remove' }).click();
  await reprinted;
  // The status is drawn once the page has read the reply: wait for the refusal, then check that
  // the refresh left nothing after it.
  await list.locator('.tstatus', { hasText: "Couldn't remove Addresses" }).waitFor();
  assert.match(await list.locator('.tstatus').textContent(), /Couldn't remove Addresses: not enough permissions \(9\)$/);
  assert.ok(!r.api([['/ip/address/print', {}]])[0].rows.some((a) => a.address === '10.9.7.1/24'));
  await page.context().close();
});
