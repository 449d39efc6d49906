'use strict';
// Loads the browser runtime (twice, the second time minified when a copy is given) and a block
// compiled by the real compiler into a page served from loopback, and checks them in headless
// Chromium. The scripts come from tavik_browser_fixture (a CTest setup step).
// Usage: node runtime_test.js <runtime.js> <block.js> [<minified runtime.js>]
// Exits 77 (skipped) when no Chromium is installed.

const assert = require('assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const SKIP = 77;
const CHROMIUM = process.env.TAVIK_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-quic'];

function loadPlaywright() {
  if (!fs.existsSync(path.join(__dirname, 'node_modules', 'playwright-core'))) {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: __dirname, stdio: 'inherit' });
  }
  return require('playwright-core');
}

function inlineScript(source) {
  assert(!/<\/script/i.test(source), 'script text must be safe to inline');
  return '<script>' + source + '</script>';
}

function makePage(runtime, block, secondRuntime) {
  return '<!doctype html><html><head><meta charset="utf-8">' +
    '<meta name="csrf-token" content="tok-123"><title>t</title></head><body>' +
    '<button id="b" @click="inc(this, \'x\', 2)" @target-id="zzz">b</button>' +
    '<button id="bare" @click="inc">bare</button>' +
    '<div id="r" @ready="onready(this)"></div><div id="slot"></div>' +
    '<button id="missing" @click="nope()">m</button>' +
    '<button id="bad" @click="inc(this">bad</button>' +
    '<button id="broken" @click="broken(this)">br</button>' +
    '<button id="calc" @click="calc(this, 3)">c</button>' +
    '<canvas id="cv" width="200" height="40"></canvas>' +
    inlineScript(runtime) +
    inlineScript('window.__first = window.tavik;') +
    inlineScript(secondRuntime) +
    inlineScript(block) +
    '</body></html>';
}

function startServer(pages) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const send = (status, type, text) => {
        res.writeHead(status, { 'Content-Type': type });
        res.end(text);
      };
      if (Object.prototype.hasOwnProperty.call(pages, url.pathname)) {
        return send(200, 'text/html; charset=utf-8', pages[url.pathname]);
      }
      if (url.pathname === '/api/echo') {
        return send(200, 'application/json', JSON.stringify({
          method: req.method,
          csrf: req.headers['x-csrf-token'] || null,
          accept: req.headers.accept || null,
          type: req.headers['content-type'] || null,
          query: url.search,
          body: body
        }));
      }
      if (url.pathname === '/api/fail') return send(500, 'text/plain', 'kaput');
      if (url.pathname === '/api/notjson') return send(200, 'text/plain', 'hello');
      return send(404, 'text/plain', 'not found');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function checkEvents(page, logs) {
  await page.waitForSelector('#r[data-ready="yes"]', { state: 'attached' });
  assert.strictEqual(await page.evaluate(() => window.tavik === window.__first), true,
    'a second runtime must leave the first object in place');

  const attr = (sel, name) => page.getAttribute(sel, name);
  await page.click('#b');
  assert.strictEqual(await attr('#b', 'data-count'), '1');
  assert.strictEqual(await attr('#b', 'data-tag'), 'x:2');
  await page.evaluate(() => { window.tavik.bind(document); window.tavik.register({}); });
  await page.click('#b');
  assert.strictEqual(await attr('#b', 'data-count'), '2', '@click must be bound once per node');

  await page.click('#bare');
  assert.strictEqual(await attr('#bare', 'data-tag'), ':', 'a bare name is called with this');
  await page.click('#late');
  await page.click('#late');
  assert.strictEqual(await attr('#late', 'data-count'), '2', 'html.set binds new content once');
  assert.strictEqual(await attr('#late', 'data-tag'), 'late:1');

  await page.click('#calc');
  assert.strictEqual(await attr('#calc', 'data-result'), 'one|text1|empty|empty|"nope" alani yok|6',
    'compiled loops, switches, truthiness and try follow the language');

  await page.click('#missing');
  await page.click('#broken');
  await page.click('#bad');
  const has = (text) => logs.some((l) => l.includes(text));
  assert(has('[tavik] "nope" diye bir fonksiyon kayitli degil. javascript blogunu ' +
    '$app.javascript.register(...) ile eklediniz mi?'), 'registration hint');
  assert(has('[tavik] broken() hata verdi:'), 'handler error notice');
  assert(has('"nope" alani yok'), 'handler error text');
  assert.strictEqual(logs.filter((l) => l.includes('[tavik] "@click" cozulemedi: inc(this')).length,
    1, 'an unreadable call is reported once');
}

