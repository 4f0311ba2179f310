// The Configuration Transfer window: export, import after an analysis, the real-router form;
// checked through the router's API and the requests the page makes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { consoleSuite, menu, toastSays as toastSaysOn } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const ctx = consoleSuite({
  // A comment that is markup must come out of the export, the analysis and the report as text.
  setup: (r) => r.api([['/ip/firewall/filter/add', { chain: 'input', action: 'accept', comment: HOSTILE }]]),
});

const toastSays = (text) => toastSaysOn(ctx.page, text);
const win = () => ctx.page.getByRole('dialog', { name: 'Configuration Transfer' });
// The body of the next POST to a call, as the page sends it.
const nextBody = (call) => ctx.page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/gui/' + call)
  .then((r) => r.postDataJSON());

test('no Wi-Fi on this PC without a radio', async () => {
  const { page } = ctx;
  await page.getByRole('dialog', { name: 'Dashboard' }).getByRole('button', { name: 'Change model' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Wi-Fi on this PC' }).count(), 0);
});

test('script colouring escapes before it colours', async () => {
  const cases = [
    ['# a <b>note</b>', '<span class="c-cm"># a &lt;b&gt;note&lt;/b&gt;</span>'],
    ['/ip address', '<span class="c-path">/ip address</span>'],
    [':put 1', '<span class="c-kw">:put 1</span>'],
    ['add name=a comment="x \\" y=1" disabled=no',
      '<span class="c-kw">add</span> <span class="c-key">name</span>=a <span class="c-key">comment</span>=' +
      '<span class="c-str">"x \\" y=1"</span> <span class="c-key">disabled</span>=no'],
    ['    set Bad=1 x.y-z=<i>', '    <span class="c-kw">set</span> Bad=1 <span class="c-key">x.y-z</span>=&lt;i&gt;'],
    ['address=1 removed', '<span class="c-key">address</span>=1 removed'],
  ];
  for (const [text, html] of cases) assert.equal(await ctx.page.evaluate((t) => hlRSC(t), text), html, text);
});

test('export: status, colours, options, copy, download and save', async () => {
  const { page } = ctx;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await menu(page, 'Config Transfer');
  const w = win();
  const status = w.getByRole('status', { name: 'Export status' });
  await page.waitForFunction(() => /^\d+ commands, \d+ lines/.test(document.querySelector('.xexport .msg')?.textContent || ''));
  const [, cmds, lines] = /^(\d+) commands, (\d+) lines/.exec(await status.textContent());
  assert.ok(+cmds > 0 && +lines > +cmds, await status.textContent());
  const pre = w.getByLabel('Exported script');
  assert.ok(await pre.locator('span.c-path').count() > 0);
  assert.ok(await pre.locator('span.c-key').count() > 0);
  // Only the lines in view are laid out; the rule's comment shows, as written, once scrolled to.
  await pre.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await pre.getByText('comment="<img src=x onerror=', { exact: false }).first().waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await pre.evaluate((el) => { el.scrollTop = 0; });

  const pw = w.getByLabel('Include passwords and keys (vouchers, PPP secrets, Wi-Fi keys)');
  assert.ok(await pw.isChecked());
  const body = nextBody('config/export');
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/gui/config/export');
  await pw.uncheck();
  const sent = await body;
  const fresh = (await (await answer).json()).script;
  assert.equal(sent.sensitive, false);
  assert.equal(sent.wrap, true);
  assert.ok(!sent.sections.includes('services') && sent.sections.length > 0, sent.sections.join(','));
  // The lines in view are the start of the new script.
  await page.waitForFunction((want) => {
    const text = document.querySelector('.xexport pre.rsc').textContent;
    return text.length > 0 && want.startsWith(text);
  }, fresh);

  // Copy and download give the script on show.
  const script = fresh;
  await w.getByRole('button', { name: 'Copy' }).click();
  await toastSays('Copied to the clipboard');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), script);
  const identity = ctx.r.api([['/system/identity/print', {}]])[0].rows[0].name;
  const dl = page.waitForEvent('download');
  await w.getByRole('button', { name: 'Download .rsc' }).click();
  const file = await dl;
  assert.equal(file.suggestedFilename(), identity + '.rsc');
  assert.equal(readFileSync(await file.path(), 'utf8'), script);

  // Saving twice leaves one file with the script; each save shows its own toast.
  for (let i = 0; i < 2; i++) {
    await w.getByRole('button', { name: 'Save to router files' }).click();
    await toastSays('Saved as ' + identity + '.rsc in Files');
  }
  const rows = ctx.r.api([['/file/print', {}]])[0].rows.filter((f) => f.name === identity + '.rsc');
  assert.equal(rows.length, 1);
  assert.equal(rows[0].contents, script);
});

