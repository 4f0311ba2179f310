// A page set's pages run in an origin of their own, yet load their set's web font and read its
// files with their script: at the site root on both web ports and on a lab router under /r/.
// Other origins read nothing else: the pages, the browser console's files and calls, REST,
// downloads and previews answer without leave to do so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRouter, launchBrowser, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FONT = readFileSync(path.join(here, '../../node_modules/@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2'));
const ctx = { errors: [] };

// The page writes what its font and its fetches came to; the console's script, which it also
// tries, is no file of its set. No "$(": the page language would take it for a tag.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>fnt</title>
<link rel="stylesheet" href="f.css"></head>
<body><p style="font-family: PortalFace, serif">Welcome</p><pre id="probe">running</pre><script>
(async function () {
  var got = {};
  var face = Array.from(document.fonts).find(function (f) { return f.family.replace(/"/g, '') === 'PortalFace'; });
  if (face) { try { await face.load(); } catch (e) {} got.font = face.status; } else { got.font = 'no face'; }
  try { got.fetch = (await (await fetch('f.css')).text()).indexOf('PortalFace') >= 0 ? 'read' : 'wrong text'; } catch (e) { got.fetch = String(e); }
  try { await (await fetch('app.js')).text(); got.console = 'read'; } catch (e) { got.console = 'refused'; }
  document.getElementById('probe').textContent = JSON.stringify(got);
})();
</script></body></html>`;
const CSS = '@font-face { font-family: PortalFace; src: url(f.woff2) format("woff2"); }\n';

// A console login's token at base (a router's root, or a lab router's /r/<id>).
async function consoleToken(base) {
  const res = await fetch(base + '/gui/login', { method: 'POST', body: JSON.stringify({ host: '127.0.0.1', user: 'admin', password: '' }) });
  const body = await res.json();
  assert.ok(body.t, base + ': ' + JSON.stringify(body));
  return body.t;
}

// Stores the page, its style sheet and its font in the router's active page set.
async function storeSet(base) {
  const form = new FormData();
  for (const [name, data] of [['fnt.html', PAGE], ['f.css', CSS], ['f.woff2', FONT]]) {
    form.append('path', name);
    form.append('file', new Blob([data]), name);
  }
  const t = await consoleToken(base);
  const res = await (await fetch(base + '/gui/files/upload?dir=hotspot&t=' + t, { method: 'POST', body: form })).json();
  assert.deepEqual(res, { saved: ['hotspot/fnt.html', 'hotspot/f.css', 'hotspot/f.woff2'], errors: null }, base);
  return t;
}

before(async () => {
  ctx.r = await startRouter();
  ctx.browser = await launchBrowser();
  const www = 'http://127.0.0.1:' + ctx.r.ports.www;
  ctx.roots = [www, 'http://127.0.0.1:' + ctx.r.ports.winbox];
  ctx.token = await storeSet(www);
  // A lab router, served through the primary's port.
  const add = await (await fetch(www + '/lab/add', { method: 'POST', body: JSON.stringify({ t: ctx.token, kind: 'router', model: 'hap-ac2' }) })).json();
  assert.ok(add.ok, JSON.stringify(add));
  const running = await until(async () => {
    const view = await (await fetch(www + '/lab/state?t=' + ctx.token)).json();
    return view.devices.find((d) => d.id === add.id)?.state === 'running';
  });
  assert.ok(running, 'the lab router runs');
  ctx.lab = www + '/r/' + add.id;
  ctx.labToken = await storeSet(ctx.lab);
});

after(async () => {
  await ctx.browser?.close();
  await ctx.r?.stop();
  assert.deepEqual(ctx.errors, [], 'no uncaught script error');
});

test("a page of the set renders with its set's font and reads its files, at the site root on both ports and on a lab router", async () => {
  for (const base of [...ctx.roots, ctx.lab]) {
    const context = await ctx.browser.newContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => ctx.errors.push(e.message));
    const blocked = [];
    page.on('console', (m) => /CORS|Access-Control/i.test(m.text()) && blocked.push(m.text()));
    const url = base + '/fnt.html';
    // The portal serves pages once the simulation has brought a hotspot port up.
    assert.ok(await until(async () => (await page.goto(url)).status() === 200), url);
    assert.equal(page.url(), url);
    await page.waitForFunction(() => document.getElementById('probe')?.textContent !== 'running');
    const got = JSON.parse(await page.textContent('#probe'));
    assert.deepEqual(got, { font: 'loaded', fetch: 'read', console: 'refused' }, url);
    // The browser refuses no load of the set's own; only the console's script.
    assert.deepEqual(blocked.filter((t) => !/\/app\.js/.test(t)), [], url);
    await context.close();
  }
});

test('only the set\'s files answer other origins, and never with credentials', async () => {
  const [www, winbox] = ctx.roots;
  const cases = [
    // The set's files, wherever the portal serves them.
    [www + '/f.woff2', true],
    [winbox + '/f.css', true],
    [winbox + '/hotspot/f.woff2', true],
    [www + '/md5.js', true],
    [ctx.lab + '/f.woff2', true],
    [ctx.lab + '/style.css', true],
    // Pages, also unrendered; the console's files and calls; REST; downloads and previews.
    [winbox + '/fnt.html', false],
    [www + '/login', false],
    [winbox + '/hotspot/login.html', false],
    [ctx.lab + '/fnt.html', false],
    [winbox + '/', false],
    [winbox + '/app.js', false],
    [winbox + '/fonts/plex-sans-400.woff2', false],
    [ctx.lab + '/app.js', false],
    [winbox + '/gui/schema', false],
    [winbox + '/gui/info?t=' + ctx.token, false],
    [winbox + '/gui/files/download?name=hotspot/f.woff2&t=' + ctx.token, false],
    [ctx.lab + '/gui/files/download?name=hotspot/f.css&t=' + ctx.labToken, false],
    [winbox + '/hspreview/hotspot/f.woff2', false],
    [www + '/rest/system/identity', false],
  ];
  for (const [url, open] of cases) {
    for (const method of open ? ['GET', 'HEAD'] : ['GET']) {
      const headers = { Origin: 'null' };
      if (url.includes('/rest/')) headers.Authorization = 'Basic ' + Buffer.from('admin:').toString('base64');
      const res = await fetch(url, { method, headers });
      const what = method + ' ' + url;
      assert.equal(res.status, 200, what);
      assert.equal(res.headers.get('access-control-allow-origin'), open ? '*' : null, what);
      assert.equal(res.headers.get('access-control-allow-credentials'), null, what);
    }
  }
});
