// A client that the router turns away hears why and ends, as users' own tools do it: the API
// clients librouteros and node-routeros while the router boots and over max-sessions, and
// REST and the console's calls over the web services' max-sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { RouterOSAPI } from 'node-routeros';
import { startRouter, until } from './harness.mjs';

// Each attempt is given this long; a refusal comes well within it.
const BOUND = 10000;

// A librouteros login: what it raised, and after how long.
function librouteros(port) {
  const script = `
import json, sys, time, librouteros
t = time.monotonic()
try:
    librouteros.connect("127.0.0.1", "admin", "", port=${port}, timeout=${BOUND / 1000})
    out = {"kind": "connected"}
except Exception as e:
    out = {"kind": type(e).__name__, "message": str(e)}
out["secs"] = round(time.monotonic() - t, 3)
print(json.dumps(out))
`;
  return new Promise((resolve) => {
    execFile('/usr/bin/python3', ['-c', script], { timeout: BOUND + 5000 }, (err, stdout) => {
      resolve(err ? { kind: 'script failed', message: String(err) } : JSON.parse(stdout));
    });
  });
}

// A node-routeros connect: whether it rejected, with what, and after how long. Its own socket
// time-out is set far beyond the bound, so that only the router's answer ends it in time.
async function nodeRouteros(port) {
  const api = new RouterOSAPI({ host: '127.0.0.1', port, user: 'admin', password: '', timeout: 120 });
  const t0 = Date.now();
  let timer;
  const bound = new Promise((resolve) => { timer = setTimeout(() => resolve({ kind: 'pending' }), BOUND); });
  const res = await Promise.race([
    api.connect().then(() => ({ kind: 'connected', api }), (e) => ({ kind: 'rejected', message: String(e && e.message) })),
    bound,
  ]);
  clearTimeout(timer);
  res.secs = (Date.now() - t0) / 1000;
  return res;
}

// Both clients at once against the API port; each ends with an error naming the reason.
async function bothRefused(t, port, why) {
  const [py, node] = await Promise.all([librouteros(port), nodeRouteros(port)]);
  t.diagnostic(`librouteros: ${py.kind} "${py.message}" after ${py.secs} s`);
  t.diagnostic(`node-routeros: ${node.kind} "${node.message}" after ${node.secs} s`);
  if (node.api) node.api.close();
  assert.deepEqual([py.kind, py.message], ['FatalError', why]);
  assert.deepEqual([node.kind, node.message], ['rejected', why]);
}

function rest(port, method, path, body) {
  return fetch(`http://127.0.0.1:${port}/rest${path}`, {
    method,
    headers: { Authorization: 'Basic ' + Buffer.from('admin:').toString('base64'), 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

test('API logins over max-sessions hear "too many sessions"', async (t) => {
  const r = await startRouter();
  try {
    const set = await rest(r.ports.winbox, 'PATCH', '/ip/service/api', { 'max-sessions': '2' });
    assert.equal(set.status, 200);
    const held = [];
    for (let i = 0; i < 2; i++) {
      const api = new RouterOSAPI({ host: '127.0.0.1', port: r.ports.api, user: 'admin', password: '', timeout: 120 });
      held.push(await api.connect());
    }
    await bothRefused(t, r.ports.api, 'too many sessions');
    // The held sessions are untouched, and a slot given back takes the next login.
    assert.equal((await held[0].write('/system/identity/print')).length, 1);
    await held[1].close();
    let again;
    assert.ok(await until(async () => {
      again = await nodeRouteros(r.ports.api);
      return again.kind === 'connected';
    }), `a login after a session ended: ${again.kind} ${again.message}`);
    await again.api.close();
    await held[0].close();
  } finally {
    await r.stop();
  }
});

test('API logins while the router boots hear "router is not running"', async (t) => {
  const r = await startRouter();
  try {
    r.api([['/sim/settings/set', { 'boot-time': '60s' }], ['/system/reboot', {}]]);
    const booting = await until(async () => {
      const res = await rest(r.ports.winbox, 'GET', '/system/identity');
      return res.status === 503;
    });
    assert.ok(booting, 'the router began to boot');
    await bothRefused(t, r.ports.api, 'router is not running');
  } finally {
    await r.stop();
  }
});

test('web requests over max-sessions get 503 with the reason', async (t) => {
  const r = await startRouter();
  try {
    // With no slot at all every request of the www port is turned away, each in the form its
    // caller reads; the winbox port still serves.
    assert.equal((await rest(r.ports.winbox, 'PATCH', '/ip/service/www', { 'max-sessions': '0' })).status, 200);
    const base = `http://127.0.0.1:${r.ports.www}`;
    const cases = [
      ['/rest/system/identity', 'application/json', { detail: 'too many sessions', error: 503, message: 'Service Unavailable' }],
      ['/gui/state', 'application/json', { error: 'too many sessions' }],
      ['/lab/state', 'application/json', { error: 'too many sessions' }],
      ['/', 'text/plain; charset=utf-8', '503 Service Unavailable: too many sessions\n'],
    ];
    for (const [path, type, body] of cases) {
      const res = await fetch(base + path);
      assert.equal(res.status, 503, path);
      assert.equal(res.headers.get('retry-after'), '1', path);
      assert.equal(res.headers.get('content-type'), type, path);
      if (typeof body === 'string') assert.equal(await res.text(), body, path);
      else assert.deepEqual(await res.json(), body, path);
    }

    // Six calls at once over a limit of two: each gets its answer, the ones over the limit a
    // 503 at once.
    assert.equal((await rest(r.ports.winbox, 'PATCH', '/ip/service/www', { 'max-sessions': '2' })).status, 200);
    const t0 = Date.now();
    const calls = await Promise.all(Array.from({ length: 6 }, async () => {
      try {
        const res = await rest(r.ports.www, 'POST', '/ping', { address: '127.0.0.1', count: '3' });
        return { status: res.status, body: await res.json(), secs: (Date.now() - t0) / 1000 };
      } catch (e) {
        return { status: 'no answer: ' + (e.cause ? e.cause.code || e.cause.message : e.message) };
      }
    }));
    t.diagnostic(calls.map((c) => `${c.status} after ${c.secs} s`).join(', '));
    for (const c of calls) assert.ok(c.status === 200 || c.status === 503, String(c.status));
    const busy = calls.filter((c) => c.status === 503);
    assert.ok(busy.length >= 1, 'some calls were over the limit');
    for (const c of busy) assert.equal(c.body.detail, 'too many sessions');
  } finally {
    await r.stop();
  }
});
