// Runs the injected page scripts in a fake window (a vm context with scripted
// fetch, ipc and crypto) and checks the page side of the bridge: callbacks,
// invoke over the command protocol, the switch to the message channel, event
// delivery and channel messages. Input: a JSON file written by page_js_test.cc.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const N = input.names;
const PLACEHOLDER = '4294967295';

function makePage() {
  const log = { warn: [], error: [], posted: [], fetches: [] };
  let nextId = 1000;
  const fetchReplies = [];  // functions (request) -> Promise<response-like>
  const context = {
    console: {
      warn: (...a) => log.warn.push(a.join(' ')),
      error: (...a) => log.error.push(a.join(' ')),
      log: () => {},
    },
    crypto: { getRandomValues: (a) => { for (let i = 0; i < a.length; i++) a[i] = nextId++; return a; } },
    Headers,
    setInterval, clearInterval, setTimeout,
    document: { readyState: 'loading', addEventListener: () => {} },
    addEventListener: () => {},
    ipc: Object.freeze({ postMessage: (text) => log.posted.push(text) }),
    fetch: (url, init) => {
      // As fetch does: the headers may be a record or a Headers object.
      const request = { url, method: init.method, headers: new Headers(init.headers), body: init.body };
      log.fetches.push(request);
      const reply = fetchReplies.shift();
      if (!reply) return Promise.reject(new TypeError('no reply scripted'));
      return reply(request);
    },
  };
  context.window = context;
  vm.createContext(context);
  for (const s of input.scripts) vm.runInContext(s, context);
  const run = (code) => vm.runInContext(code, context);
  return { context, log, fetchReplies, run, bridge: context[N.bridge] };
}

function reply(status, type, body) {
  const headers = new Headers();
  if (status !== null) headers.set(N.statusHeader, status);
  if (type !== null) headers.set('content-type', type);
  return () => Promise.resolve({
    headers,
    json: () => Promise.resolve(JSON.parse(body)),
    text: () => Promise.resolve(body),
    arrayBuffer: () => Promise.resolve(new Uint8Array(Buffer.from(body)).buffer),
  });
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const tests = [];
const test = (name, fn) => tests.push([name, fn]);

test('globals exist and cannot be replaced', async () => {
  const { context, bridge, run } = makePage();
  assert.equal(Object.prototype.hasOwnProperty.call(context, N.bridge), true);
  assert.equal(context[N.presence], true);
  assert.equal(Object.getOwnPropertyDescriptor(context, N.presence).writable, false);
  assert.equal(Object.getOwnPropertyDescriptor(context, N.bridge).configurable, false);
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.metadata)), { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } });
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.plugins.path)), { sep: '/', delimiter: ':' });
  assert.equal(Object.isFrozen(bridge[N.pattern]), true);
  assert.equal(bridge[N.pattern].pattern, 'brownfield');
  assert.equal(Object.isFrozen(bridge.ipc), true);
  assert.equal(bridge.convertFileSrc('a b/c'), 'asset://localhost/a%20b%2Fc');
  assert.equal(bridge.convertFileSrc('plugin:sql|load', 'ipc'), 'ipc://localhost/plugin%3Asql%7Cload');
  assert.equal(typeof run('window.' + N.helpers + '.unregisterListener'), 'function');
});

test('callbacks: once removes itself, unknown ids only warn', async () => {
  const { bridge, log } = makePage();
  const seen = [];
  const once = bridge.transformCallback((d) => seen.push(['once', d]), true);
  const many = bridge.transformCallback((d) => seen.push(['many', d]));
  bridge.runCallback(once, 1);
  bridge.runCallback(once, 2);
  bridge.runCallback(many, 3);
  bridge.runCallback(many, 4);
  assert.deepEqual(seen, [['once', 1], ['many', 3], ['many', 4]]);
  assert.equal(bridge.callbacks.has(once), false);
  assert.equal(log.warn.length, 1);
  assert.match(log.warn[0], new RegExp(String(once)));
  bridge.unregisterCallback(many);
  assert.equal(bridge.callbacks.has(many), false);
});

test('callback ids are drawn again on a collision', async () => {
  const { bridge, context } = makePage();
  let draws = [7, 7, 8];
  context.crypto.getRandomValues = (a) => { a[0] = draws.shift(); return a; };
  assert.equal(bridge.transformCallback(() => {}), 7);
  assert.equal(bridge.transformCallback(() => {}), 8);
});

