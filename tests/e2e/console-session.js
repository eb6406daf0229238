// The whole road on one machine: the real agent on an Xvfb display, the
// reference server in both roles, and the engineer's console in headless
// Chromium. The engineer signs in with an account made by the server's
// account subcommand, enters the code the agent shows (taken from the
// agent's own registration reply by a recording proxy between the agent and
// the server, as the person would read it out) and asks to view the screen; the person presses Return (Allow) on the agent;
// the console shows the agent's screen on its canvas (compared with the
// Xvfb's own pixels), a click and typed text from the console reach a test
// window (xev) on the Xvfb once control is on, the performance panel shows
// the agent's report and its End button ends a busy test process only with
// control on; then the console ends the session; the agent hears the end
// and stops polling.
//
// Usage: node console-session.js SERVER AGENT WORKDIR [ORIGIN_HOST]
// The browser trusts the server only through the pin of the server's own
// key (--ignore-certificate-errors-spki-list); no check is switched off.
'use strict';

const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = require('playwright-core');

const [serverBin, agentBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !workRoot) {
  console.error('usage: node console-session.js SERVER AGENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}
const provider = 'support.fernwick.test';
const origin = originArg || 'orvela.brenmoor.com';
const engineerName = 'Sam Okafor';
const password = crypto.randomBytes(18).toString('base64url');

const children = [];
let work;
let proxy = null;
let seenCode = '';  // the agent's code, to make sure the server never logs it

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

function start(name, command, args, options = {}) {
  const out = fs.openSync(path.join(work, `${name}.log`), 'w');
  const child = spawn(command, args, { stdio: ['ignore', out, out], ...options });
  child.name = name;
  child.exited = false;
  child.on('exit', () => { child.exited = true; });
  children.push(child);
  return child;
}

function openssl(args) {
  return execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
}

// A CA and a server certificate for every name used here; answers the
// base64 SHA-256 of the server key's SubjectPublicKeyInfo.
function mintPki() {
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Orvela e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', 'ca.key', '-out', 'ca.pem']);
  openssl(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${provider}`, '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(work, 'server.ext'),
    `subjectAltName=DNS:${provider},DNS:${origin},DNS:localhost,IP:127.0.0.1\n` +
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem']);
  const spki = openssl(['pkey', '-in', 'server.key', '-pubout', '-outform', 'DER']);
  return crypto.createHash('sha256').update(spki).digest('base64');
}

// The engineer's account, the password given on standard input as a script would.
function addAccount() {
  execFileSync(serverBin, ['account', 'add', engineerName, '--accounts', 'accounts', '--cost', '12'],
    { cwd: work, input: password + '\n', stdio: ['pipe', 'pipe', 'pipe'] });
}

async function startServer() {
  const server = spawn(serverBin, [
    '--listen', '127.0.0.1', '--port', '0', '--cert', 'server.pem', '--key', 'server.key', '--accounts', 'accounts',
    '--origin-host', origin, '--vouch', `${provider}=Fernwick IT`, '--provider-host', provider,
    '--brand-company', 'Fernwick IT', '--brand-accent', '#1a7f5a',
  ], { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  server.name = 'server';
  server.exited = false;
  server.on('exit', () => { server.exited = true; });
  children.push(server);
  const logFile = fs.createWriteStream(path.join(work, 'server.log'));
  server.stderr.pipe(logFile);
  let out = '';
  server.stdout.on('data', (chunk) => { out += chunk; });
  const port = await waitFor('the server to listen', () => {
    if (server.exited) throw new Error('the server exited: ' + fs.readFileSync(path.join(work, 'server.log'), 'utf8'));
    const match = /listening on https:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
    return match && Number(match[1]);
  }, 10000, 50);
  return port;
}

// An HTTPS proxy on loopback that passes the agent's requests to the server
// and hands over each registration reply: the code the agent shows.
function startRecordingProxy(serverPort, onRegistration) {
  const ca = fs.readFileSync(path.join(work, 'ca.pem'));
  const upstreamAgent = new https.Agent({ keepAlive: true });
  const proxy = https.createServer({
    key: fs.readFileSync(path.join(work, 'server.key')), cert: fs.readFileSync(path.join(work, 'server.pem')),
  }, (req, res) => {
    const sent = [];
    req.on('data', (chunk) => sent.push(chunk));
    req.on('end', () => {
      const headers = { ...req.headers };
      for (const hop of ['connection', 'keep-alive', 'transfer-encoding']) delete headers[hop];
      const upstream = https.request({ host: '127.0.0.1', port: serverPort, path: req.url, method: req.method,
        servername: 'localhost', ca, headers, agent: upstreamAgent }, (answer) => {
        const got = [];
        answer.on('data', (chunk) => got.push(chunk));
        answer.on('end', () => {
          const body = Buffer.concat(got);
          if (req.url === '/ktrmm/ov/register' && answer.statusCode === 200) onRegistration(JSON.parse(body));
          const back = { ...answer.headers };
          for (const hop of ['connection', 'keep-alive', 'transfer-encoding']) delete back[hop];
          res.writeHead(answer.statusCode, back);
          res.end(body);
        });
      });
      upstream.on('error', () => { res.writeHead(502); res.end(); });
      upstream.end(Buffer.concat(sent));
    });
  });
  proxy.on('close', () => upstreamAgent.destroy());
  return new Promise((resolve) => proxy.listen(0, '127.0.0.1', () => resolve(proxy)));
}

// An Xvfb display of its own; -displayfd picks a free number.
async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-br', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  xvfb.name = 'xvfb';
  xvfb.exited = false;
  xvfb.on('exit', () => { xvfb.exited = true; });
  children.push(xvfb);
  let number = '';
  xvfb.stdio[3].on('data', (chunk) => { number += chunk; });
  const display = await waitFor('Xvfb', () => {
    if (xvfb.exited) throw new Error('Xvfb exited');
    return number.includes('\n') && ':' + number.trim();
  }, 10000, 50);
  return display;
}

// A second registration straight over HTTPS, whose host and user carry
// markup: the console must show it as text.
function registerMarkup(port) {
  const body = JSON.stringify({ host: '<b id="injected">bold</b>', user: '<img src=x onerror="window.pwned=1">',
    os: 'Linux 6.1.0', version: '1.0.2' });
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, path: '/ktrmm/ov/register', method: 'POST',
      servername: 'localhost', ca: fs.readFileSync(path.join(work, 'ca.pem')),
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(data))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function xdotool(display, args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
}

async function sessionJson(page, id) {
  return page.evaluate(async (sessionId) => {
    const response = await fetch('/console/api/session?s=' + encodeURIComponent(sessionId));
    return response.json();
  }, id);
}

// The Xvfb's pixels against the console's canvas: the screenshot is scaled
// to the canvas's size in the page and compared on a grid of points;
// answers the share of points that differ by more than a JPEG would. The
// agent leaves its own window out of what it shares: points on it are skipped.
async function screenMismatch(page, display, skip) {
  const shot = path.join(work, 'compare.png');
  execFileSync('import', ['-display', display, '-window', 'root', shot]);
  const png = fs.readFileSync(shot).toString('base64');
  return page.evaluate(async ({ data, skip }) => {
    const canvas = document.getElementById('screen');
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const scratch = new OffscreenCanvas(canvas.width, canvas.height);
    const g = scratch.getContext('2d');
    g.drawImage(image, 0, 0, canvas.width, canvas.height);
    const want = g.getImageData(0, 0, canvas.width, canvas.height).data;
    const got = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let points = 0, off = 0;
    for (let gy = 1; gy < 24; ++gy) {
      for (let gx = 1; gx < 32; ++gx) {
        const x = Math.floor(gx * canvas.width / 32), y = Math.floor(gy * canvas.height / 24);
        const sx = x * image.width / canvas.width, sy = y * image.height / canvas.height;
        if (sx >= skip.x - 8 && sx <= skip.x + skip.w + 8 && sy >= skip.y - 8 && sy <= skip.y + skip.h + 8) continue;
        const at = (y * canvas.width + x) * 4;
        const diff = Math.abs(want[at] - got[at]) + Math.abs(want[at + 1] - got[at + 1]) + Math.abs(want[at + 2] - got[at + 2]);
        ++points;
        if (diff > 90) ++off;
      }
    }
    return off / points;
  }, { data: png, skip });
}

async function viewerSteps(page, display, agent) {
  // A white test window on the black root: the pattern to find, and the
  // target of the engineer's click and keys.
  start('xev', 'xev', ['-geometry', '400x240+760+480', '-name', 'orvela-e2e-target'],
    { env: { ...process.env, DISPLAY: display } });
  const target = await waitFor('the test window', () => {
    try { return xdotool(display, ['search', '--name', 'orvela-e2e-target']).split('\n')[0]; } catch (e) { return null; }
  }, 10000, 100);
  // The agent sends (and so hears the console) only when the screen
  // changes: the test window steps one pixel to and fro meanwhile.
  const agentWindow = xdotool(display, ['search', '--onlyvisible', '--pid', String(agent.pid)]).split('\n')[0];
  const shell = xdotool(display, ['getwindowgeometry', '--shell', agentWindow]);
  const field = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  agentRect = { x: field('X'), y: field('Y'), w: field('WIDTH'), h: field('HEIGHT') };
  let step = 0;
  const wiggle = setInterval(() => {
    try { xdotool(display, ['windowmove', target, String(760 + (++step % 2)), '480']); } catch (e) { /* gone */ }
  }, 250);
  try {
    await viewerChecks(page, display, agent, target);
  } finally {
    clearInterval(wiggle);
  }
}

let lastShare = null;
let agentRect = null;

async function viewerChecks(page, display, agent, target) {
  await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
  const mismatch = await waitFor('the canvas to match the Xvfb', async () => {
    const share = await screenMismatch(page, display, agentRect);
    lastShare = share;
    return share < 0.05 ? String(share) : null;
  }, 15000, 500).catch(async (error) => {
    const url = await page.evaluate(() => document.getElementById('screen').toDataURL('image/png'));
    fs.writeFileSync(path.join(work, 'canvas.png'), Buffer.from(url.split(',')[1], 'base64'));
    throw new Error(`${error.message}: ${lastShare} of the points differ (canvas.png beside compare.png)`);
  });
  log(`the canvas shows the Xvfb's screen (${mismatch} of the points differ)`);

  // Input is refused until control is on; then a click and text reach xev.
  const refused = await page.evaluate(async (id) => (await fetch('/console/api/input', { method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ session: id, events: [{ kind: 'move', x: 0.5, y: 0.5 }] }) })).status,
  await page.evaluate(() => sessionStorage.getItem('orvela.session')));
  if (refused !== 409) throw new Error(`input without control answered ${refused}`);
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]');
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * (960 / 1280), box.y + box.height * (600 / 800));
  // Without a window manager a click does not move the keyboard focus (the
  // agent's window kept it after its Allow): hand it to the test window.
  await waitFor('the click to reach the test window', () => fs.readFileSync(path.join(work, 'xev.log'), 'utf8').includes('ButtonPress event'), 15000, 200);
  xdotool(display, ['windowfocus', '--sync', target]);
  await page.keyboard.type('hi');
  const xevLog = path.join(work, 'xev.log');
  await waitFor('the click and keys to reach the test window', () => {
    const text = fs.readFileSync(xevLog, 'utf8');
    return text.includes('ButtonPress event') && text.includes('"h"') && text.includes('"i"');
  }, 15000, 300);
  const pointer = xdotool(display, ['getmouselocation']);
  const [, px, py] = /x:(\d+) y:(\d+)/.exec(pointer).map(Number);
  if (Math.abs(px - 960) > 16 || Math.abs(py - 600) > 16) throw new Error(`the pointer is at ${px},${py}, not 960,600`);
  log('a click and typed text reached the test window on the Xvfb');

  // Performance: the agent's report in the panel; a busy test process is
  // ended by its End button only while control is on.
  const busy = start('busy', process.execPath, ['-e', 'for (;;) {}']);
  await page.click('#perf-toggle');
  const endButton = `#procs button[data-pid="${busy.pid}"]`;
  await page.waitForSelector(endButton, { timeout: 30000 });
  if (!/Processor .* cores/.test(await page.textContent('#perf-summary'))) throw new Error('the panel shows no report');
  page.on('dialog', (dialog) => dialog.accept());
  await page.uncheck('#control');
  await page.waitForSelector('#viewer-status[data-state="live"]');
  await page.click(endButton);
  await page.waitForFunction(() => document.getElementById('viewer-error').textContent.includes('control'));
  await sleep(1500);
  if (busy.exited) throw new Error('a process was ended with control off');
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]');
  await page.click(endButton);
  await waitFor('the busy process to be ended', () => busy.exited, 15000, 200);
  log('the End button ended the test process with control on, and not with it off');
  if (agent.exited) throw new Error('the agent exited');
}

