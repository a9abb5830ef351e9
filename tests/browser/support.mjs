// Shared fixtures of the browser tests: the real provider binary, headless Chromium, a stand-in for
// the control API's JSON routes, and a probe that reads the rendered page in one call.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.TESSARYN_BIN_DIR ?? path.resolve(here, '../../build/bin');

export const POLL_MS = 1500;
export const WAIT_MS = 15000;
export const TESTNET_CHAIN_ID = 10777;

// Local noon on a fixed day in a fixed zone, so that local times and digit grouping are known.
export const BASE_TIME = Date.parse('2025-06-14T10:00:00Z');
export const BROWSER_CONTEXT = { locale: 'en-US', timezoneId: 'Europe/Berlin' };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A deadline that does not keep the test process alive once everything else is done.
const deadline = (ms) => delay(ms, null, { ref: false });

// Starts build/bin/tessaryn-provider with its own empty home folder and reads the control-panel URL
// from the third line of its banner.
export async function startProvider() {
  const home = await mkdtemp(path.join(tmpdir(), 'tessaryn-browser-'));
  const env = { ...process.env, HOME: home, TESSARYN_NO_BROWSER: '1' };
  delete env.XDG_CACHE_HOME;
  const child = spawn(path.join(binDir, 'tessaryn-provider'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });

  const lines = [];
  const banner = new Promise((resolve, reject) => {
    const reader = readline.createInterface({ input: child.stdout });
    reader.on('line', (line) => {
      lines.push(line);
      if (lines.length === 3) resolve(lines[2]);
    });
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`provider exited with ${code} before its banner: ${lines.join('\n')}${stderr}`)));
  });
  const timeout = deadline(WAIT_MS).then(() => { throw new Error('provider printed no banner'); });
  const third = await Promise.race([banner, timeout]);
  const match = /^Private local control panel: (http:\/\/127\.0\.0\.1:[0-9]+\/#([0-9a-f]{64}))$/.exec(third);
  assert.ok(match, `unexpected banner line: ${third}`);
  const url = match[1];

  return {
    url,
    token: match[2],
    origin: new URL(url).origin,
    exited,
    // Ctrl+C: the provider stops its operation and closes its server.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
      const result = await Promise.race([exited, deadline(30000)]);
      if (result === null) child.kill('SIGKILL');
      await rm(home, { recursive: true, force: true });
      return result;
    },
  };
}

// Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}

// Uncaught script errors and Content-Security-Policy refusals, which the page must never cause.
export function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/i.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  return problems;
}

// A JSON reply, or a refusal shaped like the control API's.
export const json = (body, status = 200) => ({ fulfill: { status, contentType: 'application/json', body: JSON.stringify(body) } });
export const jsonError = (message) => json({ error: message }, 400);
export const plainError = (status, message) => ({ fulfill: { status, contentType: 'text/plain; charset=utf-8', body: `${message}\n` } });

// Answers the page's /api/ calls from the test: the status route from `status`, the POST routes from
// `replies` (default {"ok":true}); a reply may be a function, also an async one, or 'abort'.
export async function mockApi(page, status) {
  const mock = {
    status,
    replies: new Map(),
    calls: [],
    callsTo(route) {
      return this.calls.filter((call) => call.route === route);
    },
    reset(next) {
      this.status = next;
      this.replies.clear();
      this.calls = [];
    },
  };
  await page.route((url) => url.pathname.startsWith('/api/'), async (route) => {
    const request = route.request();
    const name = new URL(request.url()).pathname.slice('/api/'.length);
    const data = request.postData();
    mock.calls.push({ route: name, method: request.method(), headers: request.headers(), body: data === null ? undefined : JSON.parse(data) });
    let reply = name === 'status' ? mock.status : mock.replies.get(name) ?? { ok: true };
    if (typeof reply === 'function') reply = await reply();
    // A reply that arrives after the page has moved on has nowhere to go.
    const ignoreGone = () => {};
    if (reply === 'abort') return route.abort('connectionrefused').catch(ignoreGone);
    await route.fulfill((reply.fulfill ? reply : json(reply)).fulfill).catch(ignoreGone);
  });
  return mock;
}

// Reads the page in one evaluation. Keys: "#id" text, "#id:disabled", "#id:hidden", "#id:readonly",
// "#id:value", "#id:href", "#id:class", "#id:options" ([value, text] pairs), "#id:circles" and
// "#id:polyline" (the chart's points as numbers), "#id:steps" (state of each setup step).
export function probe(page, keys) {
  return page.evaluate((names) => {
    const read = (key) => {
      const [selector, aspect] = key.split(':');
      const node = document.querySelector(selector);
      if (node === null) return `missing ${selector}`;
      switch (aspect) {
        case undefined: return node.textContent;
        case 'disabled': return node.disabled;
        case 'hidden': return node.hidden;
        case 'readonly': return node.readOnly;
        case 'value': return node.value;
        case 'href': return node.getAttribute('href');
        case 'active': return node.classList.contains('active');
        case 'options': return [...node.options].map((option) => [option.value, option.text]);
        case 'circles': return [...node.querySelectorAll('circle')].map((c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy')), Number(c.getAttribute('r'))]);
        case 'polyline': {
          const line = node.querySelector('polyline');
          return line === null ? null : line.getAttribute('points').split(' ').map((point) => point.split(',').map(Number));
        }
        case 'steps': return [...node.querySelectorAll('li')].map((li) => {
          const mark = li.classList.contains('current') ? 'current' : li.classList.contains('complete') ? 'complete' : '';
          return li.getAttribute('aria-current') === 'step' ? `${mark}+aria` : mark;
        });
        default: return `unknown aspect ${aspect}`;
      }
    };
    return Object.fromEntries(names.map((key) => [key, read(key)]));
  }, keys);
}

// Numbers drawn into the chart are compared to a few decimals.
function rounded(value) {
  if (typeof value === 'number') return Math.round(value * 1000) / 1000;
  if (Array.isArray(value)) return value.map(rounded);
  return value;
}

// Waits until the page shows what is expected, then asserts it (so that a failure shows the difference).
export async function expectPage(page, expected, timeout = WAIT_MS) {
  const keys = Object.keys(expected);
  const want = rounded(expected);
  const deadline = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = rounded(await probe(page, keys));
    if (isDeepStrictEqual(actual, want) || Date.now() > deadline) break;
    await sleep(40);
  }
  assert.deepStrictEqual(actual, want);
}

export async function waitFor(condition, what, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(40);
  }
}

