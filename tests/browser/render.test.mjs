// The page's render rules, commands and start-up, with the status records served by the test: the
// page files come from the real provider, the /api/ calls are answered here.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  BASE_TIME, PAYOUT, POLL_MS, Panel, baseStats, baseStatus, jsonError, launchBrowser, plainError, startProvider, waitFor,
} from './support.mjs';

const GIB = 2 ** 30;
const NOON = '12:00:00 PM'; // BASE_TIME in the browser's time zone
const TESY = (wei) => `${wei}000000000000000000`;
const COMMANDS = ['#install', '#detect', '#start', '#stop'];

let provider;
let browser;
let panel;

before(async () => {
  provider = await startProvider();
  browser = await launchBrowser();
  panel = await Panel.open(browser, provider);
});

after(async () => {
  await panel?.close();
  await browser?.close();
  await provider?.stop();
});

// Loads the page afresh, shows each record in turn and checks what the page shows for it.
async function runTable(cases) {
  await panel.load();
  for (const { name, status, expect } of cases) {
    await panel.show(status);
    try {
      await panel.expect(expect);
    } catch (error) {
      error.message = `${name}: ${error.message}`;
      throw error;
    }
  }
}

// A record of the individual mode with a coordinator contribution; `contribution` members override.
function contributing(contribution = {}, overrides = {}) {
  return baseStatus({
    phase: 'Serving',
    busy: true,
    execution: 'individual',
    model: 'tessaryn-local-qwen3-8b',
    stats: baseStats({ contribution: { connected: true, state: 'ready', execution: 'individual', ...contribution } }),
    ...overrides,
  });
}

describe('start-up', () => {
  for (const [name, hash] of [
    ['no fragment', ''],
    ['a short token', 'ab12'],
    ['an upper-case token', 'A'.repeat(64)],
    ['a token with a trailing character', `${'a'.repeat(64)}0`],
  ]) {
    test(`with ${name} every command is disabled and the API is never called`, async () => {
      await panel.load({ hash });
      await panel.expect({
        '#feedback': 'Open the private session URL printed by Tessaryn Provider.',
        '#install:disabled': true,
        '#detect:disabled': true,
        '#start:disabled': true,
        '#stop:disabled': true,
        '#refresh-rewards:disabled': true,
      });
      await panel.page.clock.runFor(5 * POLL_MS);
      await panel.page.click('.advanced summary');
      await panel.page.click('#install', { force: true, timeout: 1000 }).catch(() => {});
      assert.deepEqual(panel.mock.calls, []);
      assert.equal(panel.page.url(), `${provider.origin}/`);
    });
  }

  test('a valid token leaves the address, is sent as a bearer token and starts polling every 1.5 s', async () => {
    await panel.load();
    assert.equal(panel.page.url(), `${provider.origin}/`);
    const [first] = panel.mock.calls;
    assert.equal(first.route, 'status');
    assert.equal(first.method, 'GET');
    assert.equal(first.headers.authorization, `Bearer ${provider.token}`);
    assert.equal(first.headers['content-type'], 'application/json');

    const polls = () => panel.mock.callsTo('status').length;
    assert.equal(polls(), 1);
    await panel.page.clock.runFor(POLL_MS - 1);
    assert.equal(polls(), 1);
    await panel.page.clock.runFor(1);
    await waitFor(() => polls() === 2, 'the second poll');
    // A tick that comes while the previous request is still answered is skipped, so on a slow machine
    // the third poll may need another interval.
    await waitFor(async () => {
      await panel.page.clock.runFor(POLL_MS);
      return polls() >= 3;
    }, 'the third poll');
  });
});

