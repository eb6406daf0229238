// The console as a remote-support viewer, in real processes: the agent on
// Xvfb, the server (the screen stops 5 s after the last console looked), and
// the console in headless Chromium over the tile path.
//   - fit and 1:1 at 1400×900 and 800×600: the toolbar stays in view and the
//     screen fills the space under it (fit) or scrolls at one pixel per pixel
//     (1:1); screenshots of each are kept;
//   - keyboard capture types into a test window (xev) on the Xvfb, with the
//     sign shown, and the keys menu sends Alt+Tab with its modifier;
//   - End is offered for no process the rule leaves out (pid 1 among them);
//   - the tab closes: its session is listed on the start page of a new tab
//     and "Return" brings the screen back without the code;
//   - no tab looks: the agent's frame uploads stop reaching the server, and
//     start again when the engineer returns;
//   - End clears the viewer (no picture, no switch on, no more requests);
//   - the audit lines of all this, in the console and in the server's log.
//
// Usage: node console-viewer.js SERVER AGENT WORKDIR [ORIGIN_HOST]
'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');

const {
  log, sleep, waitFor, xdotool, Run, waitForCanvasMatch, agentWindow, startTestWindow, signIn, claimCode, askAndAllow,
} = require('./helpers');

const [serverBin, agentBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !workRoot) {
  console.error('usage: node console-viewer.js SERVER AGENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}
const origin = originArg || 'orvela.brenmoor.com';
const password = crypto.randomBytes(18).toString('base64url');
const VIEWER_GONE_S = 5;
const SIZES = [{ width: 1400, height: 900 }, { width: 800, height: 600 }];

let run;

// Everything in the toolbar and the session's head is inside the window.
async function checkToolbarInView(page, size) {
  const outside = await page.evaluate(({ width, height }) => {
    const bad = [];
    for (const element of document.querySelectorAll('.toolbar > *, .session-head button:not([hidden])')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0) continue;
      if (box.left < 0 || box.top < 0 || box.right > width + 0.5 || box.bottom > height + 0.5) bad.push(element.id || element.className);
    }
    return bad;
  }, size);
  if (outside.length) throw new Error(`at ${size.width}×${size.height} these are out of view: ${outside.join(', ')}`);
}

async function screenBoxes(page) {
  return page.evaluate(() => {
    const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
    const box = document.getElementById('screen-box');
    return { canvas: rect('screen'), box: rect('screen-box'), toolbar: rect('viewer').y,
      scrolls: box.scrollWidth > box.clientWidth || box.scrollHeight > box.clientHeight,
      pixels: { w: document.getElementById('screen').width, h: document.getElementById('screen').height } };
  });
}

async function layoutChecks(page, display, agent) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.click('#scale-fit');
    await waitFor(`the fitted screen at ${size.width}×${size.height}`, async () => {
      const { canvas, box } = await screenBoxes(page);
      // Fit: the whole picture inside the box, touching two of its sides.
      const inside = canvas.x >= box.x - 1 && canvas.y >= box.y - 1 && canvas.x + canvas.w <= box.x + box.w + 1 &&
        canvas.y + canvas.h <= box.y + box.h + 1;
      const fills = Math.abs(canvas.w - box.w) <= 2 || Math.abs(canvas.h - box.h) <= 2;
      return inside && fills && box.y + box.h <= size.height + 1;
    }, 10000, 200);
    await checkToolbarInView(page, size);
    await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
    await page.screenshot({ path: run.file(`viewer-fit-${size.width}x${size.height}.png`) });

    await page.click('#scale-actual');
    const actual = await waitFor('the screen at 1:1', async () => {
      const b = await screenBoxes(page);
      return b.pixels.w === 1280 && Math.abs(b.canvas.w - 1280) <= 1 && Math.abs(b.canvas.h - 800) <= 1 && b;
    }, 15000, 200);
    if (size.width < 1280 && !actual.scrolls) throw new Error('1:1 in a small window does not scroll');
    await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
    await checkToolbarInView(page, size);
    await page.screenshot({ path: run.file(`viewer-actual-${size.width}x${size.height}.png`) });
    log(`fit and 1:1 at ${size.width}×${size.height}: toolbar in view, screen ${actual.scrolls ? 'scrolls' : 'fits'} at 1:1`);
  }
  await page.click('#scale-fit');

  // Full screen: the viewer with its toolbar takes the whole window, and gives it back.
  await page.click('#fullscreen');
  await page.waitForFunction(() => document.fullscreenElement && document.fullscreenElement.id === 'viewer');
  await checkToolbarInView(page, page.viewportSize());
  await page.click('#fullscreen');
  await page.waitForFunction(() => !document.fullscreenElement);
  log('full screen holds the viewer and its toolbar');
}

