'use strict';

// One side of a JavaScript scenario: node peer.js <tarnel|net> <server|client> <scenario> <port>.
// The server prints "ready", and then the messages a second that it received.

const { once } = require('node:events');
const net = require('node:net');
const { setTimeout: sleep } = require('node:timers/promises');
const { Dealer, Router } = require('../npm');

const scenarios = {
  'round-trips': { size: 64, inFlight: 1, isAnswered: true },
  awaited: { size: 64, inFlight: 1 },
  pipelined: { size: 64, inFlight: 128 },
  large: { size: 64 << 10, inFlight: 16 },
};

/** The rival: length-prefixed messages on `node:net`, with a promise for each send and receive. */
class PlainSocket {
  #socket;
  #unread = Buffer.alloc(0);
  #messages = [];
  #next = 0;
  #waiting = [];

  constructor(socket) {
    this.#socket = socket.setNoDelay(true).on('data', (chunk) => this.#take(chunk));
    socket.on('error', () => process.exit());
  }

  send([body]) {
    const bytes = Buffer.allocUnsafe(4 + body.length);
    bytes.writeUInt32BE(body.length);
    body.copy(bytes, 4);
    return new Promise((resolve) => this.#socket.write(bytes, resolve));
  }

  recv() {
    if (this.#next < this.#messages.length) return Promise.resolve(this.#messages[this.#next++]);
    this.#messages.length = this.#next = 0;
    return new Promise((resolve) => this.#waiting.push(resolve));
  }

  #take(chunk) {
    const bytes = this.#unread.length > 0 ? Buffer.concat([this.#unread, chunk]) : chunk;
    let at = 0;
    while (at + 4 <= bytes.length && at + 4 + bytes.readUInt32BE(at) <= bytes.length) {
      const message = [bytes.subarray(at + 4, at + 4 + bytes.readUInt32BE(at))];
      at += 4 + message[0].length;
      if (this.#waiting.length > 0) this.#waiting.shift()(message);
      else this.#messages.push(message);
    }
    this.#unread = bytes.subarray(at);
  }
}

const libraries = {
  tarnel: {
    async server(port) {
      const router = new Router();
      await router.bind(`tcp://127.0.0.1:${port}`);
      console.log('ready');
      return router;
    },
    async client(port) {
      const dealer = new Dealer();
      await dealer.connect(`tcp://127.0.0.1:${port}`);
      return dealer;
    },
  },
  net: {
    async server(port) {
      const listener = net.createServer().listen(port, '127.0.0.1', () => console.log('ready'));
      const [socket] = await once(listener, 'connection');
      return new PlainSocket(socket);
    },
    client: (port) => new PlainSocket(net.connect(port, '127.0.0.1')),
  },
};

function keepInFlight(count, step) {
  for (let i = 0; i < count; i++) {
    (async () => {
      for (;;) await step();
    })();
  }
}

const roles = {
  async server(socket, { inFlight, isAnswered }) {
    let received = 0;
    keepInFlight(inFlight, async () => {
      const message = await socket.recv();
      received++;
      if (isAnswered) await socket.send(message);
    });
    while (received === 0) await sleep(1);
    await sleep(250);
    const [start, before] = [performance.now(), received];
    await sleep(500);
    console.log((1000 * (received - before)) / (performance.now() - start));
    process.exit();
  },
  client(socket, { size, inFlight, isAnswered }) {
    const message = [Buffer.alloc(size, 'x')];
    const roundTrip = () => socket.send(message).then(() => socket.recv());
    keepInFlight(inFlight, isAnswered ? roundTrip : () => socket.send(message));
  },
};

(async ([library, role, scenario, port]) => {
  await roles[role](await libraries[library][role](Number(port)), scenarios[scenario]);
})(process.argv.slice(2));