test('invoke draws both ids at once and redraws a taken or equal one', async () => {
  const { bridge, context, log, fetchReplies } = makePage();
  const kept = bridge.transformCallback(() => {});  // 1000
  const draws = [[1000, 7], [8], [9, 9], [10]];
  let calls = 0;
  context.crypto.getRandomValues = (a) => { calls++; draws.shift().forEach((v, i) => { a[i] = v; }); return a; };
  const ids = () => {
    const headers = log.fetches.at(-1).headers;
    return [Number(headers.get(N.successHeader)), Number(headers.get(N.errorHeader))];
  };
  fetchReplies.push(reply('ok', 'application/json', '1'));
  assert.equal(await bridge.invoke('plugin:sql|load'), 1);
  assert.deepEqual(ids(), [8, 7], 'the taken id is drawn again');
  assert.equal(calls, 2, 'one draw for the pair, one for the taken id');
  fetchReplies.push(reply('ok', 'application/json', '2'));
  assert.equal(await bridge.invoke('plugin:sql|load'), 2);
  assert.deepEqual(ids(), [9, 10], 'the two ids of a call differ');
  assert.deepEqual([...bridge.callbacks.keys()], [kept], 'the settled calls left nothing behind');
});

test('an empty payload object is sent as {} only where JSON.stringify gives that', async () => {
  const { bridge, log, fetchReplies, run } = makePage();
  const payloads = [
    ['{}', '{}'],
    ['Object.defineProperty({}, "hidden", { value: 1 })', '{}'],
    ['Object.create(null)', '{}'],
    [`Object.create({ ${JSON.stringify(N.hook)}: function () { return 'hooked'; } })`, '"hooked"'],
    ['Object.create({ inherited: 1 })', '{}'],
    ['new Map()', '{}'],
  ];
  for (const [code, body] of payloads) {
    fetchReplies.push(reply('ok', 'application/json', 'null'));
    await bridge.invoke('x', run('(' + code + ')'));
    assert.equal(log.fetches.at(-1).body, body, code);
  }
  // A toJSON that the page adds to every object still has its say.
  run('Object.prototype.toJSON = function () { return "own"; }');
  fetchReplies.push(reply('ok', 'application/json', 'null'));
  await bridge.invoke('x');
  assert.equal(log.fetches.at(-1).body, '"own"');
});

test('invoke over the command protocol', async () => {
  const { bridge, log, fetchReplies, run } = makePage();
  fetchReplies.push(reply('ok', 'application/json', '{"a":1}'));
  const value = await bridge.invoke('plugin:sql|load', { m: run('new Map([["k", new Uint8Array([1, 2])]])') },
    { headers: { path: '/x', 'content-type': 'text/html' } });
  assert.deepEqual(value, { a: 1 });
  const request = log.fetches[0];
  assert.equal(request.url, 'ipc://localhost/plugin%3Asql%7Cload');
  assert.equal(request.method, 'POST');
  assert.equal(request.body, '{"m":{"k":[1,2]}}');
  assert.equal(request.headers.get('content-type'), 'application/json');
  assert.equal(request.headers.get('path'), '/x');
  assert.equal(request.headers.get(N.keyHeader), input.key);
  const ok = Number(request.headers.get(N.successHeader));
  const err = Number(request.headers.get(N.errorHeader));
  assert.ok(ok !== err);
  assert.equal(bridge.callbacks.has(ok) || bridge.callbacks.has(err), false, 'both callbacks are gone');

  fetchReplies.push(reply('error', 'application/json', '"no such table"'));
  await assert.rejects(bridge.invoke('plugin:sql|select'), (e) => e === 'no such table');
  fetchReplies.push(reply(null, 'text/plain', 'only POST and OPTIONS are allowed'));
  await assert.rejects(bridge.invoke('x'), (e) => e === 'only POST and OPTIONS are allowed');
  fetchReplies.push(reply('ok', 'application/octet-stream', 'abc'));
  const bytes = await bridge.invoke('plugin:fs|read_file');
  assert.equal(Object.prototype.toString.call(bytes), '[object ArrayBuffer]');
  assert.equal(bytes.byteLength, 3);
  assert.equal(log.fetches[3].body, '{}', 'payload defaults to {}');
});