async function xevHas(what, strings) {
  await waitFor(what, () => {
    const text = fs.readFileSync(run.file("xev.log"), "latin1");
    return strings.every((s) => text.includes(s));
  }, 15000, 300);
}

async function keyboardChecks(page, display, target) {
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]');
  await page.waitForSelector('#capture-sign:not([hidden])');
  if (!/Click outside the screen/.test(await page.textContent('#capture-sign'))) throw new Error('the sign does not say how to leave');
  // Without a window manager the keyboard focus stays where it is: hand it to the test window.
  xdotool(display, ['windowfocus', '--sync', target]);
  fs.writeFileSync(run.file('xev.log'), '');
  await page.keyboard.type('ok');
  await page.keyboard.press('Control+KeyL');
  await xevHas('typed text and Ctrl+L to reach the test window', ['"o"', '"k"', 'Control_L', 'state 0x4, keycode 46 (keysym 0x6c, l)']);
  log('keyboard capture: text and Ctrl+L reached the test window');

  // The agent's own window may take the focus as its status changes: handed back.
  xdotool(display, ['windowfocus', '--sync', target]);
  fs.writeFileSync(run.file('xev.log'), '');
  await page.screenshot({ path: run.file('viewer-captured-800x600.png') });
  await page.click('#keys-toggle');
  await page.screenshot({ path: run.file('viewer-keys-800x600.png') });
  await page.click('#keys-menu >> text=Alt+Tab');
  await xevHas('Alt+Tab from the keys menu', ['Alt_L', 'Tab']);
  if (!(await page.isHidden('#keys-menu'))) throw new Error('the keys menu stayed open');
  log('the keys menu sent Alt+Tab');

  // Clicking outside the screen releases the keyboard.
  await page.click('.lines');
  await page.waitForSelector('#capture-sign', { state: 'hidden' });
}

async function perfChecks(page) {
  await page.click('#perf-toggle');
  await page.waitForSelector('#procs tbody tr', { timeout: 30000 });
  const rule = await page.evaluate(async () => {
    const { endable } = await import('/console/perf.js');
    return [{ pid: 1 }, { pid: 2, endable: true }, { pid: 812, endable: false }, { pid: 4321 }, { pid: 4322, endable: true }]
      .map(endable);
  });
  if (JSON.stringify(rule) !== JSON.stringify([false, false, false, true, true])) throw new Error(`the End rule says ${rule}`);
  if (await page.$('#procs button[data-pid="1"]')) throw new Error('End is offered for pid 1');
  const axes = await page.evaluate(() => ['chart-cpu', 'chart-mem', 'chart-net'].every((id) => document.getElementById(id).height > 0));
  if (!axes) throw new Error('a chart is not drawn');
  await page.screenshot({ path: run.file('viewer-perf-800x600.png') });
  await page.click('#perf-close');
  log('performance panel: charts drawn; End not offered for pid 1, kernel threads or the agent');
}

function frameUploads() {
  return (fs.readFileSync(run.file('server.log'), 'utf8').match(/ POST \/ktrmm\/ov\/frame 200/g) || []).length;
}

async function openConsole(browser, port) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => log(`page error: ${error.message}`));
  page.on('dialog', (dialog) => dialog.accept());
  await page.setViewportSize(SIZES[1]);
  await page.goto(`https://localhost:${port}/console/`);
  return page;
}

