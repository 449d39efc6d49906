'use strict';
// A page with a `javascript` block under the recommended Content-Security-Policy
// ("default-src 'self'"), served by the built program and used in headless Chromium: the
// page's own script (runtime and block) runs, with minifying off and on, while an inline script
// the page does not own stays refused.
// Usage: node csp_browser_test.js <tavik binary>
// Exits 77 (skipped) when no Chromium is installed.

const assert = require('assert');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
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

function app(minify) {
  return `package main
use http_server

$app = new http_server()
$app.security_headers({content_security_policy: "default-src 'self'"})

javascript counter
    func increment($el)
        $n = $el.text.get() as int32
        $el.text.set($n + 1)
    end func
end javascript

$app.javascript.register(counter)
func home($req, $res)
    $doc = new html_document({title: "Sayac"})
    $doc.body.add(\`<button id="b" @click="increment(this)">0</button>\`)
    $doc.body.add(\`<script>document.title = "foreign"</script>\`)
    $res.document($doc)
end func
$app.routes.add({"/": home})
$app.listen({minify: ${minify}})
`;
}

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
  });
  return { child, ready, output: () => output };
}

async function stop(server) {
  if (server.child.exitCode !== null) return;
  const ended = new Promise((resolve) => server.child.on('exit', resolve));
  server.child.kill('SIGTERM');
  await ended;
}

async function check(context, origin, minify) {
  const page = await context.newPage();
  const refused = [];
  page.on('console', (m) => {
    if (m.text().includes('Content Security Policy')) refused.push(m.text());
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const answer = await page.goto(origin + '/');
  assert.strictEqual(answer.status(), 200);
  const policy = answer.headers()['content-security-policy'];
  assert.match(policy, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'$/,
    'minify ' + minify + ': ' + policy);
  await page.waitForFunction(() => window.tavik !== undefined);
  await page.click('#b');
  await page.click('#b');
  assert.strictEqual(await page.locator('#b').textContent(), '2', 'minify ' + minify);
  // The script the page does not own was refused, and only it.
  assert.strictEqual(await page.title(), 'Sayac');
  assert.strictEqual(refused.length, 1, 'minify ' + minify + ': ' + refused.join('\n'));
  assert.deepStrictEqual(errors, []);
  await page.close();
}

async function main() {
  const tavik = process.argv[2] && path.resolve(process.argv[2]);
  if (!tavik) {
    console.error('usage: node csp_browser_test.js <tavik binary>');
    return 2;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log('skipped: no chromium at ' + CHROMIUM);
    return SKIP;
  }
  const { chromium } = loadPlaywright();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-csp-browser-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  let context;
  const servers = [];
  try {
    context = await chromium.launchPersistentContext(path.join(root, 'profile'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS
    });
    for (const minify of [false, true]) {
      const dir = path.join(root, 'app-' + minify);
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'main.tavik'), app(minify));
      const port = await freePort();
      const server = serve(tavik, dir, port, home);
      servers.push(server);
      await server.ready;
      await check(context, 'http://127.0.0.1:' + port, minify);
    }
    console.log('javascript blocks under the strict policy: all checks passed');
    return 0;
  } catch (err) {
    for (const s of servers) console.error('server output:\n' + s.output());
    throw err;
  } finally {
    if (context) await context.close();
    for (const s of servers) await stop(s);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().then((code) => { process.exitCode = code; }, (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