describe('status, activity and progress', () => {
  test('a record without statistics shows phase, detail, counts, devices and the cache line', () => runTable([
    {
      name: 'idle at start-up',
      status: baseStatus({ installed: false, detail: 'Enter your public payout address and start.' }),
      expect: {
        '#phase': 'Stopped', '#detail': 'Enter your public payout address and start.', '#completed': '0',
        '#failed': '0 failed', '#cache-status:hidden': true, '#activity': 'Offline', '#identity-status:hidden': false,
        '#payout:readonly': false, '#install:disabled': false, '#detect:disabled': true, '#start:disabled': false,
        '#stop:disabled': true, '#device:disabled': false, '#work-mode:disabled': false, '#cache-gib:disabled': false,
      },
    },
    {
      name: 'serving with a cache',
      status: baseStatus({
        phase: 'Serving', busy: true, execution: 'collective', detail: 'Serving tensors.', completed: 12, failed: 2,
        gpuStatus: 'Full GPU offload verified on Vulkan1.',
        devices: [{ id: 'Vulkan0', name: 'AMD Radeon RX 7800 XT (16368 MiB, 15000 MiB free)' }, { id: 'Vulkan1', name: 'NVIDIA RTX 4070 (12282 MiB, 11020 MiB free)' }],
        weightCache: { enabled: true, limitBytes: 32 * GIB, storedBytes: 1.5 * GIB, hits: 17, misses: 3, avoidedBytes: 2.25 * GIB, writtenBytes: 0, writeFailures: 0 },
      }),
      expect: {
        '#phase': 'Serving', '#detail': 'Serving tensors.', '#completed': '12', '#failed': '2 failed',
        '#gpu-status': 'Full GPU offload verified on Vulkan1.',
        '#device:options': [['', 'Automatic · first compatible GPU'], ['Vulkan0', 'AMD Radeon RX 7800 XT (16368 MiB, 15000 MiB free)'], ['Vulkan1', 'NVIDIA RTX 4070 (12282 MiB, 11020 MiB free)']],
        '#cache-status:hidden': false,
        '#cache-status': '1.50 GiB cached / 32 GiB limit · 2.25 GiB transfer avoided · 17 cache hits this session',
        '#install:disabled': true, '#detect:disabled': true, '#start:disabled': true, '#stop:disabled': false,
        '#device:disabled': true, '#work-mode:disabled': true, '#cache-gib:disabled': true, '#payout:disabled': true,
      },
    },
    {
      name: 'cache write failures',
      status: baseStatus({ weightCache: { enabled: true, limitBytes: 16 * GIB, storedBytes: 0, hits: 0, avoidedBytes: 0, writeFailures: 2 } }),
      expect: { '#cache-status': '0.00 GiB cached / 16 GiB limit · 0.00 GiB transfer avoided · 0 cache hits this session · Some weights could not be saved; transfers continue.' },
    },
    {
      name: 'cache disabled',
      status: baseStatus({ weightCache: { enabled: false, limitBytes: 0, storedBytes: 0, hits: 0, avoidedBytes: 0, writeFailures: 0 } }),
      expect: { '#cache-status': 'Disk cache disabled or unavailable.', '#cache-status:hidden': false },
    },
    {
      name: 'installed and idle again',
      status: baseStatus({ phase: 'Error', detail: 'GPU detection failed.', devices: [{ id: 'Vulkan1', name: 'NVIDIA RTX 4070' }] }),
      expect: {
        '#phase': 'Error', '#detail': 'GPU detection failed.', '#detect:disabled': false, '#retry:hidden': true,
        '#device:options': [['', 'Automatic · first compatible GPU'], ['Vulkan1', 'NVIDIA RTX 4070']],
        '#cache-status:hidden': true,
      },
    },
    {
      name: 'a pending automatic restart',
      status: baseStatus({
        phase: 'Error', busy: true, detail: 'Readiness reports stayed unavailable; GPU work has stopped. Trying again in 30 s.',
        retry: { attempt: 2, at: Date.now() + 30000, reason: 'Readiness reports stayed unavailable; GPU work has stopped' },
      }),
      expect: {
        '#phase': 'Error', '#detail': 'Readiness reports stayed unavailable; GPU work has stopped. Trying again in 30 s.',
        '#retry:hidden': false, '#stop:disabled': false, '#start:disabled': true,
      },
    },
    {
      name: 'contact lost for a while',
      status: baseStatus({
        phase: 'Reconnecting', busy: true, execution: 'collective',
        detail: 'Connection interrupted. Retrying with your saved identity; GPU sharing stops if reports stay stale. Contact lost 42 s ago.',
      }),
      expect: {
        '#phase': 'Reconnecting', '#stop:disabled': false,
        '#detail': 'Connection interrupted. Retrying with your saved identity; GPU sharing stops if reports stay stale. Contact lost 42 s ago.',
      },
    },
    {
      name: 'a saved identity',
      status: baseStatus({ payout: PAYOUT }),
      expect: { '#payout:value': PAYOUT, '#payout:readonly': true, '#identity-status': 'Saved identity found. Start reconnects this PC automatically.' },
    },
    {
      name: 'a registered identity',
      status: baseStatus({ payout: PAYOUT, providerId: 'community-7f3a91' }),
      expect: { '#payout:value': PAYOUT, '#payout:readonly': true, '#identity-status': 'Registered: community-7f3a91' },
    },
    {
      name: 'counts from the contribution',
      status: contributing({ work: { acceptedRequests: 1234567, completionTokens: 9876543, sponsoredRequests: 12, failedRequests: 3 } }, { completed: 5, failed: 1 }),
      expect: {
        '#completed': '1234567', '#failed': '3 failed', '#total-completed': '1,234,567', '#total-tokens': '9,876,543',
        '#sponsored-count': '12 sponsored · 3 failed',
      },
    },
  ]));

  test('a device chosen by the user stays chosen while it is offered', async () => {
    const devices = [{ id: 'Vulkan0', name: 'GPU zero' }, { id: 'Vulkan1', name: 'GPU one' }];
    await panel.load({ status: baseStatus({ devices }) });
    await panel.page.click('.advanced summary');
    await panel.page.selectOption('#device', 'Vulkan1');
    await panel.show(baseStatus({ devices: [...devices, { id: 'Vulkan2', name: 'GPU two' }] }));
    await panel.expect({ '#device:value': 'Vulkan1' });
    await panel.show(baseStatus({ devices: [devices[0]] }));
    await panel.expect({ '#device:value': '', '#device:options': [['', 'Automatic · first compatible GPU'], ['Vulkan0', 'GPU zero']] });
  });

  test('activity labels', () => {
    const stale = { updatedAt: BASE_TIME - 60000 };
    const table = [
      ['idle', baseStatus(), 'Offline'],
      ['an operation before serving', baseStatus({ busy: true, phase: 'Installing' }), 'Preparing'],
      ['serving without statistics', baseStatus({ busy: true, phase: 'Serving' }), 'Ready for work'],
      ['computing without statistics', baseStatus({ busy: true, phase: 'Computing' }), 'Computing'],
      ['contribution offline', contributing({ state: 'offline' }), 'Offline'],
      ['contribution preparing', contributing({ state: 'preparing' }), 'Preparing model'],
      ['contribution standby', contributing({ state: 'standby' }), 'Waiting for work'],
      ['contribution ready', contributing({ state: 'ready' }), 'Ready for work'],
      ['contribution computing', contributing({ state: 'computing' }), 'Computing'],
      ['contribution in an unknown state', contributing({ state: 'warming' }), 'Connecting'],
      ['contribution disconnected', contributing({ connected: false }), 'Reconnecting'],
      ['statistics older than 45 s', { ...contributing(), stats: { ...contributing().stats, ...stale } }, 'Reconnecting'],
      ['contribution while not online', contributing({ state: 'ready' }, { phase: 'Registering' }), 'Preparing'],
      ['pool ready', baseStatus({ busy: true, phase: 'Sharing GPU', execution: 'collective', stats: baseStats({ collective: { state: 'ready' } }) }), 'Ready for work'],
      ['pool loading', baseStatus({ busy: true, phase: 'Sharing GPU', execution: 'collective', stats: baseStats({ collective: { state: 'loading' } }) }), 'Preparing model'],
      ['pool not allocated', baseStatus({ busy: true, phase: 'Sharing GPU', execution: 'collective' }), 'Waiting for allocation'],
      ['shared model complete', baseStatus({ busy: true, phase: 'Sharing model', execution: 'shared', stats: baseStats({ collective: { ready: true } }) }), 'Shared model ready'],
      ['shared model incomplete', baseStatus({ busy: true, phase: 'Sharing model', execution: 'shared', stats: baseStats({ collective: { ready: false } }) }), 'Stage ready'],
      ['shared model with stale statistics', baseStatus({ busy: true, phase: 'Sharing model', execution: 'shared', stats: baseStats({ collective: { ready: true }, ...stale }) }), 'Stage ready'],
    ];
    return runTable(table.map(([name, status, label]) => ({
      name, status, expect: { '#activity': label, '#activity:active': label === 'Computing' },
    })));
  });

  test('setup progress marks the current step and the steps before it', () => {
    const steps = (current) => [0, 1, 2, 3].map((i) => (i === current ? 'current+aria' : i < current ? 'complete' : ''));
    const table = [
      ['Stopped', false, -1], ['Error', false, -1], ['Installing', false, -1],
      ['Installing', true, 0], ['Downloading stage', true, 0], ['Checking stage', true, 0],
      ['Starting model', true, 1], ['Detecting GPUs', true, 1], ['Checking model', true, 1], ['Loading stage', true, 1],
      ['Registering', true, 2], ['Waiting for stage', true, 2], ['Connecting stage', true, 2], ['Reconnecting stage', true, 2],
      ['Serving', true, 3], ['Computing', true, 3], ['Reconnecting', true, 3], ['Sharing model', true, 3],
    ];
    return runTable(table.map(([phase, busy, current]) => ({
      name: `${phase}${busy ? ' (busy)' : ''}`,
      status: baseStatus({ phase, busy }),
      expect: { '#setup-progress:steps': steps(current) },
    })));
  });
});

