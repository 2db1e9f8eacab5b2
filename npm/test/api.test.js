'use strict';

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const support = require('./support');

const { Dealer, Router, connectedPair, failure, frames, freeEndpoint, open, texts } = support;

const greeting = '\xff\0\0\0\0\0\0\0\0\x7f\x03\0NULL'.padEnd(64, '\0');

test('both classes have the seven methods as plain properties', () => {
  const methods = ['bind', 'close', 'connect', 'disconnect', 'recv', 'send', 'unbind'];
  for (const { prototype } of [Dealer, Router]) {
    assert.deepEqual(Object.keys(prototype), methods);
    const { writable, configurable } = Object.getOwnPropertyDescriptor(prototype, 'send');
    assert.ok(writable && configurable);
  }
});

test('a Dealer and a Router exchange frames as they were at the time of the call', async (t) => {
  const { router, dealer } = await connectedPair(t, 'tcp', { routingId: 'é' });
  const message = frames('', 'before', '');
  const sent = dealer.send(message);
  message[1].fill(0);
  assert.equal(await sent, undefined);
  assert.deepEqual(texts(await router.recv()), ['é', '', 'before', '']);
  await router.send(frames('nobody', 'dropped'));
  await router.send(frames('é', 'reply'));
  assert.deepEqual(await dealer.recv(), frames('reply'));
});

test('an in-process peer goes by a placeholder and is sent it too', async (t) => {
  const { router, dealer } = await connectedPair(t, 'inproc', { routingId: 'unused' });
  await dealer.send(frames('question'));
  const [identity] = texts(await router.recv());
  assert.match(identity, /^pipe:\d+$/);
  await router.send(frames(identity, 'reply'));
  assert.deepEqual(texts(await dealer.recv()), [identity, 'reply']);
});

test('the heartbeat options reach the wire', async (t) => {
  const endpoint = await freeEndpoint(t, 'ipc');
  await open(t, Router, { heartbeatInterval: 10.9, heartbeatTimeout: 10 }).bind(endpoint);
  const peer = net.connect(endpoint.slice('ipc://'.length));
  peer.write(`${greeting}\x04\x06\x05READY`, 'latin1');
  let received = '';
  peer.on('data', (chunk) => (received += chunk.toString('latin1')));
  await once(peer, 'close');
  assert.ok(received.endsWith('\x04\x07\x04PING\0\0'));
});

test('options of the wrong type throw, naming the first such property', () => {
  for (const options of [undefined, null, 5, 'text', { routingId: undefined, other: 1 }]) new Dealer(options);
  new Router({ routingId: 5 });
  const cases = [
    [Dealer, { routingId: null, heartbeatInterval: 'x' }, 'StringExpected', 'DealerOptions.routingId'],
    [Dealer, { heartbeatTimeout: 1n }, 'NumberExpected', 'DealerOptions.heartbeatTimeout'],
    [Router, { heartbeatInterval: '1' }, 'NumberExpected', 'RouterOptions.heartbeatInterval'],
  ];
  for (const [Class, options, code, property] of cases) {
    assert.throws(() => new Class(options), { code, message: new RegExp(` on ${property}$`) });
  }
});

test('options out of range reject every operation but close', async () => {
  const invalid = 'Invalid value provided for option ID';
  const cases = [
    [new Dealer({ routingId: 'é'.repeat(128) }), `Failed to set routing ID: ${invalid} 5`],
    [new Dealer({ heartbeatInterval: -1 }), `Failed to set heartbeat interval: ${invalid} 38`],
    [new Router({ heartbeatTimeout: 2 ** 31 }), `Failed to set heartbeat timeout: ${invalid} 39`],
  ];
  for (const [socket, message] of cases) {
    await assert.rejects(socket.recv(), failure(message));
    await assert.rejects(socket.bind('inproc://unused'), failure(message));
    await socket.close();
  }
});

test('a failed operation rejects and leaves the object usable', async (t) => {
  const { router, dealer, endpoint } = await connectedPair(t, 'tcp');
  const cases = [
    [dealer.bind(endpoint), `Bind failed: Address already in use: ${endpoint}`],
    [dealer.connect('udp://x'), 'Connect failed: Transport scheme not supported or enabled: udp://x'],
    [dealer.disconnect('inproc://'), 'Disconnect failed: Invalid endpoint format: inproc://'],
    [dealer.unbind('x'), 'Unbind failed: Invalid argument provided: Listener endpoint not found for unbind: x'],
    [dealer.send([]), 'Cannot send empty frames'],
    [router.send(frames('id')), 'Router.send requires at least [identity, message]'],
    [
      router.send(frames('', 'x')),
      'Send failed: Invalid message format for operation: ROUTER send_multipart: Identity frame cannot be empty',
    ],
  ];
  await Promise.all(cases.map(([call, message]) => assert.rejects(call, failure(message))));
  await dealer.send(frames('still works'));
  assert.equal(String((await router.recv())[1]), 'still works');
});

