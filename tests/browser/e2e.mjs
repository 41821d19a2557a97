// End-to-end test in a real headless browser: the demo web application served
// by the server with CSRF protection, in front of the mock API. A user logs
// in, sees their data, refreshes the session, reloads the page and logs out;
// a page from another origin tries forged posts to the API and is refused
// without anything reaching the API.
//
// Two modes: `plain`, the server in plaintext mode (-no-tls) seen by the
// browser directly; `proxy`, the server in its default mode behind nginx,
// which terminates TLS (HTTP/2) with a certificate made for the run and
// passes the browser's Host on. The browser trusts that one certificate only.
//
// usage: node e2e.mjs --server PATH --mock-api PATH [--app DIR] [--chromium PATH]
//                     [--mode plain|proxy] [--nginx PATH]
// Exit status 0 when every check passed, 1 otherwise.

import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, rmSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const WAIT = 60_000; // generous: the sanitizer build and a busy machine are slow

function parseArgs(argv) {
  const args = {
    app: path.resolve(here, '../../demo'),
    chromium: '/usr/bin/chromium',
    mode: 'plain',
    nginx: '/usr/sbin/nginx',
  };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i].replace(/^--/, '');
    if (!['server', 'mock-api', 'app', 'chromium', 'mode', 'nginx'].includes(name) || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete argument ${argv[i]}`);
    }
    args[name] = argv[++i];
  }
  if (!args.server || !args['mock-api']) throw new Error('--server and --mock-api are required');
  if (!['plain', 'proxy'].includes(args.mode)) throw new Error(`unknown mode ${args.mode}`);
  return args;
}

// A program started for the test; its output is kept for checks and for the
// report when something fails.
class Child {
  constructor(name, program, argv) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.exited = null;
    this.proc = spawn(program, argv, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
    });
    this.proc.stdout.on('data', (chunk) => { this.out += chunk; });
    this.proc.stderr.on('data', (chunk) => { this.err += chunk; });
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; });
    this.proc.on('error', (error) => { this.exited = { error: error.message }; });
  }

  async waitForOutput(pattern, what) {
    await waitUntil(() => {
      if (this.exited) throw new Error(`${this.name} ended early: ${JSON.stringify(this.exited)}\n${this.out}${this.err}`);
      return pattern.exec(this.out);
    }, `${this.name}: ${what}`);
    return pattern.exec(this.out);
  }

  stop() {
    if (!this.exited) this.proc.kill('SIGTERM');
  }
}

// Polls `condition` until it returns something truthy; fails after WAIT.
async function waitUntil(condition, what, limit = WAIT) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 25); });
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function accepting(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A page on another origin that tries to post to the gateway's API with the
// browser's cookies: once by fetch, once by a form.
function forgeryPage(gateway) {
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Somewhere else</title></head>
<body>
<form id="forged" method="POST" action="${gateway}/api/v1/things">
  <input type="hidden" name="name" value="forged-by-form">
  <input type="hidden" name="csrf_token" value="guessed">
</form>
<script>
  window.forgeByFetch = async (mode) => {
    try {
      await fetch('${gateway}/api/v1/things', {
        method: 'POST', mode, credentials: 'include',
        headers: { 'Content-Type': 'text/plain' }, body: 'forged-by-fetch-' + mode,
      });
      return 'answered';
    } catch (error) {
      return 'blocked: ' + error.message;
    }
  };
</script>
</body></html>`;
}

function startForgeryServer(port, gateway) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(forgeryPage(gateway));
  });
  return new Promise((resolve) => { server.listen(port, '127.0.0.1', () => resolve(server)); });
}

// A self-signed certificate for 127.0.0.1, and the base64 SHA-256 of its
// public key, by which chromium is told to trust it and nothing else.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const spki = new X509Certificate(readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spki: createHash('sha256').update(spki).digest('base64') };
}