describe('rate and chart', () => {
  const sampleAt = (seconds) => BASE_TIME - 60000 + seconds * 1000;
  const individual = (tokensPerSecond, at, model = 'tessaryn-local-qwen3-8b', extra = {}) => contributing({
    rate: { historical: { individual: { lastSample: { tokensPerSecond, model, at }, averageTokensPerSecond: 9.5, byModel: { [model]: { averageTokensPerSecond: 11.25 } } } } },
    ...extra,
  });

  test('samples, repeated keys, series changes and the point geometry', () => runTable([
    {
      name: 'first sample',
      status: individual(12.5, sampleAt(0)),
      expect: {
        '#compute-rate': '12.50 tok/s',
        '#rate-note': 'Last request · Qwen3 8B: 12.50 tok/s · 11:59:00 AM',
        '#rate-scope': 'Completed output speed, including prompt processing. Live speed is not measured.',
        '#average-rate': '11.25 tok/s historical Qwen3 8B average',
        '#rate-chart:circles': [[150, 6, 2]],
        '#rate-chart:polyline': [[150, 6]],
      },
    },
    { name: 'the same sample again', status: individual(12.5, sampleAt(0)), expect: { '#rate-chart:circles': [[150, 6, 2]] } },
    {
      name: 'a second sample',
      status: individual(25, sampleAt(30)),
      expect: { '#compute-rate': '25.00 tok/s', '#rate-chart:polyline': [[2, 28], [298, 6]], '#rate-chart:circles': [[2, 28, 2], [298, 6, 2]] },
    },
    {
      name: 'a sample without a rate while computing',
      status: individual(0, sampleAt(45), undefined, { state: 'computing' }),
      expect: {
        '#compute-rate': '—', '#rate-note': 'Processing a real request. Speed appears after acceptance.',
        '#rate-chart:polyline': [[2, 28], [298, 6]],
      },
    },
    {
      name: 'no rate and not computing',
      status: individual(0, sampleAt(46)),
      expect: { '#rate-note': 'No accepted timed request yet.', '#rate-chart:circles': [[2, 28, 2], [298, 6, 2]] },
    },
    {
      name: 'another model starts a new chart, drawn against a maximum of at least 1',
      status: individual(0.5, sampleAt(50), 'tessaryn-local-qwen3-32b'),
      expect: { '#rate-note': 'Last request · Qwen3 32B: 0.50 tok/s · 11:59:50 AM', '#rate-chart:circles': [[150, 28, 2]] },
    },
    {
      name: 'the group scope starts a new chart',
      status: baseStatus({
        phase: 'Sharing GPU', busy: true, execution: 'collective',
        stats: baseStats({ contribution: { connected: true, state: 'ready', execution: 'collective', rate: { historical: { collective: { lastSample: { tokensPerSecond: 4, model: 'tessaryn-demo-qwen', at: sampleAt(55) }, byModel: { 'tessaryn-demo-qwen': { averageTokensPerSecond: 3.5 } } } } } } }),
      }),
      expect: {
        '#compute-rate': '4.00 tok/s',
        '#rate-note': 'Last group request · Qwen2.5 1.5B: 4.00 tok/s · 11:59:55 AM',
        '#rate-scope': 'Whole-group output speed, including prompt processing. This is not the speed of your GPU alone. Live speed is not measured.',
        '#average-rate': '3.50 tok/s historical Qwen2.5 1.5B group average',
        '#rate-chart:circles': [[150, 6, 2]],
      },
    },
    {
      name: 'shared execution shows no rate',
      status: baseStatus({ phase: 'Sharing model', busy: true, execution: 'shared', lastTokensPerSecond: 30 }),
      expect: {
        '#compute-rate': '—',
        '#rate-note': 'Shared-model response measurements appear in the public explorer when available.',
        '#rate-scope': 'A complete group produces each answer; stage work is not an independent GPU hash rate.',
      },
    },
  ]));

  test('local samples are keyed by the completed count and only the last 24 remain', async () => {
    const local = (completed, rate, model = 'tessaryn-local-qwen3-8b') =>
      baseStatus({ phase: 'Serving', busy: true, execution: 'individual', model, completed, lastTokensPerSecond: rate });
    await panel.load({ status: local(0, 0) });
    await panel.show(local(0, 2, ''));
    await panel.expect({ '#rate-note': 'Last request · model unknown: 2.00 tok/s', '#rate-chart:circles': [[150, 6, 2]] });
    await panel.show(local(0, 3));
    await panel.expect({ '#compute-rate': '3.00 tok/s', '#rate-chart:circles': [[150, 6, 2]] });
    for (let n = 1; n <= 30; n += 1) await panel.show(local(n, n));
    const circles = (await panel.page.$$eval('#rate-chart circle', (nodes) => nodes.map((c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))])));
    assert.equal(circles.length, 24);
    // The oldest kept sample is 7 of a maximum of 30, the newest is the maximum.
    assert.deepEqual(circles[0].map((v) => Math.round(v * 1000) / 1000), [2, Math.round((50 - (7 / 30) * 44) * 1000) / 1000]);
    assert.deepEqual(circles[23], [298, 6]);
    assert.equal(Math.round(circles[1][0] * 1000) / 1000, Math.round((296 / 23 + 2) * 1000) / 1000);
  });

  test('model aliases are shown by their labels', () => runTable([
    ['tessaryn-shared-qwen3-32b', 'Shared Qwen3 32B'],
    ['tessaryn-local-qwen3-8b', 'Qwen3 8B'],
    ['tessaryn-local-qwen3-32b', 'Qwen3 32B'],
    ['tessaryn-demo-qwen', 'Qwen2.5 1.5B'],
    ['tessaryn-fast-qwen', 'Qwen2.5 1.5B'],
    ['community-mistral-7b', 'community-mistral-7b'],
  ].map(([model, label]) => ({
    name: model,
    status: baseStatus({ phase: 'Serving', busy: true, model, completed: 1, lastTokensPerSecond: 1 }),
    expect: { '#rate-note': `Last request · ${label}: 1.00 tok/s` },
  }))));
});

