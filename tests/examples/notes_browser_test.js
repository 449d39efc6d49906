'use strict';
// Walks through the notes example in headless Chromium, as a visitor would: the list, a note
// posted through the labelled form, its topic link (a topic holding "/"), and the page of a
// missing address with its way back. The app is a copy of examples/notes served by the built
// program on a free loopback port, with its password in a fresh .env.
// Usage: node notes_browser_test.js <tavik binary> <examples/notes directory>
// Exits 77 (skipped) when no Chromium is installed.

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const {
  SKIP, CHROMIUM, CHROMIUM_ARGS, loadPlaywright, freePort, serve, stop, runMain
} = require('./browser_lib');

// The example's own files, without what a local run left (.env, data, caches).
function copyExample(from, to) {
  for (const name of ['main.tavik', 'layout.tavik', 'public']) {
    fs.cpSync(path.join(from, name), path.join(to, name), { recursive: true });
  }
  const password = crypto.randomBytes(16).toString('hex');
  fs.writeFileSync(path.join(to, '.env'), 'KOVRA_PASSWORD=' + password + '\n', { mode: 0o600 });
}

async function expectInLayout(page) {
  // The layout's stylesheet is loaded and applied, and its header leads home.
  const styled = await page.evaluate(() => ({
    sheet: [...document.styleSheets].some((s) => (s.href || '').endsWith('/static/style.css') &&
      s.cssRules.length > 0),
    font: getComputedStyle(document.body).fontFamily
  }));
  assert(styled.sheet, 'the stylesheet is loaded');
  assert(styled.font.includes('system-ui'), 'the stylesheet applies: ' + styled.font);
  assert.strictEqual(await page.locator('header.site a.brand').getAttribute('href'), '/');
}

async function walk(page, origin) {
  const failed = [];
  page.on('response', (r) => {
    if (r.status() >= 400 && r.request().resourceType() !== 'document') {
      failed.push(r.status() + ' ' + r.url());
    }
  });

  // The list, empty at first.
  let answer = await page.goto(origin + '/');
  assert.strictEqual(answer.status(), 200);
  assert.strictEqual(await page.title(), 'Notlar');
  await expectInLayout(page);
  assert.strictEqual(await page.locator('p.empty').textContent(), 'Henuz not yok.');
  const icon = await page.evaluate(async () => {
    const href = document.querySelector('link[rel="icon"]').href;
    const r = await fetch(href);
    return { status: r.status, type: r.headers.get('content-type') };
  });
  assert.deepStrictEqual(icon, { status: 200, type: 'image/svg+xml' });

  // A note posted through the form, found by its labels, lands on the list.
  const topic = 'okul/matematik 7';
  const body = 'Ödev: <kesirler> & oranlar';
  await page.getByLabel('Konu').fill(topic);
  await page.getByLabel('Not').fill(body);
  await Promise.all([page.waitForURL(origin + '/'), page.getByRole('button', { name: 'Ekle' })
    .click()]);
  const item = page.locator('ul.notes li').first();
  assert.strictEqual(await item.textContent(), topic + ': ' + body);

  // Its topic link leads to the topic's page, which lists it.
  const link = page.getByRole('link', { name: topic });
  assert.strictEqual(await link.getAttribute('href'), '/topics/okul%2Fmatematik%207');
  answer = await Promise.all([page.waitForNavigation(), link.click()]).then(([r]) => r);
  assert.strictEqual(answer.status(), 200);
  assert.strictEqual(page.url(), origin + '/topics/okul%2Fmatematik%207');
  assert.strictEqual(await page.locator('h1').textContent(), 'Konu: ' + topic);
  assert.strictEqual(await page.locator('ul.notes li').count(), 1);
  assert.strictEqual(await page.locator('ul.notes li').textContent(), topic + ': ' + body);

  // A missing page is a page of the app, with a way back home.
  answer = await page.goto(origin + '/yok/boyle-bir-sayfa');
  assert.strictEqual(answer.status(), 404);
  await expectInLayout(page);
  assert.strictEqual(await page.locator('h1').textContent(), 'Sayfa bulunamadi');
  await Promise.all([page.waitForURL(origin + '/'), page.getByRole('link', { name: 'Notlara don' })
    .click()]);
  assert.strictEqual(await page.locator('ul.notes li').count(), 1);

  assert.deepStrictEqual(failed, [], 'every stylesheet, icon and script loads');
}

async function main() {
  const [tavik, example] = process.argv.slice(2).map((a) => a && path.resolve(a));
  if (!tavik || !example) {
    console.error('usage: node notes_browser_test.js <tavik binary> <examples/notes directory>');
    return 2;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log('skipped: no chromium at ' + CHROMIUM);
    return SKIP;
  }
  const { chromium } = loadPlaywright();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-notes-browser-'));
  const app = path.join(root, 'app');
  const home = path.join(root, 'home');
  fs.mkdirSync(app);
  fs.mkdirSync(home);
  copyExample(example, app);
  const port = await freePort();
  const server = serve(tavik, app, port, home);
  let context;
  try {
    await server.ready;
    context = await chromium.launchPersistentContext(path.join(root, 'profile'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    // Loopback under its name: the app answers only its configured host names.
    await walk(page, 'http://localhost:' + port);
    assert.deepStrictEqual(pageErrors, [], 'no script error on the pages');
    console.log('notes in the browser: all checks passed');
    return 0;
  } catch (err) {
    console.error('server output:\n' + server.output());
    throw err;
  } finally {
    if (context) await context.close();
    await stop(server);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
