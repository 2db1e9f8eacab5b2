'use strict';

// node run.js <tarnel_bench> [text]: measures the rows whose name holds the text, or all of them,
// and prints the table. A row with a rival runs the two in turn.

const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');

const [program, only = ''] = process.argv.slice(2);
const rounds = 5;

const cpp = (scenario) => () => Number(execFileSync(program, [scenario], { timeout: 60_000 }));

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await once(server.close(), 'close');
  return port;
}

const js = (library, scenario) => async () => {
  const port = await freePort();
  const start = (role) =>
    spawn(process.execPath, [path.join(__dirname, 'peer.js'), library, role, scenario, port], {
      stdio: ['ignore', 'pipe', 'inherit'],
      timeout: 60_000,
    });
  const lines = readline.createInterface(start('server').stdout)[Symbol.asyncIterator]();
  await lines.next();
  const client = start('client');
  const ended = once(client, 'exit');
  const { value } = await lines.next();
  client.kill();
  await ended;
  return Number(value);
};

const whole = (figure) => Number(figure.toPrecision(3)).toLocaleString('en-US');
const perSecond = (figure) => `${whole(figure)}/s`;
const largeBytes = (figure) => `${((figure * (64 << 10)) / 1e9).toFixed(2)} GB/s`;
const withUnit = (unit) => (figure) => `${whole(figure)}${unit}`;

const againstPlain = (name, ours, rival, atLeast, show) => ({
  name: `C++: ${name}`,
  ours: cpp(ours),
  rival: cpp(rival),
  atLeast,
  show,
});
const againstNet = (name, scenario, atLeast, show) => ({
  name: `JavaScript: ${name}`,
  ours: js('tarnel', scenario),
  rival: js('net', scenario),
  atLeast,
  show,
});

const rows = [
  againstPlain('PUSH to PULL, 64 B', 'push-small', 'plain-small', 15),
  againstPlain('DEALER to ROUTER, 64 B', 'dealer-small', 'plain-small', 10),
  againstPlain('DEALER-ROUTER round trips, 64 B', 'round-trips', 'plain-round-trips', 0.7),
  againstPlain('PUSH to PULL, 64 KiB', 'push-large', 'plain-large', 0.5, largeBytes),
  againstNet('round trips, 64 B', 'round-trips', 0.5),
  againstNet('one way, 64 B, each call awaited', 'awaited', 0.3),
  againstNet('one way, 64 B, 128 calls in flight', 'pipelined', 2),
  againstNet('one way, 64 KiB, 16 calls in flight', 'large', 0.7, largeBytes),
  { name: 'ROUTER echo, 1,000 busy DEALERs against 10', ours: cpp('dealers-1000'), rival: cpp('dealers-10'), atLeast: 0.5 },
  {
    name: 'Accept and greet, 1,000 present against 100',
    ours: cpp('greet-1000'),
    rival: cpp('greet-100'),
    atMost: 2,
    show: withUnit(' µs'),
  },
  { name: 'Memory per idle connection', ours: cpp('idle-memory'), atMost: 48, show: withUnit(' KiB') },
  { name: 'Memory growth, fast sender and slow receiver', ours: cpp('slow-receiver'), atMost: 1000, show: withUnit(' KiB') },
  { name: 'Share of a core, 1,000 idle connections', ours: cpp('idle-processor'), atMost: 1, show: withUnit('%') },
  { name: 'C++: PUSH to PULL in process, against TCP', ours: cpp('push-inproc'), rival: cpp('push-small'), atLeast: 1 },
  { name: 'C++: 8 PUSH into 1 PULL, TCP, against 1 PUSH', ours: cpp('push-8'), rival: cpp('push-small'), atLeast: 0.8 },
  { name: 'C++: 64 busy TCP senders into 1 PULL, against 1 PUSH', ours: cpp('push-64'), rival: cpp('push-small'), atLeast: 0.65 },
  { name: 'C++: DEALER to ROUTER, against PUSH to PULL', ours: cpp('dealer-small'), rival: cpp('push-small'), atLeast: 0.7 },
  {
    name: 'C++: allocations a message, DEALER to ROUTER',
    ours: cpp('dealer-allocations'),
    atMost: 3,
    show: (figure) => figure.toFixed(2),
  },
  {
    name: 'C++: least share of 4 busy TCP senders into 1 PULL',
    ours: cpp('least-share-4'),
    atLeast: 0.5,
    show: (figure) => figure.toFixed(2),
  },
  {
    name: 'C++: delay of a message sent while another worker computes for 300 ms',
    ours: cpp('long-turn'),
    atMost: 10,
    show: withUnit(' ms'),
  },
  { name: 'C++: PUSH to PULL over IPC, 64 B', ours: cpp('push-ipc') },
  { name: 'C++: PUSH to PULL in process, 64 B', ours: cpp('push-inproc') },
  { name: 'C++: PUB to 8 SUBs, 64 B, deliveries', ours: cpp('pub-8') },
];

const median = (figures) => figures.toSorted((a, b) => a - b)[figures.length >> 1];

async function measure({ name, ours, rival, atLeast, atMost, show = perSecond }) {
  const [ourFigures, rivalFigures] = [[], []];
  for (let round = 0; round < rounds; round++) {
    ourFigures.push(await ours());
    if (rival) rivalFigures.push(await rival());
  }
  const judged = median(rival ? ourFigures.map((figure, i) => figure / rivalFigures[i]) : ourFigures);
  const bound = rival ? String : show;
  let goal = '';
  if (atLeast) goal = `at least ${bound(atLeast)}${judged >= atLeast ? '' : ', MISSED'}`;
  if (atMost) goal = `at most ${bound(atMost)}${judged <= atMost ? '' : ', MISSED'}`;
  const comparison = rival ? [show(median(rivalFigures)), judged.toFixed(2)] : ['', ''];
  return [name, show(median(ourFigures)), ...comparison, goal];
}

function printRow(cells) {
  const widths = [47, 12, 11, 5, 20];
  console.log(`| ${cells.map((cell, i) => cell.padEnd(widths[i])).join(' | ')} |`);
}

(async () => {
  printRow(['Work', 'Tarnel', 'Against', 'Ratio', 'Goal']);
  printRow(Array(5).fill('---'));
  for (const row of rows.filter(({ name }) => name.includes(only))) printRow(await measure(row));
})();
