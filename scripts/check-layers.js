'use strict';

// Fails if a file of the library includes one from a higher layer.

const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '../core/src');

// Lowest first. A file belongs to the last layer that matches it.
const layers = [
  /^(async|log)\//,
  /^(error|message|message_batch|context|throttle|tarnel)\.|^runtime\/|^socket\//,
  /^(protocol|security)\//,
  /^(sessionx|transport)\//,
  /^socket\/core\//,
  /^socket\/(patterns\/|dealer_|\w+_socket)/,
];
const upwardCalls = ['context_socket.cpp', 'socket/core/pattern_factory.cpp'];

const layerOf = (file) => layers.findLastIndex((pattern) => pattern.test(file));

for (const file of fs.readdirSync(root, { recursive: true })) {
  if (!/\.[ch]pp$/.test(file) || upwardCalls.includes(file)) continue;
  const source = fs.readFileSync(path.join(root, file), 'utf8');
  for (const [, included] of source.matchAll(/^#include "(.+)"/gm)) {
    if (layerOf(included) <= layerOf(file)) continue;
    console.error(`core/src/${file} includes ${included}, which is in a higher layer`);
    process.exitCode = 1;
  }
}