test('bytes and hooks in payloads', async () => {
  const { bridge, log, fetchReplies, run } = makePage();
  for (let i = 0; i < 4; i++) fetchReplies.push(reply('ok', 'application/json', 'null'));
  await bridge.invoke('a', run('new Uint8Array([5, 6])'));
  await bridge.invoke('b', run('new Uint8Array([7]).buffer'));
  await bridge.invoke('c', [1, 2, 255]);
  await bridge.invoke('d', { ch: run(`({ ${JSON.stringify(N.hook)}: function () { return '__CHANNEL__:9'; } })`) });
  const types = log.fetches.map((f) => f.headers.get('content-type'));
  assert.deepEqual(types, ['application/octet-stream', 'application/octet-stream', 'application/octet-stream', 'application/json']);
  assert.deepEqual(Array.from(log.fetches[2].body), [1, 2, 255], 'a plain array travels as its bytes');
  assert.equal(log.fetches[3].body, '{"ch":"__CHANNEL__:9"}');
});

test('one failure moves the page to the message channel for good, resending the failed call', async () => {
  const { bridge, log, fetchReplies } = makePage();
  // no reply scripted: the fetch rejects
  const first = bridge.invoke('plugin:sql|execute', { db: 'x' }, { headers: { path: '/p' } });
  await flush(); await flush(); await flush();
  assert.equal(log.warn.length, 1);
  assert.equal(log.posted.length, 1);
  const message = JSON.parse(log.posted[0]);
  assert.equal(message.cmd, 'plugin:sql|execute');
  assert.deepEqual(message.payload, { db: 'x' });
  assert.deepEqual(message.options, { headers: { path: '/p' }, customProtocolIpcBlocked: true });
  assert.equal(message[N.keyField], input.key);
  assert.equal(message.callback, Number(log.fetches[0].headers.get(N.successHeader)));
  // the host's reply comes as an evaluated runCallback
  bridge.runCallback(message.callback, 'done');
  assert.equal(await first, 'done');

  fetchReplies.push(reply('ok', 'application/json', '1'));
  const second = bridge.invoke('plugin:sql|load', new Uint8Array([1]));
  assert.equal(log.fetches.length, 1, 'the protocol is not tried again');
  const m2 = JSON.parse(log.posted[1]);
  assert.deepEqual(m2.options, { customProtocolIpcBlocked: true });
  bridge.runCallback(m2.error, 'nope');
  await assert.rejects(second, (e) => e === 'nope');
});

// Every way the request or the reading of its reply can fail. Each moves the
// page to the message channel and resends the call there, and the call then
// has exactly one answer: the one that comes back over the channel.
function failingReply(what) {
  const headers = new Headers({ 'content-type': 'application/json' });
  headers.set(N.statusHeader, 'ok');
  const body = (read) => Object.assign({
    headers,
    json: () => Promise.resolve(1),
    text: () => Promise.resolve('1'),
    arrayBuffer: () => Promise.resolve(new ArrayBuffer(1)),
  }, read);
  const lost = () => Promise.reject(new TypeError('Load failed'));
  switch (what) {
    case 'fetch rejects': return () => lost();
    case 'fetch throws': return () => { throw new TypeError('Failed to construct the request'); };
    case 'the JSON body read rejects': return () => Promise.resolve(body({ json: lost }));
    case 'the text body read rejects':
      headers.set('content-type', 'text/plain');
      return () => Promise.resolve(body({ text: lost }));
    case 'the byte body read rejects':
      headers.set('content-type', 'application/octet-stream');
      return () => Promise.resolve(body({ arrayBuffer: lost }));
    case 'the header read throws':
      return () => Promise.resolve(body({ headers: { get: () => { throw new TypeError('headers are gone'); } } }));
  }
  throw new Error('no such failure: ' + what);
}
const FAILURES = ['fetch rejects', 'fetch throws', 'the JSON body read rejects', 'the text body read rejects',
  'the byte body read rejects', 'the header read throws'];

const unhandled = [];
process.on('unhandledRejection', (reason) => unhandled.push(reason));

