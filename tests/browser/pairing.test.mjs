// Headless Chromium and Firefox use the native service as the companion web application does.
//
// The developer console (tools/console.html) is served over HTTPS from 127.0.0.1:443 under the
// allowed origin's host name and under one other host name. The browser is told that
// 127.0.0.1:443 is a public site, as the real companion page is, so every fetch to
// 127.0.0.1:19871 needs the user's local network access permission. The page pairs with the code
// the service prints, reads the status, sets the gain and quits, through real CORS preflights;
// pages that must not reach the service get no readable answer and never get as far as the
// pairing endpoint. The same cases run in each browser; where the browsers differ, the browser
// table below says how, and the cases assert it.
//
// usage: node pairing.test.mjs PROGRAM ALLOWED_ORIGIN OUT_DIR chromium|firefox
// Run it through ./run, which provides the network namespace, the certificate and the driver.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const puppeteer = createRequire(import.meta.url)('puppeteer-core');

const [program, allowedOrigin, outDir, browserName] = process.argv.slice(2);
// The program's version, project()'s, as CTest passes it on.
const APP_VERSION = process.env.QUILLMERE_VERSION ?? '';

const SERVICE = 'http://127.0.0.1:19871';
// A recorder beside the service: shows what the browser itself sends, headers included.
const PROBE = 'http://127.0.0.1:19872';
const OTHER_ORIGIN = 'https://evil.example';
const pageHosts = [new URL(allowedOrigin).hostname, new URL(OTHER_ORIGIN).hostname];
const consolePage = fs.readFileSync(path.join(here, '..', '..', 'tools', 'console.html'));
const tls = path.join(outDir, 'tls');

// How long Firefox keeps an unanswered local network access prompt open (5 minutes by default).
const FIREFOX_PROMPT_MS = 3000;

// Each browser: how it is started on this closed machine, and what a page sees where the
// browsers differ.
const browsers = {
  chromium: {
    title: 'Chromium',
    launch: () => {
      // Chromium trusts the test certificate by its key's hash only.
      const spki = crypto.createHash('sha256')
        .update(new crypto.X509Certificate(fs.readFileSync(path.join(tls, 'cert.pem'))).publicKey.export({ type: 'spki', format: 'der' }))
        .digest('base64');
      return puppeteer.launch({
        browser: 'chrome',
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: [
          '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync',
          `--host-resolver-rules=${pageHosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`,
          `--ignore-certificate-errors-spki-list=${spki}`,
          // The page counts as a public site, as the real companion page does.
          '--ip-address-space-overrides=127.0.0.1:443=public',
        ],
      });
    },
    // The message of the TypeError of every failed fetch.
    fetchFailure: 'Failed to fetch',
    // Headless Chromium shows no permission prompt: it takes it as denied at once, and the
    // permission reads denied from then on.
    prompt: { waits: false, stateAfter: 'denied' },
    // navigator.permissions.query() by name: the state before the user was asked, or the error.
    permissionNames: { 'loopback-network': 'prompt', 'local-network': 'prompt', 'local-network-access': 'prompt' },
    // Access-Control-Request-Private-Network in a preflight to 127.0.0.1 from a public page.
    privateNetworkHeader: undefined,
  },
  firefox: {
    title: 'Firefox',
    launch: () => puppeteer.launch({
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      // The profile holds the test certificate as a trusted authority (certutil, in ./run).
      userDataDir: path.join(outDir, 'profile'),
      extraPrefsFirefox: {
        'network.dns.localDomains': pageHosts.join(','),
        // The page counts as a public site, as the real companion page does.
        'network.lna.address_space.public.override': '127.0.0.1:443',
        'network.lna.prompt.timeout': FIREFOX_PROMPT_MS,
        // Nothing to reach on this closed machine: no first-run pages, updates, telemetry,
        // captive-portal or connectivity probes, blocklist or DNS over HTTPS.
        'browser.aboutwelcome.enabled': false,
        'app.update.disabledForTesting': true,
        'app.normandy.enabled': false,
        'toolkit.telemetry.enabled': false,
        'toolkit.telemetry.unified': false,
        'toolkit.telemetry.archive.enabled': false,
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        'browser.region.update.enabled': false,
        'browser.safebrowsing.provider.mozilla.updateURL': '',
        'extensions.blocklist.enabled': false,
        'network.trr.mode': 5,
        'network.dns.disablePrefetch': true,
        'network.prefetch-next': false,
      },
    }),
    fetchFailure: 'NetworkError when attempting to fetch resource.',
    // Firefox asks even when headless: the fetch waits for the answer, and fails when the
    // prompt times out unanswered; the user is asked again next time.
    prompt: { waits: true, stateAfter: 'prompt' },
    permissionNames: {
      'loopback-network': 'prompt',
      'local-network': 'prompt',
      'local-network-access': "TypeError: 'local-network-access' (value of 'name' member of PermissionDescriptor) is not a valid value for enumeration PermissionName.",
    },
    privateNetworkHeader: undefined,
  },
};
const engine = browsers[browserName];
if (!engine) throw new Error('usage: pairing.test.mjs PROGRAM ALLOWED_ORIGIN OUT_DIR chromium|firefox');

