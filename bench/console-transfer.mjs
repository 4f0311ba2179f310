// Times the Configuration Transfer window in headless Chromium against the real program with
// 5,000 firewall rules: from an export option's change to the coloured script on screen,
// beside the same config/export call made straight from the same page; and the longest
// main-thread task seen while the window re-exports.
// Usage: node bench/console-transfer.mjs [path to nelvar]
import { harness, median, printer, withRouter } from './browser.mjs';

const { newPage, login } = harness;

const RUNS = 7;
const RULES = 5000;
const line = printer(62);

await withRouter(async ({ r, browser }) => {
  const page = await newPage(browser, []);
  await login(page, r.url);
  const added = await page.evaluate((n) => gpost('script/run', {
    text: ':for i from=1 to=' + n + ' do={/ip firewall filter add chain=forward action=accept protocol=tcp dst-port=(1000+$i) comment=("rule " . $i)}',
  }), RULES);
  if (added.error) throw new Error(added.error);

  const res = await page.evaluate(async (runs) => {
    const longest = { ms: 0 };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
    }).observe({ type: 'longtask', buffered: false });

    // What the rest of the console costs on its own (the dashboard polls every second).
    await new Promise((res) => setTimeout(res, 3000));
    const rest = longest.ms;
    const win = openTransfer('export');
    const pre = () => win.el.querySelector('.xexport pre.rsc');
    const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    // The first export of the opened tab.
    while (!pre() || !pre().textContent) await new Promise((res) => setTimeout(res, 20));
    await frame();

    const body = () => {
      const boxes = [...win.el.querySelectorAll('.xsecs input')];
      return {
        sections: boxes.filter((b) => b.checked).map((b) => b.value),
        sensitive: win.el.querySelector('.xexport > .xleft > label.check input').checked,
        target: win.el.querySelector('.xexport select').value, full: false, wrap: true, fileName: 'bench.rsc',
      };
    };
    const direct = [];
    let lines = 0;
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      const r = await gpost('config/export', body());
      if (r.error) throw new Error(r.error);
      lines = r.script.split('\n').length;
      direct.push(performance.now() - t0);
    }
    longest.ms = 0;
    const toggle = win.el.querySelector('.xexport > .xleft > label.check input');
    const shown = [];
    for (let i = 0; i < runs; i++) {
      const el = pre();
      const changed = new Promise((res) => new MutationObserver((_, obs) => {
        obs.disconnect();
        res();
      }).observe(el, { childList: true, subtree: true }));
      const t0 = performance.now();
      toggle.click();
      await changed;
      await frame();
      shown.push(performance.now() - t0);
      await new Promise((res) => setTimeout(res, 200));
    }
    win.close();
    return { direct, shown, longest: longest.ms, rest, lines };
  }, RUNS);
  const call = median(res.direct);
  line('config/export straight from the page (' + res.lines + ' lines, median of ' + RUNS + ')', call, 'the peer');
  line('option change to the coloured script on screen (median of ' + RUNS + ')', median(res.shown),
    'goal <= 150 ms + peer + 250 ms = ' + (400 + call).toFixed(0) + ' ms');
  line('longest main-thread task meanwhile', res.longest, 'goal <= 100 ms');
  line('longest main-thread task in 3 s before the window opened', res.rest, 'the rest of the console');
});
