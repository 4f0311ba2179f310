// Times the browser console's terminal in headless Chromium against the real program: New
// Terminal to the first prompt beside a bare WebSocket to the same call opened in the same page,
// and the median keystroke-to-echo time over 100 keys beside that socket's own echo. One
// terminal is opened and closed first, so that neither figure counts loading the terminal
// library and its font.
// Usage: node bench/terminal.mjs [path to nelvar]
import path from 'node:path';

if (process.argv[2]) process.env.NELVAR_BIN = path.resolve(process.argv[2]);
const { startRouter, launchBrowser, newPage, login } = await import('../tests/web/harness.mjs');

const RUNS = 5;
const KEYS = 100;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (v) => v.toFixed(1).padStart(8) + ' ms';
const line = (label, v, note = '') => console.log(label.padEnd(58) + ms(v) + (note ? '   ' + note : ''));

const r = await startRouter();
const browser = await launchBrowser();
try {
  const page = await newPage(browser, []);
  await login(page, r.url);
  await page.evaluate(() => openTerminal().then((w) => new Promise((res) => setTimeout(() => res(w.close()), 500))));

  // A bare socket: from its creation to the first prompt in what it received.
  const bareOpen = () => page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    const ws = new WebSocket(termURL(100));
    let text = '';
    ws.onmessage = (e) => {
      text += e.data;
      if (text.includes('] > ')) {
        resolve(performance.now() - t0);
        ws.close();
      }
    };
  }));
  // New Terminal: from the call to the drawn prompt.
  const termOpen = () => page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    openTerminal().then((win) => {
      const check = () => {
        const rows = win.el.querySelector('.xterm-rows');
        if (rows && rows.textContent.includes('] >')) {
          resolve(performance.now() - t0);
          win.close();
        } else requestAnimationFrame(check);
      };
      check();
    });
  }));
  const bare = [], term = [];
  for (let i = 0; i < RUNS; i++) {
    bare.push(await bareOpen());
    term.push(await termOpen());
  }
  const b = median(bare);
  line('bare WebSocket to /gui/term, first prompt (median of ' + RUNS + ')', b, 'the peer');
  line('New Terminal to the drawn prompt (median of ' + RUNS + ')', median(term), 'goal <= peer + 150 ms = ' + (b + 150).toFixed(0) + ' ms');

  // Echo: the bare socket from send to the answer; the terminal from the key's input to the
  // frame after the echo was written into its buffer.
  const bareEcho = await page.evaluate((keys) => new Promise((resolve) => {
    const ws = new WebSocket(termURL(100));
    const times = [];
    let text = '', ready = false, t0 = 0;
    const next = () => {
      if (times.length === keys) {
        ws.close();
        resolve(times);
        return;
      }
      t0 = performance.now();
      ws.send('a');
    };
    ws.onmessage = (e) => {
      if (!ready) {
        text += e.data;
        if (text.includes('] > ')) {
          ready = true;
          next();
        }
        return;
      }
      times.push(performance.now() - t0);
      next();
    };
  }), KEYS);
  const termEcho = await page.evaluate((keys) => new Promise((resolve) => {
    openTerminal().then((win) => {
      const t = win.term;
      const times = [];
      let t0 = 0;
      const next = () => {
        if (times.length === keys) {
          win.close();
          resolve(times);
          return;
        }
        t0 = performance.now();
        t.input('a');
      };
      const wait = () => {
        if (win.el.querySelector('.xterm-rows').textContent.includes('] >')) {
          t.onRender(() => {
            if (!t0) return;
            times.push(performance.now() - t0);
            t0 = 0;
            next();
          });
          next();
        } else setTimeout(wait, 10);
      };
      wait();
    });
  }), KEYS);
  const be = median(bareEcho);
  line('bare socket keystroke echo (median of ' + KEYS + ')', be, 'the peer');
  line('terminal keystroke to drawn echo (median of ' + KEYS + ')', median(termEcho), 'goal <= peer + 16 ms = ' + (be + 16).toFixed(1) + ' ms');
} finally {
  await browser.close();
  await r.stop();
}
