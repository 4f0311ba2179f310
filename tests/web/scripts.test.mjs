// The script windows of the browser console as a user of group write and the admin meet them,
// where a script's owner and policy follow rules of their own: an item window sends what its
// user changed since it last showed the item, a copy or a new script is its maker's, words a
// change drops from a policy are shown, a run that is refused says so, and the Export window
// opens for a user who may not see secrets. Checked through the router's API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, login, menu, newPage, shown, until } from './harness.mjs';

const ALL = 'ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon';
const IN_W = 'ftp,reboot,read,write,test,password,sniff,romon';
const DROPPED = ' from policy: rights this command does not hold';

const ctx = consoleSuite({
  setup: (r) => r.api([
    ['/user/add', { name: 'w', group: 'write', password: 'pw' }],
    ['/system/script/add', { name: 'ascript', source: ':log info a' }],
    ['/system/script/add', { name: 'cscript', source: ':log info c', comment: 'to copy' }],
    ['/system/script/add', { name: 'narrow', policy: 'read,write,test', source: '/user add name=x group=full' }],
    ['/system/script/add', { name: 'mark', source: '/ip address add address=10.78.1.1/24 interface=ether4' }],
    ['/system/script/add', { name: 'aname', source: ':log info aname' }],
    ['/system/script/add', { name: 'anote', source: ':log info anote' }],
    ['/system/scheduler/add', { name: 'tick', interval: '1d', 'on-event': ':log info tick' }],
  ]),
});

const script = (name) => ctx.r.api([['/system/script/print', {}]])[0].rows.find((s) => s.name === name);

let wPage = null;
async function asW() {
  if (!wPage) {
    wPage = await newPage(ctx.browser, ctx.errors);
    await login(wPage, ctx.r.url, { user: 'w', password: 'pw' });
  }
  return wPage;
}

// The arguments of the next command the page sends for cmd.
const nextExec = (page, cmd) => page.waitForRequest((q) => q.url().endsWith('/gui/exec') && q.postDataJSON().cmd === cmd)
  .then((q) => q.postDataJSON().args);

// The item window of a script, opened from the script list.
async function openScript(page, name) {
  await menu(page, 'System', 'Scripts');
  const list = page.getByRole('dialog', { name: 'Script List' });
  await list.getByRole('cell', { name, exact: true }).dblclick();
  return page.getByRole('dialog', { name: 'Script <' + name + '>' });
}

const says = (dlg, text) => dlg.getByRole('alert').filter({ hasText: text }).waitFor();
const value = (dlg, label) => dlg.getByLabel(label).inputValue();
const shows = (dlg, label, want) => until(async () => (await value(dlg, label)) === want);

test('a write user applies twice in one window: the second apply sends only the comment', async () => {
  const page = await asW();
  const dlg = await openScript(page, 'ascript');
  await dlg.getByLabel('Source').fill(':log info w');
  await dlg.getByRole('button', { name: 'Apply' }).click();
  // The admin's script loses the words w lacks, and the window says so.
  await says(dlg, 'Saved - dropped policy,sensitive' + DROPPED);
  assert.deepEqual([script('ascript').owner, script('ascript').policy], ['w', IN_W]);
  assert.ok(await shows(dlg, 'Owner', 'w'), 'the window shows the owner as stored');
  assert.equal(await value(dlg, 'Policy'), IN_W);

  await dlg.getByLabel('Comment').fill('second');
  const sent = nextExec(page, '/system/script/set');
  await dlg.getByRole('button', { name: 'Apply' }).click();
  assert.deepEqual(Object.keys(await sent).sort(), ['comment', 'numbers']);
  // The policy holds nothing more to drop: the second apply says only that it saved.
  assert.ok(await until(async () => (await dlg.getByRole('alert').textContent()) === 'Saved'),
    'the second apply says only "Saved": ' + (await dlg.getByRole('alert').textContent()));
  assert.deepEqual([script('ascript').comment, script('ascript').owner], ['second', 'w']);
  await dlg.getByRole('button', { name: 'Cancel' }).click();
});

