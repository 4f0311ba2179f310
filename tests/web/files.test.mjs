// The Files window and the Hotspot Page Studio against the router's file store, checked through
// its API; uploads go through the browser's own file chooser.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { answerNext, ask, consoleSuite, menu, toastSays as toastSaysOn } from './harness.mjs';

const ctx = consoleSuite();

const files = () => ctx.r.api([['/file/print', {}]])[0].rows;
const toastSays = (text) => toastSaysOn(ctx.page, text);
// The page's next question, once the reply (text for a prompt, true or false) has reached it.
const answered = async (reply) => {
  const { text, took } = await answerNext(ctx.page, reply);
  assert.ok(took, `the question "${text}" closed before its answer`);
  return text;
};
// A zip archive of name -> text, built by Python's own zipfile.
const zipOf = (entries) => execFileSync('/usr/bin/python3', ['-c',
  'import io,json,sys,zipfile\nb=io.BytesIO()\nz=zipfile.ZipFile(b,"w")\n' +
  'for k,v in json.load(sys.stdin).items(): z.writestr(k,v)\nz.close()\nsys.stdout.buffer.write(b.getvalue())'],
{ input: JSON.stringify(entries) });

test('files: upload, new folder, zip extraction, downloads and hostile names', async () => {
  const { page } = ctx;
  await menu(page, 'Files');
  const win = page.getByRole('dialog', { name: 'File List' });
  const chooser = async (button, payload) => {
    const picked = page.waitForEvent('filechooser');
    await win.getByRole('button', { name: button }).click();
    await (await picked).setFiles(payload);
  };

  await chooser('Upload files…', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello router\n') });
  await toastSays('1 file(s) uploaded');
  await win.getByRole('cell', { name: 'notes.txt', exact: true }).waitFor();
  assert.ok(files().some((f) => f.name === 'notes.txt'));

  assert.equal(await ask(page, () => win.getByRole('button', { name: 'New folder' }).click(), 'site'),
    'Folder name (use / for sub-folders)');
  await win.getByLabel('Upload into').locator('option[value="site"]').waitFor({ state: 'attached' });
  assert.ok(files().some((f) => f.name === 'site' && f.type === 'directory'));

  // An archive into the chosen folder, extracted on yes.
  await win.getByLabel('Upload into').selectOption('site');
  const zipQ = answered(true);
  await chooser('Upload files…', { name: 'pack.zip', mimeType: 'application/zip', buffer: zipOf({ 'a.txt': 'A', 'img/b.txt': 'B' }) });
  assert.equal(await zipQ, 'Extract the .zip file(s) into the folder? (Cancel keeps the .zip as one file)');
  await toastSays('2 file(s) uploaded');
  const names = files().map((f) => f.name);
  assert.ok(names.includes('site/a.txt') && names.includes('site/img/b.txt') && !names.includes('site/pack.zip'), names.join(' '));

  // Downloads: nothing chosen, a file, a folder as an archive.
  await win.getByRole('button', { name: 'Download' }).click();
  await toastSays('Select a file or folder first');
  await win.getByRole('cell', { name: 'notes.txt', exact: true }).click();
  let dl = page.waitForEvent('download');
  await win.getByRole('button', { name: 'Download' }).click();
  dl = await dl;
  assert.equal(dl.suggestedFilename(), 'notes.txt');
  assert.equal(readFileSync(await dl.path(), 'utf8'), 'hello router\n');
  await win.getByRole('cell', { name: 'site', exact: true }).click();
  dl = page.waitForEvent('download');
  await win.getByRole('button', { name: 'Download' }).click();
  assert.equal((await dl).suggestedFilename(), 'site.zip');

  // The table reads no contents, a row's dialog does.
  await win.getByRole('cell', { name: 'notes.txt', exact: true }).dblclick();
  const dlg = page.getByRole('dialog', { name: 'File <notes.txt>' });
  await page.waitForFunction(() => [...document.querySelectorAll('textarea')].some((t) => t.value === 'hello router\n'));
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  // A name that is markup stays text.
  const bad = '<img src=x onerror="window.__pwned=1">.txt';
  await win.getByLabel('Upload into').selectOption({ index: 0 });
  await chooser('Upload files…', { name: bad, mimeType: 'text/plain', buffer: Buffer.from('x') });
  await win.getByRole('cell', { name: bad, exact: true }).waitFor();
  assert.ok(files().some((f) => f.name === bad), 'the top level is the empty folder');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await win.locator('img').count(), 0);
  await win.getByRole('button', { name: 'Close' }).click();
});