const gainFileText = (preamp) =>
  `# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\nPreamp: ${preamp} dB\r\n`;

// The native program in service mode, with its own Equalizer APO config folder.
async function startService() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-browser-'));
  const dir = path.join(root, 'EqualizerAPO', 'config');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.txt'), 'Preamp: -3 dB\r\nInclude: quillmere-web-gain.txt\r\n');
  // One output device, the default, without Equalizer APO (the stand-in of the device list).
  const audio = path.join(root, 'audio');
  fs.mkdirSync(audio);
  fs.writeFileSync(path.join(audio, '{usb}'), 'name=스피커 (USB)\nactive=1\napo=0\neffects=1\n');
  fs.writeFileSync(path.join(audio, 'default'), '{usb}\n');

  const child = spawn(program, [], {
    env: { ...process.env, ProgramFiles: root, QUILLMERE_AUDIO_FOLDER: audio },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no pairing notice within 10 s; stderr:\n${stderr}`)), 10_000);
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /== 퀼미어 PC 연결 코드 ==\n연결 코드: (\d{8})\n/.exec(stderr);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    exited.then((s) => { clearTimeout(timer); reject(new Error(`service ended first: ${JSON.stringify(s)}\n${stderr}`)); });
  });
  return { child, exited, code, root, gainFile: path.join(dir, 'quillmere-web-gain.txt') };
}

// One raw HTTP/1.1 exchange with the service; the connection is closed by the request.
function rawExchange(request) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(19871, '127.0.0.1');
    const chunks = [];
    sock.setTimeout(10_000, () => sock.destroy(new Error('no answer within 10 s')));
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', reject);
    sock.on('end', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const [head, body = ''] = text.split('\r\n\r\n');
      const [statusLine, ...lines] = head.split('\r\n');
      const headers = new Map();
      for (const l of lines) {
        const i = l.indexOf(':');
        headers.set(l.slice(0, i).toLowerCase(), l.slice(i + 1).trim());
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body });
    });
    sock.end(request);
  });
}

// fetch() inside the page; a failure comes back as the error's name and message (a TypeError
// for CORS, local network access and connection failures alike: the page cannot tell them
// apart) and how long the fetch took to fail, in ms.
function pageFetch(page, url, init) {
  return page.evaluate(async ({ url, init }) => {
    const start = performance.now();
    try {
      const r = await fetch(url, { cache: 'no-store', ...init });
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { error: e.name, message: e.message, ms: performance.now() - start };
    }
  }, { url, init });
}

const pairJSON = (code) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
// A "simple" request: no preflight, so the browser sends it as it is when it sends anything.
const pairPlain = (code) => ({ method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ code }) });

describe(`the companion page in ${engine.title}`, () => {
  let service, server, probe, browser;
  const contexts = {};
  const probed = [];

  before(async () => {
    server = https.createServer({
      key: fs.readFileSync(path.join(tls, 'key.pem')),
      cert: fs.readFileSync(path.join(tls, 'cert.pem')),
    }, (req, res) => {
      if (req.url !== '/') { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(consolePage);
    });
    await new Promise((ok, fail) => server.once('error', fail).listen(443, '127.0.0.1', ok));

    probe = http.createServer((req, res) => {
      probed.push({ method: req.method, url: req.url, headers: req.headers });
      res.writeHead(req.method === 'OPTIONS' ? 204 : 200, {
        'Access-Control-Allow-Origin': req.headers.origin ?? '',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type, Authorization',
        'Access-Control-Allow-Private-Network': 'true',
      });
      req.resume().on('end', () => res.end(req.method === 'OPTIONS' ? '' : 'recorded'));
    });
    await new Promise((ok, fail) => probe.once('error', fail).listen(19872, '127.0.0.1', ok));

    browser = await engine.launch();

    // The user allowed local network access (for 127.0.0.1: the loopback-network permission),
    // has not been asked yet, or denied it.
    const loopback = (origin, state) => ({ origin, state });
    for (const [name, settings] of Object.entries({
      granted: [loopback(allowedOrigin, 'granted'), loopback(OTHER_ORIGIN, 'granted')],
      unasked: [],
      denied: [loopback(allowedOrigin, 'denied')],
    })) {
      contexts[name] = await browser.createBrowserContext();
      for (const { origin, state } of settings) {
        await contexts[name].setPermission(origin, { permission: { name: 'loopback-network' }, state });
      }
    }

    service = await startService();
  });

  after(async () => {
    if (service && service.child.exitCode === null && service.child.signalCode === null) service.child.kill('SIGKILL');
    await browser?.close();
    for (const s of [server, probe]) await new Promise((ok) => (s ? s.close(ok) : ok()));
    if (service) fs.rmSync(service.root, { recursive: true, force: true });
  });

  async function openPage(context, origin) {
    const page = await context.newPage();
    page.setDefaultTimeout(10_000);
    await page.goto(origin + '/');
    return page;
  }
  const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

  test('preflights get the CORS headers and the private-network allowance', async () => {
    for (const p of ['/pair', '/status', '/gain', '/quit']) {
      const r = await rawExchange(
        `OPTIONS ${p} HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: ${allowedOrigin}\r\n` +
        'Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n' +
        'Access-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n');
      assert.equal(r.status, 204, p);
      assert.equal(r.body, '', p);
      for (const [name, value] of [
        ['access-control-allow-origin', allowedOrigin],
        ['access-control-allow-methods', 'GET, POST, OPTIONS'],
        ['access-control-allow-headers', 'Content-Type, Authorization'],
        ['access-control-allow-private-network', 'true'],
        ['vary', 'Origin'],
        ['access-control-max-age', undefined],
        ['access-control-allow-credentials', undefined],
      ]) assert.equal(r.headers.get(name), value, `${p}: ${name}`);
    }
  });

  test('the browser preflights a call with a token as the service expects', async () => {
    const page = await openPage(contexts.granted, allowedOrigin);
    const init = { ...pairJSON('12345678'), headers: { 'Content-Type': 'application/json', Authorization: 'Bearer 00' } };
    assert.deepEqual(await pageFetch(page, PROBE + '/gain', init), { status: 200, body: 'recorded' });
    assert.deepEqual(probed.map((r) => `${r.method} ${r.url}`), ['OPTIONS /gain', 'POST /gain']);
    const h = probed[0].headers;
    assert.deepEqual({
      origin: h.origin,
      method: h['access-control-request-method'],
      headers: h['access-control-request-headers'],
      privateNetwork: h['access-control-request-private-network'],
    }, { origin: allowedOrigin, method: 'POST', headers: 'authorization,content-type', privateNetwork: engine.privateNetworkHeader });
    await page.close();
  });

  test('the page finds the local network permission under these names', async () => {
    const page = await openPage(contexts.unasked, allowedOrigin);
    const states = await page.evaluate(async (names) => {
      const out = {};
      for (const name of names) {
        try {
          out[name] = (await navigator.permissions.query({ name })).state;
        } catch (e) {
          out[name] = `${e.name}: ${e.message}`;
        }
      }
      return out;
    }, Object.keys(engine.permissionNames));
    assert.deepEqual(states, engine.permissionNames);
    await page.close();
  });

  // Each sends the right pairing code twice: as the companion page does (preflighted JSON) and
  // as a simple request that needs no preflight. Neither may give the page an answer. Only a
  // browser that asks the user holds a fetch for the prompt, which here goes unanswered.
  const refused = [
    { name: 'a page of another origin', context: 'granted', origin: OTHER_ORIGIN, target: SERVICE },
    { name: 'the allowed page calling the service localhost', context: 'granted', origin: allowedOrigin, target: 'http://localhost:19871' },
    { name: 'the allowed page before the user allowed local network access', context: 'unasked', origin: allowedOrigin, target: SERVICE, prompts: true },
    { name: 'the allowed page after the user denied local network access', context: 'denied', origin: allowedOrigin, target: SERVICE },
  ];
  for (const c of refused) {
    test(`no readable answer for ${c.name}`, async () => {
      const page = await openPage(contexts[c.context], c.origin);
      for (const init of [pairJSON(service.code), pairPlain(service.code)]) {
        const { ms, ...failure } = await pageFetch(page, c.target + '/pair', init);
        const what = init.headers['Content-Type'];
        assert.deepEqual(failure, { error: 'TypeError', message: engine.fetchFailure }, what);
        const waitedForPrompt = ms >= FIREFOX_PROMPT_MS;
        assert.equal(waitedForPrompt, Boolean(c.prompts && engine.prompt.waits), `${what}: failed after ${Math.round(ms)} ms`);
      }
      await page.close();
    });
  }

  test('the console tells the user that local network access was denied', async () => {
    const page = await openPage(contexts.denied, allowedOrigin);
    await page.locator('#code').fill(service.code);
    await page.click('#pair');
    await page.waitForFunction(() => document.getElementById('notice').className === 'bad');
    assert.match(await text(page, '#notice'), /permission denied/);
    assert.equal(await text(page, '#permission'), 'denied');
    await page.close();
  });

  test('the console asks the user to allow access, then explains an unanswered prompt', async () => {
    // A user who was never asked: a context of its own, untouched by the cases above.
    const context = await browser.createBrowserContext();
    const page = await openPage(context, allowedOrigin);
    await page.locator('#code').fill(service.code);
    await page.click('#pair');
    if (engine.prompt.waits) {
      // The browser holds the request while it asks; the console says what to choose meanwhile.
      await page.waitForFunction(() => document.getElementById('notice').textContent.includes('Choose Allow'));
      assert.equal(await text(page, '#paired'), 'no');
    }
    await page.waitForFunction(() => document.getElementById('notice').className === 'bad', { timeout: FIREFOX_PROMPT_MS + 10_000 });
    assert.match(await text(page, '#notice'),
      engine.prompt.stateAfter === 'denied' ? /permission denied/ : /local network access prompt was dismissed/);
    assert.equal(await text(page, '#permission'), engine.prompt.stateAfter);
    await context.close();
  });

  test('the companion page pairs, reads the status, sets gain 150 and quits', async (t) => {
    const page = await openPage(contexts.granted, allowedOrigin);
    const preflighted = new Set();
    page.on('request', (r) => {
      if (r.method() === 'OPTIONS' && r.url().startsWith(SERVICE + '/')) preflighted.add(new URL(r.url()).pathname);
    });
    // Each step builds on the one before: after a failure the rest are skipped.
    let failed = false;
    const step = (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
      try { await fn(); } catch (e) { failed = true; throw e; }
    });
    const answer = async (method, p, action) => {
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.url() === SERVICE + p && r.request().method() === method),
        action(),
      ]);
      return { status: res.status(), body: await res.text() };
    };

    await step('pairs with the code from the notice', async () => {
      await page.locator('#code').fill(service.code);
      const r = await answer('POST', '/pair', () => page.click('#pair'));
      assert.equal(r.status, 200);
      assert.match(r.body, /^\{"configured":true,"gain":100,"token":"[0-9a-f]{64}"\}\n$/);
      await page.waitForFunction(() => document.getElementById('paired').textContent === 'yes');
      assert.doesNotMatch(await text(page, 'body'), new RegExp(JSON.parse(r.body).token));
      assert.equal(await text(page, '#permission'), 'granted');
      await page.screenshot({ path: path.join(outDir, 'paired.png'), fullPage: true });
    });

    await step('none of the refused requests was counted as a pairing attempt', async () => {
      // Five attempts per minute from start-up; the pairing above was the first. Had any of the
      // refused requests above reached the pairing endpoint, a 429 would come sooner.
      const wrong = service.code === '00000000' ? '00000001' : '00000000';
      for (let i = 2; i <= 5; i++) {
        assert.deepEqual(await pageFetch(page, SERVICE + '/pair', pairJSON(wrong)),
          { status: 401, body: '{"error":"Incorrect code"}\n' }, `attempt ${i}`);
      }
      assert.deepEqual(await pageFetch(page, SERVICE + '/pair', pairJSON(service.code)),
        { status: 429, body: '{"error":"Wait one minute before retrying"}\n' }, 'attempt 6');
    });

    await step('reads the status with the token', async () => {
      const r = await answer('GET', '/status', () => page.click('#status'));
      assert.deepEqual(r, { status: 200, body: '{"configured":true,"gain":100,"scope":"Equalizer APO output devices","version":"1.0"}\n' });
      assert.equal(await text(page, '#version'), '1.0');
    });

    await step('checks the sound and tells what keeps the boost from being heard', async () => {
      const r = await answer('GET', '/health', () => page.click('#health'));
      assert.deepEqual(r, { status: 200, body: `{"app":"${APP_VERSION}","devices":[{"apo":false,"default":true,"effects":true,"name":"스피커 (USB)"}],"preamp":-3,"preampPartial":false}\n` });
      assert.match(APP_VERSION, /^[0-9]+\.[0-9]+\.[0-9]+$/, 'QUILLMERE_VERSION');
      assert.equal(await text(page, '#app'), `${APP_VERSION} (this page needs 1.0.0 or newer)`);
      assert.equal(await text(page, '#sound'), '스피커 (USB) (default): no Equalizer APO; other Preamp -3 dB');
      assert.match(await text(page, '#notice'), /^Equalizer APO is not on 스피커 \(USB\): select it in Equalizer APO's Device Selector/);
    });

    await step('sets gain 150 with the slider', async () => {
      const r = await answer('POST', '/gain', () => page.locator('#gain').fill('150'));
      assert.deepEqual(r, { status: 200, body: '{"configured":true,"gain":150}\n' });
      assert.equal(fs.readFileSync(service.gainFile, 'latin1'), gainFileText('3.5218'));
      assert.equal(await text(page, '#gain-value'), '150 %');
    });

    await step('quits: gain back to 100, then the service ends with status 0', async () => {
      const r = await answer('POST', '/quit', () => page.click('#quit'));
      assert.deepEqual(r, { status: 200, body: '{"gain":100}\n' });
      assert.equal(fs.readFileSync(service.gainFile, 'latin1'), gainFileText('0.0000'));
      let timer;
      const ended = await Promise.race([service.exited, new Promise((ok) => { timer = setTimeout(ok, 10_000, 'still running after 10 s'); })]);
      clearTimeout(timer);
      assert.deepEqual(ended, { code: 0, signal: null });
    });

    await step('the console tells the user when the service is not running', async () => {
      await page.click('#pair');
      await page.waitForFunction(() => document.getElementById('notice').className === 'bad');
      assert.match(await text(page, '#notice'), /Is Quillmere PC Connect running\?/);
      // The same error as for a refused page: the page cannot tell the two apart by it.
      assert.ok((await text(page, '#log li')).endsWith(`✗ TypeError: ${engine.fetchFailure}`), await text(page, '#log li'));
    });

    await step('every call went through a CORS preflight', () => {
      assert.deepEqual([...preflighted].sort(), ['/gain', '/health', '/pair', '/quit', '/status']);
    });

    await page.close();
  });
});