describe('rewards and statistics', () => {
  const withStats = (stats, overrides = {}) => baseStatus({ phase: 'Serving', busy: true, execution: 'individual', stats: baseStats(stats), ...overrides });

  test('wei amounts are formatted exactly', () => runTable([
    ['10^18', TESY(1), '1'],
    ['1.5 × 10^18', '1500000000000000000', '1.5'],
    ['one wei', '1', '0.000000000000000001'],
    ['zero', '0', '0'],
    ['empty', '', '0'],
    ['beyond floating point', '123456789012345678901234567890', '123456789012.34567890123456789'],
    ['malformed', '12abc', '—'],
    ['a decimal point', '1.5', '—'],
    ['null', null, '—'],
  ].map(([name, wei, text]) => ({ name, status: withStats({ creditedWei: wei }), expect: { '#earned': text } }))));

  test('earned, pending, reward and averages', () => runTable([
    {
      name: 'statistics only',
      status: withStats({
        creditedWei: TESY(3), pendingWei: '250000000000000000', paidEnabled: true, priceWei: '2500000000000000',
        completed: 4321, completionTokens: 98765, sponsored: 7, failed: 2, averageTokensPerSecond: 7.5,
      }),
      expect: {
        '#earned': '3', '#pending': '0.25', '#reward-rate': '0.0025 TESY',
        '#reward-note': 'Test TESY · your allocation per accepted paid request',
        '#total-completed': '4,321', '#total-tokens': '98,765', '#sponsored-count': '7 sponsored · 2 failed',
        '#average-rate': '7.50 tok/s historical all-model history', '#pool-note': '',
        '#accounting-note': `Updated 11:59:55 AM · Accepted requests your GPU participated in; group tokens are not attributed to your GPU alone. Sponsored work and connected time earn no TESY.`,
      },
    },
    {
      name: 'the contribution wins over the statistics',
      status: withStats({
        creditedWei: TESY(3), pendingWei: TESY(1), paidEnabled: true, priceWei: TESY(1),
        contribution: { connected: true, state: 'ready', rewards: { creditedWei: TESY(5), pendingWei: '0', paidEnabled: false, funding: 'sponsored' } },
      }),
      expect: {
        '#earned': '5', '#pending': '0', '#reward-rate': 'Not enabled', '#reward-note': 'Sponsored work · no TESY reward',
        '#average-rate': 'No timed average for this model yet.',
      },
    },
    {
      name: 'unfunded work',
      status: withStats({ paidEnabled: false, updatedAt: BASE_TIME - 50000 }),
      expect: {
        '#reward-rate': 'Not enabled', '#reward-note': 'Waiting for funded work. Connected time earns no TESY.',
        '#accounting-note': `Last updated 11:59:10 AM · Accepted requests your GPU participated in; group tokens are not attributed to your GPU alone. Sponsored work and connected time earn no TESY.`,
      },
    },
    {
      name: 'shared execution earns no reward',
      status: withStats({ paidEnabled: true, priceWei: TESY(1) }, { execution: 'shared', phase: 'Sharing model' }),
      expect: { '#reward-rate': 'Not enabled', '#reward-note': 'Shared-model requests are sponsored · no TESY reward' },
    },
    {
      name: 'a pool share of the price',
      status: withStats({ paidEnabled: false, priceWei: '0', collective: { paidEnabled: true, priceWei: '4000000000000000001', shares: 1, totalShares: 3 } }, { execution: 'collective', phase: 'Sharing GPU' }),
      expect: {
        '#reward-rate': '1.333333333333333333 TESY', '#reward-note': 'Test TESY · your allocation per accepted paid request',
        '#pool-note': 'Allocation: 33.33% of this group’s paid work.',
      },
    },
    {
      name: 'an unpaid pool',
      status: withStats({ paidEnabled: true, priceWei: TESY(1), collective: { paidEnabled: false, shares: 2, totalShares: 8 } }, { execution: 'collective', phase: 'Sharing GPU' }),
      expect: { '#reward-rate': 'Not enabled', '#pool-note': 'Allocation: 25.00% of this group’s paid work.' },
    },
  ]));

  test('the escrow link needs the test chain and a well-formed contract', async () => {
    const explorer = (await (await fetch(`${provider.origin}/settings.js`)).text()).match(/"explorerAddressURL":"([^"]+)"/)[1];
    const contract = '0x9fE46736679d2D9a65F0992F2272dE9f3c7fa6e0';
    await runTable([
      { name: 'test chain', status: withStats({ contract }), expect: { '#escrow-link:hidden': false, '#escrow-link:href': `${explorer}${contract}` } },
      { name: 'another chain', status: withStats({ contract, chainId: 1 }), expect: { '#escrow-link:hidden': true } },
      { name: 'a short contract', status: withStats({ contract: contract.slice(0, 41) }), expect: { '#escrow-link:hidden': true } },
      { name: 'a contract that is not hexadecimal', status: withStats({ contract: `0x${'g'.repeat(40)}` }), expect: { '#escrow-link:hidden': true } },
    ]);
  });

  test('the withdrawal balance and its source list', () => {
    const verified = (actions, withdrawableWei = '2500000000000000000') => baseStatus({
      rewardBalance: { status: 'verified', scope: 'payout', payout: PAYOUT, chainId: 10777, withdrawableWei, updatedAt: BASE_TIME, actions },
    });
    const action = (label, availableWei) => ({ label, to: '0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0', data: '0x3ccfd60b', value: '0x0', availableWei });
    const none = [['', 'No verified funds available']];
    return runTable([
      {
        name: 'verified with funds',
        status: verified([action('Escrow', '0'), action('Provider pool', '1500000000000000000'), action('Broken', 'x'), action('Bonus', TESY(1))]),
        expect: {
          '#withdrawable': '2.5',
          '#balance-note': `Verified ${NOON} · shared by machines with this payout address; excludes pending settlement.`,
          '#reward-source:options': [['1', 'Provider pool · 1.5 TESY'], ['3', 'Bonus · 1 TESY']],
          '#collect-rewards:disabled': false,
        },
      },
      {
        name: 'verified, all empty',
        status: verified([action('Escrow', '0'), action('Pool', '')]),
        expect: { '#withdrawable': '2.5', '#reward-source:options': none, '#collect-rewards:disabled': true },
      },
      {
        name: 'verified with a malformed amount',
        status: verified([], 'lots'),
        expect: { '#withdrawable': '—', '#reward-source:options': none, '#collect-rewards:disabled': true },
      },
      {
        name: 'unavailable',
        status: baseStatus({ rewardBalance: { status: 'unavailable', scope: '', payout: '', chainId: 0, withdrawableWei: null, updatedAt: 0, actions: [action('Escrow', TESY(1))] } }),
        expect: {
          '#withdrawable': '—', '#balance-note': 'Current balance unavailable. Earned total is not your withdrawal balance.',
          '#reward-source:options': none, '#collect-rewards:disabled': true,
        },
      },
      {
        name: 'verified without a withdrawable amount',
        status: verified([action('Escrow', TESY(1))], null),
        expect: { '#withdrawable': '—', '#reward-source:options': none, '#collect-rewards:disabled': true },
      },
    ]);
  });

  test('a chosen withdrawal source stays chosen while it is offered', async () => {
    const action = (label, availableWei) => ({ label, to: '0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0', data: '0x', value: '0x0', availableWei });
    const balance = (actions) => baseStatus({ rewardBalance: { status: 'verified', payout: PAYOUT, chainId: 10777, withdrawableWei: '1', updatedAt: BASE_TIME, actions } });
    await panel.load({ status: balance([action('A', '1'), action('B', '2')]) });
        await panel.page.selectOption('#reward-source', '1');
    await panel.show(balance([action('A', '1'), action('B', '3')]));
    await panel.expect({ '#reward-source:value': '1', '#reward-source:options': [['0', 'A · 0.000000000000000001 TESY'], ['1', 'B · 0.000000000000000003 TESY']] });
    await panel.show(balance([action('A', '1'), action('B', '0')]));
    await panel.expect({ '#reward-source:value': '0' });
  });

  test('the balance refreshes at load, then at most every 30 s and on request', async () => {
    const status = baseStatus({ payout: PAYOUT });
    await panel.load({ status });
    const { page, mock } = panel;
        const refreshes = () => mock.callsTo('rewards').length;
    await waitFor(() => refreshes() === 1, 'the first balance refresh');
    assert.equal(mock.callsTo('rewards')[0].method, 'POST');
    assert.deepEqual(mock.callsTo('rewards')[0].body, {});
    for (let i = 0; i < 4; i += 1) await panel.show(status);
    assert.equal(refreshes(), 1);
    // 30 s after the first refresh began, the next poll starts another one.
    while (await page.evaluate(() => Date.now()) + POLL_MS <= BASE_TIME + 30000) await panel.show(status);
    assert.equal(refreshes(), 1);
    await panel.show(status);
    await waitFor(() => refreshes() === 2, 'the balance refresh after 30 s');
    await panel.show(status);
    assert.equal(refreshes(), 2);

    // By hand: the button stays disabled until the refresh ends; a failure shows its message.
    let release;
    mock.replies.set('rewards', () => new Promise((resolve) => { release = resolve; }));
    await page.click('#refresh-rewards');
    await panel.expect({ '#refresh-rewards:disabled': true });
    await page.click('#refresh-rewards', { force: true }).catch(() => {});
    assert.equal(refreshes(), 3);
    release(jsonError('Current withdrawal balance is unavailable. Your earned total is unchanged.'));
    await panel.expect({
      '#refresh-rewards:disabled': false,
      '#withdrawable': '—',
      '#balance-note': 'Current withdrawal balance is unavailable. Your earned total is unchanged.',
      '#reward-source:options': [['', 'No verified funds available']],
    });
    await panel.show(baseStatus({ payout: PAYOUT, rewardBalance: { status: 'unavailable', actions: [] } }));
    await panel.expect({ '#balance-note': 'Current withdrawal balance is unavailable. Your earned total is unchanged.' });
  });
});