test('page studio: the sets, previews, check, a copy, making it active and deleting', async () => {
  const { r, page } = ctx;
  await menu(page, 'Hotspot Pages');
  const win = page.getByRole('dialog', { name: 'Hotspot Page Studio' });
  const hotspot = win.getByRole('option', { name: /^hotspot\s*active/ });
  await hotspot.getByText('10 files', { exact: false }).waitFor();

  const frames = win.locator('iframe');
  await frames.nth(3).waitFor();
  assert.equal(await frames.count(), 4);
  for (let i = 0; i < 4; i++) assert.equal(await frames.nth(i).getAttribute('sandbox'), 'allow-scripts allow-forms');
  assert.deepEqual(await win.locator('figcaption').allTextContents(), ['Login', 'Wrong voucher', 'Logged in', 'Logged out']);
  // Each frame shows its page once it has loaded: until then it holds an empty document.
  const wrong = win.frameLocator('iframe[title="Wrong voucher"]');
  const plain = win.frameLocator('iframe[title="Login"]');
  await wrong.getByRole('alert').getByText('invalid username or password').waitFor();
  await plain.getByText('Enter your voucher code to get online').waitFor();
  assert.match(await frames.nth(1).getAttribute('src'), /\/hspreview\/hotspot\/login\.html\?state=error&_=\d+$/);
  assert.notEqual(await wrong.locator('body').innerText(), await plain.locator('body').innerText());
  await win.getByRole('region', { name: 'Pre-flight check' }).getByText('OK', { exact: true }).first().waitFor();

  assert.equal(await ask(page, () => win.getByRole('button', { name: 'New copy of the default pages' }).click(),
    'hotspot-custom'), 'New folder name');
  await toastSays('Copied the default pages to hotspot-custom. Edit them in Files or download, edit and upload again.');
  assert.ok(files().some((f) => f.name === 'hotspot-custom/login.html'));

  await win.getByRole('button', { name: 'Make active' }).click();
  await toastSays('hotspot-custom is now the hotspot login page');
  const profiles = r.api([['/ip/hotspot/profile/print', {}]])[0].rows;
  assert.ok(profiles.some((p) => p['html-directory'] === 'hotspot-custom'), JSON.stringify(profiles));
  await win.getByRole('button', { name: 'Active on the hotspot' }).waitFor();
  await win.getByRole('button', { name: 'Delete' }).click();
  await toastSays('Make another set active first');
  assert.ok(files().some((f) => f.name === 'hotspot-custom/login.html'));

  // Once the default set is active again the copy goes, after a question.
  await win.locator('.hsitem', { has: page.locator('b', { hasText: /^hotspot$/ }) }).click();
  await win.getByRole('button', { name: 'Make active' }).click();
  await toastSays('hotspot is now the hotspot login page');
  // The toast comes before the list is read again: until then the copy still shows as active,
  // and its Delete would refuse without a question.
  await hotspot.waitFor();
  await win.locator('.hsitem', { hasText: 'hotspot-custom' }).click();
  await win.getByRole('heading', { name: 'hotspot-custom' }).waitFor();
  assert.equal(await ask(page, () => win.getByRole('button', { name: 'Delete' }).click(), true),
    'Delete the folder hotspot-custom and all its files?');
  await win.locator('.hsitem', { hasText: 'hotspot-custom' }).waitFor({ state: 'detached' });
  assert.ok(!files().some((f) => f.name.startsWith('hotspot-custom')));
});

// A folder tree on disk: name -> text, under a fresh temporary folder; returns the tree's root.
const made = [];
after(() => made.forEach((d) => rmSync(d, { recursive: true, force: true })));
function tree(root, entries) {
  made.push(mkdtempSync(path.join(os.tmpdir(), 'nelvar-tree-')));
  const base = path.join(made[made.length - 1], root);
  for (const [name, text] of Object.entries(entries)) {
    mkdirSync(path.dirname(path.join(base, name)), { recursive: true });
    writeFileSync(path.join(base, name), text);
  }
  return base;
}

