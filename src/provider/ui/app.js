'use strict';

// The control panel: reads the session token from the address, polls the provider's status record,
// renders it, posts the user's commands and collects rewards through the browser's wallet.
(() => {
  const POLL_MS = 1500;
  const BALANCE_REFRESH_MS = 30000;
  const FRESH_MS = 45000;
  const MAX_SAMPLES = 24;
  const TESTNET_CHAIN_ID = 10777;
  const TESTNET_NAME = 'testnet';
  const WEI_PER_TESY = 10n ** 18n;
  const BYTES_PER_GIB = 2 ** 30;
  const BYTES_PER_GB = 1e9;
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const TEXT = {
    badSession: 'Open the private session URL printed by Tessaryn Provider.',
    disconnected: 'Control panel disconnected. Keep the console open, or reopen its private session URL.',
    gpuUnchecked: 'GPU inference will be checked when you start.',
    savedIdentity: 'Saved identity found. Start reconnects this PC automatically.',
    balanceUnavailable: 'Current balance unavailable. Earned total is not your withdrawal balance.',
    noFunds: 'No verified funds available',
    rewardsUnavailable: 'Testnet rewards are unavailable.',
    noWallet: 'Open this panel in a browser with your payout wallet extension.',
    wrongAccount: 'Select the wallet matching your registered payout address.',
    wrongChain: 'Switch your wallet to Tessaryn testnet.',
    collectFailed: 'Collection could not be submitted.',
    collectWaiting: 'Confirm the request in your wallet…',
  };

  const MODEL_LABELS = new Map([
    ['tessaryn-shared-qwen3-32b', 'Shared Qwen3 32B'],
    ['tessaryn-local-qwen3-8b', 'Qwen3 8B'],
    ['tessaryn-local-qwen3-32b', 'Qwen3 32B'],
    ['tessaryn-demo-qwen', 'Qwen2.5 1.5B'],
    ['tessaryn-fast-qwen', 'Qwen2.5 1.5B'],
  ]);

  const ONLINE_PHASES = new Set(['Serving', 'Computing', 'Sharing GPU', 'Sharing model']);

  const CONTRIBUTION_ACTIVITY = new Map([
    ['offline', 'Offline'],
    ['preparing', 'Preparing model'],
    ['standby', 'Waiting for work'],
    ['ready', 'Ready for work'],
    ['computing', 'Computing'],
  ]);

  // Setup-progress step of each busy phase; any other busy phase is the last step, the work itself.
  const PHASE_STEP = new Map([
    ['Installing', 0], ['Downloading stage', 0], ['Checking stage', 0],
    ['Starting model', 1], ['Detecting GPUs', 1], ['Checking model', 1], ['Loading stage', 1],
    ['Registering', 2], ['Waiting for stage', 2], ['Connecting stage', 2], ['Reconnecting stage', 2],
  ]);
  const WORK_STEP = 3;

  // The pill's colour follows what the provider is doing; only "Computing" has the active look.
  const ACTIVITY_TONE = new Map([
    ['Ready for work', 'ready'], ['Waiting for work', 'ready'], ['Stage ready', 'ready'], ['Shared model ready', 'ready'],
    ['Preparing', 'busy'], ['Preparing model', 'busy'], ['Connecting', 'busy'], ['Reconnecting', 'busy'],
    ['Waiting for allocation', 'busy'], ['Disconnected', 'lost'],
  ]);

  const settings = window.tessarynSettings || {};
  const byId = (id) => document.getElementById(id);
  const ui = {
    payout: byId('payout'), identityStatus: byId('identity-status'), start: byId('start'), stop: byId('stop'),
    steps: [...byId('setup-progress').querySelectorAll('li[data-stage]')],
    statusCard: byId('status-card'), phase: byId('phase'), detail: byId('detail'),
    completed: byId('completed'), failed: byId('failed'), feedback: byId('feedback'),
    activity: byId('activity'), computeRate: byId('compute-rate'), rateNote: byId('rate-note'),
    rateChart: byId('rate-chart'), rateScope: byId('rate-scope'),
    withdrawable: byId('withdrawable'), balanceNote: byId('balance-note'), refreshRewards: byId('refresh-rewards'),
    earned: byId('earned'), poolNote: byId('pool-note'), pending: byId('pending'),
    totalCompleted: byId('total-completed'), sponsoredCount: byId('sponsored-count'), totalTokens: byId('total-tokens'),
    averageRate: byId('average-rate'), rewardRate: byId('reward-rate'), rewardNote: byId('reward-note'),
    accountingNote: byId('accounting-note'),
    rewardSource: byId('reward-source'), collect: byId('collect-rewards'), collectNote: byId('collect-note'),
    escrowLink: byId('escrow-link'),
    residentCard: byId('resident-card'), residentTitle: byId('resident-title'), residentMemory: byId('resident-memory'),
    residentProgress: byId('resident-progress'), residentDetail: byId('resident-detail'),
    collectiveCard: byId('collective-card'), collectiveTitle: byId('collective-title'),
    collectiveMemory: byId('collective-memory'), collectiveProgress: byId('collective-progress'),
    collectiveDetail: byId('collective-detail'), collectiveChats: byId('collective-chats'),
    workMode: byId('work-mode'), device: byId('device'), gpuStatus: byId('gpu-status'),
    detect: byId('detect'), install: byId('install'), cacheGiB: byId('cache-gib'), cacheStatus: byId('cache-status'),
    guideLink: byId('guide-link'), userRuntime: byId('user-runtime'), retry: byId('retry'),
  };
  const commandButtons = [ui.install, ui.detect, ui.start, ui.stop];
  const identityHint = ui.identityStatus.textContent;

  const page = {
    session: '',
    lastCompleted: -1,
    rateSeries: '',
    samples: [],
    latestStats: null,
    latestBalance: null,
    collecting: false,
    balanceRefreshAt: 0,
    refreshingBalance: false,
    balanceError: '',
    disconnected: false,
    polling: false,
    refreshesStarted: 0,
    refreshShown: 0,
    deviceKey: '',
    sourceKey: '',
  };

  // ---- Values from the status record: every member may be missing or of an unexpected type.

  const record = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null);
  const member = (object, name) => (object !== null && Object.hasOwn(object, name) ? object[name] : undefined);
  // A member "when present" (neither missing nor null) wins over the fallback.
  const either = (object, name, fallback) => member(object, name) ?? fallback;
  const positive = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
  const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  // Wei amounts are decimal strings of any size: missing or empty counts as zero, anything else that
  // is not a whole number (null included) is unreadable.
  function parseWei(value) {
    if (value === undefined || value === '') return 0n;
    if (typeof value === 'bigint') return value;
    if (typeof value === 'number') return Number.isSafeInteger(value) ? BigInt(value) : null;
    if (typeof value === 'string' && /^-?[0-9]+$/.test(value)) return BigInt(value);
    return null;
  }

  function formatWei(value) {
    const wei = parseWei(value);
    if (wei === null) return '—';
    const sign = wei < 0n ? '-' : '';
    const magnitude = wei < 0n ? -wei : wei;
    const whole = magnitude / WEI_PER_TESY;
    const fraction = (magnitude % WEI_PER_TESY).toString().padStart(18, '0').replace(/0+$/, '');
    return `${sign}${whole}${fraction ? `.${fraction}` : ''}`;
  }

  function modelLabel(alias) {
    if (typeof alias !== 'string' || alias === '') return 'model unknown';
    return MODEL_LABELS.get(alias) ?? alias;
  }

  function grouped(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value.toLocaleString() : '—';
  }

  // Times arrive as Unix milliseconds; a time from another day carries its date.
  function localTime(value) {
    const when = new Date(typeof value === 'string' && /^[0-9]+$/.test(value) ? Number(value) : value);
    if (Number.isNaN(when.getTime())) return '';
    const today = new Date();
    const sameDay = when.toDateString() === today.toDateString();
    return sameDay ? when.toLocaleTimeString() : when.toLocaleString();
  }

  const tokensPerSecond = (value) => `${value.toFixed(2)} tok/s`;
  const messageOf = (error, fallback) =>
    (error && typeof error.message === 'string' && error.message !== '' ? error.message : fallback);

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function setFeedback(text) {
    setText(ui.feedback, text);
  }

  // ---- Control API

  const sessionPattern = /^[0-9a-f]{64}$/;

  async function api(route, body) {
    // Without a genuine session token nothing is sent at all.
    if (!sessionPattern.test(page.session)) throw new Error(TEXT.badSession);
    const init = {
      method: body === undefined ? 'GET' : 'POST',
      headers: { authorization: `Bearer ${page.session}`, 'content-type': 'application/json' },
      cache: 'no-store',
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    const reply = await fetch(`/api/${route}`, init);
    if (!reply.ok) {
      const text = await reply.text();
      let message = text.trim();
      try {
        const parsed = JSON.parse(text);
        if (record(parsed) && typeof parsed.error === 'string' && parsed.error !== '') message = parsed.error;
      } catch {
        // Plain-text refusals are shown as they are.
      }
      throw new Error(message || `HTTP ${reply.status}`);
    }
    return reply.json();
  }

  // ---- Polling

  async function poll() {
    if (page.polling) return;
    page.polling = true;
    try {
      await refresh();
    } finally {
      page.polling = false;
    }
  }

  async function refresh() {
    const ticket = ++page.refreshesStarted;
    let status;
    try {
      status = record(await api('status'));
      if (status === null) throw new Error('The status reply was not a record.');
    } catch {
      if (ticket > page.refreshShown) {
        page.refreshShown = ticket;
        renderDisconnected();
      }
      return;
    }
    // A command's refresh and a poll may overlap; an older reply never replaces a newer one.
    if (ticket < page.refreshShown) return;
    page.refreshShown = ticket;
    render(status);
  }

  function renderDisconnected() {
    page.disconnected = true;
    setActivity('Disconnected');
    setText(ui.computeRate, '—');
    setFeedback(TEXT.disconnected);
    for (const button of commandButtons) button.disabled = true;
  }

  // ---- Rendering

  function render(s) {
    if (page.disconnected) {
      page.disconnected = false;
      if (ui.feedback.textContent === TEXT.disconnected) setFeedback('');
    }
    const stats = record(s.stats);
    const contribution = record(member(stats, 'contribution'));
    const sharedExecution = s.execution === 'shared';
    const scope = sharedExecution || ['collective', 'shared'].includes(member(contribution, 'execution'))
      ? 'collective'
      : 'individual';
    const history = record(member(record(member(record(member(contribution, 'rate')), 'historical')), scope));
    const view = {
      s,
      stats,
      contribution,
      collective: record(member(stats, 'collective')),
      capacity: record(member(stats, 'collectiveCapacity')),
      busy: s.busy === true,
      sharedExecution,
      scope,
      history,
      sample: record(member(history, 'lastSample')),
      fresh: stats !== null && Date.now() - Number(stats.updatedAt) < FRESH_MS,
      completed: either(record(member(contribution, 'work')), 'acceptedRequests', s.completed),
    };

    renderStatus(view);
    renderDevices(s.devices);
    const activity = renderActivity(view);
    renderRate(view, activity);
    renderCache(record(s.weightCache));
    renderBalance(s.rewardBalance);
    renderStats(view);
    renderResident(view);
    renderCollective(view);
    renderSteps(view);

    if ((stats !== null || s.payout) && Date.now() - page.balanceRefreshAt > BALANCE_REFRESH_MS) refreshBalance();
  }

  function renderStatus(view) {
    const { s, busy } = view;
    setText(ui.phase, typeof s.phase === 'string' && s.phase !== '' ? s.phase : '—');
    ui.statusCard.dataset.phase = s.phase === 'Error' ? 'error' : busy ? 'busy' : 'idle';
    setText(ui.gpuStatus, typeof s.gpuStatus === 'string' && s.gpuStatus !== '' ? s.gpuStatus : TEXT.gpuUnchecked);
    setText(ui.detail, typeof s.detail === 'string' ? s.detail : '');
    const ownRuntime = typeof s.userRuntime === 'string' && s.userRuntime !== '';
    ui.userRuntime.hidden = !ownRuntime;
    setText(ui.userRuntime, ownRuntime ? `Using your own llama.cpp runtime in ${s.userRuntime}` : '');
    // A contribution that failed for a passing reason restarts by itself; Stop cancels that.
    const retry = record(s.retry);
    const retryAt = Number(member(retry, 'at'));
    const pending = retry !== null && Number.isFinite(retryAt);
    ui.retry.hidden = !pending;
    setText(ui.retry, pending
      ? `Automatic restart ${Number(member(retry, 'attempt')) || 1} at ${new Date(retryAt).toLocaleTimeString()}. Stop cancels it.`
      : '');

    const work = record(member(view.contribution, 'work'));
    setText(ui.completed, String(view.completed ?? 0));
    setText(ui.failed, `${either(work, 'failedRequests', s.failed ?? 0)} failed`);

    if (typeof s.payout === 'string' && s.payout !== '') {
      if (ui.payout.value !== s.payout) ui.payout.value = s.payout;
      ui.payout.readOnly = true;
      const registered = typeof s.providerId === 'string' && s.providerId !== '';
      setText(ui.identityStatus, registered ? `Registered: ${s.providerId}` : TEXT.savedIdentity);
    } else {
      ui.payout.readOnly = false;
      setText(ui.identityStatus, identityHint);
    }

    ui.payout.disabled = busy;
    ui.workMode.disabled = busy;
    ui.cacheGiB.disabled = busy;
    ui.device.disabled = busy;
    ui.install.disabled = busy;
    ui.detect.disabled = busy || s.installed !== true;
    ui.start.disabled = busy;
    ui.stop.disabled = !busy;
  }

  // Rebuilt only when the list changes, so that an open drop-down is not disturbed by polling.
  function renderDevices(devices) {
    const list = (Array.isArray(devices) ? devices : []).map(record).filter((d) => d !== null)
      .map((d) => ({ id: String(d.id ?? ''), name: String(d.name ?? d.id ?? '') }));
    const key = JSON.stringify(list);
    if (key === page.deviceKey) return;
    page.deviceKey = key;
    const chosen = ui.device.value;
    while (ui.device.options.length > 1) ui.device.remove(1);
    for (const d of list) ui.device.add(new Option(d.name, d.id));
    ui.device.value = list.some((d) => d.id === chosen) ? chosen : '';
  }

  function setActivity(label) {
    setText(ui.activity, label);
    ui.activity.classList.toggle('active', label === 'Computing');
    ui.activity.dataset.tone = ACTIVITY_TONE.get(label) ?? 'off';
  }

  function renderActivity(view) {
    const { s, busy, contribution, collective, fresh } = view;
    const online = busy && ONLINE_PHASES.has(s.phase);
    let activity = 'Offline';
    if (s.phase === 'Computing') activity = 'Computing';
    else if (online) activity = 'Ready for work';
    else if (busy) activity = 'Preparing';

    if (contribution !== null && online) {
      if (!fresh || contribution.connected === false) activity = 'Reconnecting';
      else activity = CONTRIBUTION_ACTIVITY.get(contribution.state) ?? 'Connecting';
    } else if (s.phase === 'Sharing GPU') {
      const collectiveState = member(collective, 'state');
      if (collectiveState === 'ready') activity = 'Ready for work';
      else if (collectiveState !== undefined && collectiveState !== null) activity = 'Preparing model';
      else if (collective === null) activity = 'Waiting for allocation';
    }
    if (view.sharedExecution && s.phase === 'Sharing model') {
      activity = fresh && member(collective, 'ready') === true ? 'Shared model ready' : 'Stage ready';
    }
    setActivity(activity);
    return activity;
  }

  function renderRate(view, activity) {
    const { s, contribution, sharedExecution, scope, sample } = view;
    let rate = 0;
    if (!sharedExecution) rate = contribution !== null ? positive(member(sample, 'tokensPerSecond')) : positive(s.lastTokensPerSecond);
    setText(ui.computeRate, rate > 0 ? tokensPerSecond(rate) : '—');

    const groupScope = scope === 'collective' && contribution !== null;
    if (sharedExecution) {
      setText(ui.rateNote, 'Shared-model response measurements appear in the public explorer when available.');
      setText(ui.rateScope, 'A complete group produces each answer; stage work is not an independent GPU hash rate.');
    } else {
      let note;
      if (rate > 0) {
        const model = contribution !== null ? member(sample, 'model') : s.model;
        const at = contribution !== null ? member(sample, 'at') : undefined;
        const time = at !== undefined && at !== null && at !== '' ? localTime(at) : '';
        note = `${groupScope ? 'Last group request' : 'Last request'} · ${modelLabel(model)}: ${tokensPerSecond(rate)}`;
        if (time) note += ` · ${time}`;
      } else {
        note = activity === 'Computing'
          ? 'Processing a real request. Speed appears after acceptance.'
          : 'No accepted timed request yet.';
      }
      setText(ui.rateNote, note);
      setText(ui.rateScope, groupScope
        ? 'Whole-group output speed, including prompt processing. This is not the speed of your GPU alone. Live speed is not measured.'
        : 'Completed output speed, including prompt processing. Live speed is not measured.');
    }

    const series = `${scope}:${member(sample, 'model') || 'unknown'}`;
    if (series !== page.rateSeries) {
      page.rateSeries = series;
      page.samples = [];
      drawChart();
    }
    const key = contribution !== null ? `${scope}:${member(sample, 'at')}` : `local:${view.completed}`;
    if (rate > 0 && key !== page.lastCompleted) {
      page.lastCompleted = key;
      page.samples = [...page.samples, rate].slice(-MAX_SAMPLES);
      drawChart();
    }
  }

  function svg(name, attributes) {
    const node = document.createElementNS(SVG_NS, name);
    for (const [attribute, value] of Object.entries(attributes)) node.setAttribute(attribute, String(value));
    return node;
  }

  function drawChart() {
    const values = page.samples;
    const n = values.length;
    const maximum = Math.max(1, ...values);
    const points = values.map((value, i) => [n === 1 ? 150 : (i * 296) / (n - 1) + 2, 50 - (value / maximum) * 44]);
    const nodes = [];
    if (n > 0) {
      nodes.push(svg('polyline', {
        points: points.map(([x, y]) => `${x},${y}`).join(' '),
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': 2,
        'stroke-linejoin': 'round',
        'stroke-linecap': 'round',
      }));
    }
    for (const [x, y] of points) nodes.push(svg('circle', { cx: x, cy: y, r: 2, fill: 'currentColor' }));
    ui.rateChart.replaceChildren(...nodes);
  }

  function renderCache(cache) {
    ui.cacheStatus.hidden = cache === null;
    if (cache === null) return;
    if (cache.enabled !== true) {
      setText(ui.cacheStatus, 'Disk cache disabled or unavailable.');
      return;
    }
    const gib = (bytes, digits) => (finite(bytes) / BYTES_PER_GIB).toFixed(digits);
    let text = `${gib(cache.storedBytes, 2)} GiB cached / ${gib(cache.limitBytes, 0)} GiB limit · `
      + `${gib(cache.avoidedBytes, 2)} GiB transfer avoided · ${finite(cache.hits)} cache hits this session`;
    if (finite(cache.writeFailures) !== 0) text += ' · Some weights could not be saved; transfers continue.';
    setText(ui.cacheStatus, text);
  }

  const balanceVerified = (balance) =>
    balance !== null && balance.status === 'verified' && balance.withdrawableWei !== undefined && balance.withdrawableWei !== null;

  function renderBalance(value) {
    const balance = record(value);
    page.latestBalance = balance;
    const verified = balanceVerified(balance);
    setText(ui.withdrawable, verified ? formatWei(balance.withdrawableWei) : '—');
    setText(ui.balanceNote, verified
      ? `Verified ${localTime(balance.updatedAt)} · shared by machines with this payout address; excludes pending settlement.`
      : page.balanceError || TEXT.balanceUnavailable);

    const entries = [];
    if (verified && Array.isArray(balance.actions)) {
      balance.actions.forEach((item, index) => {
        const action = record(item);
        const available = parseWei(member(action, 'availableWei'));
        if (action === null || available === null || available <= 0n) return;
        entries.push({ value: String(index), label: `${action.label ?? ''} · ${formatWei(available)} TESY` });
      });
    }
    const key = JSON.stringify(entries);
    if (key !== page.sourceKey) {
      page.sourceKey = key;
      const chosen = ui.rewardSource.value;
      const options = entries.length > 0
        ? entries.map((entry) => new Option(entry.label, entry.value))
        : [new Option(TEXT.noFunds, '')];
      ui.rewardSource.replaceChildren(...options);
      if (entries.some((entry) => entry.value === chosen)) ui.rewardSource.value = chosen;
    }
    ui.collect.disabled = page.collecting || entries.length === 0;
  }

  function renderStats(view) {
    const { s, stats, contribution, collective, sharedExecution, scope, history, sample, fresh } = view;
    if (stats === null) {
      const balance = page.latestBalance;
      page.latestStats = balanceVerified(balance)
        ? { payout: balance.payout, chainId: balance.chainId, network: TESTNET_NAME }
        : null;
      return;
    }
    page.latestStats = stats;

    const shares = finite(member(collective, 'shares'));
    const totalShares = finite(member(collective, 'totalShares'));
    setText(ui.poolNote, totalShares > 0
      ? `Allocation: ${((shares * 100) / totalShares).toFixed(2)}% of this group’s paid work.`
      : '');

    const rewards = record(member(contribution, 'rewards'));
    setText(ui.earned, formatWei(either(rewards, 'creditedWei', stats.creditedWei)));
    setText(ui.pending, formatWei(either(rewards, 'pendingWei', stats.pendingWei)));

    let paid = false;
    if (!sharedExecution) paid = contribution !== null ? member(rewards, 'paidEnabled') === true : stats.paidEnabled === true;
    let price = stats.priceWei;
    if (s.phase === 'Sharing GPU') {
      paid = member(collective, 'paidEnabled') === true;
      if (paid && totalShares > 0) {
        const poolPrice = parseWei(member(collective, 'priceWei'));
        const part = parseWei(member(collective, 'shares'));
        const whole = parseWei(member(collective, 'totalShares'));
        price = poolPrice !== null && part !== null && whole !== null && whole > 0n ? (poolPrice * part) / whole : null;
      }
    }
    setText(ui.rewardRate, paid ? `${formatWei(price)} TESY` : 'Not enabled');
    let rewardNote = 'Waiting for funded work. Connected time earns no TESY.';
    if (sharedExecution) rewardNote = 'Shared-model requests are sponsored · no TESY reward';
    else if (paid) rewardNote = 'Test TESY · your allocation per accepted paid request';
    else if (member(rewards, 'funding') === 'sponsored') rewardNote = 'Sponsored work · no TESY reward';
    setText(ui.rewardNote, rewardNote);

    const work = record(member(contribution, 'work'));
    setText(ui.totalCompleted, grouped(either(work, 'acceptedRequests', stats.completed)));
    setText(ui.totalTokens, grouped(either(work, 'completionTokens', stats.completionTokens)));
    const sponsored = grouped(either(work, 'sponsoredRequests', stats.sponsored));
    const failed = grouped(either(work, 'failedRequests', stats.failed));
    setText(ui.sponsoredCount, `${sponsored} sponsored · ${failed} failed`);

    const model = member(sample, 'model');
    let average;
    if (model) average = member(record(member(record(member(history, 'byModel')), model)), 'averageTokensPerSecond');
    else if (contribution !== null) average = member(history, 'averageTokensPerSecond');
    else average = stats.averageTokensPerSecond;
    average = positive(average);
    const averageOf = model ? `${modelLabel(model)}${scope === 'collective' ? ' group' : ''} average` : 'all-model history';
    setText(ui.averageRate, average > 0
      ? `${average.toFixed(2)} tok/s historical ${averageOf}`
      : 'No timed average for this model yet.');

    setText(ui.accountingNote, `${fresh ? 'Updated' : 'Last updated'} ${localTime(stats.updatedAt)} · Accepted requests `
      + 'your GPU participated in; group tokens are not attributed to your GPU alone. Sponsored work and connected time earn no TESY.');

    const contract = typeof stats.contract === 'string' ? stats.contract : '';
    const explorer = typeof settings.explorerAddressURL === 'string' ? settings.explorerAddressURL : '';
    const escrow = stats.chainId === TESTNET_CHAIN_ID && /^0x[0-9a-fA-F]{40}$/.test(contract) && explorer !== '';
    ui.escrowLink.hidden = !escrow;
    if (escrow) ui.escrowLink.href = explorer + contract;
  }

  function renderResident(view) {
    const { s, busy, collective } = view;
    ui.residentCard.hidden = s.execution !== 'shared';
    if (ui.residentCard.hidden) return;
    const resident = record(s.resident);
    setText(ui.residentTitle, resident !== null
      ? `Qwen3 32B · stage ${finite(resident.stage) + 1} / 2 · layers ${finite(resident.start)}–${finite(resident.end) - 1}`
      : 'Waiting for compatible stage assignment');
    const gb = (bytes) => (finite(bytes) / BYTES_PER_GB).toFixed(2);
    setText(ui.residentMemory, resident !== null
      ? `${gb(resident.downloadedBytes)} / ${gb(resident.totalBytes)} GB on disk`
      : 'No stage is downloaded until assignment.');
    const total = finite(member(resident, 'totalBytes'));
    ui.residentProgress.value = total > 0 ? Math.min(100, (finite(resident.downloadedBytes) * 100) / total) : 0;

    let detail;
    if (busy && member(collective, 'ready') === true) {
      detail = 'All required stages are ready. Your assigned layers stay resident between shared-model requests.';
    } else if (!busy) {
      detail = 'Stopped. Verified stage files are retained for the next Start.';
    } else {
      detail = typeof s.detail === 'string' && s.detail !== ''
        ? s.detail
        : 'Your stage becomes available only after a real full-GPU probe. The complete model requires every stage.';
    }
    setText(ui.residentDetail, detail);
  }

  function renderCollective(view) {
    const { s, collective, capacity } = view;
    ui.collectiveCard.hidden = !(s.execution === 'collective'
      && (collective !== null || capacity !== null || s.phase === 'Sharing GPU'));
    if (ui.collectiveCard.hidden) return;
    const pick = (name) => member(collective, name) || member(capacity, name);

    setText(ui.collectiveTitle, `${pick('name') || 'AI compute pool'} · ${pick('state') || 'connecting'}`);
    const memory = record(member(collective, 'memory')) ?? record(member(capacity, 'memory'));
    const available = member(memory, 'availableMiB');
    const required = member(memory, 'requiredMiB');
    const percent = finite(member(memory, 'percent'));
    const known = typeof available === 'number' && Number.isFinite(available)
      && typeof required === 'number' && Number.isFinite(required);
    setText(ui.collectiveMemory, known
      ? `${(available / 1024).toFixed(1)} / ${(required / 1024).toFixed(1)} GiB usable · ${Math.round(percent)}%`
      : 'Preparing compatible capacity…');
    ui.collectiveProgress.value = Math.min(100, Math.max(0, percent));
    setText(ui.collectiveDetail, pick('detail') || 'Your GPU check runs automatically before joining.');

    ui.collectiveChats.hidden = capacity === null;
    if (capacity !== null) {
      const count = (name) => {
        for (const source of [collective, capacity]) {
          const value = member(source, name);
          if (value !== undefined && value !== null) return value;
        }
        return 0;
      };
      setText(ui.collectiveChats, `${capacity.connectedProviders ?? 0} compatible GPU(s) · ${count('activeChats')} active chats · `
        + `${count('queuedChats')} queued. Memory reserves include conversations. The model must finish loading and pass its runtime check.`);
    }
  }

  function renderSteps(view) {
    const { s, busy } = view;
    const current = !busy ? -1 : PHASE_STEP.get(s.phase) ?? WORK_STEP;
    for (const item of ui.steps) {
      const index = Number(item.dataset.stage);
      item.classList.toggle('current', index === current);
      item.classList.toggle('complete', index < current);
      if (index === current) item.setAttribute('aria-current', 'step');
      else item.removeAttribute('aria-current');
    }
  }

  // ---- Balance and reward collection

  async function refreshBalance() {
    if (page.refreshingBalance) return;
    page.refreshingBalance = true;
    ui.refreshRewards.disabled = true;
    page.balanceRefreshAt = Date.now();
    page.balanceError = '';
    try {
      await api('rewards', {});
      await refresh();
    } catch (error) {
      page.balanceError = messageOf(error, TEXT.balanceUnavailable);
      renderBalance(null);
    } finally {
      page.refreshingBalance = false;
      ui.refreshRewards.disabled = false;
    }
  }

  const chainHex = (chainId) => `0x${BigInt(chainId).toString(16)}`;
  const walletChain = (value) => (typeof value === 'number' ? chainHex(value) : String(value).toLowerCase());

  async function collectRewards() {
    if (page.collecting) return;
    page.collecting = true;
    ui.collect.disabled = true;
    setText(ui.collectNote, TEXT.collectWaiting);
    try {
      const balance = page.latestBalance;
      const stats = page.latestStats;
      const index = ui.rewardSource.value;
      const action = balanceVerified(balance) && index !== '' && Array.isArray(balance.actions)
        ? record(balance.actions[Number(index)])
        : null;
      const amount = parseWei(member(action, 'availableWei'));
      if (action === null || amount === null || amount <= 0n || stats === null
          || stats.chainId !== TESTNET_CHAIN_ID || stats.network !== TESTNET_NAME) {
        throw new Error(TEXT.rewardsUnavailable);
      }

      const wallet = window.ethereum;
      if (!wallet || typeof wallet.request !== 'function') throw new Error(TEXT.noWallet);

      const accounts = await wallet.request({ method: 'eth_requestAccounts' });
      const account = Array.isArray(accounts) ? accounts[0] : undefined;
      if (typeof account !== 'string' || typeof stats.payout !== 'string'
          || account.toLowerCase() !== stats.payout.toLowerCase()) {
        throw new Error(TEXT.wrongAccount);
      }

      const chainId = chainHex(stats.chainId);
      if (walletChain(await wallet.request({ method: 'eth_chainId' })) !== chainId) {
        try {
          await wallet.request({ method: 'wallet_switchEthereumChain', params: [{ chainId }] });
        } catch {
          // A refused or failed switch shows as the difference that remains.
        }
        if (walletChain(await wallet.request({ method: 'eth_chainId' })) !== chainId) throw new Error(TEXT.wrongChain);
      }

      const hash = await wallet.request({
        method: 'eth_sendTransaction',
        params: [{ from: account, to: action.to, data: action.data, value: '0x0', chainId }],
      });
      setText(ui.collectNote, `Collection submitted. Follow confirmation in your wallet: ${hash}`);
    } catch (error) {
      setText(ui.collectNote, messageOf(error, TEXT.collectFailed));
    } finally {
      page.collecting = false;
      renderBalance(page.latestBalance);
      refreshBalance();
    }
  }

  // ---- Commands

  function bindCommand(button, route, body) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      setFeedback('');
      try {
        await api(route, body());
      } catch (error) {
        setFeedback(messageOf(error, 'The provider did not accept the command.'));
      }
      await refresh();
    });
  }

  function applySettings() {
    const guide = typeof settings.guideURL === 'string' ? settings.guideURL : '';
    if (/^https?:\/\//.test(guide)) ui.guideLink.href = guide;
    else ui.guideLink.hidden = true;
  }

  function startUp() {
    page.session = location.hash.slice(1);
    // The token must not linger in the address bar or the history.
    history.replaceState(null, '', location.pathname);
    applySettings();

    if (!sessionPattern.test(page.session)) {
      setFeedback(TEXT.badSession);
      for (const button of [...commandButtons, ui.refreshRewards]) button.disabled = true;
      return;
    }

    bindCommand(ui.install, 'install', () => ({}));
    bindCommand(ui.detect, 'devices', () => ({}));
    bindCommand(ui.stop, 'stop', () => ({}));
    bindCommand(ui.start, 'start', () => ({
      payout: ui.payout.value.trim(),
      device: ui.device.value,
      mode: ui.workMode.value,
      cacheGiB: Number(ui.cacheGiB.value),
    }));
    ui.refreshRewards.addEventListener('click', () => refreshBalance());
    ui.collect.addEventListener('click', () => collectRewards());

    poll();
    setInterval(poll, POLL_MS);
  }

  startUp();
})();
