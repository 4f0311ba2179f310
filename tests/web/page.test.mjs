// The console page's shared functions, panel drawing and window manager, run in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite } from './harness.mjs';

const ctx = consoleSuite();

test('formatting', async () => {
  const { page } = ctx;
  const got = await page.evaluate(() => ({
    bytes: [1023, 1024, 1536, 20480, 'x', 5 * 1024 ** 4].map(fmtBytes),
    bps: [999, 1500000, 2.5e9, 'nope'].map(fmtBps),
    cells: [
      ['/interface', 'running', 'true'], ['/interface', 'rx-byte', '1536'], ['/queue/simple', 'rate', '1000/2000000'],
      ['/ip/firewall/filter', 'bytes', '2048'], ['/file', 'contents', 'a'.repeat(61)], ['/ip/address', 'address', undefined],
    ].map(([m, p, v]) => cellVal(m, p, v)),
    singular: ['Server Profiles', 'Filter Rules', 'Leases', 'Routes', 'Address Lists', 'Addresses', 'SNMP Communities', 'Proxies']
      .map(singular),
    label: [{ user: 'u', '.id': '*1' }, { chain: 'input' }, {}].map(itemLabel),
    cols: ['mac-address', 'actual-mtu', 'src-address', 'dst-ip-list', 'l2mtu'].map(colTitle),
    tops: [0, 9.5e6, 1e10].map(graphTop),
    shade: [shade('#2f6fd6', -35), shade('#101010', -35), shade('#f0f0f0', 40)],
  }));
  assert.deepEqual(got.bytes, ['1023 B', '1.00 KiB', '1.50 KiB', '20.0 KiB', '', '5.00 TiB']);
  assert.deepEqual(got.bps, ['999 bps', '1.5 Mbps', '2.50 Gbps', '0 bps']);
  assert.deepEqual(got.cells, ['yes', '1.50 KiB', '1.0 kbps / 2.0 Mbps', '2.00 KiB', 'a'.repeat(60) + '…', '']);
  assert.deepEqual(got.singular, ['Server Profile', 'Filter Rule', 'Lease', 'Route', 'Address List', 'Address', 'SNMP Community', 'Proxy']);
  assert.deepEqual(got.label, ['u', 'input', '']);
  assert.deepEqual(got.cols, ['MAC address', 'Actual MTU', 'Src address', 'Dst IP list', 'L2mtu']);
  assert.deepEqual(got.tops, [1e4, 2e7, 1.2e10]);
  assert.deepEqual(got.shade, ['#0c4cb3', '#000000', '#ffffff']);
});

test('h skips empty attributes and children, keeps 0, and makes text of strings', async () => {
  const { page } = ctx;
  const html = await page.evaluate(() =>
    h('div', { a: null, b: undefined, c: false, d: '', e: 0, f: true, class: 'k' }, null, undefined, false, '', 0, '<b>x</b>', ['y', [null, 'z']]).outerHTML);
  assert.equal(html, '<div e="0" f="" class="k">0&lt;b&gt;x&lt;/b&gt;yz</div>');
});