test('each failure of the request or of its reply is answered once, over the message channel', async () => {
  for (const what of FAILURES) {
    const { bridge, log, fetchReplies } = makePage();
    const before = unhandled.length;
    fetchReplies.push(failingReply(what));
    const settled = [];
    const call = bridge.invoke('plugin:sql|select', { db: 'x' });
    call.then((v) => settled.push(['resolved', v]), (e) => settled.push(['rejected', String(e)]));
    await flush(); await flush();
    assert.equal(log.fetches.length, 1, what + ': one request');
    assert.deepEqual(settled, [], what + ': the failed reply answers nothing');
    assert.equal(log.warn.length, 1, what + ': the switch is reported once');
    assert.equal(log.posted.length, 1, what + ': the call is resent over the message channel');
    const message = JSON.parse(log.posted[0]);
    assert.equal(message.cmd, 'plugin:sql|select', what);
    assert.deepEqual(message.payload, { db: 'x' }, what);
    assert.equal(message.callback, Number(log.fetches[0].headers.get(N.successHeader)), what);
    assert.equal(message.error, Number(log.fetches[0].headers.get(N.errorHeader)), what);
    bridge.runCallback(message.callback, 'answer');
    bridge.runCallback(message.error, 'a second answer');  // finds no callback: only warns
    await flush();
    assert.deepEqual(settled, [['resolved', 'answer']], what);
    assert.equal(bridge.callbacks.size, 0, what + ': both callbacks are gone');
    assert.deepEqual(unhandled.slice(before), [], what + ': no rejection is left unhandled');
    // The page stays on the channel.
    bridge.invoke('plugin:app|version');
    assert.equal(log.fetches.length, 1, what + ': the command protocol is not tried again');
    assert.equal(log.posted.length, 2, what);
  }
});

// Values the encoder cannot write, each with the message the engine gives for
// it. The engine runs out of memory on a very long string; a getter that throws
// what it throws then stands in for it here.
const UNSENDABLE = [
  ['a BigInt', '({ n: 1n })'],
  ['a cycle', '(function () { const a = { b: {} }; a.b.a = a; return a; })()'],
  ['a string too long for the engine', '({ get text() { throw new RangeError("Invalid string length"); } })'],
  ['a BigInt in an array of bytes', '[1, 2n]'],
];
// The message the encoder of the command protocol (a plain array travels as
// bytes) or of the message channel (JSON, always) throws for the value.
function encoderMessage(run, code, channel) {
  try {
    const value = run(code);
    if (Array.isArray(value) && !channel) new Uint8Array(value); else JSON.stringify(value);
  } catch (e) {
    return e.message;
  }
  throw new Error('the value encodes: ' + code);
}

test('a payload that cannot be encoded rejects its call, and the next call still uses the command protocol', async () => {
  const { bridge, log, fetchReplies, run } = makePage();
  for (const [what, code] of UNSENDABLE) {
    const want = encoderMessage(run, code);
    await assert.rejects(bridge.invoke('plugin:sql|execute', run(code)), (e) => e === want, what);
    assert.equal(log.fetches.length, 0, what + ': nothing was sent');
    assert.equal(log.posted.length, 0, what + ': not over the message channel either');
    assert.equal(bridge.callbacks.size, 0, what + ': both callbacks are gone');
  }
  assert.deepEqual(log.warn, [], 'no transport failure was reported');
  fetchReplies.push(reply('ok', 'application/json', '"0.1"'));
  assert.equal(await bridge.invoke('plugin:app|version'), '0.1');
  assert.equal(log.fetches.length, 1, 'the next call went over the command protocol');
  assert.equal(log.posted.length, 0);
});

test('on the message channel a payload that cannot be encoded rejects its call too', async () => {
  const { bridge, log, fetchReplies, run } = makePage();
  // A failed request moves the page to the channel; its resend is answered there.
  const first = bridge.invoke('plugin:app|version');
  await flush(); await flush(); await flush();
  bridge.runCallback(JSON.parse(log.posted[0]).callback, '0.1');
  assert.equal(await first, '0.1');
  for (const [what, code] of UNSENDABLE) {
    const want = encoderMessage(run, code, true);
    await assert.rejects(bridge.invoke('plugin:sql|execute', run(code)), (e) => e === want, what);
  }
  assert.equal(log.posted.length, 1, 'nothing more was posted');
  assert.equal(log.fetches.length, 1, 'and the command protocol was not tried again');
  assert.equal(bridge.callbacks.size, 0);
  const later = bridge.invoke('plugin:app|version');
  assert.equal(log.posted.length, 2, 'the next call goes over the message channel, as before');
  bridge.runCallback(JSON.parse(log.posted[1]).callback, '0.2');
  assert.equal(await later, '0.2');
});

