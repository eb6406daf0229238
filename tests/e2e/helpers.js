// What the browser tests share: a run's working folder and child
// processes, the test PKI, the server, Xvfb, the recording proxy between the
// agent and the server, Chromium, and the console's sign-in and claim steps.
'use strict';

const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = require('playwright-core');
const { startRelay } = require('./relay');

const provider = 'support.fernwick.test';
const engineerName = 'Sam Okafor';

function log(message) {
  console.log(`[e2e ${new Date().toISOString().slice(11, 23)}] ${message}`);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, check, limitMs = 20000, everyMs = 200) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function xdotool(display, args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
}

// A loopback port nobody listens on right now.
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

// One run: a fresh folder under workRoot and every process it starts,
// stopped by stopAll().
class Run {
  constructor(workRoot, origin) {
    fs.mkdirSync(workRoot, { recursive: true });
    this.workRoot = workRoot;
    this.work = fs.mkdtempSync(path.join(workRoot, 'run-'));
    this.origin = origin;
    this.children = [];
    this.servers = [];  // https servers of the test's own (proxies)
    log(`working in ${this.work}`);
  }

  file(name) { return path.join(this.work, name); }

  start(name, command, args, options = {}) {
    const out = fs.openSync(this.file(`${name}.log`), 'w');
    const child = spawn(command, args, { stdio: ['ignore', out, out], ...options });
    child.name = name;
    child.exited = false;
    child.on('exit', () => { child.exited = true; });
    this.children.push(child);
    return child;
  }

  openssl(args) {
    return execFileSync('openssl', args, { cwd: this.work, stdio: ['ignore', 'pipe', 'pipe'] });
  }