test('front panels: default groups, two rows, cables and previews', async () => {
  const { page } = ctx;
  const got = await page.evaluate(() => {
    const eth = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ name: 'ether' + (i + 1), type: 'ether', ...extra }));
    const labels = (svg) => [...new DOMParser().parseFromString(svg, 'image/svg+xml').querySelectorAll('text')].map((t) => t.textContent);
    const ten = buildPanel({ ifaces: eth(10), panel: { rows: 1, look: 'metal' } }, { board: 'B' });
    const doc = new DOMParser().parseFromString(buildPanel({ ifaces: eth(24), panel: { rows: 2, groups: [12, 12], look: 'black' } }, { board: 'B' }), 'image/svg+xml');
    const at = (k) => {
      const r = doc.querySelector(`g.port[data-k="${k}"] rect`);
      return [Number(r.getAttribute('x')), Number(r.getAttribute('y'))];
    };
    const cabled = buildPanel({ ifaces: eth(4, { cable: true, color: 'nope' }), panel: {} }, { board: 'B' });
    const preview = buildPanel(modelPanelData({ ether: ['ether1', 'ether2'], sfp: ['sfp1'], wireless: ['wlan1'], wkind: 'wlan', panel: { look: 'white' } }), { preview: true, board: 'hAP' });
    return {
      ten: labels(ten).filter((t) => t.startsWith('ether')),
      rows: [at('ether1'), at('ether2'), at('ether3'), at('ether13')],
      cableBlue: cabled.includes('stroke="#2f6fd6"'),
      preview: [preview.includes('tabindex'), preview.includes('class="plug'), preview.includes('role="img"'), labels(preview).includes('wlan1')],
    };
  });
  assert.deepEqual(got.ten, ['ether1–8', 'ether9–10']);
  const [p1, p2, p3, p13] = got.rows;
  assert.equal(p1[0], p2[0], 'ether1 and ether2 share a column');
  assert.ok(p1[1] < p2[1], 'odd ports on top');
  assert.equal(p3[1], p1[1]);
  assert.ok(p3[0] > p1[0] && p13[0] > p3[0] + 5 * 46, 'the second block follows the first six columns');
  assert.ok(got.cableBlue, 'an unknown cable colour draws blue on copper');
  assert.deepEqual(got.preview, [false, false, true, true]);
});

test('windows: one per id, cascade of eight, drag limits', async () => {
  const { page } = ctx;
  const got = await page.evaluate(() => {
    for (const w of Object.values(S.wins)) closeWin(w);
    S.cascade = 0;
    const wins = [];
    for (let i = 0; i < 9; i++) wins.push(openWin('t' + i, 'T' + i, { w: 300, h: 200 }, () => {}));
    const again = openWin('t0', 'T0', {}, () => { throw new Error('built twice'); });
    const pos = (w) => [w.el.style.left, w.el.style.top];
    const out = { first: pos(wins[0]), ninth: pos(wins[8]), second: pos(wins[1]), same: again === wins[0], z: wins[8].el.style.zIndex };
    for (const w of wins) closeWin(w);
    return out;
  });
  assert.deepEqual(got.ninth, got.first);
  assert.notDeepEqual(got.second, got.first);
  assert.ok(got.same);

  await page.evaluate(() => openWin('drag', 'Drag me', { w: 300, h: 200, x: 100, y: 100 }, () => {}));
  const bar = page.getByRole('dialog', { name: 'Drag me' }).locator('.wbar');
  const box = await bar.boundingBox();
  await page.mouse.move(box.x + 40, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x - 2000, box.y - 2000, { steps: 4 });
  await page.mouse.up();
  const el = await page.evaluate(() => [S.wins.drag.el.offsetLeft, S.wins.drag.el.offsetTop]);
  assert.deepEqual(el, [-(300 - 80), 0]);
  await page.getByRole('dialog', { name: 'Drag me' }).getByRole('button', { name: 'Close' }).click();
  assert.equal(await page.getByRole('dialog', { name: 'Drag me' }).count(), 0);
});

test('the terminal library loads on first use, once, with its style sheet', async () => {
  const { page } = ctx;
  const got = await page.evaluate(async () => {
    const before = [typeof Terminal, document.querySelectorAll('link[href="xterm.css"]').length];
    await Promise.all([loadTerminalLib(), loadTerminalLib()]);
    const css = document.querySelectorAll('link[href="xterm.css"]');
    return [...before, typeof Terminal, typeof FitAddon.FitAddon, document.querySelectorAll('script[src="xterm.js"]').length,
      css.length, css.length === 1 && css[0].sheet.cssRules.length > 0];
  });
  assert.deepEqual(got, ['undefined', 0, 'function', 'function', 1, 1, true]);
});