test('import: a router file, pasted text, text without commands, a backup', async () => {
  const { page } = ctx;
  const w = win();
  await w.getByRole('tab', { name: 'Import a configuration' }).click();
  const identity = ctx.r.api([['/system/identity/print', {}]])[0].rows[0].name;
  const pick = w.locator('.ximport select').first();
  await pick.locator('option[value="' + identity + '.rsc"]').waitFor({ state: 'attached' });
  await pick.selectOption(identity + '.rsc');
  const analysis = w.getByRole('region', { name: 'Analysis' });
  await analysis.getByText('This file comes from the same model as the simulator (RB4011iGS+).').waitFor();

  const paste = async (text) => {
    await w.getByRole('button', { name: 'Paste text…' }).click();
    const box = page.getByRole('dialog', { name: 'Paste a RouterOS script' });
    await box.getByRole('textbox').fill(text);
    await box.getByRole('button', { name: 'Use this text' }).click();
  };
  await paste('just some words\nnothing here');
  await analysis.getByText('No RouterOS commands found in this file.').waitFor();
  assert.equal(await analysis.getByRole('button', { name: 'Import' }).count(), 0);

  await paste('/ip address add address=10.9.9.1/24 interface=ether2 comment="' + HOSTILE.replace(/"/g, '\\"') + '"');
  await analysis.getByText('pasted script — 1 commands', { exact: false }).waitFor();
  // An /ip address line reads as a full configuration: replacing asks first, and No sends nothing.
  let asked = null;
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  let early = false;
  const watch = (r) => { if (r.url().includes('/gui/config/import')) early = true; };
  page.on('request', watch);
  await analysis.getByRole('button', { name: 'Import' }).click();
  page.off('request', watch);
  assert.equal(asked, 'Replace the simulator configuration with this file?');
  assert.equal(early, false);
  await analysis.getByLabel('Merge into the current configuration (add or update items)').check();
  const imp = nextBody('config/import');
  await analysis.getByRole('button', { name: 'Import' }).click();
  const sent = await imp;
  assert.equal(sent.replace, false);
  assert.equal(sent.model, '');
  const report = w.getByRole('region', { name: 'Import report' });
  await report.getByText(/^Imported 1 commands in /).waitFor();
  assert.ok(ctx.r.api([['/ip/address/print', {}]])[0].rows.some((a) => a.address === '10.9.9.1/24'));
  // With no problem every line is listed, the command as text.
  await report.getByRole('cell', { name: 'ip address add', exact: false }).first().waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // An export carries no login passwords: a user that the file adds and the router lacks comes
  // without one, as the Replace choice says before the import and the report after it.
  await paste('/user\nadd group=read name=kim\n/ip address add address=10.9.9.2/24 interface=ether2');
  await analysis.getByText('Keeps your admin login, the other users and files. The users kim of the file, which this router lacks, come back without a password: an export carries none.').waitFor();
  await analysis.getByLabel('Merge into the current configuration (add or update items)').check();
  await analysis.getByRole('button', { name: 'Import' }).click();
  await report.getByText('Users added without a password: kim. Set one for each under System > Users.').waitFor();

  // A backup is never read nor sent.
  let sentAny = false;
  const spy = (r) => { if (/\/gui\/(config\/analyze|files\/upload)/.test(r.url())) sentAny = true; };
  page.on('request', spy);
  const chooser = page.waitForEvent('filechooser');
  await w.getByRole('button', { name: 'Choose file…' }).click();
  await (await chooser).setFiles({ name: 'router.backup', mimeType: 'application/octet-stream', buffer: Buffer.from([0x88, 0xac, 0xa1, 0xb1]) });
  await analysis.getByText('router.backup is a binary RouterOS backup.', { exact: false }).waitFor();
  await analysis.getByText('/export show-sensitive file=myrouter').waitFor();
  page.off('request', spy);
  assert.equal(sentAny, false);
});

test('real router: defaults for empty ports, the kept form, errors as text, one window', async () => {
  const { page } = ctx;
  await page.evaluate(() => openTransfer('real'));
  const w = win();
  assert.equal(await page.getByRole('dialog', { name: 'Configuration Transfer' }).count(), 1);
  assert.equal(await w.getByRole('tab', { name: 'Real router (clone or send)' }).getAttribute('aria-selected'), 'true');
  await w.getByLabel('Router address').fill(' 127.0.0.9 ');
  await w.getByLabel('Password', { exact: true }).fill('hunter2');
  for (const p of ['API port', 'SSH port', 'FTP port']) await w.getByLabel(p).fill('');
  await w.getByLabel('FTP port').fill('abc');

  // The bridge's own error (or any error the call gives) shows as text, not markup.
  await page.route('**/gui/real/probe?*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: HOSTILE }) }));
  const body = nextBody('real/probe');
  await w.getByRole('button', { name: 'Test connection' }).click();
  const sent = await body;
  assert.deepEqual([sent.host, sent.apiPort, sent.ftpPort, sent.sshPort, sent.method], ['127.0.0.9', 8728, 21, 22, 'auto']);
  const out = w.getByRole('region', { name: 'Connection result' });
  await out.locator('.err', { hasText: HOSTILE }).waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(await w.getByRole('button', { name: 'Test connection' }).isEnabled());
  await page.unroute('**/gui/real/probe?*');

  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('nelvar.realrouter')));
  assert.deepEqual(kept, { host: '127.0.0.9', user: 'admin', apiPort: 8728, ftpPort: 21, sshPort: 22, method: 'auto' });

  // The real call as it stands today: its error comes back as bad text.
  await w.getByRole('button', { name: 'Check ports' }).click();
  await out.locator('.err').filter({ hasNotText: HOSTILE }).waitFor();
  assert.ok((await out.locator('.err').textContent()).length > 0);
});

test('Files and the Page Studio open their tabs of this window', async () => {
  const { page } = ctx;
  const identity = ctx.r.api([['/system/identity/print', {}]])[0].rows[0].name;
  await page.evaluate(() => openFiles());
  const files = page.getByRole('dialog', { name: 'File List' });
  await files.getByText(identity + '.rsc', { exact: true }).click();
  await files.getByRole('button', { name: 'Import .rsc…' }).click();
  const w = win();
  assert.equal(await w.getByRole('tab', { name: 'Import a configuration' }).getAttribute('aria-selected'), 'true');
  await w.getByRole('region', { name: 'Analysis' })
    .getByText('This file comes from the same model as the simulator (RB4011iGS+).').waitFor();

  await page.evaluate(() => openPageStudio('hotspot'));
  await page.getByRole('dialog', { name: 'Hotspot Page Studio' }).getByRole('button', { name: 'Send to a real router…' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[role="tab"]')]
    .some((t) => t.textContent === 'Real router (clone or send)' && t.getAttribute('aria-selected') === 'true'));
});
