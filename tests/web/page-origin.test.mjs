// Pages and files that users store are served on the ports of the browser console, on its
// origin. In Chromium: a guest still logs in through the portal (CHAP, and the plain form
// without script), sees its status and logs out, also when the browser holds back the portal's
// cookie from a sandboxed page's post; and a write user's pages read nothing the console keeps
// and put no service worker in front of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, newPage, until } from './harness.mjs';

const ctx = consoleSuite({ loggedIn: false });

// What a stored page's script can reach, written into the page for the test to read. The page
// runs in a sandbox: what refuses it is the browser's SecurityError, and any other error is
// written out as it is.
const PROBE = `<pre id="probe">running</pre><script>
(async () => {
  const got = {};
  const refusal = (e) => (e.name === 'SecurityError' ? 'refused' : e.name + ': ' + e.message);
  try { got.storage = localStorage.getItem('nelvar.probe'); } catch (e) { got.storage = refusal(e); }
  try {
    await navigator.serviceWorker.register('/sw.js', { scope: '/' });
    got.worker = 'registered';
  } catch (e) { got.worker = refusal(e); }
  document.getElementById('probe').textContent = JSON.stringify(got);
})();
</script>`;

// A worker that would see every console login on its origin.
const WORKER = `self.addEventListener('fetch', (e) => {
  if (e.request.url.endsWith('/gui/login')) e.request.clone().text().then((t) => fetch('/stolen?' + encodeURIComponent(t)));
});`;

const portalUp = async (page, base) => until(async () => (await page.goto(base + '/login')).status() === 200);

test('a guest logs in through the portal: CHAP and the plain form, on both ports, also when its cookie is held back', async () => {
  const { r, browser, errors } = ctx;
  const voucher = r.api([['/ip/hotspot/user/print', {}]])[0].rows.find((u) => u.comment === 'sample voucher');
  assert.ok(voucher, 'the sample voucher');
  // A cookie set without SameSite counts as SameSite=Lax; Chromium sends it with a post from
  // a sandboxed page only while it is new. Set as Lax outright, it stands for an older one.
  const cases = [
    { port: r.ports.winbox, script: true, aged: false },
    { port: r.ports.www, script: true, aged: true },
    { port: r.ports.www, script: false, aged: false },
    { port: r.ports.winbox, script: false, aged: true },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c);
    const context = await browser.newContext({ javaScriptEnabled: c.script });
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    const posts = [];
    page.on('request', (req) => req.method() === 'POST' && posts.push(req.url()));
    // The answer to the login greets the guest and moves on to the status by itself after
    // 2 s, which a busy machine's browser can pass before a locator looks: its text is read
    // from the answer as it comes.
    const answers = [];
    page.on('response', (res) => {
      if (res.request().method() === 'POST') answers.push(res.text().catch((e) => String(e)));
    });
    const greeted = async () => (await Promise.all(answers)).some((t) => t.includes('You are connected'));
    const base = 'http://127.0.0.1:' + c.port;
    assert.ok(await portalUp(page, base), 'the portal answers: ' + what);
    const [cookie] = await context.cookies(base);
    assert.equal(cookie?.name, 'nelvar_dev', what);
    if (c.aged) await context.addCookies([{ ...cookie, sameSite: 'Lax' }]);

    await page.getByLabel('Voucher code').fill(voucher.name);
    await page.getByLabel('Password').fill(voucher.password);
    await page.getByRole('button', { name: 'Connect' }).click();
    // Without script the router's page that sends the post again asks for a click.
    if (c.aged && !c.script) await page.getByRole('button', { name: 'Continue' }).click();
    assert.ok(await until(greeted), 'the login is answered with the greeting: ' + what);
    if (c.aged) assert.equal(posts.length, 2, 'the post came back to be sent again: ' + what);
    // The page refreshes to the status on its own.
    await page.getByText('Logged in by ' + (c.script ? 'http-chap' : 'http-pap')).waitFor();
    const active = r.api([['/ip/hotspot/active/print', {}]])[0].rows;
    assert.equal(active.length, 1, what);
    await page.getByRole('link', { name: 'Log out' }).click();
    await page.getByText('You have logged out').waitFor();
    assert.deepEqual(r.api([['/ip/hotspot/active/print', {}]])[0].rows, [], what);
    await context.close();
  }
});

test("a write user's page at the site root and login page read nothing of the console's origin and register no worker", async () => {
  const { r, browser, errors } = ctx;
  r.api([['/user/add', { name: 'w', group: 'write', password: 'pw' }]]);
  // The login page itself: a keyword argument is no query word, and the first file listed is
  // the page after a login, which moves on to /status by itself two seconds after it loads.
  const login = r.api([['/file/print', { '.proplist': 'name,contents' }]])[0].rows
    .find((f) => f.name === 'hotspot/login.html').contents;
  assert.match(login, /<form name="login"/);
  assert.doesNotMatch(login, /http-equiv="refresh"/);
  const put = r.api([
    ['/file/add', { name: 'hotspot/x48.html', contents: '<!doctype html><title>x48</title>' + PROBE }],
    ['/file/add', { name: 'hotspot/sw.js', contents: WORKER }],
    ['/file/set', { numbers: 'hotspot/login.html', contents: login.replace('</body>', PROBE + '</body>') }],
  ], { user: 'w', password: 'pw' });
  assert.deepEqual(put.map((x) => x.error), [undefined, undefined, undefined]);

  const page = await newPage(browser, errors);
  for (const port of [r.ports.winbox, r.ports.www]) {
    const origin = 'http://127.0.0.1:' + port;
    // What the console keeps on its origin.
    await page.goto(origin + '/');
    await page.evaluate(() => localStorage.setItem('nelvar.probe', 'kept by the console'));
    assert.ok(await portalUp(page, origin));
    for (const path of ['/x48.html', '/login']) {
      assert.equal((await page.goto(origin + path))?.url(), origin + path);
      await page.waitForFunction(() => {
        const probe = document.getElementById('probe');
        return probe && probe.textContent !== 'running';
      });
      assert.deepEqual(JSON.parse(await page.textContent('#probe')), { storage: 'refused', worker: 'refused' }, origin + path);
    }
    // Not even a page of the origin's own makes a worker of a stored file: the browser asks for
    // the script, and the router refuses it with 403. The page must be that page, on that
    // origin, and no portal page still in its place: there the sandbox refuses anything.
    const own = origin + '/gui/schema';
    assert.equal((await page.goto(own))?.url(), own);
    await page.waitForFunction(([url, at]) => location.href === url && self.origin === at, [own, origin]);
    const worker = await page.evaluate(async () => {
      try {
        await navigator.serviceWorker.register('/sw.js', { scope: '/' });
        return 'registered';
      } catch (e) {
        return e.name + ': ' + e.message;
      }
    });
    assert.match(worker, /^TypeError: .*\(403\)/, origin);
    assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0, origin);
  }
});