// Drops a folder of this machine onto an element the way a file manager does, so that the page
// meets real directory entries.
async function dropFolder(page, target, dir) {
  const box = await target.boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: [dir], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await cdp.detach();
}

test('files: a folder through "Upload folder…" and a dropped folder keep their paths', async () => {
  const { page } = ctx;
  await menu(page, 'Files');
  const win = page.getByRole('dialog', { name: 'File List' });
  await win.getByLabel('Upload into').selectOption('site');

  const picked = page.waitForEvent('filechooser');
  await win.getByRole('button', { name: 'Upload folder…' }).click();
  await (await picked).setFiles(tree('design', { 'index.html': '<p>hi</p>', 'img/logo.txt': 'logo' }));
  await toastSays('2 file(s) uploaded');
  let names = files().map((f) => f.name);
  assert.ok(names.includes('site/design/index.html') && names.includes('site/design/img/logo.txt'), names.join(' '));

  await win.getByLabel('Upload into').selectOption({ index: 0 });
  await dropFolder(page, win, tree('dropped', { 'a.txt': 'A', 'deep/er/b.txt': 'B' }));
  await toastSays('2 file(s) uploaded');
  names = files().map((f) => f.name);
  assert.ok(names.includes('dropped/a.txt') && names.includes('dropped/deep/er/b.txt'), names.join(' '));
  await win.getByRole('button', { name: 'Close' }).click();
});

test('page studio: a design installs from a dropped folder and a .zip; its outside host joins the walled garden', async () => {
  const { r, page } = ctx;
  await menu(page, 'Hotspot Pages');
  const win = page.getByRole('dialog', { name: 'Hotspot Page Studio' });
  await win.getByRole('option', { name: /^hotspot\s*active/ }).waitFor();
  const login = '<html><body><form action="$(link-login-only)" method="post"></form>' +
    '<a href="https://terms.example.invalid/rules">Rules</a><link rel="stylesheet" href="css/style.css"></body></html>';

  // A dropped folder (beside the previews, whose frames take their own drops): its own name is
  // offered and gives way to the set's.
  const named = answered('studio-set');
  await dropFolder(page, win.getByRole('listbox', { name: 'Login page sets' }), tree('mydesign', { 'login.html': login, 'css/style.css': 'body{}' }));
  assert.equal(await named, 'Name of the new page set folder');
  await toastSays('2 files installed in studio-set');
  const names = files().map((f) => f.name);
  assert.ok(names.includes('studio-set/login.html') && names.includes('studio-set/css/style.css'), names.join(' '));
  await win.getByRole('heading', { name: 'studio-set' }).waitFor();

  const finding = win.getByRole('region', { name: 'Pre-flight check' }).locator('.hsfind', { hasText: 'terms.example.invalid' });
  await finding.getByRole('button', { name: 'Add to walled garden' }).click();
  await toastSays('1 host(s) allowed before login');
  const garden = r.api([['/ip/hotspot/walled-garden/print', {}]])[0].rows;
  assert.ok(garden.some((g) => g['dst-host'] === 'terms.example.invalid'), JSON.stringify(garden));

  // A .zip through the button: the archive's name is offered, its files land in the set.
  const asks = [];
  const replies = [true, 'zipdesign'];
  const onAsk = (d) => {
    asks.push(d.message());
    const i = asks.length - 1;
    d.accept(typeof replies[i] === 'string' ? replies[i] : undefined).catch(() => { asks[i] += ' (closed before its answer)'; });
  };
  page.on('dialog', onAsk);
  const picked = page.waitForEvent('filechooser');
  await win.getByRole('button', { name: 'Upload folder or .zip…' }).click();
  await (await picked).setFiles({ name: 'zip-design.zip', mimeType: 'application/zip', buffer: zipOf({ 'login.html': login, 'img/x.txt': 'x' }) });
  await toastSays('2 files installed in zipdesign');
  page.off('dialog', onAsk);
  assert.deepEqual(asks, ['Upload a .zip archive? (Cancel to choose a folder instead)', 'Name of the new page set folder']);
  assert.ok(files().some((f) => f.name === 'zipdesign/img/x.txt'));
  await win.getByRole('heading', { name: 'zipdesign' }).waitFor();
});