// nginx terminating TLS with HTTP/2 in front of the server, as the operations
// guide configures it, and in front of the forgery page (another origin of
// the same site, so the browser sends its cookies along).
function nginxConfig(dir, tls, ports) {
  const proxied = (port) => `
    location / {
      proxy_pass http://127.0.0.1:${port};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
    }`;
  const server = (listen, port) => `
  server {
    listen 127.0.0.1:${listen} ssl http2;
    ssl_certificate ${tls.cert};
    ssl_certificate_key ${tls.key};
    add_header Strict-Transport-Security "max-age=63072000" always;${proxied(port)}
  }`;
  return `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 128; }
http {
  log_format zk '$request_method $request_uri $status $server_protocol';
  access_log ${dir}/access.log zk;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${server(ports.gateway, ports.server)}
${server(ports.forgery, ports.forgeryBackend)}
}
`;
}

let passed = 0;
let failed = 0;
function check(condition, message, detail = '') {
  if (condition) {
    passed += 1;
    console.log(`ok - ${message}`);
  } else {
    failed += 1;
    console.log(`not ok - ${message}${detail ? `: ${detail}` : ''}`);
  }
}

// Every request line the mock API logged ("METHOD TARGET STATUS").
function apiRequests(mock) {
  return mock.err.split('\n').filter((line) => line.length > 0);
}

async function documentCookies(page) {
  return page.evaluate(() => document.cookie);
}

function cookieNames(documentCookie) {
  return documentCookie.split(';').map((part) => part.split('=')[0].trim()).filter((name) => name.length > 0);
}

async function statusIs(page, text, state) {
  await page.waitForFunction(
    ([t, s]) => {
      const status = document.getElementById('status');
      return status && status.textContent === t && status.dataset.state === s;
    },
    [text, state],
    { timeout: WAIT },
  );
}