test('no value crashes the process', async (t) => {
  const { router, dealer } = await connectedPair(t, 'ipc');
  const trap = new Error('from a getter');
  const throwing = (target, key) =>
    Object.defineProperty(target, key, {
      get() {
        throw trap;
      },
    });
  assert.throws(() => new Dealer(throwing({}, 'routingId')), (error) => error === trap);
  assert.throws(() => dealer.send(throwing([], 0)), (error) => error === trap);
  assert.throws(() => Dealer(), /without 'new'/);
  assert.throws(() => dealer.connect(5), { code: 'StringExpected' });
  assert.throws(() => dealer.send('text'), { code: 'ArrayExpected' });

  const shrinking = frames('a', 'b');
  Object.defineProperty(shrinking, 0, { configurable: true, get: () => ((shrinking.length = 0), Buffer.alloc(1)) });
  const endless = new Array(2 ** 32 - 1);
  for (const array of [['text'], [new ArrayBuffer(1)], endless, shrinking]) {
    assert.throws(() => dealer.send(array), { code: 'InvalidArg' });
  }
  assert.throws(() => dealer.send(new Array(2 ** 21 + 1).fill(Buffer.alloc(0))), /too large/);

  const copy = path.join(support.temporaryFolder(t), 'other.node');
  fs.copyFileSync(path.join(support.packagePath, 'tarnel.node'), copy);
  for (const self of [{}, undefined, 5, router, Object.create(dealer), new (require(copy).Dealer)()]) {
    assert.throws(() => dealer.recv.call(self), {
      code: 'InvalidArg',
      message: 'Failed to unwrap exclusive reference of `Dealer` type from napi value',
    });
  }

  // Reading the second frame detaches the first, which was copied by then, and the third.
  const [early, late] = [new Uint8Array([65]), new Uint8Array([66])];
  const detaching = [early, null, late];
  Object.defineProperty(detaching, 1, {
    get: () => (structuredClone(0, { transfer: [early.buffer, late.buffer] }), Buffer.from('b')),
  });
  await dealer.send(detaching);
  assert.deepEqual(texts(await router.recv()).slice(1), ['A', 'b', '']);
});

test('first calls made together all finish', async (t) => {
  const endpoint = await freeEndpoint(t, 'ipc');
  const router = open(t, Router);
  const dealer = open(t, Dealer, { routingId: 'one' });
  const [received] = await Promise.all([
    router.recv(),
    router.bind(endpoint),
    dealer.send(frames('hello')),
    dealer.connect(endpoint),
  ]);
  assert.deepEqual(texts(received), ['one', 'hello']);
});

test('calls that are not awaited keep their order', async (t) => {
  const { router, dealer } = await connectedPair(t, 'tcp');
  const numbers = Array.from({ length: 3000 }, (_, i) => String(i));
  const receives = numbers.map(() => router.recv());
  await Promise.all(numbers.map((number) => dealer.send(frames(number))));
  assert.deepEqual((await Promise.all(receives)).map(([, body]) => String(body)), numbers);
});

test('a stalled peer holds up only the sends to it, and close leaves no hole in them', async (t) => {
  const { router, dealer, endpoint } = await connectedPair(t, 'ipc', { routingId: 'healthy' });
  const stalled = net.connect(endpoint.slice('ipc://'.length)).pause();
  t.after(() => stalled.destroy());
  stalled.write(`${greeting}\x04\x19\x05READY\x08Identity\0\0\0\x06victim\x00\x00`, 'latin1');
  await dealer.send(frames('here'));
  await Promise.all([router.recv(), router.recv()]);

  const large = [Buffer.from('victim'), Buffer.alloc(16 << 10)];
  const outcomes = Promise.allSettled(Array.from({ length: 1000 }, () => router.send(large)));
  await router.send(frames('healthy', 'not held up'));
  assert.deepEqual(texts(await dealer.recv()), ['not held up']);
  await router.close();
  assert.match((await outcomes).map(({ status }) => status[0]).join(''), /^f+r+$/);
});

test('the sends that close lets through are the first ones', async (t) => {
  const { dealer } = await connectedPair(t, 'inproc');
  const sends = Array.from({ length: 3000 }, () => dealer.send(frames('x')));
  const outcomes = await Promise.allSettled([...sends, dealer.close()]);
  assert.match(outcomes.map(({ status }) => status[0]).join(''), /^f+r+f$/);
});

test('close carries out what need not wait, ends what does, and is final', async () => {
  const dealer = new Dealer();
  const fitting = Array.from({ length: 256 }, () => dealer.send(frames('queued')));
  const waiting = [dealer.send(frames('no room')), dealer.recv(), dealer.recv()];
  const closing = dealer.close();
  const late = [dealer.send(frames('x')), dealer.recv(), dealer.bind('inproc://late')];
  await Promise.all([
    ...fitting,
    ...waiting.map((call) => assert.rejects(call, failure('Socket is closing'))),
    ...late.map((call) => assert.rejects(call, failure('Socket is closed'))),
    closing,
    dealer.close(),
  ]);

  const unused = new Router();
  await unused.close();
  await assert.rejects(unused.recv(), failure('Socket is closed'));
  await assert.rejects(unused.send([]), /at least/);
});

for (const transport of ['tcp', 'ipc', 'inproc']) {
  test(`a pipelined echo over ${transport} loses and reorders nothing`, async (t) => {
    const scale = Number(process.env.TARNEL_STRESS_SCALE ?? 1);
    const { router, dealer } = await connectedPair(t, transport);
    for (const [count, size] of [[5000 * scale, 64], [40 * scale, 1 << 20]]) {
      const numbered = (i) => [Buffer.from(String(i)), Buffer.alloc(size, i)];
      const repeat = async (step) => {
        for (let i = 0; i < count; i++) await step(i);
      };
      // The echo goes on receiving while its replies wait to be sent, because a receiver that
      // stops reading for a second loses messages.
      let replies = Promise.resolve();
      const echo = async () => {
        await repeat(async () => {
          const message = await router.recv();
          replies = replies.then(() => router.send(message));
        });
        await replies;
      };
      await Promise.all([
        repeat((i) => dealer.send(numbered(i))),
        echo(),
        repeat(async (i) => assert.deepEqual((await dealer.recv()).slice(-2), numbered(i))),
      ]);
    }
  });
}
