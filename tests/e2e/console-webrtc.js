// The console's screen over WebRTC, in real processes: the agent on an Xvfb
// display, the reference server, and the console in headless Chromium. Once
// the person allows, the console's video (not the canvas) shows colours
// painted on the Xvfb's root window, keeping the screen's aspect; with
// control on, a click over the video reaches a test window (xev) through the
// "input" channel, not the tile path; text sent to the person's clipboard
// comes back when their clipboard is read, over the "files" channel (the
// server's audit has the input count and both lengths, which the console
// reports, and never the text); a video that stops presenting gives way to
// a newer full frame on the canvas and takes the view back when it plays on;
// and when the agent cannot answer an offer (the test garbles it on its way
// to the server), the tile view takes over and the status says so.
//
// WebRTC traffic stays inside a network namespace this script makes: it runs
// itself again under `unshare --net` with loopback up and a veth pair (the
// browser gathers no candidate without a default route). Needs root.
//
// Usage: node console-webrtc.js SERVER AGENT WORKDIR [ORIGIN_HOST]
'use strict';

const { execFileSync, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [serverBin, agentBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !workRoot) {
  console.error('usage: node console-webrtc.js SERVER AGENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}

if (process.env.ORVELA_E2E_PRIVATE_NETWORK !== '1') {
  const setUp = ['ip link set lo up', 'ip link add ovweb0 type veth peer name ovweb1',
    'ip addr add 10.232.0.1/24 dev ovweb0', 'ip link set ovweb0 up', 'ip link set ovweb1 up',
    'ip route add default via 10.232.0.2 dev ovweb0'].join(' && ');
  const inner = spawnSync('unshare', ['--net', 'sh', '-c', `${setUp} && exec "$0" "$@"`, process.execPath, __filename,
    ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, ORVELA_E2E_PRIVATE_NETWORK: '1' } });
  if (inner.error) console.error(`[e2e] no network namespace of its own: ${inner.error.message}`);
  process.exit(inner.status === null ? 1 : inner.status);
}

const h = require('./helpers');
const { chromium } = require('playwright-core');

const password = crypto.randomBytes(18).toString('base64url');
const SCREEN = { w: 1280, h: 800 };  // the helpers' Xvfb

// Paints the Xvfb's root window one colour (no window covers most of it).
function paintRoot(run, display, hex) {
  const file = run.file(`root-${hex.slice(1)}.png`);
  execFileSync('convert', ['-size', '8x8', `xc:${hex}`, file]);
  spawnSync('display', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display }, timeout: 5000 });
}

// Waits for the console's video to show rgb at (fx, fy) of the screen.
async function waitForVideoColour(page, rgb, fx, fy) {
  const ok = await page.waitForFunction(({ rgb, fx, fy }) => {
    const video = document.getElementById('screen-video');
    if (video.hidden || !video.videoWidth) return false;
    const probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
    probe.drawImage(video, video.videoWidth * fx, video.videoHeight * fy, 1, 1, 0, 0, 1, 1);
    const got = probe.getImageData(0, 0, 1, 1).data;
    return rgb.every((v, i) => Math.abs(v - got[i]) <= 40);
  }, { rgb, fx, fy }, { timeout: 15000, polling: 100 }).catch(() => null);
  if (!ok) throw new Error(`the video never showed rgb(${rgb})`);
}