async function main() {
  run = new Run(workRoot, origin);
  const spkiHash = run.mintPki();
  run.addAccount(serverBin, password);
  const { port } = await run.startServer(serverBin, 'server', ['--viewer-gone-s', String(VIEWER_GONE_S)]);
  let agentCode = '';
  const proxy = await run.startRecordingProxy(port, (code) => { agentCode = code; });
  const display = await run.startXvfb();
  const agent = run.startAgent(agentBin, display, proxy.address().port, port);
  const window = await startTestWindow(run, display);

  const browser = await run.launchBrowser(spkiHash);
  try {
    let page = await openConsole(browser, port);
    await signIn(page, password);
    // The provider's brand: its accent colour (the server's --brand-accent) and name.
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    if (accent !== '#1a7f5a' || !(await page.textContent('#brand-name')).startsWith('Fernwick IT'))
      throw new Error(`the console is not in the provider's brand (${accent})`);
    await waitFor('the agent to register', () => agentCode, 30000, 200);
    const sessionId = await claimCode(page, agentCode);

    // A second press while the first is under way leaves no error behind.
    await page.dblclick('#ask');
    await page.waitForSelector('#session-status[data-state="asking"]');
    // "Stop asking" takes Ask's place: a click on it at once, as the second
    // click of a double-click on Ask, does not withdraw the ask.
    await page.$eval('#cancel', (button) => button.click());
    await sleep(1500);
    const state = await page.getAttribute('#session-status', 'data-state');
    if (state !== 'asking') throw new Error(`a click on Stop asking as it appeared left the session ${state}`);
    await sleep(500);
    if (await page.textContent('#session-error')) throw new Error(`a second Ask left "${await page.textContent('#session-error')}"`);
    await page.click('#cancel');
    await page.waitForSelector('#session-status[data-state="withdrawn"]');
    await askAndAllow(page, display, agent);
    await page.uncheck('#use-webrtc');  // the tile path; WebRTC has its own test
    await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });

    await layoutChecks(page, display, agent);
    await keyboardChecks(page, display, window.target);
    await perfChecks(page);

    // The tab goes; a new one lists the session and returns to it.
    await page.close();
    page = await openConsole(browser, port);
    await page.waitForSelector(`#mine tr[data-session="${sessionId}"] button.return`);
    await page.click(`#mine tr[data-session="${sessionId}"] button.return`);
    await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
    await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
    log('a new tab returned to the session from the start page, without the code');

    // No console looks: the uploads stop within the setting and a poll.
    await page.close();
    await sleep((VIEWER_GONE_S + 5) * 1000);
    const stopped = frameUploads();
    await sleep(4000);
    if (frameUploads() !== stopped) throw new Error(`frames still reach the server with no viewer (${stopped} -> ${frameUploads()})`);
    execFileSync('import', ['-display', display, '-window', 'root', run.file('agent-paused.png')]);
    log('with no console looking, the agent uploads nothing');

    page = await openConsole(browser, port);
    await page.click(`#mine tr[data-session="${sessionId}"] button.return`);
    await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 30000 });
    await waitFor('uploads to start again', () => frameUploads() > stopped, 20000, 300);
    await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
    log('the engineer came back: the screen flows again without a new consent');

    // End clears the viewer: no picture, no switch, no polling.
    await page.check('#control');
    await page.waitForSelector('#viewer-status[data-state="control"]');
    await page.click('#end');
    await page.waitForSelector('#session-status[data-state="ended"]');
    await page.waitForSelector('#session-status[data-end-delivered="true"]', { timeout: 15000 });
    const cleared = await page.evaluate(() => ({
      viewer: document.getElementById('viewer').hidden, pixels: document.getElementById('screen').width,
      control: document.getElementById('control').checked, perf: document.getElementById('perf').hidden,
    }));
    if (!cleared.viewer || cleared.pixels > 16 || cleared.control || !cleared.perf) throw new Error(`End left ${JSON.stringify(cleared)}`);
    let requests = 0;
    page.on('request', (request) => { if (request.url().includes('/console/api/')) requests += 1; });
    await sleep(3000);
    if (requests) throw new Error(`${requests} requests after the end`);
    log('End cleared the viewer and stopped every poll');

    // The audit: the engineer's own lines in the console, and the log's.
    await page.click('#leave');
    await page.click('#audit-toggle');
    await page.waitForSelector('#audit tbody tr');
    const shown = await page.evaluate(() => [...document.querySelectorAll('#audit td.action')].map((td) => td.textContent));
    for (const action of ['claim', 'ask', 'ask-cancel', 'view-start', 'control-on', 'view-end', 'end'])
      if (!shown.includes(action)) throw new Error(`the console's audit lacks ${action}: ${shown.join(' | ')}`);
    if (!shown.some((a) => /^input events=\d+$/.test(a))) throw new Error('no input line in the console');
    const serverLog = fs.readFileSync(run.file('server.log'), 'utf8');
    const inputLines = serverLog.match(/action=input events=\d+/g) || [];
    if (inputLines.length === 0 || inputLines.length > 3) throw new Error(`input is not counted per minute: ${inputLines.length} lines`);
    if (serverLog.includes(password) || serverLog.includes(agentCode)) throw new Error('the server log holds the password or the code');
    await page.screenshot({ path: run.file('audit-800x600.png') });
    log(`audit: ${shown.length} lines in the console, ${inputLines.length} input line(s) in the log`);
  } finally {
    window.stop();
    await browser.close();
  }
}

const kept = ['viewer-captured-800x600.png', 'viewer-keys-800x600.png', 'viewer-fit-1400x900.png', 'viewer-actual-1400x900.png', 'viewer-fit-800x600.png', 'viewer-actual-800x600.png',
  'viewer-perf-800x600.png', 'agent-paused.png', 'audit-800x600.png'];
main().then(() => run.finish(null, kept), (error) => {
  if (!run) {
    console.error(`[e2e] FAILED: ${error.stack || error}`);
    process.exit(1);
  }
  run.finish(error);
});