async function run(args) {
  const children = [];
  let forgeryServer = null;
  let context = null;
  const profile = mkdtempSync(path.join(tmpdir(), 'zk-browser-profile-'));
  const scratch = mkdtempSync(path.join(tmpdir(), 'zk-browser-proxy-'));
  const proxied = args.mode === 'proxy';
  try {
    if (!existsSync(path.join(args.app, 'index.html'))) throw new Error(`no index.html in ${args.app}`);

    const mock = new Child('mock-api', args['mock-api'], ['--listen', '127.0.0.1:0', '--log']);
    children.push(mock);
    const [, mockAddress] = await mock.waitForOutput(/listening on (\S+)\n/, 'its listening line');

    const port = await freePort();
    const server = new Child('server', args.server, [
      '-http-host', '127.0.0.1', '-http-port', String(port), ...(proxied ? [] : ['-no-tls']),
      '-api-hosts', `http://${mockAddress}`, '-app-static-path', args.app, '-app-request-log',
    ]);
    children.push(server);
    await server.waitForOutput(/Listening on:/, 'its listening line');
    await waitUntil(() => accepting(port), 'the server to accept connections');

    // Same host, another port: another origin but the same site, so the
    // browser does send its SameSite=Strict cookies with the forged posts and
    // only the CSRF check stands in their way.
    const forgeryPort = await freePort();
    let gateway = `http://127.0.0.1:${port}`;
    let elsewhere = `http://127.0.0.1:${forgeryPort}`;
    let nginx = null;
    const browserArgs = [];
    if (proxied) {
      const tls = makeCertificate(scratch);
      const ports = { gateway: await freePort(), server: port, forgery: await freePort(), forgeryBackend: forgeryPort };
      gateway = `https://127.0.0.1:${ports.gateway}`;
      elsewhere = `https://127.0.0.1:${ports.forgery}`;
      writeFileSync(path.join(scratch, 'nginx.conf'), nginxConfig(scratch, tls, ports));
      nginx = new Child('nginx', args.nginx, ['-e', 'stderr', '-p', scratch, '-c', path.join(scratch, 'nginx.conf')]);
      children.push(nginx);
      await waitUntil(() => accepting(ports.gateway), 'nginx to accept connections');
      await waitUntil(() => accepting(ports.forgery), 'nginx to accept connections for the forgery page');
      browserArgs.push(`--ignore-certificate-errors-spki-list=${tls.spki}`);
    }
    forgeryServer = await startForgeryServer(forgeryPort, gateway);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: args.chromium,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', ...browserArgs],
    });
    context.setDefaultTimeout(WAIT);
    const page = context.pages()[0] ?? await context.newPage();

    // First visit: the page loads logged out with a readable CSRF token.
    const first = await page.goto(`${gateway}/`);
    check(first.status() === 200, 'the demo page loads', String(first.status()));
    if (proxied) {
      // The server sends no HSTS in this mode; the proxy does.
      const hsts = (await first.allHeaders())['strict-transport-security'];
      check(hsts === 'max-age=63072000', 'Strict-Transport-Security comes from the proxy alone', String(hsts));
    }
    await statusIs(page, 'Not logged in', 'logged-out');
    check(cookieNames(await documentCookies(page)).includes('csrf_token'), 'the page can read "csrf_token"');

    // Log in through the gateway.
    await page.fill('#username', 'admin');
    await page.fill('#password', 'admin');
    await page.click('#login');
    await statusIs(page, 'Logged in', 'logged-in');
    await page.waitForFunction(() => document.querySelectorAll('#things tr').length === 3, null, { timeout: WAIT });
    const user = await page.textContent('#user');
    check(user.includes('admin'), 'the logged-in user is shown', user);
    const things = await page.$$eval('#things tr', (rows) => rows.map((row) => row.cells[1].textContent));
    check(JSON.stringify(things) === JSON.stringify(['Alpha', 'Beta', 'Gamma']), 'the API data is shown',
      JSON.stringify(things));
    check(apiRequests(mock).some((line) => line.startsWith('POST /api/v1/auth/login 200')),
      'the login reached the API', apiRequests(mock).join(' | '));

    // Session cookies are out of the scripts' reach; the marker and the CSRF
    // token are readable.
    const readable = cookieNames(await documentCookies(page));
    const jar = await context.cookies(gateway);
    const byName = Object.fromEntries(jar.map((c) => [c.name, c]));
    for (const name of ['zk-at', 'zk-rt']) {
      check(byName[name] !== undefined && byName[name].httpOnly, `the session cookie ${name} is HttpOnly`,
        JSON.stringify(byName[name]));
    }
    // Secure behind the proxy (the browser speaks HTTPS), not in plaintext mode.
    for (const c of jar) {
      check(c.secure === proxied, `the cookie ${c.name} is ${proxied ? '' : 'not '}Secure`, JSON.stringify(c));
    }
    const scriptReadable = new Set(['csrf_token', 'zk-logged-in', 'zk-api-timeout']);
    for (const c of jar) {
      if (scriptReadable.has(c.name)) {
        check(!c.httpOnly && readable.includes(c.name), `the page can read "${c.name}"`);
      } else {
        check(c.httpOnly && !readable.includes(c.name), `the page cannot read "${c.name}"`, JSON.stringify(c));
      }
    }
    check(readable.includes('zk-logged-in'), 'the logged-in marker is readable', readable.join(','));
    const accessBefore = byName['zk-at']?.value;

    // Refresh the session.
    await page.click('#refresh');
    await statusIs(page, 'Session refreshed', 'logged-in');
    const accessAfter = (await context.cookies(gateway)).find((c) => c.name === 'zk-at')?.value;
    check(accessAfter !== undefined && accessAfter !== accessBefore, 'the refresh replaced the access token');
    check(apiRequests(mock).some((line) => line.startsWith('POST /api/v1/auth/refresh 200')),
      'the refresh reached the API');

    // A reload keeps the session.
    await page.reload();
    await statusIs(page, 'Logged in', 'logged-in');
    await page.waitForFunction(() => document.querySelectorAll('#things tr').length === 3, null, { timeout: WAIT });
    check(true, 'a reload keeps the session');

    // Forged posts from another origin while the user is logged in.
    const evil = await context.newPage();
    await evil.goto(`${elsewhere}/`);
    const isForgedPost = (request) => request.url() === `${gateway}/api/v1/things` && request.method() === 'POST';
    // Without CORS the browser hands the page an opaque answer, and its status
    // shows here; in CORS mode the browser blocks the answer, as it carries no
    // Access-Control headers.
    const opaque = evil.waitForResponse((response) => isForgedPost(response.request()), { timeout: WAIT });
    const opaqueOutcome = await evil.evaluate(() => window.forgeByFetch('no-cors'));
    const opaqueResponse = await opaque;
    check(opaqueResponse.status() === 403, 'a forged fetch is refused with 403',
      `${opaqueResponse.status()}, page saw: ${opaqueOutcome}`);
    const corsDone = Promise.race([
      evil.waitForEvent('requestfailed', { predicate: isForgedPost, timeout: WAIT }).then(() => 'failed'),
      evil.waitForEvent('requestfinished', { predicate: isForgedPost, timeout: WAIT }).then(() => 'finished'),
    ]);
    const corsOutcome = await evil.evaluate(() => window.forgeByFetch('cors'));
    await corsDone;
    check(corsOutcome.startsWith('blocked'), 'a forged CORS fetch gets nothing back', corsOutcome);
    const [formResponse] = await Promise.all([
      evil.waitForNavigation({ timeout: WAIT }),
      evil.evaluate(() => document.getElementById('forged').submit()),
    ]);
    check(formResponse !== null && formResponse.status() === 403, 'a forged form post is refused with 403',
      String(formResponse?.status()));
    // The browser sent the user's session with it: only the CSRF check refused it.
    const formCookies = (await formResponse.request().allHeaders()).cookie ?? '';
    check(formCookies.includes('zk-at='), 'the forged form post carried the session cookie',
      cookieNames(formCookies).join(','));
    const refusal = await evil.textContent('body');
    check(refusal.includes('Forbidden - origin invalid'), 'the refusal names the origin', refusal);
    await evil.close();

    // The same post from the application itself, with the token, goes through.
    const genuine = await page.evaluate(async () => {
      const token = document.cookie.split(';').map((p) => p.trim()).find((p) => p.startsWith('csrf_token='))
        .slice('csrf_token='.length);
      const response = await fetch('/api/v1/things', {
        method: 'POST', headers: { 'X-CSRF-Token': token, 'Content-Type': 'application/json' },
        body: '{"name":"genuine"}',
      });
      return { status: response.status, body: await response.text() };
    });
    check(genuine.status === 200 && genuine.body.includes('genuine'), 'a post from the application passes',
      JSON.stringify(genuine));
    const thingPosts = apiRequests(mock).filter((line) => line.startsWith('POST /api/v1/things'));
    check(thingPosts.length === 1, 'no forged post reached the API', thingPosts.join(' | '));

    // Log out: the session is gone.
    await page.click('#logout');
    await statusIs(page, 'Logged out', 'logged-out');
    const left = (await context.cookies(gateway)).map((c) => c.name);
    check(!left.includes('zk-at') && !left.includes('zk-rt') && !left.includes('zk-logged-in'),
      'the session cookies are gone', left.join(','));
    check(!cookieNames(await documentCookies(page)).includes('zk-logged-in'), 'the logged-in marker is gone');
    const after = await page.evaluate(async () => (await fetch('/api/v1/things')).status);
    check(after === 401, 'the API refuses calls after logout', String(after));
    check(apiRequests(mock).some((line) => line.startsWith('POST /api/v1/auth/logout')), 'the logout reached the API');

    if (nginx) {
      // Every call of the flow went through nginx over HTTP/2.
      const lines = readFileSync(path.join(scratch, 'access.log'), 'utf8').split('\n');
      for (const call of ['POST /api/v1/auth/login 200', 'POST /api/v1/auth/refresh 200', 'POST /api/v1/auth/logout',
        'POST /api/v1/things 403']) {
        const seen = lines.filter((line) => line.startsWith(call));
        check(seen.length > 0 && seen.every((line) => line.endsWith(' HTTP/2.0')), `${call} went through nginx over HTTP/2`,
          seen.join(' | '));
      }
    }

    // A sanitizer build reports memory and undefined-behaviour faults on
    // standard error and may go on serving: none may have been written.
    for (const child of [server, mock]) {
      check(!/runtime error|Sanitizer/.test(child.err), `${child.name} reported no sanitizer fault`, child.err);
    }
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${error.stack ?? error}`);
    for (const child of children) {
      console.log(`--- ${child.name} output ---\n${child.out}${child.err}`);
    }
  } finally {
    if (context) await context.close().catch(() => {});
    if (forgeryServer) forgeryServer.close();
    for (const child of children) child.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(scratch, { recursive: true, force: true });
  }
}

const args = parseArgs(process.argv.slice(2));
await run(args);
console.log(`${args.mode}: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
