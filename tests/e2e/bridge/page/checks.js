// The fixture page's checks, run in order: first over the command protocol,
// then after one forced failure over the message channel. Each result goes
// to the test's report listener as {name, value}; the test judges them.
(function () {
  'use strict';
  const B = window['@PAGE_BRIDGE@'];
  const REPORT = '@REPORT_URL@';
  const MiB = 1 << 20;

  function report(name, value) {
    return fetch(REPORT, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: name, value: value === undefined ? null : value })
    }).catch(function () {});
  }
  function withTimeout(promise, ms, what) {
    return Promise.race([promise, new Promise(function (_, reject) {
      setTimeout(function () { reject(new Error('timed out: ' + what)); }, ms);
    })]);
  }
  async function step(name, fn) {
    let value;
    try {
      value = await withTimeout(Promise.resolve().then(fn), 10000, name);
    } catch (e) {
      value = { error: String(e && e.message || e) };
    }
    await report(name, value);
  }
  function invoke(cmd, payload, options) {
    return B.invoke(cmd, payload, options);
  }
  function rejection(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  }

  // What a byte reply arrived as, and whether its bytes are the fixture's.
  function fixtureByte(i) { return (i * 31 + 7) & 0xff; }
  function describeBytes(value) {
    const type = value instanceof ArrayBuffer ? 'ArrayBuffer' : Array.isArray(value) ? 'Array' : typeof value;
    const bytes = value instanceof ArrayBuffer ? new Uint8Array(value) : Array.isArray(value) ? value : [];
    let same = true;
    for (let i = 0; i < bytes.length && same; ++i) same = bytes[i] === fixtureByte(i);
    return { type: type, length: bytes.length, bytes_match: same };
  }
  function describeMessage(m) {
    if (typeof m === 'string') {
      return { type: 'string', json_length: JSON.stringify(m).length, uniform: m.split(m[0]).length === m.length + 1,
               first: m[0] };
    }
    return describeBytes(m);
  }

  function listen(event, target, handler) {
    return invoke('plugin:event|listen', { event: event, target: target, handler: B.transformCallback(handler) });
  }

  // The page library's channel object: messages are handed over in index
  // order; the end message carries the count and removes the callback once
  // that many were handled.
  function openChannel() {
    const handled = [];
    const arrivals = [];
    const held = new Map();
    let next = 0;
    let endAt = null;
    let id = 0;
    let finish;
    const done = new Promise(function (resolve) { finish = resolve; });
    function close() {
      B.unregisterCallback(id);
      finish({ handled: handled, arrivals: arrivals, end: endAt, callback_kept: B.callbacks.has(id) });
    }
    id = B.transformCallback(function (raw) {
      arrivals.push(raw.end ? 'end' : raw.index);
      if (raw.end) {
        endAt = raw.index;
        if (next === endAt) close();
        return;
      }
      held.set(raw.index, raw.message);
      while (held.has(next)) {
        handled.push(Object.assign({ index: next }, describeMessage(held.get(next))));
        held.delete(next);
        next += 1;
      }
      if (endAt !== null && next === endAt) close();
    });
    return { arg: '__CHANNEL__:' + id, done: done };
  }
  async function stream() {
    const channel = openChannel();
    await invoke('plugin:fixture|stream', { channel: channel.arg });
    return channel.done;
  }

  async function run() {
    await step('first_script', function () { return window.__first; });
    await step('frame', function () { return window.__frame; });

    // ---- the command protocol ----
    await step('transport', function () { return invoke('plugin:fixture|transport'); });
    await step('echo', function () {
      return invoke('plugin:fixture|echo', { text: 'h\u00e9 "q" \'s\' \\ \u2028', n: null, list: [1, 2.5, true] });
    });
    await step('noop', function () { return invoke('plugin:fixture|noop'); });
    await step('refused', function () { return rejection(invoke('plugin:fixture|secret')); });
    await step('not_found', function () { return rejection(invoke('plugin:fixture|missing_command')); });
    await step('bytes', async function () { return describeBytes(await invoke('plugin:fixture|bytes', { size: MiB })); });
    await step('bytes_body', async function () {
      const sent = new Uint8Array(300);
      for (let i = 0; i < sent.length; ++i) sent[i] = fixtureByte(i);
      return describeBytes(await invoke('plugin:fixture|echo', sent));
    });

    // Events: one listener from the host's emit, then the target table.
    await step('event', async function () {
      let got;
      const delivered = new Promise(function (resolve) { got = resolve; });
      const id = await listen('fixture/ping', { kind: 'Any' }, function (data) { got(data); });
      await invoke('plugin:fixture|emit', { event: 'fixture/ping', payload: [1] });
      return { id: id, data: await delivered };
    });
    await step('event_without_payload', async function () {
      let got;
      const delivered = new Promise(function (resolve) { got = resolve; });
      await listen('fixture/bare', { kind: 'Any' }, function (data) { got(data.payload); });
      await invoke('plugin:event|emit', { event: 'fixture/bare' });
      return { payload: await delivered };
    });
    await step('bad_event_name', function () {
      return rejection(listen('a b', { kind: 'Any' }, function () {}));
    });
    await step('targets', async function () {
      const records = {
        'Any': { kind: 'Any' },
        'App': { kind: 'App' },
        'AnyLabel:main': { kind: 'AnyLabel', label: 'main' },
        'Window:main': { kind: 'Window', label: 'main' },
        'Webview:main': { kind: 'Webview', label: 'main' },
        'WebviewWindow:main': { kind: 'WebviewWindow', label: 'main' },
        'AnyLabel:other': { kind: 'AnyLabel', label: 'other' },
        'Window:other': { kind: 'Window', label: 'other' }
      };
      let hits = [];
      for (const name of Object.keys(records)) {
        await listen('fixture/target', records[name], function () { hits.push(name); });
      }
      // Scripts run in the order the host issues them: once the sentinel's
      // delivery arrives, every delivery of the emit before it has run.
      let sentinel = null;
      await listen('fixture/sentinel', { kind: 'Any' }, function () { if (sentinel) sentinel(); });
      const out = {};
      for (const name of Object.keys(records)) {
        hits = [];
        const seen = new Promise(function (resolve) { sentinel = resolve; });
        await invoke('plugin:event|emit_to', { target: records[name], event: 'fixture/target', payload: name });
        await invoke('plugin:event|emit', { event: 'fixture/sentinel' });
        await seen;
        out[name] = hits.slice().sort();
      }
      return out;
    });
    await step('channel', stream);

    // ---- one forced failure, then the message channel for good ----
    await step('broken_call', function () {
      return invoke('plugin:fixture|count', {}, { headers: { 'x-fixture-break': '1' } });
    });
    await step('fallback_transport', function () { return invoke('plugin:fixture|transport'); });
    await step('fallback_count', function () { return invoke('plugin:fixture|count'); });
    await step('fallback_echo', function () {
      return invoke('plugin:fixture|echo', { text: 'h\u00e9 "q" \'s\' \\ \u2028', n: null, list: [1, 2.5, true] });
    });
    await step('fallback_refused', function () { return rejection(invoke('plugin:fixture|secret')); });
    await step('fallback_bytes', async function () {
      return describeBytes(await invoke('plugin:fixture|bytes', { size: MiB }));
    });
    await step('fallback_channel', stream);
    await step('done', function () { return true; });
  }

  run();
})();