async function webrtcSteps(run, page, display, agent) {
  // The video replaces the canvas, at the screen's aspect.
  await page.waitForSelector('#webrtc-status[data-state="playing"]', { timeout: 30000 });
  const layout = await page.evaluate(() => {
    const video = document.getElementById('screen-video');
    return { canvasHidden: document.getElementById('screen').hidden, w: video.clientWidth, h: video.clientHeight,
      vw: video.videoWidth, vh: video.videoHeight };
  });
  if (!layout.canvasHidden) throw new Error('the canvas still shows beside the video');
  if (layout.vw !== SCREEN.w || layout.vh !== SCREEN.h) throw new Error(`the video is ${layout.vw}x${layout.vh}`);
  if (Math.abs(layout.w / layout.h - SCREEN.w / SCREEN.h) > 0.02) throw new Error(`the video is drawn ${layout.w}x${layout.h}`);
  for (const [hex, rgb] of [['#3060c0', [48, 96, 192]], ['#c04020', [192, 64, 32]]]) {
    paintRoot(run, display, hex);
    await waitForVideoColour(page, rgb, 0.1, 0.1);
  }
  h.log('the video shows the colours painted on the Xvfb, at the screen\'s aspect');

  // A click over the video reaches the test window through the "input" channel.
  const window = await h.startTestWindow(run, display);
  try {
    await page.check('#control');
    await page.waitForSelector('#viewer-status[data-state="control"]');
    const box = await page.locator('#screen-video').boundingBox();
    const xevLog = run.file('xev.log');
    // The agent hears that control is on with its next poll; clicks before that are dropped.
    await h.waitFor('the click over the video to reach the test window', async () => {
      await page.mouse.click(box.x + box.width * (960 / SCREEN.w), box.y + box.height * (600 / SCREEN.h));
      await h.sleep(300);
      return fs.readFileSync(xevLog, 'utf8').includes('ButtonPress event');
    }, 15000, 700);
  } finally {
    window.stop();
  }
  const [, px, py] = /x:(\d+) y:(\d+)/.exec(h.xdotool(display, ['getmouselocation'])).map(Number);
  if (Math.abs(px - 960) > 16 || Math.abs(py - 600) > 16) throw new Error(`the pointer is at ${px},${py}, not 960,600`);
  if (/POST \/console\/api\/input /.test(fs.readFileSync(run.file('server.log'), 'utf8')))
    throw new Error('input went over the tile path while the input channel was open');
  h.log('a click over the video reached the test window over the input channel');

  // The clipboard round-trips over the "files" channel.
  const text = 'Orvela clipboard ✓ ' + crypto.randomBytes(4).toString('hex');
  await page.click('#clip-toggle');
  await page.fill('#clip-text', text);
  await page.click('#clip-send');
  await h.sleep(300);
  await page.fill('#clip-text', '');
  await page.click('#clip-get');
  await page.waitForFunction((want) => document.getElementById('clip-text').value === want, text, { timeout: 10000 });
  if (await page.textContent('#clip-error')) throw new Error(`clipboard error: ${await page.textContent('#clip-error')}`);
  h.log('the clipboard round-tripped');

  // Switching control off writes the minute's input; the console reports what went over WebRTC.
  await page.uncheck('#control');
  await h.waitFor('the audit of the WebRTC input and clipboard', () => {
    const log = fs.readFileSync(run.file('server.log'), 'utf8');
    return /action=input events=[1-9]\d*\n/.test(log) && log.includes(`action=clipboard-send length=${text.length}\n`) &&
      log.includes(`action=clipboard-get length=${text.length}\n`);
  }, 15000, 300);
  if (fs.readFileSync(run.file('server.log'), 'utf8').includes(text)) throw new Error('the clipboard text reached the log');
  h.log('the audit has the WebRTC input count and the clipboard lengths, not the text');
  if (agent.exited) throw new Error('the agent exited');
}