test("the admin edits a write user's script, then its comment: the owner stays the admin", async () => {
  const { r, page } = ctx;
  r.api([['/system/script/add', { name: 'wscript', source: ':log info w' }]], { user: 'w', password: 'pw' });
  assert.equal(script('wscript').owner, 'w');
  const dlg = await openScript(page, 'wscript');
  await dlg.getByLabel('Source').fill(':log info admin');
  await dlg.getByRole('button', { name: 'Apply' }).click();
  await says(dlg, 'Saved');
  assert.equal(script('wscript').owner, 'admin');
  assert.ok(await shows(dlg, 'Owner', 'admin'), 'the window shows the owner as stored');

  await dlg.getByLabel('Comment').fill('checked');
  const sent = nextExec(page, '/system/script/set');
  await dlg.getByRole('button', { name: 'OK' }).click();
  assert.deepEqual(Object.keys(await sent).sort(), ['comment', 'numbers']);
  await dlg.waitFor({ state: 'detached' });
  assert.deepEqual([script('wscript').comment, script('wscript').owner, script('wscript').source],
    ['checked', 'admin', ':log info admin']);
});

test("a write user's copy and new script are its own, and the words it lacks are shown dropped", async () => {
  const page = await asW();
  const dlg = await openScript(page, 'cscript');
  await dlg.getByRole('button', { name: 'Copy' }).click();
  const fresh = page.getByRole('dialog', { name: 'New Script' });
  assert.deepEqual([await value(fresh, 'Name'), await value(fresh, 'Owner'), await value(fresh, 'Policy')],
    ['cscript-copy', 'w', ALL]);
  await fresh.getByRole('button', { name: 'OK' }).click();
  // The copy named the whole policy: the window of the new script says what the router dropped.
  const copy = page.getByRole('dialog', { name: 'Script <cscript-copy>' });
  await says(copy, 'Added - dropped policy,sensitive' + DROPPED);
  const made = script('cscript-copy');
  assert.deepEqual([made.owner, made.policy, made.source, made.comment], ['w', IN_W, ':log info c', 'to copy']);
  assert.equal(script('cscript').owner, 'admin');

  // A policy the user widens is saved without what it may not give, and shown as stored.
  await copy.getByLabel('Policy').fill('read,write,sensitive');
  await copy.getByRole('button', { name: 'Apply' }).click();
  await says(copy, 'Saved - dropped sensitive' + DROPPED);
  assert.equal(script('cscript-copy').policy, 'read,write');
  assert.ok(await shows(copy, 'Policy', 'read,write'), 'the window shows the policy as stored');
  await copy.getByRole('button', { name: 'Cancel' }).click();
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  // A new script's window shows the owner the script will have.
  await page.getByRole('dialog', { name: 'Script List' }).getByRole('button', { name: 'Add' }).click();
  const blank = page.getByRole('dialog', { name: 'New Script' });
  assert.equal(await value(blank, 'Owner'), 'w');
  await blank.getByLabel('Name').fill('wnew');
  await blank.getByRole('button', { name: 'OK' }).click();
  await blank.waitFor({ state: 'detached' });
  assert.deepEqual([script('wnew').owner, script('wnew').policy], ['w', IN_W]);
});

test('Run Script shows a run refused by its policy as the console does, and "Done" otherwise', async () => {
  const { r, page } = ctx;
  let dlg = await openScript(page, 'narrow');
  await dlg.getByRole('button', { name: 'Run Script' }).click();
  await says(dlg, "Couldn't run Script - ");
  assert.equal(await dlg.getByRole('alert').textContent(),
    "Couldn't run Script - not enough permissions (9): script narrow runs only within its policy read,write,test");
  assert.ok(!r.api([['/user/print', {}]])[0].rows.some((u) => u.name === 'x'));
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  dlg = await openScript(page, 'mark');
  await dlg.getByRole('button', { name: 'Run Script' }).click();
  await says(dlg, 'Done');
  assert.ok(r.api([['/ip/address/print', {}]])[0].rows.some((a) => a.address === '10.78.1.1/24'));
  await dlg.getByRole('button', { name: 'Cancel' }).click();
});

