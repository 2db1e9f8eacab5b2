'use strict';

// Process exit, worker threads, garbage collection and lost peers, each in a process of its own.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const { test } = require('node:test');
const { Dealer, Router, frames, freeEndpoint, open, scriptOf, startChild, texts } = require('./support');

/** Keeps many calls in flight for ever, and in full flow tells its parent thread, or exits. */
async function flood(load, endpoint) {
  const { parentPort } = require('node:worker_threads');
  const whenBusy = () => (parentPort ? parentPort.postMessage('busy') : process.exit(7));
  const { Dealer, Router } = load();
  const router = new Router();
  const dealer = new Dealer();
  await router.bind(endpoint);
  await router.bind(`inproc://${endpoint}`);
  await dealer.connect(endpoint);
  let echoed = 0;
  const forEver = async (step) => {
    for (;;) await step();
  };
  for (let i = 0; i < 32; i++) {
    forEver(() => dealer.send([Buffer.alloc(1000)]));
    forEver(async () => router.send(await router.recv()));
    forEver(async () => {
      await dealer.recv();
      if (++echoed === 500) whenBusy();
    });
  }
}

test('idle sockets let the process exit', async (t) => {
  const main = async (load, endpoint) => {
    const { Dealer, Router } = load();
    await new Router().bind(endpoint);
    await new Dealer().connect(endpoint);
    await new Dealer().connect('ipc:///nowhere/at/all');
    console.log('idle');
  };
  const child = startChild(t, main, await freeEndpoint(t, 'tcp'));
  assert.deepEqual(await child.ended, { code: 0, output: 'idle\n' });
});

test('a pending call keeps the process and its object alive, and only until it settles', async (t) => {
  const main = async (load, endpoint) => {
    const { Router } = load();
    let router = new Router();
    const weak = new WeakRef(router);
    await router.bind(endpoint);
    const received = router.recv();
    router = null;
    await new Promise(setImmediate);
    global.gc();
    console.log(weak.deref() ? 'held' : 'collected');
    console.log(String((await received)[1]));
    do {
      await new Promise(setImmediate);
      global.gc();
    } while (weak.deref());
  };
  const endpoint = await freeEndpoint(t, 'ipc');
  const child = startChild(t, main, endpoint);
  await once(child.stdout, 'data');
  const dealer = open(t, Dealer);
  await dealer.connect(endpoint);
  await dealer.send(frames('hello'));
  assert.deepEqual(await child.ended, { code: 0, output: 'held\nhello\n' });
});

test('process.exit under full traffic neither crashes nor hangs', async (t) => {
  for (let round = 0; round < 5; round++) {
    const child = startChild(t, flood, await freeEndpoint(t, 'tcp'));
    assert.equal((await child.ended).code, 7);
  }
});

for (const mainThreadLoadsIt of [true, false]) {
  test(`a terminated worker frees its addresses (main thread has the add-on: ${mainThreadLoadsIt})`, async (t) => {
    const main = async (load, workerScript, mainThreadLoadsIt) => {
      const { Worker } = require('node:worker_threads');
      if (mainThreadLoadsIt) load();
      for (let round = 0; round < 8; round++) {
        const worker = new Worker(workerScript, { eval: true });
        await require('node:events').once(worker, 'message');
        await worker.terminate();
      }
      const threads = require('node:child_process').execSync(`cat /proc/${process.pid}/task/*/comm`);
      console.log(threads.includes('tarnel-worker') ? 'running' : 'shut down');
    };
    const workerScript = scriptOf(flood, await freeEndpoint(t, 'tcp'));
    const child = startChild(t, main, workerScript, mainThreadLoadsIt);
    assert.deepEqual(await child.ended, { code: 0, output: mainThreadLoadsIt ? 'running\n' : 'shut down\n' });
  });
}

for (const transport of ['tcp', 'ipc']) {
  test(`traffic resumes over ${transport} after either side is killed and restarted`, async (t) => {
    const serve = async (load, endpoint, name) => {
      const { Router } = load();
      const router = new Router();
      await router.bind(endpoint);
      for (;;) {
        const [identity] = await router.recv();
        await router.send([identity, identity, Buffer.from(name)]);
      }
    };
    const endpoint = await freeEndpoint(t, transport);
    const dealer = open(t, Dealer, { routingId: 'steady' });
    for (const name of ['first', 'second']) {
      const server = startChild(t, serve, endpoint, name);
      if (name === 'first') await dealer.connect(endpoint);
      // What is sent before the Dealer notices the loss goes with the old connection.
      const asking = setInterval(() => dealer.send(frames('anyone?')), 50);
      let reply;
      do reply = texts(await dealer.recv());
      while (reply[1] !== name);
      clearInterval(asking);
      assert.equal(reply[0], 'steady');
      server.kill('SIGKILL');
      await server.ended;
    }
    await dealer.close();

    const ask = async (load, endpoint) => {
      const { Dealer } = load();
      const dealer = new Dealer({ routingId: 'restarted' });
      await dealer.connect(endpoint);
      await dealer.send([Buffer.from('back')]);
      console.log(String(await dealer.recv()));
      await dealer.recv();
    };
    const router = open(t, Router);
    await router.bind(endpoint);
    for (const name of ['first', 'second']) {
      const client = startChild(t, ask, endpoint);
      assert.deepEqual(texts(await router.recv()), ['restarted', 'back']);
      const printed = once(client.stdout, 'data');
      await router.send(frames('restarted', name));
      await printed;
      client.kill('SIGKILL');
      assert.equal((await client.ended).output, `${name}\n`);
    }
  });
}