async function main() {
  fs.mkdirSync(workRoot, { recursive: true });
  work = fs.mkdtempSync(path.join(workRoot, 'run-'));
  log(`working in ${work}`);

  const spkiHash = mintPki();
  addAccount();
  const port = await startServer();
  log(`server on port ${port}`);
  let agentCode = '';
  proxy = await startRecordingProxy(port, (reply) => { agentCode = String(reply.code || ''); });
  const proxyPort = proxy.address().port;
  const display = await startXvfb();
  log(`Xvfb on ${display}`);

  // The agent, tagged for the local provider through its file name.
  const tagged = path.join(work, `Orvela@${provider}`);
  fs.symlinkSync(path.resolve(agentBin), tagged);
  const home = path.join(work, 'home');
  fs.mkdirSync(home);
  const agent = start('agent', tagged, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_CACHE_HOME: path.join(home, '.cache'),
      QT_QPA_PLATFORM: 'xcb',
      ORVELA_CA_FILE: path.join(work, 'ca.pem'),
      ORVELA_CONNECT_TO: `${provider}:443:127.0.0.1:${proxyPort},${origin}:443:127.0.0.1:${port}`,
    },
  });

  await registerMarkup(port);

  const browser = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash}`],
  });
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (error) => log(`page error: ${error.message}`));
    await page.goto(`https://localhost:${port}/console/`);

    // Sign in; a wrong password first.
    await page.fill('#sign-in-name', engineerName);
    await page.fill('#sign-in-password', 'not-the-password');
    await page.click('#sign-in-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('sign-in-error').textContent.length > 0);
    await page.fill('#sign-in-password', password);
    await page.click('#sign-in-form button[type=submit]');
    await page.waitForSelector('#start:not([hidden])');
    if ((await page.textContent('#who-name')) !== engineerName) throw new Error('the console names someone else');
    log('signed in');

    // The agent's registration appears among the waiting, without its
    // code; the one with markup shows it as text.
    const hostName = os.hostname();
    await waitFor('the agent to register', async () => {
      if (agent.exited) throw new Error('the agent exited');
      return agentCode && page.evaluate((host) => {
        for (const row of document.querySelectorAll('#waiting tbody tr'))
          if (row.children[1].textContent === host) return true;
        return false;
      }, hostName);
    }, 30000, 300);
    const code = agentCode;
    seenCode = code;
    const listed = await page.evaluate(() => document.getElementById('waiting').textContent);
    if (/\d{3}\s?\d{3}\s?\d{3}/.test(listed) || listed.includes(code)) throw new Error('the waiting list shows a code');
    log(`agent registered with a code of ${code.length} digits`);
    const markupShownAsText = await page.evaluate(() =>
      !document.getElementById('injected') && !document.querySelector('#waiting img') && !window.pwned &&
      document.querySelector('#waiting tbody').textContent.includes('<b id="injected">bold</b>'));
    if (!markupShownAsText) throw new Error('markup from a registration reached the page as markup');

    // Enter the code as the person reads it out.
    await page.fill('#code', `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}`);
    await page.click('#code-form button[type=submit]');
    await page.waitForSelector('#session:not([hidden])');
    await page.waitForFunction((host) => document.getElementById('s-host').textContent === host, hostName);
    if (!(await page.textContent('#s-os')).startsWith('Linux ')) throw new Error('the console shows no Linux system');
    const sessionId = await page.evaluate(() => sessionStorage.getItem('orvela.session'));
    log('code claimed');

    // Ask; once the agent has been sent the request, press Return on its
    // window (the Allow button), again only if no answer arrives.
    await page.click('#ask');
    await page.waitForFunction(() => {
      const status = document.getElementById('session-status');
      return status.dataset.state === 'asking' && status.textContent.startsWith('Waiting for');
    }, null, { timeout: 20000 });
    log('the agent has the consent request');
    const windowId = await waitFor('the agent window', () => {
      try {
        return xdotool(display, ['search', '--onlyvisible', '--pid', String(agent.pid)]).split('\n')[0];
      } catch (e) {
        return null;
      }
    }, 10000, 200);
    let state = 'asking';
    for (let attempt = 0; attempt < 5 && state === 'asking'; ++attempt) {
      await sleep(attempt === 0 ? 1000 : 2000);  // the consent screen is painted after the poll
      xdotool(display, ['windowfocus', '--sync', windowId]);
      xdotool(display, ['key', 'Return']);
      log('pressed Return on the agent');
      const deadline = Date.now() + 4000;
      while (Date.now() < deadline) {
        state = await page.getAttribute('#session-status', 'data-state');
        if (state !== 'asking') break;
        await sleep(200);
      }
    }
    await page.waitForSelector('#session-status[data-state="live"]', { timeout: 10000 });
    const live = await sessionJson(page, sessionId);
    if (!live.session.live || !live.session.live.id) throw new Error('a live session without a live id');
    log('the console shows the session live');
    execFileSync('import', ['-display', display, '-window', 'root', path.join(work, 'agent-live.png')]);
    await viewerSteps(page, display, agent);

    // End it from the console; the agent hears "ended" and stops polling.
    await page.click('#end');
    await page.waitForSelector('#session-status[data-state="ended"]');
    await page.waitForSelector('#session-status[data-end-delivered="true"]', { timeout: 15000 });
    const polls = (await sessionJson(page, sessionId)).session.polls;
    await sleep(4000);  // longer than any poll interval the agent may use
    const after = (await sessionJson(page, sessionId)).session.polls;
    if (after !== polls) throw new Error(`the agent kept polling after the end (${polls} -> ${after})`);
    if (agent.exited) throw new Error('the agent exited instead of showing the ended screen');
    execFileSync('import', ['-display', display, '-window', 'root', path.join(work, 'agent-ended.png')]);
    log('the agent stopped polling after the end and is still running');
  } finally {
    await browser.close();
  }

  const serverLog = fs.readFileSync(path.join(work, 'server.log'), 'utf8');
  if (serverLog.includes(password) || (seenCode && serverLog.includes(seenCode)))
    throw new Error('the server log holds the password or the code');
}

function stopAll() {
  if (proxy) { proxy.close(); proxy.closeAllConnections(); }
  for (const child of children.reverse()) {
    if (!child.exited) {
      try { child.kill('SIGTERM'); } catch (e) { /* already gone */ }
    }
  }
}

main().then(() => {
  stopAll();
  log('passed');
  // The two screenshots stay beside the run as artefacts; the rest goes.
  for (const shot of ['agent-live.png', 'agent-ended.png'])
    fs.copyFileSync(path.join(work, shot), path.join(workRoot, shot));
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(0);
}, (error) => {
  stopAll();
  console.error(`[e2e] FAILED: ${error.stack || error}`);
  for (const name of ['server', 'agent']) {
    const file = work && path.join(work, `${name}.log`);
    if (file && fs.existsSync(file)) console.error(`--- ${name}.log ---\n${fs.readFileSync(file, 'utf8').slice(-4000)}`);
  }
  if (work) console.error(`artefacts kept in ${work}`);
  process.exit(1);
});
