#!/usr/bin/python3
"""The lab in the real program: 20 lab routers added over /lab/add, then a restart timed from
the start of the process until every one of them takes an API login (librouteros); then 80
more, and /lab/state, the tick's pace, CPU and memory with 100. Run it inside
scripts/netns-run: bench/lab_real.py build-release/nelvar
"""
import json, os, re, signal, subprocess, sys, time, urllib.request
import librouteros
BIN = sys.argv[1]
D = '/tmp/nelvar-bench-lab-real'
subprocess.run(['rm', '-rf', D])
def start():
    p = subprocess.Popen([BIN, '-data', D, '-no-browser', '-no-discovery', '-instance', '23', '-bind', '127.0.0.1'],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = ''
    t0 = time.time()
    while 'Press Ctrl+C' not in seen:
        line = p.stdout.readline()
        if not line: break
        seen += line
    port = re.search(r'\n  REST API +[^\n]*:([0-9]+)/?\n', seen).group(1)
    import threading
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, 'http://127.0.0.1:' + port, t0, seen
def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method='POST')
    with urllib.request.urlopen(req, timeout=30) as r: return json.loads(r.read())
def token(base):
    return post(base, '/gui/login', {'host': '127.0.0.1', 'user': 'admin', 'password': ''})['t']
def login(port):
    try:
        api = librouteros.connect(host='127.0.0.1', username='admin', password='', port=port, timeout=2)
        api.close(); return True
    except Exception:
        return False
def rss(pid):
    for l in open('/proc/%d/status' % pid):
        if l.startswith('VmRSS'): return int(l.split()[1]) / 1024
def cpu(pid):
    f = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK')

p, base, _, _ = start()
t = token(base)
rss0 = rss(p.pid)
sw = post(base, '/lab/add', {'t': t, 'kind': 'switch', 'ports': 48})['id']
post(base, '/lab/link', {'t': t, 'aDev': sw, 'aPort': 'p48', 'bDev': 'r1', 'bPort': 'ether2'})
ids = []
for i in range(20):
    a = time.time()
    r = post(base, '/lab/add', {'t': t, 'kind': 'router', 'model': 'hap-ac2'})
    ids.append(r['id'])
    post(base, '/lab/link', {'t': t, 'aDev': r['id'], 'aPort': 'ether1', 'bDev': sw, 'bPort': 'p%d' % (i + 1)})
time.sleep(3)
st = post(base, '/lab/state', {'t': t})
ports = {d['id']: d['services']['api'] for d in st['devices'] if d['id'] in ids}
assert len(ports) == 20, ports
p.send_signal(signal.SIGINT); p.wait(60)
# Restart: from the start of the process until every lab router takes an API login.
p, base, t0, seen = start()
left = set(ids)
while left and time.time() - t0 < 120:
    for i in list(left):
        if login(ports[i]): left.discard(i)
    if left: time.sleep(0.05)
print('restart: all 20 lab routers answer an API login %.2f s after the start (goal <= 5 s)%s' % (time.time() - t0, '' if not left else ' MISSING %s' % left))
t = token(base)
sws = [sw]
for i in range(80):
    n = 21 + i
    if (n - 1) % 40 == 0:
        s2 = post(base, '/lab/add', {'t': t, 'kind': 'switch', 'ports': 48})['id']
        post(base, '/lab/link', {'t': t, 'aDev': s2, 'aPort': 'p48', 'bDev': 'r1', 'bPort': 'ether%d' % (2 + len(sws))})
        sws.append(s2)
    r = post(base, '/lab/add', {'t': t, 'kind': 'router', 'model': 'hap-ac2'})
    assert 'id' in r, r
    post(base, '/lab/link', {'t': t, 'aDev': r['id'], 'aPort': 'ether1', 'bDev': sws[-1], 'bPort': 'p%d' % ((n - 1) % 40 + 1)})
time.sleep(10)
st = post(base, '/lab/state', {'t': t})
routers = [d for d in st['devices'] if d['kind'] == 'router']
print('100 lab routers: %d router devices, %d running' % (len(routers), sum(d.get('state') == 'running' for d in routers)))
ats, lat = [], []
c0 = cpu(p.pid); w0 = time.time()
for i in range(20):
    a = time.time()
    s = post(base, '/lab/state', {'t': t})
    lat.append((time.time() - a) * 1000)
    ats.append(s['at'])
    time.sleep(0.5)
cpuPct = (cpu(p.pid) - c0) / (time.time() - w0) * 100
at = sorted(set(ats))
gaps = [b - a for a, b in zip(at, at[1:])]
print('/lab/state with 100 routers: median %.0f ms, max %.0f ms; view renewed every %s ms (min/median/max %d/%d/%d)' % (
    sorted(lat)[len(lat)//2], max(lat), len(gaps), min(gaps), sorted(gaps)[len(gaps)//2], max(gaps)))
print('process: %.0f%% of a core over 10 s, RSS %.0f MB (%.0f MB at start)' % (cpuPct, rss(p.pid), rss0))
p.send_signal(signal.SIGINT); p.wait(120)
subprocess.run(['rm', '-rf', D])
print('exit', p.returncode)
