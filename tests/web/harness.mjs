// Runs the real nelvar program on free loopback ports with a scratch data folder, and headless
// Chromium (driven by playwright-core) against it, for the browser console's tests and bench.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVICES = ['api', 'api-ssl', 'www', 'www-ssl', 'winbox', 'ssh', 'telnet', 'ftp'];

export const BIN = process.env.NELVAR_BIN || path.join(here, '../../build/nelvar');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// From 35000 up to the kernel's client ports (kept above 50000 by scripts/netns-run); the
// in-process tests take their ports below 35000.
let nextBase = 35000 + (process.pid % 150) * 100;

// n consecutive ports that are free right now.
async function freePorts(n) {
  for (let base = nextBase; base + n < 50000; base++) {
    let ok = true;
    for (let p = base; p < base + n && ok; p++) {
      ok = await portFree(p);
      if (!ok) base = p;
    }
    if (ok) {
      nextBase = base + n;
      return base;
    }
  }
  throw new Error('no free ports');
}

// Starts a router; resolves once its console summary is printed.
export async function startRouter(extra = []) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'nelvar-web-'));
  const base = await freePorts(SERVICES.length);
  const ports = {};
  const args = ['-data', path.join(dir, 'router'), '-no-browser', '-no-discovery', '-bind', '127.0.0.1'];
  SERVICES.forEach((s, i) => {
    ports[s] = base + i;
    args.push('-' + s + '-port', String(base + i));
  });
  const proc = spawn(BIN, [...args, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('router did not start:\n' + out)), 30000);
    proc.stdout.on('data', (b) => {
      out += b;
      if (out.includes('Press Ctrl+C to stop.')) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.once('exit', (code) => reject(new Error('router exited with ' + code + ':\n' + out)));
  });
  proc.stdout.resume();
  return {
    ports,
    dir,
    url: 'http://127.0.0.1:' + ports.winbox + '/',
    // RouterOS API commands through librouteros: one result per command.
    api(cmds, login = {}) {
      const input = JSON.stringify({ port: ports.api, user: login.user || 'admin', password: login.password || '', cmds });
      const text = execFileSync('/usr/bin/python3', [path.join(here, 'api.py')], { input, encoding: 'utf8' });
      return JSON.parse(text);
    },
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Headless Chromium with a fresh profile, only ever pointed at the local router.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Every toast a page shows, kept in the page in order: a toast goes after a few seconds, and on
// a busy machine a test may look for it only after it went. toastSays takes each one once.
const TOAST_LOG = `window.__toastLog = [];
new MutationObserver((changes) => {
  for (const c of changes) {
    if (c.target.id !== 'toasts') continue;
    for (const n of c.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('toast'))
        window.__toastLog.push({ text: n.textContent, bad: n.classList.contains('bad'), taken: false });
    }
  }
}).observe(document, { childList: true, subtree: true });`;

// A page that records every uncaught script error in errors.
export async function newPage(browser, errors, viewport = { width: 1400, height: 900 }) {
  const ctx = await browser.newContext({ viewport });
  await ctx.addInitScript(TOAST_LOG);
  const page = await ctx.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  return page;
}

// Logs in from the login page with the form's values (and an optional password).
export async function login(page, url, { host, user, password } = {}) {
  await page.goto(url);
  if (user) await page.getByLabel('Login').fill(user);
  if (host) await page.getByLabel('Connect to').fill(host);
  if (password !== undefined) await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('dialog', { name: 'Dashboard' }).waitFor();
}

// Waits until cond() holds (it may be async), checking every 50 ms up to a generous limit;
// resolves with whether it held, so that the caller's assert names what was missing.
export async function until(cond, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (await cond()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return Boolean(await cond());
}

// Waits until the locator's element is visible, up to the same limit; resolves with whether it
// came. What the page draws after an answer of the router comes late on a busy machine, and a
// bare isVisible() reads the page as it stands at that moment.
export async function shown(locator, ms = 30000) {
  try {
    await locator.waitFor({ state: 'visible', timeout: ms });
    return true;
  } catch (e) {
    if (e.name === 'TimeoutError') return false;
    throw e;
  }
}

// Opens a menu entry, through its group when given ("IP", "Addresses").
export async function menu(page, ...names) {
  const nav = page.getByRole('navigation', { name: 'Main menu' });
  for (let i = 0; i < names.length; i++) {
    const btn = nav.getByRole('button', { name: names[i], exact: true });
    if (i < names.length - 1 && (await btn.getAttribute('aria-expanded')) === 'true') continue;
    await btn.click();
  }
}

// Waits for a toast with the text (a failure notice with bad), shown since the page loaded
// and not taken by an earlier call, and takes it: two calls for one text need two toasts.
// When none comes, the error names the toasts that did.
export async function toastSays(page, text, { bad = false } = {}) {
  try {
    await page.waitForFunction(([want, wantBad]) => {
      const t = (window.__toastLog || []).find((e) => !e.taken && e.text.includes(want) && (!wantBad || e.bad));
      if (t) t.taken = true;
      return Boolean(t);
    }, [text, bad], { polling: 100, timeout: 30000 });
  } catch (e) {
    const shown = await page.evaluate(() => (window.__toastLog || []).map((t) => t.text)).catch(() => []);
    throw new Error(`no toast "${text}"; shown: ${JSON.stringify(shown)}\n${e.message}`);
  }
}

// Answers the page's next question: text for a prompt, true to accept, false to dismiss.
// Resolves once the answer is in, with the question and whether the answer reached it: the
// browser may have closed the question first (the page takes that as a no).
export function answerNext(page, reply) {
  return new Promise((res) => page.once('dialog', (d) => {
    const sent = reply === false ? d.dismiss() : d.accept(reply === true ? undefined : reply);
    sent.then(() => res({ text: d.message(), took: true }), () => res({ text: d.message(), took: false }));
  }));
}

// Runs action, which makes the page ask a question, and answers it with reply; resolves with
// the question once the answer is in. When the question closed before its answer came (the
// page did nothing then), the action runs again, up to three times.
export async function ask(page, action, reply) {
  for (let tries = 1; ; tries++) {
    const q = answerNext(page, reply);
    await action();
    const { text, took } = await q;
    if (took) return text;
    assert.ok(tries < 3, `the question "${text}" closed before its answer three times`);
  }
}

// A router and a browser for one test file, checked for uncaught script errors at its end.
// With login set, ctx.page is a page logged in to the router; setup(router) runs first. args
// go to the router's command line.
export function consoleSuite({ loggedIn = true, setup, args = [] } = {}) {
  const ctx = { errors: [] };
  before(async () => {
    ctx.r = await startRouter(args);
    if (setup) setup(ctx.r);
    ctx.browser = await launchBrowser();
    if (loggedIn) {
      ctx.page = await newPage(ctx.browser, ctx.errors);
      await login(ctx.page, ctx.r.url);
    }
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.r?.stop();
    assert.deepEqual(ctx.errors, [], 'no uncaught script error');
  });
  return ctx;
}
