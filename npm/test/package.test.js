'use strict';

// The package as a user meets it: packed, installed elsewhere, and through the examples.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { freeEndpoint, packagePath, temporaryFolder } = require('./support');

const repository = path.join(__dirname, '../..');
const read = (file) => fs.readFileSync(path.join(repository, file), 'utf8');
const run = (cwd, program, ...args) => execFileSync(program, args, { cwd, encoding: 'utf8', stdio: 'pipe' });

test('the tarball installs into an empty folder and runs the examples', async (t) => {
  const folder = temporaryFolder(t);
  const tarball = run(folder, 'npm', 'pack', '--silent', packagePath).trim();
  fs.writeFileSync(path.join(folder, 'package.json'), '{}');
  run(folder, 'npm', 'install', '--offline', '--no-audit', '--ignore-scripts', tarball);
  const installed = path.join(folder, 'node_modules/tarnel');
  assert.deepEqual(fs.readdirSync(installed), ['README.md', 'index.d.ts', 'index.js', 'package.json', 'tarnel.node']);
  assert.deepEqual(Object.keys(require(installed)), ['Dealer', 'Router']);

  const endpoint = await freeEndpoint(t, 'tcp');
  const runExample = (name) => {
    const source = read(`examples/${name}`).replace(/'\.\.\/npm[^']*'/, "'tarnel'");
    fs.writeFileSync(path.join(folder, name), source.replaceAll(/tcp:\/\/[\d.:]+/g, endpoint));
    return run(folder, process.execPath, name);
  };
  assert.equal(runExample('hello.mjs'), 'hello, ada\n');
  assert.match(runExample('demo.js'), /grace got "GOODBYE"\n(.*\n)*done\n$/);

  const binary = path.join(installed, 'tarnel.node');
  const complaint = () => String(spawnSync(process.execPath, [installed]).stderr);
  fs.rmSync(binary);
  assert.match(complaint(), /is missing.*Run "make build"/);
  fs.writeFileSync(binary, 'not a shared object');
  assert.match(complaint(), /cannot be loaded.*Run "make build"/);
});

test('the README shows the examples as they are', () => {
  for (const name of ['hello.mjs', 'hello.cpp']) assert.ok(read('README.md').includes(read(`examples/${name}`)), name);
});

test('the add-on exports only its entry and needs only the system libraries', () => {
  const symbols = run(packagePath, 'nm', '--dynamic', '--defined-only', '--just-symbols', 'tarnel.node');
  assert.equal(symbols, 'napi_register_module_v1\n');
  for (const [, library] of run(packagePath, 'readelf', '--dynamic', 'tarnel.node').matchAll(/NEEDED.*\[(.*)\]/g)) {
    assert.match(library, /^(libstdc\+\+|libm|libgcc_s|libc|ld-linux-x86-64)\.so/);
  }
});