async function checkValues(page) {
  const got = await page.evaluate(() => {
    const t = window.tavik;
    const el = t.document.get_element_by_id('b');
    const thrown = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    return {
      eqArrays: t.eq([1, [2]], [1, [2]]),
      eqNumText: t.eq(1, '1'),
      eqNulls: t.eq(null, undefined),
      eqElements: t.eq(el, t.document.get_element_by_id('b')),
      atNeg: t.at([1, 2, 3], -1),
      atOne: t.at([1, 2, 3], '1'),
      atNull: t.at(null, 0),
      falsy: [[], {}, '', 0, null, false, t.raw('')].map(t.truthy),
      truthy: ['0', [0], { a: 0 }, el, t.raw('x')].map(t.truthy),
      addNums: t.add(1, 2),
      addText: t.add('1', 2),
      addRaw: t.add(t.raw('<b>x</b>'), 'a<b'),
      concat: t.concat([t.raw('<p>'), '<i>', t.raw('</p>')]),
      emojiLength: t.get('😀', 'length'),
      lastItem: t.get([1, 2], 'last'),
      missing: thrown(() => t.get({}, 'x')),
      nullGet: thrown(() => t.get(null, 'x')),
      nullCall: thrown(() => t.method(null, 'f')),
      noMethod: thrown(() => t.method({}, 'f')),
      caseIn: thrown(() => t.includes('abc', 'a')),
      entries: t.entries({ a: 1, b: 2 }),
      upper: t.method('abc', 'upper')(),
      padStart: t.method('7', 'pad_start')(3, '0'),
      slice: t.method('çağrı', 'slice')(-3),
      arrGet: t.method([1, 2, 3], 'get')(-1),
      text: t.text([1, 'a', null]),
      number: [t.number('x'), t.int('3.9'), t.int(-2.5), t.number(true)],
      json: t.json.encode([t.raw('<b>'), 1]),
      badJson: thrown(() => t.json.decode('{')),
      error: t.error(new TypeError('boom'))
    };
  });
  assert.deepStrictEqual(got.falsy, [false, false, false, false, false, false, false]);
  assert.deepStrictEqual(got.truthy, [true, true, true, true, true]);
  assert.strictEqual(got.eqArrays, true);
  assert.strictEqual(got.eqNumText, false);
  assert.strictEqual(got.eqNulls, true);
  assert.strictEqual(got.eqElements, true);
  assert.strictEqual(got.atNeg, null);
  assert.strictEqual(got.atOne, 2);
  assert.strictEqual(got.atNull, null);
  assert.strictEqual(got.addNums, 3);
  assert.strictEqual(got.addText, '12');
  assert.deepStrictEqual(got.addRaw, { kind: '__tavik_raw__', value: '<b>x</b>a&lt;b' });
  assert.deepStrictEqual(got.concat, { kind: '__tavik_raw__', value: '<p>&lt;i&gt;</p>' });
  assert.strictEqual(got.emojiLength, 1);
  assert.strictEqual(got.lastItem, 2);
  assert.strictEqual(got.missing, '"x" alani yok');
  assert.strictEqual(got.nullGet, 'null degeri uzerinde "x" alanina erisilemez');
  assert.strictEqual(got.nullCall, 'null uzerinde "f()" cagrilamaz');
  assert.strictEqual(got.noMethod, '"f()" diye bir metot yok');
  assert.strictEqual(got.caseIn, "'case in' bir dizi bekler");
  assert.deepStrictEqual(got.entries, [[0, 'a'], [1, 'b']]);
  assert.strictEqual(got.upper, 'ABC');
  assert.strictEqual(got.padStart, '007');
  assert.strictEqual(got.slice, 'ğrı');
  assert.strictEqual(got.arrGet, 3);
  assert.strictEqual(got.text, '1, a, ');
  assert.deepStrictEqual(got.number, [0, 3, -2, 1]);
  assert.strictEqual(got.json, '["<b>",1]');
  assert(got.badJson.startsWith('gecersiz JSON: '), got.badJson);
  assert.deepStrictEqual(got.error,
    { type: 'TypeError', message: 'boom', file: '', line: 0, column: 0 });
}

