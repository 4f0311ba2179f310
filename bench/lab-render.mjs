// Times the Network Lab's redraw in headless Chromium for a lab of the engine's scale: 100
// routers and 200 end devices, each device cabled, with traffic on every cable. The page is the
// real console logged in to the real program; only /lab/state is answered from here, so that the
// figure is the drawing's own and not the engine's. Prints the median of the redraw of an
// unchanged view, of a view whose every rate and position moved, and the first full build.
// Usage: node bench/lab-render.mjs [path to nelvar]
import { median, withRouter } from './browser.mjs';

const ROUTERS = 100;
const ENDS = 200;
const RUNS = 60;

function bigView() {
  const eth = (n) => Array.from({ length: n }, (_, i) => ({ id: 'ether' + (i + 1), name: 'ether' + (i + 1), kind: 'ether', speed: '1G', up: i < 4, rx: 2e6, tx: 4e5 }));
  const devices = [{ id: 'i1', kind: 'internet', name: 'Internet', x: 0, y: -400, primary: false, model: '', mac: '', off: false, ports: [{ id: 'net', name: 'internet', kind: 'net' }] }];
  const links = [];
  for (let i = 1; i <= ROUTERS; i++) {
    devices.push({ id: 'r' + i, kind: 'router', name: 'Router-' + i, identity: 'Router-' + i, x: (i % 10) * 420, y: Math.floor(i / 10) * 520,
      primary: i === 1, model: i % 2 ? 'hap-ac2' : 'rb4011', mac: '', off: false, state: 'running', online: true, via: 'internet',
      board: i % 2 ? 'hAP ac²' : 'RB4011iGS+', base: i === 1 ? '' : '/r/r' + i, services: { api: 8728 + 10 * i },
      uplinks: [{ iface: 'ether1', mode: 'isp', addr: '10.0.' + i + '.2/24', from: 'i1' }], tunnel: [],
      ports: [...eth(i % 2 ? 5 : 10), ...(i % 2 ? [{ id: 'wlan1', name: 'wlan1', kind: 'wlan', up: true, rx: 1e6, tx: 1e6 }] : [])] });
    links.push({ id: 'w' + i, a: { dev: 'r' + i, port: 'ether1' }, b: { dev: 'i1', port: 'net' }, kind: 'cable', color: 'blue', up: true, ab: 3e5, ba: 2e6 });
  }
  for (let j = 1; j <= ENDS; j++) {
    const r = 1 + (j % ROUTERS);
    const router = devices[r];
    const wifi = r % 2 === 1 && j % 3 === 0;
    devices.push({ id: 'd' + j, kind: wifi ? 'phone' : 'pc', name: (wifi ? 'Phone ' : 'PC ') + j, x: router.x - 120 + (j % 2) * 240, y: router.y + 220,
      primary: false, model: '', mac: '02:00:00:00:' + String(j % 100).padStart(2, '0') + ':01', off: false,
      ports: wifi ? [{ id: 'wifi', name: 'Wi-Fi', kind: 'wifi' }] : [{ id: 'eth', name: 'Ethernet', kind: 'nic' }],
      status: { status: 'connected', addr: '192.168.' + r + '.' + (10 + j), via: 'r' + r, online: true, down: 0, up: 0 } });
    links.push(wifi
      ? { id: 'e' + j, a: { dev: 'd' + j, port: 'wifi' }, b: { dev: 'r' + r, port: 'wlan1' }, kind: 'wifi', color: '', up: true, ab: 1e5, ba: 8e5 }
      : { id: 'e' + j, a: { dev: 'd' + j, port: 'eth' }, b: { dev: 'r' + r, port: 'ether' + (2 + (j % 3)) }, kind: 'cable', color: 'green', up: true, ab: 1e5, ba: 8e5 });
  }
  return { devices, links, at: Date.now() };
}

const line = (label, v) => console.log(label.padEnd(64) + v.toFixed(2).padStart(8) + ' ms');

await withRouter(async ({ r, browser }) => {
  const ctx = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await ctx.newPage();
  const view = bigView();
  await page.route('**/lab/state*', (route) => route.fulfill({ json: view }));
  await page.goto(r.url + '?auto');
  await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
  const first = await page.evaluate(async () => {
    openLab();
    const t0 = performance.now();
    await labPoll();
    return performance.now() - t0;
  });
  await page.waitForFunction((n) => document.querySelectorAll('.ldev').length === n, view.devices.length);
  const times = (changed) => page.evaluate(({ runs, changed }) => {
    const out = [];
    for (let i = 0; i < runs; i++) {
      if (changed) {
        for (const l of LAB.st.links) l.ba = 1e5 + ((l.ba * 7 + i) % 3e6);
        for (const d of LAB.st.devices) d.x += i % 2 ? 1 : -1;
      }
      const t0 = performance.now();
      labRender();
      out.push(performance.now() - t0);
    }
    return out;
  }, { runs: RUNS, changed });
  console.log(`Network Lab redraw, ${ROUTERS} routers and ${ENDS} end devices (${view.links.length} links), median of ${RUNS}:`);
  line('  unchanged view', median(await times(false)));
  line('  every device moved by one unit, every rate changed', median(await times(true)));
  line('  first poll: fetch and build of every element', first);
  console.log('  goal: 16 ms (one frame at 60 Hz)');
  await ctx.close();
});
