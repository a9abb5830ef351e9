// The control panel against the real provider and its real control API, end to end.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BROWSER_CONTEXT, PAYOUT, WAIT_MS, expectPage, launchBrowser, startProvider, waitFor, watchProblems } from './support.mjs';

const WELCOME = 'Enter your public payout address and start. Setup and GPU checks are automatic.';
const DISCONNECTED = 'Control panel disconnected. Keep the console open, or reopen its private session URL.';

describe('control panel on the live provider', () => {
  let provider;
  let browser;
  let page;
  let problems;

  // The status record as the provider serves it right now.
  const liveStatus = async () => {
    const reply = await fetch(`${provider.origin}/api/status`, { headers: { authorization: `Bearer ${provider.token}` } });
    assert.equal(reply.status, 200);
    return reply.json();
  };

  before(async () => {
    provider = await startProvider();
    browser = await launchBrowser();
    const context = await browser.newContext({ ...BROWSER_CONTEXT, viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    problems = watchProblems(page);
  });

  after(async () => {
    await browser?.close();
    await provider?.stop();
  });

  test('opens the printed address, drops the token from it and shows the provider status', async () => {
    await page.goto(provider.url);
    await expectPage(page, {
      '#phase': 'Stopped',
      '#detail': WELCOME,
      '#activity': 'Offline',
      '#completed': '0',
      '#failed': '0 failed',
      '#gpu-status': 'GPU inference will be checked when you start.',
      '#device:options': [['', 'Automatic · first compatible GPU']],
      '#start:disabled': false,
      '#stop:disabled': true,
      '#install:disabled': false,
      '#detect:disabled': true, // nothing installed in a fresh home folder
    });
    assert.equal(page.url(), `${provider.origin}/`);
    assert.equal(await page.evaluate(() => location.hash), '');

    // The page's own files load under the provider's Content-Security-Policy.
    const logo = await page.evaluate(() => {
      const img = document.querySelector('.brand-logo');
      return [img.complete, img.naturalWidth, img.naturalHeight];
    });
    assert.deepEqual(logo, [true, 42, 42]);
    const settings = await page.evaluate(() => window.tessarynSettings);
    assert.match(settings.guideURL, /^https:\/\//);
    assert.equal(await page.getAttribute('#guide-link', 'href'), settings.guideURL);
    assert.deepEqual(problems, []);
  });

  test('a refused start shows the control API message', async () => {
    await page.fill('#payout', '0x1234');
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/start'));
    await page.click('#start');
    assert.equal((await reply).status(), 400);
    await expectPage(page, { '#feedback': 'Enter your public TESY payout address.', '#phase': 'Stopped' });
  });

  test('a start with a valid payout address runs the operation and shows its outcome', async () => {
    await page.fill('#payout', PAYOUT);
    const request = page.waitForRequest((r) => r.url().endsWith('/api/start'));
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/start'));
    await page.click('#start');
    assert.deepEqual((await request).postDataJSON(), { payout: PAYOUT, device: '', mode: 'shared', cacheGiB: 32 });
    assert.equal(await (await reply).text(), '{"ok":true}');
    assert.equal(await page.textContent('#feedback'), '');

    // This machine has neither a GPU nor the network, so the operation ends in an error sooner or
    // later; while it is still running, Stop ends it.
    await waitFor(async () => {
      const s = await liveStatus();
      return s.phase === 'Error' || (s.busy && !(await page.isDisabled('#stop')));
    }, 'the start operation to fail or to be stoppable');
    if ((await liveStatus()).busy) {
      await page.click('#stop');
      await waitFor(async () => !(await liveStatus()).busy, 'the operation to end');
      // The operation may have failed on its own just before the Stop reached it.
      const ended = await liveStatus();
      if (ended.phase === 'Stopped') {
        await expectPage(page, { '#phase': 'Stopped', '#detail': 'Ready when you are.', '#stop:disabled': true });
        return;
      }
    }
    const failed = await liveStatus();
    assert.ok(failed.detail.length > 0);
    await expectPage(page, { '#phase': 'Error', '#detail': failed.detail, '#start:disabled': false, '#stop:disabled': true });
  });

  test('Stop reaches the provider, which answers at once', async () => {
    // The provider's operations end too quickly here to catch one running, so the status reply is
    // made to say busy; the Stop itself goes to the live control API.
    await page.route('**/api/status', async (route) => {
      const reply = await route.fetch();
      const status = await reply.json();
      await route.fulfill({ response: reply, json: { ...status, busy: true, phase: 'Serving' } });
    });
    await expectPage(page, { '#stop:disabled': false, '#start:disabled': true, '#payout:disabled': true });
    const stopped = page.waitForResponse((r) => r.url().endsWith('/api/stop'));
    await page.click('#stop');
    const reply = await stopped;
    assert.equal(reply.status(), 200);
    assert.equal(await reply.text(), '{"ok":true}');
    await page.unrouteAll({ behavior: 'wait' });
    await expectPage(page, { '#stop:disabled': true, '#start:disabled': false, '#feedback': '' });
  });

  test('Install / verify files reaches its route', async () => {
    await page.click('.advanced summary');
    const request = page.waitForRequest((r) => r.url().endsWith('/api/install'));
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/install'));
    await page.click('#install');
    assert.deepEqual((await request).postDataJSON(), {});
    assert.equal((await reply).status(), 200);
    await waitFor(async () => !(await liveStatus()).busy, 'the install operation to end');
    const s = await liveStatus();
    await expectPage(page, { '#phase': s.phase, '#detail': s.detail, '#detect:disabled': !s.installed });
  });

  test('shows the disconnected state once the provider has stopped', async () => {
    const result = await provider.stop();
    assert.deepEqual(result, { code: 0, signal: null });
    await expectPage(page, {
      '#activity': 'Disconnected',
      '#activity:active': false,
      '#compute-rate': '—',
      '#feedback': DISCONNECTED,
      '#install:disabled': true,
      '#detect:disabled': true,
      '#start:disabled': true,
      '#stop:disabled': true,
    }, WAIT_MS);
    assert.deepEqual(problems, []);
  });
});
