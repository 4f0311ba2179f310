// The API round trip of /system/identity/print from Node's most used client, node-routeros,
// which writes each word in a segment of its own, beside librouteros against the same router
// in the same run.
// Usage: node bench/api_node.mjs [path to nelvar]
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { RouterOSAPI } from 'node-routeros';

if (process.argv[2]) process.env.NELVAR_BIN = path.resolve(process.argv[2]);
const { startRouter } = await import('../tests/web/harness.mjs');

const TRIPS = 500;
const figures = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(3)} ms, 99th ${s[Math.floor(s.length * 0.99)].toFixed(3)} ms`;
};

const r = await startRouter();
try {
  const api = new RouterOSAPI({ host: '127.0.0.1', port: r.ports.api, user: 'admin', password: '', keepalive: false });
  await api.connect();
  for (let i = 0; i < 20; i++) await api.write('/system/identity/print');
  const node = [];
  for (let i = 0; i < TRIPS; i++) {
    const t0 = process.hrtime.bigint();
    await api.write('/system/identity/print');
    node.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  await api.close();

  const py = `
import json, sys, time
from librouteros import connect
api = connect(host="127.0.0.1", port=${r.ports.api}, username="admin", password="")
for _ in range(20): list(api.path("system", "identity"))
out = []
for _ in range(${TRIPS}):
    t0 = time.perf_counter()
    list(api.path("system", "identity"))
    out.append((time.perf_counter() - t0) * 1000)
print(json.dumps(out))
`;
  const lib = JSON.parse(execFileSync('/usr/bin/python3', ['-c', py], { encoding: 'utf8' }));
  console.log(`node-routeros /system/identity/print: ${figures(node)} (goal under 2 ms)`);
  console.log(`librouteros   /system/identity/print: ${figures(lib)}`);
} finally {
  await r.stop();
}