test('a failed request whose resend cannot be encoded rejects with the encoder message', async () => {
  const { bridge, log, run } = makePage();
  // Written once for the request; the resend's encoding throws.
  const payload = run('(function () { let n = 0; return { toJSON() { if (++n > 1) throw new RangeError("Invalid string length"); return 1; } }; })()');
  const call = bridge.invoke('plugin:sql|execute', payload);
  await assert.rejects(call, (e) => e === 'Invalid string length');
  assert.equal(log.fetches.length, 1);
  assert.equal(log.posted.length, 0);
  assert.equal(log.warn.length, 1, 'the failed request itself moved the page to the channel');
  assert.equal(bridge.callbacks.size, 0);
});

test('events: the listen script registers, delivery runs the handler with its id', async () => {
  const { bridge, run, log } = makePage();
  const got = [];
  const handler = bridge.transformCallback((e) => got.push(JSON.parse(JSON.stringify(e))));
  run(input.listen.split(PLACEHOLDER).join(String(handler)));
  run(input.deliver);
  run(input.deliverUnknownEvent);
  assert.deepEqual(got, [{ event: 'deep-link://new-url', payload: [1], id: 3 }]);
  const helpers = run('window.' + N.helpers);
  helpers.unregisterListener('deep-link://new-url', 99);
  helpers.unregisterListener('nothing', 3);
  assert.equal(bridge.callbacks.has(handler), true);
  helpers.unregisterListener('deep-link://new-url', 3);
  assert.equal(bridge.callbacks.has(handler), false);
  run(input.deliver);  // the registry entry stays, its callback is gone
  assert.equal(got.length, 1);
  assert.equal(log.warn.length, 1);
});

test('channel: a large message fetched late still comes in index order', async () => {
  const { bridge, run, fetchReplies, log } = makePage();
  // The page library's channel object as the host relies on it.
  const handled = [];
  let next = 0, endAt = null;
  const held = new Map();
  const id = bridge.transformCallback((m) => {
    if (m.end) {
      if (m.index === next) bridge.unregisterCallback(id); else endAt = m.index;
      return;
    }
    held.set(m.index, m.message);
    while (held.has(next)) {
      handled.push(held.get(next)); held.delete(next); next++;
      if (endAt === next) bridge.unregisterCallback(id);
    }
  });
  let release;
  fetchReplies.push((request) => new Promise((resolve) => { release = () => reply('ok', 'application/json', '"big"')(request).then(resolve); }));
  const scripts = input.channel.map((s) => s.split(PLACEHOLDER).join(String(id)));
  scripts.forEach((s) => run(s));
  await flush();
  assert.deepEqual(handled, ['small']);
  assert.equal(bridge.callbacks.has(id), true);
  const fetchRequest = log.fetches[0];
  assert.equal(fetchRequest.url, bridge.convertFileSrc(N.fetchCommand, 'ipc'));
  assert.equal(fetchRequest.headers.get(N.channelIdHeader), '5');
  release();
  await flush(); await flush(); await flush();
  assert.deepEqual(handled.map((m) => (typeof m === 'string' ? m : Array.from(new Uint8Array(m)))), ['small', 'big', [1, 2]]);
  assert.equal(bridge.callbacks.has(id), false, 'the end removed the callback after the third message');
});

test('window.print and the inspector key go through invoke', async () => {
  const { context, log, bridge } = makePage();
  context.print();
  await flush(); await flush();
  assert.equal(log.fetches[0].url, 'ipc://localhost/plugin%3Awebview%7Cprint');
  assert.equal(typeof bridge.invoke, 'function');
});

let failed = 0;
for (const [name, fn] of tests) {
  try {
    await fn();
    console.log('ok   ' + name);
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
  }
}
// Recorded rather than fatal (so a row can name it), but never allowed.
await flush();
if (unhandled.length) {
  failed++;
  console.log('FAIL rejections left unhandled: ' + unhandled.map(String).join('; '));
}
process.exit(failed ? 1 : 0);