async function checkRequests(page, origin) {
  const got = await page.evaluate(async () => {
    const t = window.tavik;
    const thrown = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    const failed = [];
    return {
      refused: ['//x', '/\\x', '/\\\\evil.example/a', 'http://evil.example/', '/\t/evil.example']
        .map((u) => thrown(() => t.http.get(u))),
      refusedPost: thrown(() => t.http.post('x')),
      get: await t.http.get('/api/echo?z=1', { a: 1, b: null, c: t.raw('<i>') }),
      post: await t.http.post('/api/echo', { a: 'x y' }, (v) => failed.push('ok:' + v.method)),
      fail: await t.http.get('/api/fail', null, null, (m, s) => failed.push(m + '|' + s)),
      notJson: await t.http.get('/api/notjson'),
      failed: failed
    };
  });
  const refusal = (verb, u) => 'http.' + verb + '(): adres "/" ile baslamalidir, ' +
    'yalnizca ayni kaynaga istek atilabilir: ' + u;
  assert.deepStrictEqual(got.refused, ['//x', '/\\x', '/\\\\evil.example/a', 'http://evil.example/',
    '/\t/evil.example'].map((u) => refusal('get', u)));
  assert.strictEqual(got.refusedPost, refusal('post', 'x'));
  assert.deepStrictEqual(got.get, { method: 'GET', csrf: 'tok-123', accept: 'application/json',
    type: null, query: '?z=1&a=1&c=%3Ci%3E', body: '' });
  assert.deepStrictEqual(got.post, { method: 'POST', csrf: 'tok-123', accept: 'application/json',
    type: 'application/x-www-form-urlencoded', query: '', body: 'a=x+y' });
  assert.strictEqual(got.fail, null);
  assert.strictEqual(got.notJson, null);
  assert.deepStrictEqual(got.failed, ['ok:POST', 'kaput|500']);
  assert(origin.startsWith('http://127.0.0.1:'));
}

async function checkPageTools(page, logs) {
  const got = await page.evaluate(() => {
    const t = window.tavik;
    const d = t.document;
    d.cookie.set('pref', 'a b;c', { days: 1 });
    const tuval = t.canvas.get('cv');
    return {
      cookie: d.cookie.get('pref'),
      noCookie: d.cookie.get('none'),
      title: d.set_title('yeni') === d && d.title(),
      body: d.body instanceof t.Element,
      canvasMissing: t.canvas.get('nope'),
      label: tuval.text('a rather long label that cannot fit', 0, 10, { max: 50 })
    };
  });
  assert.strictEqual(got.cookie, 'a b;c');
  assert.strictEqual(got.noCookie, null);
  assert.strictEqual(got.title, 'yeni');
  assert.strictEqual(got.body, true);
  assert.strictEqual(got.canvasMissing, null);
  assert(got.label.endsWith('\u2026') && got.label.length < 20, got.label);
  assert(logs.some((l) => l.startsWith('[tavik] GET /api/notjson basarisiz: sunucu JSON dondurmedi')),
    'a failed request without on_error is reported');
}

async function main() {
  const [runtimePath, blockPath, minifiedPath] = process.argv.slice(2);
  if (!runtimePath || !blockPath) {
    console.error('usage: node runtime_test.js <runtime.js> <block.js> [<minified runtime.js>]');
    return 2;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log('skipped: no chromium at ' + CHROMIUM);
    return SKIP;
  }
  const { chromium } = loadPlaywright();
  const runtime = fs.readFileSync(runtimePath, 'utf8');
  const second = minifiedPath ? fs.readFileSync(minifiedPath, 'utf8') : runtime;
  const block = fs.readFileSync(blockPath, 'utf8');
  // The served runtime first, then the minified one first: both must behave the same.
  const pages = { '/': makePage(runtime, block, second), '/min': makePage(second, block, runtime) };
  const server = await startServer(pages);
  const origin = 'http://127.0.0.1:' + server.address().port;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS
    });
    for (const address of Object.keys(pages)) {
      const page = await context.newPage();
      const logs = [];
      const pageErrors = [];
      page.on('console', (m) => logs.push(m.text()));
      page.on('pageerror', (e) => pageErrors.push(e.message));
      await page.goto(origin + address);
      await checkEvents(page, logs);
      await checkValues(page);
      await checkRequests(page, origin);
      await checkPageTools(page, logs);
      assert.deepStrictEqual(pageErrors, [], 'no script error on the page ' + address);
      await page.close();
    }
    console.log('browser runtime: all checks passed');
    return 0;
  } finally {
    if (context) await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then((code) => { process.exitCode = code; }, (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
