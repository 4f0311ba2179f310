// The lab page's pure functions (geometry, colours, curves, traffic figures, the cable rules),
// run in plain Node on the very script the browser gets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ctx = vm.createContext({ console });
vm.runInContext(readFileSync(path.join(here, '../../assets/web/lab.js'), 'utf8'), ctx);
const lab = (expr) => vm.runInContext(expr, ctx);
// Objects made in the script's own realm come back as plain ones, for deepEqual.
const plain = (v) => (v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v);
const call = (fn, ...args) => plain(lab(fn)(...args));

const ports = (n, kind = 'ether', prefix = 'ether') => Array.from({ length: n }, (_, i) => ({ id: prefix + (i + 1), name: prefix + (i + 1), kind }));

test('device bodies and port rows', () => {
  const g13 = call('labGeom', { kind: 'router', ports: ports(13) });
  assert.deepEqual([g13.w, g13.h], [197, 92]);
  const top = ['ether1', 'ether3', 'ether5'].map((id) => g13.ports[id].y);
  const bottom = ['ether2', 'ether4', 'ether6'].map((id) => g13.ports[id].y);
  assert.ok(top.every((y) => y === top[0]) && bottom.every((y) => y === bottom[0]) && top[0] < bottom[0]);
  assert.equal(g13.ports.ether1.x, g13.ports.ether2.x, 'the second port sits below the first');
  assert.equal(g13.ports.ether2.ay, g13.ports.ether2.y + 6);

  const g12 = call('labGeom', { kind: 'router', ports: [...ports(12), { id: 'wlan1', name: 'wlan1', kind: 'wlan' }] });
  assert.deepEqual([g12.w, g12.h], [312, 72]);
  assert.deepEqual([g12.ports.wlan1.x, g12.ports.wlan1.ay, g12.ports.wlan1.up], [312 / 2 - 20, -36 - 17, true]);
  assert.equal(call('labGeom', { kind: 'router', ports: ports(5) }).w, 184);

  const sw = (n) => call('labGeom', { kind: 'switch', ports: ports(n, 'ether', 'p') });
  assert.deepEqual([sw(24).w, sw(24).h], [256, 58]);
  assert.deepEqual([sw(8).w, sw(8).h], [188, 40]);
  assert.deepEqual([sw(8).ports.p1.x, sw(8).ports.p1.ay], [-94 + 48, 20 - 13 + 5]);

  const net = call('labGeom', { kind: 'internet', ports: [{ id: 'net', kind: 'net' }] });
  assert.deepEqual([net.w, net.h, net.ports.net.ax, net.ports.net.ay], [150, 84, 0, 40]);
  const phone = call('labGeom', { kind: 'laptop', ports: [{ id: 'eth', kind: 'nic' }, { id: 'wifi', kind: 'wifi' }] });
  assert.deepEqual([phone.w, phone.h, phone.ports.wifi.ay, phone.ports.eth.ay], [62, 54, -33, 33]);
});

test('router colours', () => {
  for (const [id, primary, want] of [['r9', false, '#2ea05a'], ['r1', true, '#0F7B8A'], ['r7', false, '#8a63d2'], ['rx', false, '#e8892d'], ['r0', false, '#e8892d']]) {
    assert.equal(call('routerColor', id, primary), want, id);
  }
});

test('traffic dots, zoom limits and the cable sag', () => {
  assert.ok(Math.abs(call('dotsPerSec', 1e6) - 5.09) < 0.01);
  assert.equal(call('dotsPerSec', 1e12), 9);
  let v = call('zoomAbout', { x: 0, y: 0, k: 2.5 }, 1.2, 100, 50);
  assert.equal(v.k, 2.6);
  // The canvas point under the pointer stays where it was.
  assert.ok(Math.abs((100 - v.x) / v.k - 100 / 2.5) < 1e-9);
  v = { x: 0, y: 0, k: 1 };
  for (let i = 0; i < 50; i++) v = call('zoomAbout', v, Math.exp(-0.0016 * 400), 0, 0);
  assert.equal(v.k, 0.25);
  // A 500-unit cable sags 30 + 0.24 * 500 below both anchors that face down.
  assert.equal(call('cableCurve', { x: 0, y: 0, up: false }, { x: 500, y: 0, up: false }), 'M0 0C0 150 500 150 500 0');
  assert.equal(call('cableCurve', { x: 0, y: 0, up: true }, { x: 0, y: 1000, up: false }), 'M0 0C0 -180 0 1180 0 1000');
  const fit = call('fitTransform', [{ x: 0, y: 0, kind: 'pc', ports: [] }], lab('labGeom'), 800, 600);
  assert.equal(fit.k, 1.25);
  assert.equal(call('fitTransform', [], lab('labGeom'), 800, 600), null);
  assert.equal(call('fitTransform', [{ x: 0, y: 0, kind: 'pc', ports: [] }], lab('labGeom'), 0, 600), null);
});

