'use strict';

const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const packagePath = process.env.TARNEL_PACKAGE ?? path.join(__dirname, '..');
const { Dealer, Router } = require(packagePath);

const frames = (...texts) => texts.map((text) => Buffer.from(text));
const texts = (buffers) => buffers.map(String);
const failure = (message) => ({ code: 'GenericFailure', message });

/** A socket that is closed when the test ends. */
function open(t, Class, options) {
  const socket = new Class(options);
  t.after(() => socket.close());
  return socket;
}

function temporaryFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** An endpoint that nothing is bound to. */
async function freeEndpoint(t, transport) {
  if (transport !== 'tcp') return `${transport}://${temporaryFolder(t)}/socket`;
  // Nobody else uses this loopback address, so the port stays free once it is given back.
  const host = `127.${1 + (process.pid >> 16)}.${(process.pid >> 8) & 255}.${process.pid & 255}`;
  const server = net.createServer().listen(0, host);
  await once(server, 'listening');
  const { port } = server.address();
  await once(server.close(), 'close');
  return `tcp://${host}:${port}`;
}

async function connectedPair(t, transport, dealerOptions) {
  const endpoint = await freeEndpoint(t, transport);
  const router = open(t, Router);
  const dealer = open(t, Dealer, dealerOptions);
  await router.bind(endpoint);
  await dealer.connect(endpoint);
  return { router, dealer, endpoint };
}

/** Source text that calls `main` with a loader of the package and `args`, and no outer names. */
function scriptOf(main, ...args) {
  return `(${main})(() => require(${JSON.stringify(packagePath)}), ...${JSON.stringify(args)})`;
}

/** Runs `main` in a process of its own. `ended` resolves with its exit code and output. */
function startChild(t, main, ...args) {
  const child = spawn(process.execPath, ['--expose-gc', '-e', scriptOf(main, ...args)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.ended = once(child, 'close').then(([code, signal]) => ({ code: code ?? signal, output }));
  return child;
}

module.exports = {
  Dealer,
  Router,
  connectedPair,
  failure,
  frames,
  freeEndpoint,
  open,
  packagePath,
  scriptOf,
  startChild,
  temporaryFolder,
  texts,
};
