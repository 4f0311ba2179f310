// The Files window and the Hotspot Page Studio against the router's file store, checked through
// its API; uploads go through the browser's own file chooser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { consoleSuite, menu } from './harness.mjs';

const ctx = consoleSuite();

const files = () => ctx.r.api([['/file/print', {}]])[0].rows;
const toastSays = (text) => ctx.page.locator('#toasts .toast', { hasText: text }).first().waitFor();
// Answers the page's next question with text (a prompt), true (accept) or false (dismiss).
const answer = (reply) => new Promise((res) => ctx.page.once('dialog', (d) => {
  res(d.message());
  if (reply === false) d.dismiss();
  else d.accept(reply === true ? undefined : reply);
}));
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

  const asked = answer('site');
  await win.getByRole('button', { name: 'New folder' }).click();
  assert.equal(await asked, 'Folder name (use / for sub-folders)');
  await win.getByLabel('Upload into').locator('option[value="site"]').waitFor({ state: 'attached' });
  assert.ok(files().some((f) => f.name === 'site' && f.type === 'directory'));

  // An archive into the chosen folder, extracted on yes.
  await win.getByLabel('Upload into').selectOption('site');
  const zipQ = answer(true);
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
  const wrong = win.frameLocator('iframe[title="Wrong voucher"]');
  await wrong.locator('body').waitFor();
  assert.match(await frames.nth(1).getAttribute('src'), /\/hspreview\/hotspot\/login\.html\?state=error&_=\d+$/);
  assert.notEqual(await wrong.locator('body').innerText(), await win.frameLocator('iframe[title="Login"]').locator('body').innerText());
  await win.getByRole('region', { name: 'Pre-flight check' }).getByText('OK', { exact: true }).first().waitFor();

  const asked = answer('hotspot-custom');
  await win.getByRole('button', { name: 'New copy of the default pages' }).click();
  assert.equal(await asked, 'New folder name');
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
  await win.locator('.hsitem', { hasText: 'hotspot-custom' }).click();
  await win.getByRole('heading', { name: 'hotspot-custom' }).waitFor();
  const q = answer(true);
  await win.getByRole('button', { name: 'Delete' }).click();
  assert.equal(await q, 'Delete the folder hotspot-custom and all its files?');
  await win.locator('.hsitem', { hasText: 'hotspot-custom' }).waitFor({ state: 'detached' });
  assert.ok(!files().some((f) => f.name.startsWith('hotspot-custom')));
});
