'use strict';
// A page with a `javascript` block under the recommended Content-Security-Policy
// ("default-src 'self'"), served by the built program and used in headless Chromium: the
// page's own script (runtime and block) runs, with minifying off and on, while an inline script
// the page does not own stays refused.
// Usage: node csp_browser_test.js <tavik binary>
// Exits 77 (skipped) when no Chromium is installed.

const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const {
  SKIP, CHROMIUM, CHROMIUM_ARGS, loadPlaywright, freePort, serve, stop, runMain
} = require('./browser_lib');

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

runMain(main);
