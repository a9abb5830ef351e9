// Collecting rewards through a browser wallet (EIP-1193), with a scripted wallet in the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BASE_TIME, PAYOUT, Panel, baseStats, baseStatus, launchBrowser, startProvider, waitFor } from './support.mjs';

const TESTNET_HEX = '0x2a19'; // 10777
const ESCROW = '0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0';
const POOL = '0x5fbdb2315678afecb367f032d93f642f64180aa3';
const HASH = '0x8b1e6a0c4f1f0e8c3d9b7d5b0f2a6c4e1d3b5a7c9e0f2d4b6a8c0e2f4a6b8c0d';

// Installed before the page's own script: a wallet whose answers the test sets in `config`, and
// which records every request. With `hold`, the account request waits for `release()`.
function installWallet() {
  const config = { accounts: [], chainId: '0x2a19', switchable: true, hash: '0x0', sendError: null, hold: false };
  const calls = [];
  let release = () => {};
  window.testWallet = { config, calls, release: () => release() };
  window.ethereum = {
    async request({ method, params }) {
      calls.push(params === undefined ? { method } : { method, params });
      switch (method) {
        case 'eth_requestAccounts':
          if (config.hold) await new Promise((resolve) => { release = resolve; });
          return config.accounts;
        case 'eth_chainId':
          return config.chainId;
        case 'wallet_switchEthereumChain':
          if (!config.switchable) throw Object.assign(new Error('User rejected the request.'), { code: 4001 });
          config.chainId = params[0].chainId;
          return null;
        case 'eth_sendTransaction':
          if (config.sendError) throw config.sendError;
          return config.hash;
        default:
          throw Object.assign(new Error(`Unsupported method ${method}`), { code: 4200 });
      }
    },
  };
}

const actions = [
  { label: 'Provider escrow', to: ESCROW, data: '0x3ccfd60b', value: '0x0', availableWei: '2000000000000000000' },
  { label: 'Pool rewards', to: POOL, data: '0x4e71d92d0000000000000000000000000000000000000000000000000000000000000007', value: '0x0', availableWei: '500000000000000000' },
];
const balance = { status: 'verified', scope: 'payout', payout: PAYOUT, chainId: 10777, withdrawableWei: '2500000000000000000', updatedAt: BASE_TIME, actions };
const registered = (stats = {}) => baseStatus({ payout: PAYOUT, providerId: 'community-7f3a', rewardBalance: balance, stats: baseStats(stats) });

const submitted = `Collection submitted. Follow confirmation in your wallet: ${HASH}`;
const sendPool = (from) => ({ method: 'eth_sendTransaction', params: [{ from, to: POOL, data: actions[1].data, value: '0x0', chainId: TESTNET_HEX }] });

