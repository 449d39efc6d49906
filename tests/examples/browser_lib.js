'use strict';
// What the browser walk-throughs share: headless Chromium through Playwright, a free loopback
// port, and the built program serving an app directory until stopped.

const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const SKIP = 77;
const CHROMIUM = process.env.TAVIK_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

function loadPlaywright() {
  if (!fs.existsSync(path.join(__dirname, 'node_modules', 'playwright-core'))) {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: __dirname, stdio: 'inherit' });
  }
  return require('playwright-core');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// Starts `tavik serve main.tavik` in dir and resolves `ready` once it listens; rejects when it
// ends first.
function serve(tavik, dir, port, home) {
  const child = spawn(tavik, ['serve', 'main.tavik', '--port', String(port)], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: home, TAVIK_HOME: path.join(home, 'tavik'),
      TAVIK_CACHE_DIR: path.join(home, 'cache') },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let output = '';
  const collect = (chunk) => { output += chunk; };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tavik did not start:\n' + output)), 60000);
    child.stderr.on('data', () => {
      if (output.includes('dinleniyor')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('tavik ended with ' + code + ':\n' + output));
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
  return { child, ready, output: () => output };
}

async function stop(server) {
  if (server.child.exitCode !== null) return;
  const ended = new Promise((resolve) => server.child.on('exit', resolve));
  server.child.kill('SIGTERM');
  await ended;
}

// Runs main() as the process: its number is the exit code, a throw exits 1.
function runMain(main) {
  main().then((code) => { process.exitCode = code; }, (err) => {
    console.error(err && err.stack ? err.stack : err);
    process.exitCode = 1;
  });
}

module.exports = { SKIP, CHROMIUM, CHROMIUM_ARGS, loadPlaywright, freePort, serve, stop, runMain };