// r1 (ether1 to the internet, ether2 to a switch, radio with a phone), a switch with a PC,
// a second phone and a laptop not linked, and a second router.
const view = () => ({
  devices: [
    { id: 'r1', kind: 'router', name: 'Main', primary: true, x: 0, y: 0, ports: [...ports(5), { id: 'wlan1', name: 'wlan1', kind: 'wlan' }] },
    { id: 'r2', kind: 'router', name: 'Other', x: 400, y: 0, ports: [...ports(5), { id: 'wlan1', name: 'wlan1', kind: 'wlan' }] },
    { id: 'i1', kind: 'internet', name: 'Internet', x: 0, y: -200, ports: [{ id: 'net', name: 'internet', kind: 'net' }] },
    { id: 'sw1', kind: 'switch', name: 'Switch', x: 0, y: 200, ports: ports(8, 'ether', 'p') },
    { id: 'd1', kind: 'phone', name: 'Phone 1', x: -200, y: 300, ports: [{ id: 'wifi', name: 'Wi-Fi', kind: 'wifi' }] },
    { id: 'd2', kind: 'phone', name: 'Phone 2', x: -100, y: 300, ports: [{ id: 'wifi', name: 'Wi-Fi', kind: 'wifi' }] },
    { id: 'd3', kind: 'pc', name: 'PC 1', x: 100, y: 300, ports: [{ id: 'eth', name: 'Ethernet', kind: 'nic' }] },
    { id: 'd4', kind: 'laptop', name: 'Laptop 1', x: 200, y: 300, ports: [{ id: 'eth', name: 'Ethernet', kind: 'nic' }, { id: 'wifi', name: 'Wi-Fi', kind: 'wifi' }] },
  ],
  links: [
    { id: 'l-wan', a: { dev: 'r1', port: 'ether1' }, b: { dev: 'i1', port: 'net' }, kind: 'cable', up: true },
    { id: 'l2', a: { dev: 'r1', port: 'ether2' }, b: { dev: 'sw1', port: 'p1' }, kind: 'cable', up: true },
    { id: 'l3', a: { dev: 'd1', port: 'wifi' }, b: { dev: 'r1', port: 'wlan1' }, kind: 'wifi', up: true },
    { id: 'l4', a: { dev: 'd3', port: 'eth' }, b: { dev: 'sw1', port: 'p2' }, kind: 'cable', up: false },
  ],
});
const key = (list) => list.map((c) => c.dev + ':' + c.port).sort();

test('where a cable may end', () => {
  const st = view();
  // An unlinked phone reaches only router radios, the one that already has a phone included.
  assert.deepEqual(key(call('cableCandidates', st, { dev: 'd2', port: 'wifi' }, null)), ['r1:wlan1', 'r2:wlan1']);
  // Lifting the linked phone's plug leaves the radio fixed: Wi-Fi ports of free end devices,
  // the phone's own included.
  assert.deepEqual(key(call('cableCandidates', st, { dev: 'r1', port: 'wlan1' }, 'l3')), ['d1:wifi', 'd2:wifi', 'd4:wifi']);
  // A cable from the PC: no radios, no switch port with a cable, the internet's port is shared.
  const fromPc = key(call('cableCandidates', st, { dev: 'd3', port: 'eth' }, 'l4'));
  assert.ok(fromPc.includes('i1:net') && fromPc.includes('sw1:p2') && !fromPc.includes('sw1:p1'));
  assert.ok(!fromPc.some((k) => k.endsWith('wlan1') || k.startsWith('r1:ether1') || k.startsWith('r1:ether2')));

  const drop = (fixed, lifted, dev) => call('dropPort', st, fixed, call('cableCandidates', st, fixed, lifted), dev);
  assert.equal(drop({ dev: 'i1', port: 'net' }, null, 'r2').port, 'ether1');
  assert.equal(drop({ dev: 'd4', port: 'eth' }, null, 'r2').port, 'ether2');
  assert.equal(drop({ dev: 'r1', port: 'ether3' }, null, 'r2').port, 'ether1');
  assert.equal(drop({ dev: 'd4', port: 'eth' }, null, 'sw1').port, 'p3');
  assert.equal(drop({ dev: 'd4', port: 'eth' }, null, 'd1'), null);
});