// A page of the real provider whose API calls the test answers, with the page's clock held still:
// polls happen only when `show` advances the clock by one interval. One browser context serves a
// whole test file (opening one is slow); `load` starts a fresh page in it.
export class Panel {
  static async open(browser, provider, { width = 1280, height = 900, init } = {}) {
    const context = await browser.newContext({ ...BROWSER_CONTEXT, viewport: { width, height } });
    const page = await context.newPage();
    const problems = watchProblems(page);
    if (init) await page.addInitScript(init);
    await page.clock.install({ time: BASE_TIME - 60000 });
    await page.clock.pauseAt(BASE_TIME);
    const mock = await mockApi(page, baseStatus());
    return new Panel(provider, context, page, mock, problems);
  }

  constructor(provider, context, page, mock, problems) {
    Object.assign(this, { provider, context, page, mock, problems, shown: 0, loads: 0 });
  }

  // Opens the page anew at BASE_TIME with the session token (or `hash`) in the fragment; with a
  // valid token, waits until the first status record has been rendered.
  async load({ status = baseStatus(), hash = this.provider.token } = {}) {
    assert.deepStrictEqual(this.problems, []);
    await this.page.goto('about:blank');
    this.mock.reset(Panel.marked(status, 0));
    this.shown = 0;
    this.loads += 1;
    await this.page.clock.setSystemTime(BASE_TIME);
    // A new query each time, so that the browser loads a new document rather than moving to a fragment.
    await this.page.goto(`${this.provider.origin}/?load=${this.loads}#${hash}`);
    if (/^[0-9a-f]{64}$/.test(hash)) await this.rendered(0);
    return this;
  }

  // Each record shown carries a distinct GPU sentence (unless the case sets its own), so the test
  // knows when the page has rendered it.
  static marked(status, n) {
    return status.gpuStatus ? status : { ...status, gpuStatus: `probe ${n}` };
  }

  async rendered(n, timeout = WAIT_MS) {
    const marker = this.mock.status.gpuStatus;
    await waitFor(async () => (await probe(this.page, ['#gpu-status']))['#gpu-status'] === marker, `render ${n}`, timeout);
  }

  // The next poll returns `status`. A poll still waiting for its reply makes the page skip a tick,
  // so the clock moves on by another interval until the record shows.
  async show(status) {
    this.shown += 1;
    this.mock.status = Panel.marked(status, this.shown);
    for (let attempt = 1; ; attempt += 1) {
      await this.page.clock.runFor(POLL_MS);
      try {
        await this.rendered(this.shown, attempt < 5 ? 2000 : WAIT_MS);
        return;
      } catch (error) {
        if (attempt >= 5) throw error;
      }
    }
  }

  async expect(expected) {
    await expectPage(this.page, expected);
  }

  async close() {
    await this.context.close();
    assert.deepStrictEqual(this.problems, []);
  }
}

// The record the provider serves at start-up, with overrides.
export function baseStatus(overrides = {}) {
  return {
    stats: null,
    lastTokensPerSecond: 0,
    lastInferenceMs: 0,
    gpuStatus: '',
    model: '',
    execution: '',
    providerId: '',
    payout: '',
    phase: 'Stopped',
    detail: 'Ready when you are.',
    installed: true,
    devices: null,
    completed: 0,
    failed: 0,
    busy: false,
    ...overrides,
  };
}

export const PAYOUT = '0x5a0b54d5dc17e0aadc383d2db43b0a0d3e029c4c';

// A coordinator statistics record as the provider passes it on, fresh at BASE_TIME.
export function baseStats(overrides = {}) {
  return {
    rewardActions: null,
    collectiveCapacity: null,
    collective: null,
    workerId: 'community-7f3a',
    model: 'tessaryn-local-qwen3-8b',
    payout: PAYOUT,
    network: 'testnet',
    chainId: TESTNET_CHAIN_ID,
    contract: '0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0',
    paidEnabled: false,
    priceWei: '0',
    creditedWei: '0',
    pendingWei: '0',
    completed: 0,
    failed: 0,
    sponsored: 0,
    completionTokens: 0,
    averageTokensPerSecond: null,
    accountingSince: BASE_TIME - 86400000,
    updatedAt: BASE_TIME - 5000,
    ...overrides,
  };
}