describe('stage and pool cards', () => {
  const shared = (overrides) => baseStatus({ execution: 'shared', busy: true, phase: 'Downloading stage', ...overrides });
  const resident = { stage: 1, start: 32, end: 64, state: 'downloading', downloadedBytes: 5e9, totalBytes: 2e10 };

  test('the shared-stage card', () => runTable([
    { name: 'another mode', status: baseStatus({ execution: 'individual' }), expect: { '#resident-card:hidden': true } },
    {
      name: 'waiting for an assignment',
      status: shared({ phase: 'Waiting for stage', detail: '' }),
      expect: {
        '#resident-card:hidden': false, '#resident-title': 'Waiting for compatible stage assignment',
        '#resident-memory': 'No stage is downloaded until assignment.', '#resident-progress:value': 0,
        '#resident-detail': 'Your stage becomes available only after a real full-GPU probe. The complete model requires every stage.',
      },
    },
    {
      name: 'downloading',
      status: shared({ detail: 'Downloading the assigned stage.', resident }),
      expect: {
        '#resident-title': 'Qwen3 32B · stage 2 / 2 · layers 32–63', '#resident-memory': '5.00 / 20.00 GB on disk',
        '#resident-progress:value': 25, '#resident-detail': 'Downloading the assigned stage.',
      },
    },
    {
      name: 'more than the total',
      status: shared({ resident: { ...resident, stage: 0, start: 0, end: 32, downloadedBytes: 3e10 } }),
      expect: { '#resident-title': 'Qwen3 32B · stage 1 / 2 · layers 0–31', '#resident-progress:value': 100 },
    },
    {
      name: 'the whole model ready',
      status: shared({ phase: 'Sharing model', resident, stats: baseStats({ collective: { ready: true } }) }),
      expect: { '#resident-detail': 'All required stages are ready. Your assigned layers stay resident between shared-model requests.' },
    },
    {
      name: 'stopped',
      status: shared({ busy: false, phase: 'Stopped', resident }),
      expect: { '#resident-detail': 'Stopped. Verified stage files are retained for the next Start.', '#resident-card:hidden': false },
    },
  ]));

  test('the collective card', () => {
    const collective = (stats, phase = 'Sharing GPU') => baseStatus({ execution: 'collective', busy: true, phase, stats: stats && baseStats(stats) });
    return runTable([
      { name: 'starting, nothing known', status: collective(null, 'Starting model'), expect: { '#collective-card:hidden': true } },
      { name: 'another mode with a pool', status: baseStatus({ execution: 'individual', stats: baseStats({ collective: { state: 'ready' } }) }), expect: { '#collective-card:hidden': true } },
      {
        name: 'joined, no allocation yet',
        status: collective(null),
        expect: {
          '#collective-card:hidden': false, '#collective-title': 'AI compute pool · connecting',
          '#collective-memory': 'Preparing compatible capacity…', '#collective-progress:value': 0,
          '#collective-detail': 'Your GPU check runs automatically before joining.', '#collective-chats:hidden': true,
        },
      },
      {
        name: 'capacity only',
        status: collective({ collectiveCapacity: { name: 'Qwen pool', state: 'waiting', detail: 'Waiting for 2 more GPUs.', memory: { availableMiB: 12288, requiredMiB: 20480, percent: 60 }, connectedProviders: 3, activeChats: 1, queuedChats: 4 } }, 'Registering'),
        expect: {
          '#collective-card:hidden': false, '#collective-title': 'Qwen pool · waiting',
          '#collective-memory': '12.0 / 20.0 GiB usable · 60%', '#collective-progress:value': 60,
          '#collective-detail': 'Waiting for 2 more GPUs.', '#collective-chats:hidden': false,
          '#collective-chats': '3 compatible GPU(s) · 1 active chats · 4 queued. Memory reserves include conversations. The model must finish loading and pass its runtime check.',
        },
      },
      {
        name: 'pool and capacity',
        status: collective({
          collectiveCapacity: { name: 'Qwen pool', state: 'waiting', detail: 'Waiting for 2 more GPUs.', memory: { availableMiB: 12288, requiredMiB: 20480, percent: 60 }, connectedProviders: 3, activeChats: 1, queuedChats: 4 },
          collective: { state: 'loading', memory: { availableMiB: 10240, requiredMiB: 40960, percent: 25 }, activeChats: 2, queuedChats: 0 },
        }),
        expect: {
          '#collective-title': 'Qwen pool · loading', '#collective-memory': '10.0 / 40.0 GiB usable · 25%',
          '#collective-progress:value': 25, '#collective-detail': 'Waiting for 2 more GPUs.',
          '#collective-chats': '3 compatible GPU(s) · 2 active chats · 0 queued. Memory reserves include conversations. The model must finish loading and pass its runtime check.',
        },
      },
      {
        name: 'pool without capacity',
        status: collective({ collective: { name: 'Shared 8B', state: 'ready', detail: 'Serving the group.' } }),
        expect: { '#collective-title': 'Shared 8B · ready', '#collective-detail': 'Serving the group.', '#collective-chats:hidden': true, '#collective-memory': 'Preparing compatible capacity…' },
      },
    ]);
  });
});

