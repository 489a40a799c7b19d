// Headless Chromium uses the native service as the companion web application does.
//
// The developer console (tools/console.html) is served over HTTPS from 127.0.0.1:443 under the
// allowed origin's host name and under one other host name. Chromium is told that 127.0.0.1:443
// is a public site, as the real companion page is, so every fetch to 127.0.0.1:19871 needs the
// user's Local Network Access permission. The page pairs with the code the service prints,
// reads the status, sets the gain and quits, through real CORS preflights; pages that must not
// reach the service get no readable answer and never get as far as the pairing endpoint.
//
// usage: node pairing.test.mjs PROGRAM ALLOWED_ORIGIN OUT_DIR SPKI_SHA256_BASE64
// Run it through ./run, which provides the network namespace, the certificate and the driver.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(import.meta.url)('playwright-core');

const [program, allowedOrigin, outDir, spki] = process.argv.slice(2);
if (!spki) throw new Error('usage: pairing.test.mjs PROGRAM ALLOWED_ORIGIN OUT_DIR SPKI');

const SERVICE = 'http://127.0.0.1:19871';
const OTHER_ORIGIN = 'https://evil.example';
const pageHost = new URL(allowedOrigin).hostname;
const consolePage = fs.readFileSync(path.join(here, '..', '..', 'tools', 'console.html'));

const gainFileText = (preamp) =>
  `# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\nPreamp: ${preamp} dB\r\n`;

// The native program in service mode, with its own Equalizer APO config folder.
async function startService() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-browser-'));
  const dir = path.join(root, 'EqualizerAPO', 'config');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.txt'), 'Preamp: -3 dB\r\nInclude: quillmere-web-gain.txt\r\n');

  const child = spawn(program, [], {
    env: { ...process.env, ProgramFiles: root },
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

// fetch() inside the page; a failure comes back as the error's name (TypeError for CORS,
// Local Network Access and connection failures alike: the page cannot tell them apart).
function pageFetch(page, url, init) {
  return page.evaluate(async ({ url, init }) => {
    try {
      const r = await fetch(url, { cache: 'no-store', ...init });
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { error: e.name };
    }
  }, { url, init });
}

const pairJSON = (code) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
// A "simple" request: no preflight, so the browser sends it as it is when it sends anything.
const pairPlain = (code) => ({ method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ code }) });

