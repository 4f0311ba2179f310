// Times the browser console in headless Chromium (fresh profile) against the real program:
// navigation to a usable login form, Connect to the drawn front panel, the Firewall window on
// 10,000 filter rules next to the same print through /gui/exec from this process, and the
// longest main-thread task while that window refreshes and is scrolled top to bottom for 5 s.
// Usage: [RUNS=n] node bench/console.mjs [path to nelvar]
import { median, printer, withRouter } from './browser.mjs';

const RULES = 10000;
const RUNS = +(process.env.RUNS || 5);

const line = printer(58);

await withRouter(async ({ r, browser }) => {
  // A fresh context per run: nothing cached from the run before.
  const fresh = async () => {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    return [ctx, await ctx.newPage()];
  };

  // The same browser's navigation to a bare answer of the same server: the floor under the
  // console's own figure on this machine at this moment.
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    const [ctx, page] = await fresh();
    const t0 = Date.now();
    await page.goto(r.url + 'gui/state');
    bare.push(Date.now() - t0);
    await ctx.close();
  }

  // The page notes, on its own clock from the start of the navigation, the first frame at which
  // the login form is usable: shown, Connect enabled and the menus loaded.
  const noteUsable = () => {
    const check = () => {
      if (typeof S === 'object' && Object.keys(S.menus).length > 0 && !document.querySelector('#login').hidden &&
        !document.querySelector('#connect').disabled) window.__usable = performance.now();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  };
  // From the form's submit to the first drawn port of the front panel, on the page's clock.
  const timeConnect = (page) => page.evaluate(() => new Promise((resolve) => {
    let t0 = 0;
    $('#loginForm').addEventListener('submit', () => { t0 = performance.now(); }, true);
    const obs = new MutationObserver(() => {
      if (t0 && document.querySelector('svg.fpanel g.port')) {
        obs.disconnect();
        resolve(performance.now() - t0);
      }
    });
    obs.observe(document.body, { childList: true, subtree: true });
  }));

  // The navigation's figure runs from the bench's request to the moment the page found its form
  // usable, both on this machine's wall clock: what the tool takes afterwards to notice (waiting
  // for the load event, injecting its own script, polling) is the tool's, printed apart.
  const nav = [], navIn = [], noticed = [], connect = [];
  for (let i = 0; i < RUNS; i++) {
    const [ctx, page] = await fresh();
    await page.addInitScript(noteUsable);
    const t0 = performance.timeOrigin + performance.now();
    await page.goto(r.url);
    await page.waitForFunction(() => window.__usable !== undefined, null, { polling: 'raf' });
    noticed.push(performance.timeOrigin + performance.now() - t0);
    const [origin, usable] = await page.evaluate(() => [performance.timeOrigin, window.__usable]);
    nav.push(origin + usable - t0);
    navIn.push(usable);
    const took = timeConnect(page);
    await page.getByRole('button', { name: 'Connect' }).click();
    connect.push(await took);
    await ctx.close();
  }
  line('navigation to a bare JSON answer (median of ' + RUNS + ')', median(bare), 'the peer');
  line('navigation to a usable login form (median of ' + RUNS + ')', median(nav), 'goal <= 300 ms');
  line('  the same on the page\'s own clock', median(navIn));
  line('  the same as noticed by the test tool', median(noticed));
  line('Connect to the drawn front panel, page clock (median of ' + RUNS + ')', median(connect), 'goal <= 500 ms');

  // 10,000 filter rules through an imported script.
  const gui = async (body) => (await fetch(r.url + 'gui/' + body.call, { method: 'POST', body: JSON.stringify(body) })).json();
  const t = (await gui({ call: 'login', host: '127.0.0.1', user: 'admin', password: '' })).t;
  const before = (await gui({ call: 'exec', t, cmd: '/ip/firewall/filter/print' })).items.length;
  const TOTAL = before + RULES;
  const script = ['/ip firewall filter'];
  for (let i = 0; i < RULES; i++) script.push(`add chain=forward action=accept src-address=10.${i >> 8}.${i & 255}.0/24 comment="rule ${i}"`);
  await gui({ call: 'exec', t, cmd: '/file/add', args: { name: 'bench-rules.rsc', contents: script.join('\n') + '\n' } });
  const imp = await gui({ call: 'exec', t, cmd: '/import', args: { 'file-name': 'bench-rules.rsc' } });
  if (imp.error) throw new Error('import: ' + imp.error);

  const prints = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    const res = await fetch(r.url + 'gui/exec', { method: 'POST', body: JSON.stringify({ t, cmd: '/ip/firewall/filter/print' }) });
    const n = (await res.json()).items.length;
    prints.push(performance.now() - t0);
    if (n !== TOTAL) throw new Error('print gave ' + n + ' rows');
  }
  const call = median(prints);
  line('/gui/exec print of ' + TOTAL + ' filter rules (median of ' + RUNS + ')', call, 'the peer');

  const opens = [];
  let page, ctx;
  for (let i = 0; i < RUNS; i++) {
    [ctx, page] = await fresh();
    await page.goto(r.url);
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.locator('svg.fpanel').waitFor();
    opens.push(await page.evaluate((total) => new Promise((resolve) => {
      const t0 = performance.now();
      const win = openList('firewall');
      const check = () => {
        const st = win.el.querySelector('.tstatus');
        if (st && st.textContent.startsWith(total + ' items')) resolve(performance.now() - t0);
        else requestAnimationFrame(check);
      };
      check();
    }), TOTAL));
    if (i < RUNS - 1) await ctx.close();
  }
  const open = median(opens);
  line('Firewall window to its "items" status line (median of ' + RUNS + ')', open,
    'goal <= call + 300 ms = ' + (call + 300).toFixed(0) + ' ms');

  // Scroll top to bottom for 5 s while the window refreshes; a rule changes every 700 ms so
  // that every refresh brings a new answer to read and draw.
  let k = 0;
  const changer = setInterval(() => {
    gui({ call: 'exec', t, cmd: '/ip/firewall/filter/set', args: { numbers: '*' + (1000 + (k++ % 50)).toString(16).toUpperCase(), comment: 'changed ' + k } });
  }, 700);
  const scroll = await page.evaluate(() => new Promise((resolve) => {
    const longest = [];
    const obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest.push(e.duration);
    });
    obs.observe({ type: 'longtask' });
    const sc = Object.values(S.wins).find((w) => w.id === 'list:firewall').el.querySelector('.tscroll');
    const t0 = performance.now();
    let last = t0, gap = 0, frames = 0;
    const step = (now) => {
      gap = Math.max(gap, now - last);
      last = now;
      frames++;
      const f = Math.min(1, (now - t0) / 5000);
      sc.scrollTop = f * (sc.scrollHeight - sc.clientHeight);
      if (f < 1) requestAnimationFrame(step);
      else setTimeout(() => {
        obs.disconnect();
        resolve({ longest: longest.length ? Math.max(...longest) : 0, count: longest.length, gap, frames, atEnd: sc.scrollTop > 0 });
      }, 100);
    };
    requestAnimationFrame(step);
  }));
  clearInterval(changer);
  const drawn = await page.evaluate(() => document.querySelector('.tscroll tbody').textContent.includes('rule 9999'));
  line('longest main-thread task, refresh and 5 s scroll', scroll.longest,
    (scroll.count ? scroll.count + ' long task(s)' : 'no task over 50 ms') + ', longest frame gap ' + scroll.gap.toFixed(1) +
    ' ms over ' + scroll.frames + ' frames; last rule drawn: ' + drawn + '; goal <= 50 ms');
  await ctx.close();
});
