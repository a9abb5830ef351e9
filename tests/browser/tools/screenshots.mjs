// Renders the control panel with sample status records at a wide and a narrow window and saves
// full-page screenshots, for looking the page over. Run from tests/browser after building the
// provider: node tools/screenshots.mjs [output folder]
import path from 'node:path';
import { tmpdir } from 'node:os';
import { BASE_TIME, PAYOUT, Panel, baseStats, baseStatus, launchBrowser, startProvider } from '../support.mjs';

const out = process.argv[2] ?? tmpdir();

const scenes = {
  individual: baseStatus({
    phase: 'Computing', busy: true, execution: 'individual', model: 'tessaryn-local-qwen3-8b', payout: PAYOUT,
    providerId: 'community-7f3a91', detail: 'Answering a chat request on Vulkan0.', completed: 1482, failed: 3,
    gpuStatus: 'Full GPU offload verified: 37/37 layers on Vulkan0 (NVIDIA GeForce RTX 4070).',
    devices: [{ id: 'Vulkan0', name: 'NVIDIA GeForce RTX 4070 (12282 MiB, 11020 MiB free)' }],
    rewardBalance: {
      status: 'verified', scope: 'payout', payout: PAYOUT, chainId: 10777, withdrawableWei: '12750000000000000000',
      updatedAt: BASE_TIME - 60000,
      actions: [{ label: 'Provider escrow', to: '0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0', data: '0x3ccfd60b', value: '0x0', availableWei: '12750000000000000000' }],
    },
    stats: baseStats({
      paidEnabled: true, priceWei: '2500000000000000', creditedWei: '18250000000000000000', pendingWei: '5500000000000000000',
      contribution: {
        connected: true, state: 'computing', execution: 'individual',
        rate: { historical: { individual: { lastSample: { tokensPerSecond: 41.37, model: 'tessaryn-local-qwen3-8b', at: BASE_TIME - 20000 }, averageTokensPerSecond: 39.8, byModel: { 'tessaryn-local-qwen3-8b': { averageTokensPerSecond: 39.82 } } } } },
        rewards: { creditedWei: '18250000000000000000', pendingWei: '5500000000000000000', paidEnabled: true, funding: 'paid' },
        work: { acceptedRequests: 1482, completionTokens: 912340, sponsoredRequests: 214, failedRequests: 3 },
      },
    }),
  }),
  collective: baseStatus({
    phase: 'Sharing GPU', busy: true, execution: 'collective', model: 'tessaryn-demo-qwen', payout: PAYOUT,
    providerId: 'community-7f3a91', detail: 'Connected to the AI compute pool.', completed: 36, failed: 0,
    gpuStatus: 'GPU proof passed on Vulkan0.',
    devices: [{ id: 'Vulkan0', name: 'NVIDIA GeForce RTX 4070 (12282 MiB, 11020 MiB free)' }, { id: 'Vulkan1', name: 'AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)' }],
    weightCache: { enabled: true, limitBytes: 32 * 2 ** 30, storedBytes: 9.3 * 2 ** 30, hits: 412, misses: 40, avoidedBytes: 61.7 * 2 ** 30, writtenBytes: 0, writeFailures: 0 },
    stats: baseStats({
      collectiveCapacity: { name: 'Qwen3 32B pool', state: 'gathering', detail: 'Waiting for more compatible GPUs.', memory: { availableMiB: 30720, requiredMiB: 40960, percent: 75 }, connectedProviders: 3, activeChats: 1, queuedChats: 2 },
      collective: { state: 'loading', detail: 'Loading the model across the pool.', memory: { availableMiB: 30720, requiredMiB: 40960, percent: 75 }, shares: 1, totalShares: 3, paidEnabled: true, priceWei: '3000000000000000' },
    }),
  }),
  shared: baseStatus({
    phase: 'Downloading stage', busy: true, execution: 'shared', model: 'tessaryn-shared-qwen3-32b', payout: PAYOUT,
    detail: 'Downloading stage 2 of 2: 7.41 of 19.87 GB.',
    resident: { stage: 1, start: 32, end: 64, state: 'downloading', downloadedBytes: 7410000000, totalBytes: 19870000000 },
    weightCache: null,
  }),
};

const provider = await startProvider();
const browser = await launchBrowser();
try {
  for (const [name, status] of Object.entries(scenes)) {
    for (const width of [1280, 700]) {
      const panel = await Panel.open(browser, provider, { width });
      await panel.load({ status });
      if (name === 'collective') await panel.page.click('.advanced summary');
      if (name === 'individual') {
        for (const [i, rate] of [31.2, 35.8, 33.1, 38.9, 36.4, 40.2, 41.37].entries()) {
          const sample = { tokensPerSecond: rate, model: 'tessaryn-local-qwen3-8b', at: BASE_TIME + i };
          const stats = structuredClone(status.stats);
          stats.contribution.rate.historical.individual.lastSample = sample;
          await panel.show({ ...status, stats });
        }
      }
      const file = path.join(out, `panel-${name}-${width}.png`);
      await panel.page.screenshot({ path: file, fullPage: true });
      console.log(file);
      await panel.close();
    }
  }
} finally {
  await browser.close();
  await provider.stop();
}