  // A CA and a server certificate for every name used here; answers the
  // base64 SHA-256 of the server key's SubjectPublicKeyInfo.
  mintPki() {
    this.openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=Orvela e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', 'ca.key', '-out', 'ca.pem']);
    this.openssl(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-subj', `/CN=${provider}`, '-keyout', 'server.key', '-out', 'server.csr']);
    fs.writeFileSync(this.file('server.ext'),
      `subjectAltName=DNS:${provider},DNS:${this.origin},DNS:localhost,IP:127.0.0.1\n` +
      'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
    this.openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem']);
    const spki = this.openssl(['pkey', '-in', 'server.key', '-pubout', '-outform', 'DER']);
    return crypto.createHash('sha256').update(spki).digest('base64');
  }

  // The engineer's account, the password given on standard input as a script would.
  addAccount(serverBin, password) {
    execFileSync(serverBin, ['account', 'add', engineerName, '--accounts', 'accounts', '--cost', '12'],
      { cwd: this.work, input: password + '\n', stdio: ['pipe', 'pipe', 'pipe'] });
  }

  // The server in both roles on a free port, with extra settings; answers
  // { port, child }. Its standard error is the log "name.log".
  async startServer(serverBin, name = 'server', extra = []) {
    const server = spawn(serverBin, [
      '--listen', '127.0.0.1', '--port', '0', '--cert', 'server.pem', '--key', 'server.key', '--accounts', 'accounts',
      '--origin-host', this.origin, '--vouch', `${provider}=Fernwick IT`, '--provider-host', provider,
      '--brand-company', 'Fernwick IT', '--brand-accent', '#1a7f5a', '--metrics-listen', '127.0.0.1:0', ...extra,
    ], { cwd: this.work, stdio: ['ignore', 'pipe', 'pipe'] });
    server.name = name;
    server.exited = false;
    server.on('exit', () => { server.exited = true; });
    this.children.push(server);
    const logFile = fs.createWriteStream(this.file(`${name}.log`));
    server.stderr.pipe(logFile);
    let out = '';
    server.stdout.on('data', (chunk) => { out += chunk; });
    const port = await waitFor(`${name} to listen`, () => {
      if (server.exited) throw new Error(`${name} exited: ` + fs.readFileSync(this.file(`${name}.log`), 'utf8'));
      const match = /listening on https:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      return match && Number(match[1]);
    }, 10000, 50);
    return { port, child: server };
  }

  // The relay standing for the provider's host (relay.js), on a free port.
  async startRecordingProxy(serverPort, onCode) {
    const proxy = await startRelay({
      serverPort, onCode, ca: fs.readFileSync(this.file('ca.pem')),
      key: fs.readFileSync(this.file('server.key')), cert: fs.readFileSync(this.file('server.pem')),
    });
    this.servers.push(proxy);
    return proxy;
  }

  // An Xvfb display of its own; -displayfd picks a free number.
  async startXvfb() {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-br', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    xvfb.name = 'xvfb';
    xvfb.exited = false;
    xvfb.on('exit', () => { xvfb.exited = true; });
    this.children.push(xvfb);
    let number = '';
    xvfb.stdio[3].on('data', (chunk) => { number += chunk; });
    return waitFor('Xvfb', () => {
      if (xvfb.exited) throw new Error('Xvfb exited');
      return number.includes('\n') && ':' + number.trim();
    }, 10000, 50);
  }

  // The agent, tagged for the local provider through its file name, talking
  // to the provider through providerPort and to the origin through originPort;
  // on the X display `display`, or with none on the Wayland session this
  // script runs in. extraEnv adds settings such as ORVELA_LOG.
  startAgent(agentBin, display, providerPort, originPort, extraEnv = {}) {
    const desktop = display ? { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } : { QT_QPA_PLATFORM: 'wayland' };
    const tagged = this.file(`Orvela@${provider}`);
    fs.symlinkSync(path.resolve(agentBin), tagged);
    const home = this.file('home');
    fs.mkdirSync(home);
    return this.start('agent', tagged, [], {
      env: {
        ...process.env,
        ...desktop,
        HOME: home,
        XDG_CACHE_HOME: path.join(home, '.cache'),
        ORVELA_CA_FILE: this.file('ca.pem'),
        ORVELA_CONNECT_TO: `${provider}:443:127.0.0.1:${providerPort},${this.origin}:443:127.0.0.1:${originPort}`,
        ...extraEnv,
      },
    });
  }

  // Headless Chromium that trusts the server only through the pin of its key.
  launchBrowser(spkiHash) {
    return chromium.launchPersistentContext(this.file('chromium-profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--ignore-certificate-errors-spki-list=${spkiHash}`],
    });
  }

  stopAll() {
    for (const server of this.servers) { server.close(); server.closeAllConnections(); }
    for (const child of this.children.reverse()) {
      if (!child.exited) {
        try { child.kill('SIGTERM'); } catch (e) { /* already gone */ }
      }
    }
  }

  // On success the named files stay beside the runs and the rest goes; on
  // failure the logs are printed and everything is kept.
  finish(error, keep = [], logs = ['server', 'agent']) {
    this.stopAll();
    if (!error) {
      log('passed');
      for (const name of keep) fs.copyFileSync(this.file(name), path.join(this.workRoot, name));
      fs.rmSync(this.work, { recursive: true, force: true });
      process.exit(0);
    }
    console.error(`[e2e] FAILED: ${error.stack || error}`);
    for (const name of logs) {
      const file = this.file(`${name}.log`);
      if (fs.existsSync(file)) console.error(`--- ${name}.log ---\n${fs.readFileSync(file, 'utf8').slice(-4000)}`);
    }
    console.error(`artefacts kept in ${this.work}`);
    process.exit(1);
  }
}

async function sessionJson(page, id) {
  return page.evaluate(async (sessionId) => {
    const response = await fetch('/console/api/session?s=' + encodeURIComponent(sessionId));
    return response.json();
  }, id);
}

// The Xvfb's pixels against what the console shows (the canvas, or the
// video while it plays and the tiles yield to it): the screenshot is scaled
// to the picture's size in the page and compared on a grid of points;
// answers the share of points that differ by more than a JPEG would. The
// agent leaves its own window out of what it shares: points on it are skipped.
// The picture compared stays in the page for a failure's artefacts.
async function screenMismatch(run, page, display, skip) {
  const shot = run.file('compare.png');
  execFileSync('import', ['-display', display, '-window', 'root', shot]);
  const png = fs.readFileSync(shot).toString('base64');
  return page.evaluate(async ({ data, skip }) => {
    const video = document.getElementById('screen-video');
    const playing = !video.hidden && video.videoWidth > 0;
    const view = playing ? video : document.getElementById('screen');
    const shown = document.createElement('canvas');
    shown.width = playing ? video.videoWidth : view.width;
    shown.height = playing ? video.videoHeight : view.height;
    shown.getContext('2d').drawImage(view, 0, 0);
    window.orvelaComparedPicture = shown;
    const { width, height } = shown;
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const scratch = new OffscreenCanvas(width, height);
    const g = scratch.getContext('2d');
    g.drawImage(image, 0, 0, width, height);
    const want = g.getImageData(0, 0, width, height).data;
    const got = shown.getContext('2d').getImageData(0, 0, width, height).data;
    let points = 0, off = 0;
    for (let gy = 1; gy < 24; ++gy) {
      for (let gx = 1; gx < 32; ++gx) {
        const x = Math.floor(gx * width / 32), y = Math.floor(gy * height / 24);
        const sx = x * image.width / width, sy = y * image.height / height;
        if (sx >= skip.x - 8 && sx <= skip.x + skip.w + 8 && sy >= skip.y - 8 && sy <= skip.y + skip.h + 8) continue;
        const at = (y * width + x) * 4;
        const diff = Math.abs(want[at] - got[at]) + Math.abs(want[at + 1] - got[at + 1]) + Math.abs(want[at + 2] - got[at + 2]);
        ++points;
        if (diff > 90) ++off;
      }
    }
    return off / points;
  }, { data: png, skip });
}

// Waits until the console shows the Xvfb's screen; on failure the picture
// compared is kept as canvas.png beside compare.png.
async function waitForCanvasMatch(run, page, display, skip) {
  let lastShare = null;
  const share = await waitFor('the console to match the Xvfb', async () => {
    lastShare = await screenMismatch(run, page, display, skip);
    return lastShare < 0.05 ? String(lastShare) : null;
  }, 15000, 500).catch(async (error) => {
    const url = await page.evaluate(() => window.orvelaComparedPicture?.toDataURL('image/png'));
    if (url) fs.writeFileSync(run.file('canvas.png'), Buffer.from(url.split(',')[1], 'base64'));
    throw new Error(`${error.message}: ${lastShare} of the points differ (canvas.png beside compare.png)`);
  });
  log(`the console shows the Xvfb's screen (${share} of the points differ)`);
}

// The agent's window: its id and where it is (the agent leaves it out of what it shares).
function agentWindow(display, agent) {
  const id = xdotool(display, ['search', '--onlyvisible', '--pid', String(agent.pid)]).split('\n')[0];
  const shell = xdotool(display, ['getwindowgeometry', '--shell', id]);
  const field = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  return { id, rect: { x: field('X'), y: field('Y'), w: field('WIDTH'), h: field('HEIGHT') } };
}

// Where startTestWindow puts its window (before any moveTo).
const testWindowRect = { x: 760, y: 480, w: 400, h: 240 };

// A white xev test window on the black root, stepping one pixel to and fro
// so the agent keeps sending; answers { target, moveTo(x, y), stop }.
async function startTestWindow(run, display) {
  const { x, y, w, h } = testWindowRect;
  run.start('xev', 'xev', ['-geometry', `${w}x${h}+${x}+${y}`, '-name', 'orvela-e2e-target'],
    { env: { ...process.env, DISPLAY: display } });
  const target = await waitFor('the test window', () => {
    try { return xdotool(display, ['search', '--name', 'orvela-e2e-target']).split('\n')[0]; } catch (e) { return null; }
  }, 10000, 100);
  const at = { x, y };
  let step = 0;
  const wiggle = setInterval(() => {
    try { xdotool(display, ['windowmove', target, String(at.x + (++step % 2)), String(at.y)]); } catch (e) { /* gone */ }
  }, 250);
  return { target, moveTo: (x, y) => { at.x = x; at.y = y; }, stop: () => clearInterval(wiggle) };
}

// Signs the engineer in on the console page already open.
async function signIn(page, password) {
  await page.fill('#sign-in-name', engineerName);
  await page.fill('#sign-in-password', password);
  await page.click('#sign-in-form button[type=submit]');
  await page.waitForSelector('#start:not([hidden])');
  if ((await page.textContent('#who-name')) !== engineerName) throw new Error('the console names someone else');
}

// Claims the code as the person reads it out; answers the session id.
async function claimCode(page, code) {
  await page.fill('#code', `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}`);
  await page.click('#code-form button[type=submit]');
  await page.waitForSelector('#session:not([hidden])');
  return page.evaluate(() => sessionStorage.getItem('orvela.session'));
}

// Focuses the agent's window and presses Return in it: on the X display, or
// with none on the Wayland session (sway) this script runs in.
function pressReturnOnAgent(display, agent) {
  if (!display) {
    execFileSync('swaymsg', [`[pid=${agent.pid}]`, 'focus'], { stdio: 'ignore' });
    // A pause first: the new virtual keyboard's keymap reaches the agent before its key.
    execFileSync('wtype', ['-s', '300', '-k', 'Return']);
    return;
  }
  const windowId = xdotool(display, ['search', '--onlyvisible', '--pid', String(agent.pid)]).split('\n')[0];
  xdotool(display, ['windowfocus', '--sync', windowId]);
  xdotool(display, ['key', 'Return']);
}

// Asks to view the screen; once the agent has the request, presses Return
// on its window (the Allow button), again only if no answer arrives.
async function askAndAllow(page, display, agent) {
  await page.click('#ask');
  await page.waitForFunction(() => {
    const status = document.getElementById('session-status');
    return status.dataset.state === 'asking' && status.textContent.startsWith('Waiting for');
  }, null, { timeout: 20000 });
  log('the agent has the consent request');
  let state = 'asking';
  for (let attempt = 0; attempt < 5 && state === 'asking'; ++attempt) {
    await sleep(attempt === 0 ? 1000 : 2000);  // the consent screen is painted after the poll
    try {
      pressReturnOnAgent(display, agent);
      log('pressed Return on the agent');
    } catch (e) {
      log(`no agent window to press Return on yet: ${e.message}`);
    }
    const deadline = Date.now() + 4000;
    while (Date.now() < deadline) {
      state = await page.getAttribute('#session-status', 'data-state');
      if (state !== 'asking') break;
      await sleep(200);
    }
  }
  await page.waitForSelector('#session-status[data-state="live"]', { timeout: 10000 });
}

module.exports = {
  provider, engineerName, log, sleep, waitFor, xdotool, freePort, Run, sessionJson, screenMismatch,
  waitForCanvasMatch, agentWindow, testWindowRect, startTestWindow, signIn, claimCode, askAndAllow,
};