// The video stops presenting, then the canvas draws a full frame (as when the
// agent's video falls behind; here a new width asks for one): the canvas
// takes over with the newer picture, and the video again once it plays on.
async function behindSteps(run, page, display) {
  const viewShown = () => page.evaluate(() => (document.getElementById('screen').hidden ? 'video' : 'canvas'));
  paintRoot(run, display, '#a0a020');
  await waitForVideoColour(page, [160, 160, 32], 0.1, 0.1);
  await page.evaluate(() => document.getElementById('screen-video').pause());
  await h.sleep(2700);
  if ((await viewShown()) !== 'video') throw new Error('a paused video gave way without a newer picture');
  paintRoot(run, display, '#20a0a0');
  await page.click('#scale-actual');
  await page.waitForSelector('#webrtc-status[data-state="behind"]', { timeout: 10000 });
  if ((await viewShown()) !== 'canvas') throw new Error('the status says tiles, the video still shows');
  const pixel = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    return [...canvas.getContext('2d').getImageData(canvas.width * 0.1, canvas.height * 0.1, 1, 1).data];
  });
  if (![32, 160, 160].every((v, i) => Math.abs(v - pixel[i]) <= 40)) throw new Error(`the canvas shows rgb(${pixel})`);
  h.log('a silent video gave way to the canvas and its newer full frame');
  const playedAt = Date.now();
  await page.evaluate(() => document.getElementById('screen-video').play());
  await page.waitForSelector('#webrtc-status[data-state="playing"]', { timeout: 15000 });
  if ((await viewShown()) !== 'video') throw new Error('the status says video, the canvas still shows');
  await page.click('#scale-fit');
  h.log(`the video took the view back ${Date.now() - playedAt} ms after it played on`);
}

// An offer the agent cannot answer: the tile view takes over and says so.
async function blockedSteps(run, page, display, agent) {
  await page.route('**/console/api/rtc/offer', (route) => {
    const body = JSON.parse(route.request().postData());
    body.offer = JSON.stringify({ type: 'offer', sdp: 'v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\n' });
    route.continue({ postData: JSON.stringify(body) });
  });
  await page.uncheck('#use-webrtc');
  await page.check('#use-webrtc');
  await page.waitForSelector('#webrtc-status[data-state="slow"], #webrtc-status[data-state="failed"]', { timeout: 15000 });
  if (!/tiles/.test(await page.textContent('#webrtc-status'))) throw new Error('the status does not say tiles took over');
  if (!(await page.evaluate(() => document.getElementById('screen-video').hidden && !document.getElementById('screen').hidden)))
    throw new Error('the video did not step aside for the canvas');
  paintRoot(run, display, '#208040');
  await h.waitForCanvasMatch(run, page, display, h.agentWindow(display, agent).rect);
  h.log('with an offer the agent cannot answer, the tile view took over');
}

async function main() {
  const run = new h.Run(workRoot, originArg || 'orvela.brenmoor.com');
  try {
    const spkiHash = run.mintPki();
    run.addAccount(serverBin, password);
    const { port } = await run.startServer(serverBin);
    let agentCode = '';
    const proxy = await run.startRecordingProxy(port, (code) => { agentCode = code; });
    const display = await run.startXvfb();
    const agent = run.startAgent(agentBin, display, proxy.address().port, port);
    const browser = await chromium.launchPersistentContext(run.file('chromium-profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--disable-features=WebRtcHideLocalIpsWithMdns', `--ignore-certificate-errors-spki-list=${spkiHash}`],
    });
    try {
      const page = browser.pages()[0] || await browser.newPage();
      page.on('pageerror', (error) => h.log(`page error: ${error.message}`));
      await page.goto(`https://localhost:${port}/console/`);
      // Every change of the WebRTC status goes to the log, for a failure's story.
      await page.exposeFunction('rtcStatusChanged', (text) => h.log(`status: ${text}`));
      await page.evaluate(() => new MutationObserver(() => window.rtcStatusChanged(document.getElementById('webrtc-status').textContent))
        .observe(document.getElementById('webrtc-status'), { childList: true, characterData: true, subtree: true }));
      await h.signIn(page, password);
      const code = await h.waitFor('the agent to register', () => {
        if (agent.exited) throw new Error('the agent exited');
        return agentCode;
      }, 30000, 200);
      await h.claimCode(page, code);
      await h.askAndAllow(page, display, agent);
      h.log('the session is live');
      if (!(await page.isChecked('#use-webrtc'))) throw new Error('"Use WebRTC" is not on by default');
      await webrtcSteps(run, page, display, agent);
      await behindSteps(run, page, display);
      await blockedSteps(run, page, display, agent);
    } finally {
      await browser.close();
    }
    run.finish(null);
  } catch (error) {
    run.finish(error);
  }
}

main();
