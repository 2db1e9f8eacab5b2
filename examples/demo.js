'use strict';

// A Router that answers in capitals, and three Dealers that talk to it over TCP.

const { Dealer, Router } = require('../npm'); // Once installed: require('tarnel')

const endpoint = process.argv[2] ?? 'tcp://127.0.0.1:5556';
const names = ['ada', 'grace', 'edsger'];
const words = ['hello', 'goodbye'];

async function serve(router, requests) {
  for (let i = 0; i < requests; i++) {
    const [who, text] = await router.recv();
    console.log(`router got "${text}" from ${who}`);
    await router.send([who, Buffer.from(String(text).toUpperCase())]);
  }
}

async function talk(name) {
  const dealer = new Dealer({ routingId: name });
  await dealer.connect(endpoint);
  for (const word of words) {
    await dealer.send([Buffer.from(word)]);
    const [reply] = await dealer.recv();
    console.log(`${name} got "${reply}"`);
  }
  await dealer.close();
}

async function main() {
  const router = new Router();
  await router.bind(endpoint);
  console.log(`router listens on ${endpoint}`);
  await Promise.all([serve(router, names.length * words.length), ...names.map(talk)]);
  await router.close();
  console.log('done');
}

main();
