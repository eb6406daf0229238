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

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');

const {
  engineerName, log, sleep, waitFor, xdotool, Run, sessionJson, waitForCanvasMatch, agentWindow,
  startTestWindow, claimCode, askAndAllow,
} = require('./helpers');

const [serverBin, agentBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !workRoot) {
  console.error('usage: node console-session.js SERVER AGENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}
const origin = originArg || 'orvela.brenmoor.com';
const password = crypto.randomBytes(18).toString('base64url');

let run;
let seenCode = '';  // the agent's code, to make sure the server never logs it

// A second registration straight over HTTPS, whose host and user carry
// markup: the console must show it as text.
function registerMarkup(port) {
  const body = JSON.stringify({ host: '<b id="injected">bold</b>', user: '<img src=x onerror="window.pwned=1">',
    os: 'Linux 6.1.0', version: '1.0.2' });
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, path: '/ktrmm/ov/register', method: 'POST',
      servername: 'localhost', ca: fs.readFileSync(run.file('ca.pem')),
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(data))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function viewerSteps(page, display, agent) {
  const window = await startTestWindow(run, display);
  try {
    await viewerChecks(page, display, agent, window.target);
  } finally {
    window.stop();
  }
}

async function viewerChecks(page, display, agent, target) {
  // This test follows the tile path; WebRTC has a test of its own.
  if (await page.isChecked('#use-webrtc').catch(() => false)) await page.uncheck('#use-webrtc');
  await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
  await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);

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
  await waitFor('the click to reach the test window', () => fs.readFileSync(run.file('xev.log'), 'utf8').includes('ButtonPress event'), 15000, 200);
  xdotool(display, ['windowfocus', '--sync', target]);
  await page.keyboard.type('hi');
  const xevLog = run.file('xev.log');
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
  const busy = run.start('busy', process.execPath, ['-e', 'for (;;) {}']);
  await page.click('#perf-toggle');
  const endButton = `#procs button[data-pid="${busy.pid}"]`;
  await page.waitForSelector(endButton, { timeout: 30000 });
  if (!/Processor .* cores/.test(await page.textContent('#perf-summary'))) throw new Error('the panel shows no report');
  page.on('dialog', (dialog) => dialog.accept());
  await page.uncheck('#control');
  await page.waitForSelector('#viewer-status[data-state="live"]');
  await page.click(endButton);
  await page.waitForFunction(() => document.getElementById('perf-note').textContent.includes('control'));
  await sleep(1500);
  if (busy.exited) throw new Error('a process was ended with control off');
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]');
  await page.click(endButton);
  await waitFor('the busy process to be ended', () => busy.exited, 15000, 200);
  await page.waitForSelector('#perf-note[data-state="gone"]', { timeout: 15000 });
  log('the End button ended the test process with control on, and not with it off; the panel says it is gone');
  if (agent.exited) throw new Error('the agent exited');
}

async function main() {
  run = new Run(workRoot, origin);
  const spkiHash = run.mintPki();
  run.addAccount(serverBin, password);
  const { port } = await run.startServer(serverBin);
  log(`server on port ${port}`);
  let agentCode = '';
  const proxy = await run.startRecordingProxy(port, (code) => { agentCode = code; });
  const display = await run.startXvfb();
  log(`Xvfb on ${display}`);
  const agent = run.startAgent(agentBin, display, proxy.address().port, port);

  await registerMarkup(port);

  const browser = await run.launchBrowser(spkiHash);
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
    const sessionId = await claimCode(page, code);
    await page.waitForFunction((host) => document.getElementById('s-host').textContent === host, hostName);
    if (!(await page.textContent('#s-os')).startsWith('Linux ')) throw new Error('the console shows no Linux system');
    log('code claimed');

    await askAndAllow(page, display, agent);
    const live = await sessionJson(page, sessionId);
    if (!live.session.live || !live.session.live.id) throw new Error('a live session without a live id');
    log('the console shows the session live');
    execFileSync('import', ['-display', display, '-window', 'root', run.file('agent-live.png')]);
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
    execFileSync('import', ['-display', display, '-window', 'root', run.file('agent-ended.png')]);
    log('the agent stopped polling after the end and is still running');
  } finally {
    await browser.close();
  }

  const serverLog = fs.readFileSync(run.file('server.log'), 'utf8');
  if (serverLog.includes(password) || (seenCode && serverLog.includes(seenCode)))
    throw new Error('the server log holds the password or the code');
}

// The two screenshots stay beside the run as artefacts.
main().then(() => run.finish(null, ['agent-live.png', 'agent-ended.png']), (error) => {
  if (!run) {
    console.error(`[e2e] FAILED: ${error.stack || error}`);
    process.exit(1);
  }
  run.finish(error);
});
