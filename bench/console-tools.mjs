// Times the browser console's terminal and Files window in headless Chromium against the real
// program: New Terminal to the first prompt beside a bare WebSocket to the same call opened in
// the same page; the median keystroke-to-echo time over 100 keys beside that socket's own echo;
// a 30 MiB file dropped on the Files window to its toast beside the same file posted straight
// to the upload call. One
// terminal is opened and closed first, so that neither figure counts loading the terminal
// library and its font.
// Usage: node bench/console-tools.mjs [path to nelvar]
import { harness, median, printer, withRouter } from './browser.mjs';

const { newPage, login } = harness;

const RUNS = 5;
const KEYS = 100;
const line = printer(58);

await withRouter(async ({ r, browser }) => {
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

  // Echo: the bare socket from send to the answer; the terminal from the key's input, at a
  // random moment of the frame, to the frame after the echo was written into its buffer.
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
        // A person's key lands anywhere within a frame, not just after a draw: a key sent
        // straight from the draw's callback would always wait the whole frame.
        setTimeout(() => {
          t0 = performance.now();
          t.input('a');
        }, Math.random() * 16);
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

  // The upload: the same 30 MiB in both, made in the page so that no copy from this process
  // counts; the window gets it as a drop, as a user's drag would hand it over.
  const up = await page.evaluate(async () => {
    const file = new File([new Uint8Array(30 * 1024 * 1024).fill(120)], 'big.bin');
    const direct = [];
    for (let i = 0; i < 3; i++) {
      const fd = new FormData();
      fd.append('path', 'big.bin');
      fd.append('file', file, 'big.bin');
      const t0 = performance.now();
      const r = await (await fetch(gui('files/upload') + '?' + tokenQS({ dir: 'direct' + i }), { method: 'POST', body: fd })).json();
      direct.push(performance.now() - t0);
      if (!r.saved) throw new Error(JSON.stringify(r));
    }
    const win = openFiles();
    const viaWin = [];
    for (let i = 0; i < 3; i++) {
      const before = document.querySelectorAll('#toasts .toast').length;
      const dt = new DataTransfer();
      dt.items.add(file);
      const t0 = performance.now();
      const seen = new Promise((resolve) => {
        const obs = new MutationObserver(() => {
          const ts = [...document.querySelectorAll('#toasts .toast')];
          if (ts.length > before && ts.some((t) => t.textContent.startsWith('1 file(s) uploaded'))) {
            obs.disconnect();
            resolve(performance.now() - t0);
          }
        });
        obs.observe(document.querySelector('#toasts'), { childList: true });
      });
      win.el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      viaWin.push(await seen);
      await new Promise((r) => setTimeout(r, 4500));
    }
    win.close();
    const med = (v) => [...v].sort((a, b) => a - b)[1];
    return { direct: med(direct), viaWin: med(viaWin) };
  });
  line('30 MiB straight to the upload call (median of 3)', up.direct, 'the peer');
  line('30 MiB dropped on the Files window to its toast (median of 3)', up.viaWin, 'goal <= 1.5 x peer = ' + (1.5 * up.direct).toFixed(0) + ' ms');
});