test('a user without the sensitive right opens the Export window without an error', async () => {
  const page = await asW();
  await menu(page, 'Config Transfer');
  const win = page.getByRole('dialog', { name: 'Configuration Transfer' });
  const status = win.getByRole('status', { name: 'Export status' });
  assert.ok(await until(async () => /^\d+ commands, \d+ lines|not enough/.test(await status.textContent())),
    'the export answers');
  assert.match(await status.textContent(), /^\d+ commands, \d+ lines/);
  assert.equal(await win.getByLabel('Include passwords and keys (vouchers, PPP secrets, Wi-Fi keys)').isChecked(), false);
});

test("the list's Run Script shows a run refused by its policy as the item window does", async () => {
  const { r, page } = ctx;
  await menu(page, 'System', 'Scripts');
  const list = page.getByRole('dialog', { name: 'Script List' });
  await list.getByRole('cell', { name: 'narrow', exact: true }).click();
  await list.getByRole('button', { name: 'Run Script' }).click();
  const err = list.locator('.tstatus .err');
  await err.filter({ hasText: "Couldn't run" }).waitFor();
  assert.equal(await err.textContent(),
    "Couldn't run Scripts: not enough permissions (9): script narrow runs only within its policy read,write,test");
  assert.ok(!r.api([['/user/print', {}]])[0].rows.some((u) => u.name === 'x'));
});

test("a write user's rename and comment of the admin's scripts say what they cut from the policy", async () => {
  const page = await asW();
  const dlg = await openScript(page, 'aname');
  await dlg.getByLabel('Name').fill('aname2');
  await dlg.getByRole('button', { name: 'Apply' }).click();
  await says(dlg, 'Saved - dropped policy,sensitive' + DROPPED);
  assert.deepEqual([script('aname2').owner, script('aname2').policy], ['admin', IN_W]);
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  const list = page.getByRole('dialog', { name: 'Script List' });
  await list.getByRole('cell', { name: 'anote', exact: true }).click();
  page.once('dialog', (d) => d.accept('daily'));
  await list.getByRole('button', { name: 'Comment' }).click();
  await list.locator('.tstatus .err').filter({ hasText: 'dropped policy,sensitive' + DROPPED }).waitFor();
  assert.deepEqual([script('anote').comment, script('anote').owner, script('anote').policy],
    ['daily', 'admin', IN_W]);
});

test("the scheduler's list and windows show each entry's owner", async () => {
  const page = await asW();
  await menu(page, 'System', 'Scheduler');
  const list = page.getByRole('dialog', { name: 'Scheduler' });
  assert.ok(await shown(list.getByRole('columnheader', { name: 'Owner' })), 'the list has an owner column');
  const row = list.getByRole('row').filter({ has: page.getByRole('cell', { name: 'tick', exact: true }) });
  assert.ok(await shown(row.getByRole('cell', { name: 'admin', exact: true })), 'the list shows the owner');
  await row.getByRole('cell', { name: 'tick', exact: true }).dblclick();
  const dlg = page.getByRole('dialog', { name: 'Scheduler <tick>' });
  assert.equal(await value(dlg, 'Owner'), 'admin');
  assert.ok(await dlg.getByLabel('Owner').isDisabled(), 'the router sets the owner');
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  await list.getByRole('button', { name: 'Add' }).click();
  const blank = page.getByRole('dialog', { name: 'New Scheduler' });
  assert.equal(await value(blank, 'Owner'), 'w', 'a new entry is its maker\'s');
  await blank.getByRole('button', { name: 'Cancel' }).click();
});