test('hops from the internet, texts and free spots', () => {
  const st = view();
  const hops = call('hopDistances', st);
  assert.deepEqual([hops.i1, hops.r1, hops.sw1, hops.d1, hops.d3, hops.r2], [0, 1, 2, 2, 99, 99]);

  assert.equal(call('endStatusText', { kind: 'pc' }), 'not connected');
  assert.equal(call('endDotColor', { kind: 'pc' }), '#56636f');
  assert.equal(call('endStatusText', { kind: 'pc', status: { status: 'connected', online: true, user: 'u1' } }), 'online · u1');
  assert.equal(call('endStatusText', { kind: 'pc', status: { status: 'connected', online: false } }), 'no internet');
  assert.equal(call('endStatusText', { kind: 'pc', off: true, status: { status: 'connected', online: true } }), 'switched off');
  assert.equal(call('tunnelLabel', { iface: 'wg0', comment: 'to VANDRO cloud' }), 'Vandro tunnel · wg0');
  assert.equal(call('tunnelLabel', { iface: 'wg1', comment: '' }), 'WireGuard · wg1');
  assert.equal(call('routerAddrLine', { state: 'running', uplinks: [{ iface: 'ether1', addr: '10.0.0.5/24' }],
    ports: [{ id: 'ether1', name: 'ether1', addr: '10.0.0.5/24' }, { id: 'ether2', name: 'ether2', addr: '192.168.88.1/24' }] }),
  'WAN 10.0.0.5   LAN 192.168.88.1');
  assert.equal(call('routerAddrLine', { state: 'booting' }), 'starting…');
  assert.equal(call('routerAddrLine', { state: 'off' }), 'powered off');

  // The first tries clash with a device at the asked spot; the next row down is free.
  assert.deepEqual(call('freeSpot', 0, 0, 'pc', [{ x: 0, y: 0, kind: 'router' }]), { x: 0, y: 105 });
  const full = Array.from({ length: 40 }, (_, i) => ({ x: 0, y: i * 50, kind: 'router' }));
  assert.deepEqual(call('freeSpot', 0, 0, 'pc', full), { x: 0, y: 0 });
});

test('the lab script shares the console’s global scope without a clashing name', () => {
  // The page's own scripts, then those the shell loads in order for the desk.
  const html = readFileSync(path.join(here, '../../assets/web/index.html'), 'utf8');
  const shell = readFileSync(path.join(here, '../../assets/web/app-shell.js'), 'utf8');
  const desk = shell.match(/const DESK_SCRIPTS = \[([^\]]*)\]/)[1].match(/'[^']+'/g).map((q) => q.slice(1, -1));
  const scripts = [...[...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]), ...desk];
  assert.equal(scripts.at(-1), 'lab.js');
  // Top-level names are declared before a script's first statement runs, so a clash shows as a
  // SyntaxError even where the script then stops for want of a page.
  const page = vm.createContext({ console, document: { addEventListener() {} }, window: {}, localStorage: {} });
  for (const src of scripts) {
    try {
      vm.runInContext(readFileSync(path.join(here, '../../assets/web', src), 'utf8'), page, { filename: src });
    } catch (e) {
      assert.ok(!(e instanceof page.SyntaxError || e.name === 'SyntaxError'), src + ': ' + e.message);
    }
  }
});