describe('the companion page in Chromium', () => {
  let service, server, browser;
  const contexts = {};

  before(async () => {
    fs.mkdirSync(outDir, { recursive: true });
    const tls = path.join(outDir, 'tls');
    server = https.createServer({
      key: fs.readFileSync(path.join(tls, 'key.pem')),
      cert: fs.readFileSync(path.join(tls, 'cert.pem')),
    }, (req, res) => {
      if (req.url !== '/') { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(consolePage);
    });
    await new Promise((ok, fail) => server.once('error', fail).listen(443, '127.0.0.1', ok));

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      chromiumSandbox: false,
      args: [
        '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        `--host-resolver-rules=MAP ${pageHost} 127.0.0.1, MAP ${new URL(OTHER_ORIGIN).hostname} 127.0.0.1`,
        `--ignore-certificate-errors-spki-list=${spki}`,
        // The page counts as a public site, as the real companion page does.
        '--ip-address-space-overrides=127.0.0.1:443=public',
      ],
    });

    // The user allowed local network access (for 127.0.0.1: the loopback-network permission,
    // which Playwright's local-network-access grants), has not been asked yet (headless
    // Chromium shows no prompt and fails the fetch), or denied it.
    contexts.granted = await browser.newContext();
    for (const origin of [allowedOrigin, OTHER_ORIGIN]) {
      await contexts.granted.grantPermissions(['local-network-access'], { origin });
    }
    contexts.unasked = await browser.newContext();
    contexts.denied = await browser.newContext();
    const probe = await contexts.denied.newPage();
    const { targetInfo } = await (await contexts.denied.newCDPSession(probe)).send('Target.getTargetInfo');
    await (await browser.newBrowserCDPSession()).send('Browser.setPermission', {
      browserContextId: targetInfo.browserContextId,
      origin: allowedOrigin,
      permission: { name: 'loopback-network' },
      setting: 'denied',
    });
    await probe.close();
    for (const c of Object.values(contexts)) c.setDefaultTimeout(10_000);

    service = await startService();
  });

  after(async () => {
    if (service && service.child.exitCode === null && service.child.signalCode === null) service.child.kill('SIGKILL');
    await browser?.close();
    await new Promise((ok) => (server ? server.close(ok) : ok()));
    if (service) fs.rmSync(service.root, { recursive: true, force: true });
  });

  async function openPage(context, origin) {
    const page = await context.newPage();
    await page.goto(origin + '/');
    return page;
  }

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

  // Each sends the right pairing code twice: as the companion page does (preflighted JSON) and
  // as a simple request that needs no preflight. Neither may give the page an answer.
  const refused = [
    { name: 'a page of another origin', context: 'granted', origin: OTHER_ORIGIN, target: SERVICE },
    { name: 'the allowed page calling the service localhost', context: 'granted', origin: allowedOrigin, target: 'http://localhost:19871' },
    { name: 'the allowed page before the user allowed local network access', context: 'unasked', origin: allowedOrigin, target: SERVICE },
    { name: 'the allowed page after the user denied local network access', context: 'denied', origin: allowedOrigin, target: SERVICE },
  ];
  for (const c of refused) {
    test(`no readable answer for ${c.name}`, async () => {
      const page = await openPage(contexts[c.context], c.origin);
      for (const init of [pairJSON(service.code), pairPlain(service.code)]) {
        assert.deepEqual(await pageFetch(page, c.target + '/pair', init), { error: 'TypeError' }, init.headers['Content-Type']);
      }
      await page.close();
    });
  }

  test('the console tells the user that local network access was denied', async () => {
    const page = await openPage(contexts.denied, allowedOrigin);
    await page.fill('#code', service.code);
    await page.click('#pair');
    await page.waitForFunction(() => document.getElementById('notice').className === 'bad');
    assert.match(await page.textContent('#notice'), /permission denied/);
    assert.equal(await page.textContent('#permission'), 'denied');
    await page.close();
  });

  test('the companion page pairs, reads the status, sets gain 150 and quits', async (t) => {
    const page = await openPage(contexts.granted, allowedOrigin);
    const preflighted = new Set();
    const cdp = await contexts.granted.newCDPSession(page);
    await cdp.send('Network.enable');
    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.request.method === 'OPTIONS' && e.request.url.startsWith(SERVICE + '/')) preflighted.add(new URL(e.request.url).pathname);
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
      await page.fill('#code', service.code);
      const r = await answer('POST', '/pair', () => page.click('#pair'));
      assert.equal(r.status, 200);
      assert.match(r.body, /^\{"configured":true,"gain":100,"token":"[0-9a-f]{64}"\}\n$/);
      await page.waitForFunction(() => document.getElementById('paired').textContent === 'yes');
      assert.doesNotMatch(await page.textContent('body'), new RegExp(JSON.parse(r.body).token));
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
      assert.equal(await page.textContent('#version'), '1.0');
    });

    await step('sets gain 150 with the slider', async () => {
      const r = await answer('POST', '/gain', () => page.fill('#gain', '150'));
      assert.deepEqual(r, { status: 200, body: '{"configured":true,"gain":150}\n' });
      assert.equal(fs.readFileSync(service.gainFile, 'latin1'), gainFileText('3.5218'));
      assert.equal(await page.textContent('#gain-value'), '150 %');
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
      assert.match(await page.textContent('#notice'), /Is Quillmere PC Connect running\?/);
    });

    await step('every call went through a CORS preflight', () => {
      assert.deepEqual([...preflighted].sort(), ['/gain', '/pair', '/quit', '/status']);
    });

    await page.close();
  });
});