describe('collecting rewards', () => {
  let provider;
  let browser;
  let panel;

  before(async () => {
    provider = await startProvider();
    browser = await launchBrowser();
    panel = await Panel.open(browser, provider, { init: installWallet });
  });

  after(async () => {
    await panel?.close();
    await browser?.close();
    await provider?.stop();
  });

  const cases = [
    {
      name: 'the matching account on the test chain',
      wallet: { accounts: [PAYOUT.toUpperCase().replace('0X', '0x')] },
      note: submitted,
      calls: [{ method: 'eth_requestAccounts' }, { method: 'eth_chainId' }, sendPool(PAYOUT.toUpperCase().replace('0X', '0x'))],
    },
    {
      name: 'a wallet on another chain that agrees to switch',
      wallet: { accounts: [PAYOUT], chainId: '0x1' },
      note: submitted,
      calls: [
        { method: 'eth_requestAccounts' }, { method: 'eth_chainId' },
        { method: 'wallet_switchEthereumChain', params: [{ chainId: TESTNET_HEX }] }, { method: 'eth_chainId' }, sendPool(PAYOUT),
      ],
    },
    {
      name: 'a wallet reporting the chain in capitals',
      wallet: { accounts: [PAYOUT], chainId: '0x2A19' },
      note: submitted,
      calls: [{ method: 'eth_requestAccounts' }, { method: 'eth_chainId' }, sendPool(PAYOUT)],
    },
    {
      name: 'a wallet that refuses to switch',
      wallet: { accounts: [PAYOUT], chainId: '0x1', switchable: false },
      note: 'Switch your wallet to Tessaryn testnet.',
      calls: [
        { method: 'eth_requestAccounts' }, { method: 'eth_chainId' },
        { method: 'wallet_switchEthereumChain', params: [{ chainId: TESTNET_HEX }] }, { method: 'eth_chainId' },
      ],
    },
    {
      name: 'another account',
      wallet: { accounts: ['0x1111111111111111111111111111111111111111', PAYOUT] },
      note: 'Select the wallet matching your registered payout address.',
      calls: [{ method: 'eth_requestAccounts' }],
    },
    {
      name: 'no account granted',
      wallet: { accounts: [] },
      note: 'Select the wallet matching your registered payout address.',
      calls: [{ method: 'eth_requestAccounts' }],
    },
    {
      name: 'a refused transaction without a message',
      wallet: { accounts: [PAYOUT], sendError: { code: 4001 } },
      note: 'Collection could not be submitted.',
      calls: [{ method: 'eth_requestAccounts' }, { method: 'eth_chainId' }, sendPool(PAYOUT)],
    },
    {
      name: 'a refused transaction with a message',
      wallet: { accounts: [PAYOUT], sendError: { code: 4001, message: 'MetaMask Tx Signature: User denied transaction signature.' } },
      note: 'MetaMask Tx Signature: User denied transaction signature.',
      calls: [{ method: 'eth_requestAccounts' }, { method: 'eth_chainId' }, sendPool(PAYOUT)],
    },
    {
      name: 'statistics of another chain',
      status: registered({ chainId: 1 }),
      wallet: { accounts: [PAYOUT] },
      note: 'Testnet rewards are unavailable.',
      calls: [],
    },
    {
      name: 'statistics of another network',
      status: registered({ network: 'mainnet' }),
      wallet: { accounts: [PAYOUT] },
      note: 'Testnet rewards are unavailable.',
      calls: [],
    },
    {
      name: 'no statistics yet: the verified balance stands in for them',
      status: baseStatus({ payout: PAYOUT, rewardBalance: balance }),
      wallet: { accounts: [PAYOUT] },
      note: submitted,
      calls: [{ method: 'eth_requestAccounts' }, { method: 'eth_chainId' }, sendPool(PAYOUT)],
    },
    {
      name: 'a browser without a wallet',
      wallet: null,
      note: 'Open this panel in a browser with your payout wallet extension.',
      calls: [],
    },
  ];

  for (const { name, status = registered(), wallet, note, calls } of cases) {
    test(name, async () => {
      await panel.load({ status });
      const { page, mock } = panel;
      if (wallet === null) await page.evaluate(() => { delete window.ethereum; });
      else await page.evaluate((settings) => Object.assign(window.testWallet.config, settings), { ...wallet, hash: HASH });

      await page.selectOption('#reward-source', '1');
      await waitFor(() => mock.callsTo('rewards').length === 1, 'the balance refresh at load');
      await page.click('#collect-rewards');
      await panel.expect({ '#collect-note': note, '#collect-rewards:disabled': false, '#reward-source:value': '1' });
      if (wallet !== null) assert.deepEqual(await page.evaluate(() => window.testWallet.calls), calls);
      // Whatever the outcome, the balance is fetched again.
      await waitFor(() => mock.callsTo('rewards').length === 2, 'the balance refresh after collecting');
    });
  }

  test('one collection at a time, with the button disabled meanwhile', async () => {
    await panel.load({ status: registered() });
    const { page } = panel;
    await page.evaluate((settings) => Object.assign(window.testWallet.config, settings), { accounts: [PAYOUT], hold: true, hash: HASH });
    await page.click('#collect-rewards');
    await panel.expect({ '#collect-rewards:disabled': true, '#collect-note': 'Confirm the request in your wallet…' });
    await page.click('#collect-rewards', { force: true, timeout: 1000 }).catch(() => {});
    // A poll meanwhile does not enable the button again.
    await panel.show(registered());
    await panel.expect({ '#collect-rewards:disabled': true });
    await page.evaluate(() => window.testWallet.release());
    await panel.expect({ '#collect-note': `Collection submitted. Follow confirmation in your wallet: ${HASH}`, '#collect-rewards:disabled': false });
    const requests = await page.evaluate(() => window.testWallet.calls.map((call) => call.method));
    assert.deepEqual(requests, ['eth_requestAccounts', 'eth_chainId', 'eth_sendTransaction']);
  });
});