describe('commands', () => {
  test('each button posts its route and body, then refreshes', async () => {
    const devices = [{ id: 'Vulkan0', name: 'GPU zero' }, { id: 'Vulkan1', name: 'GPU one' }];
    await panel.load({ status: baseStatus({ devices }) });
    const { page, mock } = panel;
        await page.click('.advanced summary');
    await page.$eval('#payout', (input, value) => { input.value = value; }, `  ${PAYOUT.toUpperCase().replace('0X', '0x')}\t`);
    await page.selectOption('#device', 'Vulkan1');
    await page.selectOption('#work-mode', 'collective');
    await page.selectOption('#cache-gib', '16');

    const press = async (button, route) => {
      const polls = mock.callsTo('status').length;
      await page.click(button);
      await waitFor(() => mock.callsTo(route).length === 1 && mock.callsTo('status').length > polls, `${route} and a refresh`);
      return mock.callsTo(route)[0];
    };
    const start = await press('#start', 'start');
    assert.equal(start.method, 'POST');
    assert.equal(start.headers.authorization, `Bearer ${provider.token}`);
    assert.equal(start.headers['content-type'], 'application/json');
    assert.deepEqual(start.body, { payout: PAYOUT.toUpperCase().replace('0X', '0x'), device: 'Vulkan1', mode: 'collective', cacheGiB: 16 });
    assert.deepEqual((await press('#install', 'install')).body, {});
    assert.deepEqual((await press('#detect', 'devices')).body, {});

    await panel.show(baseStatus({ devices, busy: true, phase: 'Serving' }));
    assert.deepEqual((await press('#stop', 'stop')).body, {});
    assert.equal(await page.textContent('#feedback'), '');
  });

  test('a refused command shows the reason and the next success clears it', async () => {
    await panel.load();
    const { page, mock } = panel;
        mock.replies.set('start', jsonError('Cache limit must be 0–1024 GiB.'));
    await page.click('#start');
    await panel.expect({ '#feedback': 'Cache limit must be 0–1024 GiB.', '#start:disabled': false });

    mock.replies.set('start', plainError(403, 'Invalid origin'));
    await page.click('#start');
    await panel.expect({ '#feedback': 'Invalid origin' });

    mock.replies.set('start', { ok: true });
    await page.click('#start');
    await panel.expect({ '#feedback': '' });
  });

  test('a lost provider disables the commands until a refresh succeeds again', async () => {
    await panel.load({ status: baseStatus({ phase: 'Computing', busy: true, lastTokensPerSecond: 5, completed: 1 }) });
        await panel.expect({ '#activity': 'Computing', '#activity:active': true, '#compute-rate': '5.00 tok/s' });
    panel.mock.status = 'abort';
    await panel.page.clock.runFor(POLL_MS);
    await panel.expect({
      '#activity': 'Disconnected', '#activity:active': false, '#compute-rate': '—',
      '#feedback': 'Control panel disconnected. Keep the console open, or reopen its private session URL.',
      '#install:disabled': true, '#detect:disabled': true, '#start:disabled': true, '#stop:disabled': true,
    });
    await panel.show(baseStatus());
    await panel.expect({ '#activity': 'Offline', '#feedback': '', '#start:disabled': false, '#install:disabled': false });
  });
});
