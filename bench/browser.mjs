// What the browser console's benches share: the program they time (the path given as the first
// argument, else the harness's own build), a router of it on free loopback ports beside headless
// Chromium with a fresh profile, and one way of printing a figure beside its peer or goal.
import path from 'node:path';

if (process.argv[2]) process.env.NELVAR_BIN = path.resolve(process.argv[2]);
export const harness = await import('../tests/web/harness.mjs');

export const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (v) => v.toFixed(1).padStart(8) + ' ms';

// A printer of figures whose labels take width characters.
export const printer = (width) => (label, v, note = '') => console.log(label.padEnd(width) + ms(v) + (note ? '   ' + note : ''));

// Runs body({ r, browser }) against a started router and browser, and stops both however it ends.
export async function withRouter(body, args = []) {
  const r = await harness.startRouter(args);
  const browser = await harness.launchBrowser();
  try {
    await body({ r, browser });
  } finally {
    await browser.close();
    await r.stop();
  }
}
