// The console's screen measured end to end, driven by orvela_bench
// (bench/console/ConsoleBench.cpp), which has already started the private
// Xvfb, the orvela-server and the painter that draws on the Xvfb. This script
// starts the real agent behind a loopback proxy that reads the agent's code
// from its registration reply (as the person would read it out) and counts
// the tile bundles the agent POSTs, then drives the console in Debian's
// headless Chromium: sign in, claim the code, ask, press Allow on the agent,
// and watch the canvas. With control on, keys pressed in the page are timed
// until the agent has typed them into a test window (xev) on the Xvfb.
//
// Usage: node console-bench.js CONFIG.json RESULT.json
// The engineer's password comes in ORVELA_BENCH_PASSWORD. The browser trusts
// the server through the pin of the server's own key
// (--ignore-certificate-errors-spki-list); no check is switched off.
'use strict';

const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = require('playwright-core');
const { askAndAllow, sleep, waitFor } = require('../../tests/e2e/helpers');
const { startRelay } = require('../../tests/e2e/relay');

const [configPath, resultPath] = process.argv.slice(2);
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
const password = process.env.ORVELA_BENCH_PASSWORD;
const { provider, origin, engineerName, work } = config;

const LATENCY_CHANGES = 20;
const QUIET_MS = 10000;
const AREA_MS = 10000;
const AREA_EVERY_MS = 200;
const FULL_CHANGES = 8;
const FULL_EVERY_MS = 1500;
const MOTION_MS = 10000;
const KEY_PRESSES = 20;

const children = [];
const now = () => performance.timeOrigin + performance.now();
const median = (values) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const percentile = (sorted, share) => sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];

function log(message) {
  console.log(`[bench ${new Date().toISOString().slice(11, 23)}] ${message}`);
}

// The painter in orvela_bench: its JSON answer (see PainterService).
function painter(route) {
  return new Promise((resolve, reject) => {
    const req = http.request(config.painterUrl + route, { method: 'POST' }, (res) => {
      let data = '';
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(data))));
    });
    req.on('error', reject);
    req.end();
  });
}

// The wall-clock time (ms) the painter took just before it drew.
async function paint(route) {
  return (await painter(route)).at;
}

// Every frame POST the agent makes, as the server receives it: its body's
// bytes, when it began and ended, and the bundle's width and tile count.
const framePosts = [];

function bundleFacts(body) {
  try {
    const length = body.readUInt32LE(0);
    const header = JSON.parse(body.subarray(4, 4 + length).toString('utf8'));
    return { w: header.w, h: header.h, tiles: header.tiles.length, whole: !!header.whole };
  } catch (e) {
    return {};
  }
}

// The loopback relay between the agent and the server (its provider host),
// recording each frame POST.
function startProxy(onCode) {
  return startRelay({
    serverPort: config.serverPort, onCode, now,
    ca: fs.readFileSync(config.caFile), key: fs.readFileSync(config.keyFile), cert: fs.readFileSync(config.certFile),
    observe: (req, body, began) => {
      if (!req.url.startsWith('/ktrmm/ov/frame')) return null;
      const record = { began, ended: now(), bytes: body.length, ...bundleFacts(body) };
      framePosts.push(record);
      return () => { record.answered = now(); };
    },
  });
}

function startAgent(proxyPort) {
  const tagged = path.join(work, `Orvela@${provider}`);
  fs.symlinkSync(path.resolve(config.agentBin), tagged);
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  const out = fs.openSync(path.join(work, 'agent.log'), 'w');
  const agent = spawn(tagged, [], {
    stdio: ['ignore', out, out],
    env: {
      ...process.env,
      DISPLAY: config.display,
      HOME: home,
      XDG_CACHE_HOME: path.join(home, '.cache'),
      QT_QPA_PLATFORM: 'xcb',
      ORVELA_CA_FILE: config.caFile,
      ORVELA_CONNECT_TO: `${provider}:443:127.0.0.1:${proxyPort},${origin}:443:127.0.0.1:${config.serverPort}`,
    },
  });
  agent.exited = false;
  agent.on('exit', () => { agent.exited = true; });
  children.push(agent);
  return agent;
}

// A test window (xev) on the Xvfb that takes the keys the agent types: each
// key press it reports is stamped with the time its line reached this
// process. Answers { arrivals, focus() }.
async function startKeyWindow() {
  const env = { ...process.env, DISPLAY: config.display };
  const xev = spawn('stdbuf', ['-oL', 'xev', '-event', 'keyboard', '-geometry', '320x200+40+40', '-name', 'orvela-bench-keys'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  xev.exited = false;
  xev.on('exit', () => { xev.exited = true; });
  children.push(xev);
  const arrivals = [];
  let rest = '', pressed = false;
  xev.stdout.on('data', (chunk) => {
    const at = now();
    const lines = (rest + chunk.toString('latin1')).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (line.startsWith('KeyPress event')) pressed = true;
      else if (line.startsWith('KeyRelease event')) pressed = false;
      const key = /\(keysym 0x[0-9a-f]+, (\w+)\)/.exec(line);
      if (key && pressed) {
        arrivals.push({ key: key[1], at });
        pressed = false;
      }
    }
  });
  const xdotool = (args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
  const id = await waitFor('the key window', () => {
    try { return xdotool(['search', '--name', 'orvela-bench-keys']).split('\n')[0]; } catch (e) { return null; }
  }, 10000, 100);
  return { arrivals, focus: () => xdotool(['windowfocus', '--sync', id]) };
}

// Letters typed in the page with control on, from the page's keydown to the
// key press reaching the key window on the Xvfb.
async function measureKeys(page, keys) {
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]', { timeout: 10000 });
  await sleep(500);
  const delays = [];
  let missed = 0;
  for (let i = 0; i < KEY_PRESSES; ++i) {
    const letter = String.fromCharCode(97 + (i % 26));
    // Without a window manager the agent's own window may take the focus as
    // its status changes: handed back before each press, outside the timing.
    keys.focus();
    const before = keys.arrivals.length;
    await page.keyboard.press(letter);
    const arrived = await waitFor(`the key ${letter}`, () => keys.arrivals.slice(before).find((a) => a.key === letter), 3000, 5)
      .catch(() => null);
    const down = await page.evaluate(() => window.benchKeyDowns[window.benchKeyDowns.length - 1]);
    if (arrived) delays.push(arrived.at - down); else ++missed;
    // Uneven pauses, so presses fall at every point of the agent's cycle.
    await sleep(150 + ((i * 37) % 150));
  }
  await page.uncheck('#control');
  await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 10000 });
  delays.sort((a, b) => a - b);
  return { delaysMs: delays, missed, p50: delays.length ? percentile(delays, 0.5) : null,
           p95: delays.length ? percentile(delays, 0.95) : null };
}

// The agent's processor time so far, in seconds (user and system).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

// The agent's resident memory now, in MB (1,000,000 bytes).
function rssMb(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return line ? Number(line.split(/\s+/)[1]) * 1024 / 1e6 : null;
}

function cpuMeter(pid) {
  const cpu = cpuSeconds(pid);
  const at = now();
  return () => (100 * (cpuSeconds(pid) - cpu)) / ((now() - at) / 1000);
}

// Runs in the page before the console's own script: stamps each screen long
// poll (sent, answered, body read, tiles decoded, drawn) so the time from a
// change to the canvas can be split into its parts, and offers a probe that
// reports when a point of the canvas shows a colour.
function instrumentPage() {
  const clock = () => performance.timeOrigin + performance.now();
  window.benchBundles = [];
  let current = null;
  const originalFetch = window.fetch;
  // The WebRTC set-up's stages: the offer posted, the agent's answer seen,
  // ICE and DTLS connected (below), the first frame presented (the status
  // turns "playing").
  window.benchRtc = {};
  // A signalling request sent at `sent` and answered now: the offer stage's
  // parts (the ICE servers asked for and got, the offer sent and posted) and
  // the agent's answer and candidates seen.
  const stampRtc = (url, sent, response) => {
    const rtc = window.benchRtc;
    if (url.includes('/console/api/rtc/ice-servers') && !rtc.iceServersAsked) {
      rtc.iceServersAsked = sent;
      rtc.iceServersGot = clock();
    }
    if (url.includes('/console/api/rtc/offer') && !rtc.offerPosted) {
      rtc.offerSent = sent;
      rtc.offerPosted = clock();
    }
    if (url.includes('/console/api/rtc/answer') && !(rtc.answerSeen && rtc.agentIceSeen)) {
      response.clone().json().then((data) => {
        const now = window.benchRtc;  // the body may come after a new phase began
        if (typeof data.answer === 'string' && !now.answerSeen) now.answerSeen = clock();
        if (Array.isArray(data.ice) && data.ice.length && !now.agentIceSeen) now.agentIceSeen = clock();
      }, () => {});
    }
  };
  // The person's switch as the page sees it, ahead of the console's own
  // handler: the harness's click machinery before it is not the console's.
  document.addEventListener('change', (e) => {
    if (e.target.id === 'use-webrtc' && e.target.checked && !window.benchRtc.switched) window.benchRtc.switched = clock();
  }, true);
  document.addEventListener('DOMContentLoaded', () => {
    const status = document.getElementById('webrtc-status');
    if (!status) return;
    new MutationObserver(() => {
      if (status.dataset.state === 'playing' && !window.benchRtc.playing) window.benchRtc.playing = clock();
    }).observe(status, { attributes: true, attributeFilter: ['data-state'] });
  });
  window.fetch = async function (input, init) {
    const url = String(input);
    if (url.includes('/console/api/rtc/')) {
      const sent = clock();
      const response = await originalFetch.call(this, input, init);
      stampRtc(url, sent, response);
      return response;
    }
    if (!url.includes('/console/api/frame')) return originalFetch.call(this, input, init);
    const record = { sent: clock() };
    const response = await originalFetch.call(this, input, init);
    record.answered = clock();
    record.status = response.status;
    window.benchBundles.push(record);
    const read = response.arrayBuffer.bind(response);
    response.arrayBuffer = async () => {
      const bytes = await read();
      record.read = clock();
      record.bytes = bytes.byteLength;
      current = record;
      return bytes;
    };
    return response;
  };
  const originalDecode = window.createImageBitmap;
  window.createImageBitmap = function (...args) {
    const record = current;
    return originalDecode.apply(this, args).then((image) => {
      if (record) record.decoded = clock();
      return image;
    });
  };
  const originalDraw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const result = originalDraw.apply(this, args);
    if (this.canvas.id === 'screen' && current) current.drawn = clock();
    return result;
  };
  // Each key press, as the page first sees it.
  window.benchKeyDowns = [];
  document.addEventListener('keydown', () => window.benchKeyDowns.push(clock()), true);
  // The console's peer connections, for their decoded-frame counts and the
  // set-up's later stages: ICE connected, then DTLS (the connection's state).
  window.benchPeers = [];
  if (typeof RTCPeerConnection === 'function') {
    const Original = RTCPeerConnection;
    window.RTCPeerConnection = function (...args) {
      const pc = new Original(...args);
      window.benchPeers.push(pc);
      const stampOnce = (key, reached) => () => {
        if (reached() && !window.benchRtc[key]) window.benchRtc[key] = clock();
      };
      pc.addEventListener('iceconnectionstatechange',
        stampOnce('iceConnected', () => pc.iceConnectionState === 'connected'));
      pc.addEventListener('connectionstatechange',
        stampOnce('connected', () => pc.connectionState === 'connected'));
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
  }
  window.benchFramesDecoded = async () => {
    const pc = window.benchPeers[window.benchPeers.length - 1];
    if (!pc) return 0;
    let frames = 0;
    for (const s of (await pc.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded || 0;
    return frames;
  };
  // The video's bytes received so far (RTP payload and headers), and its
  // frames and key frames decoded.
  window.benchVideoCounts = async () => {
    const pc = window.benchPeers[window.benchPeers.length - 1];
    const counts = { bytes: 0, frames: 0, keyFrames: 0 };
    if (!pc) return counts;
    for (const s of (await pc.getStats()).values())
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        counts.bytes += (s.bytesReceived || 0) + (s.headerBytesReceived || 0);
        counts.frames += s.framesDecoded || 0;
        counts.keyFrames += s.keyFramesDecoded || 0;
      }
    return counts;
  };
  // As benchWaitForColour, for the console's video: checked at each frame
  // the video presents.
  window.benchWaitForVideoColour = (rgb, fx, fy, limitMs) => new Promise((resolve) => {
    const video = document.getElementById('screen-video');
    const probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
    const until = clock() + limitMs;
    let frames = 0;
    window.benchLastProbe = null;
    window.benchMatchedFrame = null;
    const check = (_, meta) => {
      const at = clock();
      probe.drawImage(video, Math.floor(video.videoWidth * fx), Math.floor(video.videoHeight * fy), 1, 1, 0, 0, 1, 1);
      const pixel = probe.getImageData(0, 0, 1, 1).data;
      window.benchLastProbe = { rgb: [...pixel.slice(0, 3)], at, frames: ++frames };
      if ([0, 1, 2].every((i) => Math.abs(pixel[i] - rgb[i]) <= 40)) {
        // The frame's own times: its last packet received, and its decoding.
        if (meta && meta.receiveTime) {
          window.benchMatchedFrame = { received: performance.timeOrigin + meta.receiveTime,
                                       decodeMs: (meta.processingDuration || 0) * 1000 };
        }
        return resolve(at);
      }
      if (at > until) return resolve(-1);
      video.requestVideoFrameCallback(check);
    };
    video.requestVideoFrameCallback(check);
    setTimeout(() => resolve(-1), limitMs + 100);  // no frame at all
  });
  // Records each colour the marker's point (fx, fy) turns to, at each
  // animation frame of the canvas or each frame the video presents, until
  // benchStopMarker() answers them as [{at, rgb}] (a video frame's with its
  // own times: `received`, its last packet, and `decodeMs`).
  window.benchWatchMarker = (video, fx, fy) => {
    const probe = new OffscreenCanvas(1, 1).getContext('2d', { willReadFrequently: true });
    const source = document.getElementById(video ? 'screen-video' : 'screen');
    const sightings = [];
    let last = null, watching = true;
    const next = (check) => (video ? source.requestVideoFrameCallback(check) : requestAnimationFrame(check));
    const check = (_, meta) => {
      if (!watching) return;
      const at = clock();
      const width = video ? source.videoWidth : source.width, height = video ? source.videoHeight : source.height;
      probe.drawImage(source, Math.floor(width * fx), Math.floor(height * fy), 1, 1, 0, 0, 1, 1);
      const rgb = [...probe.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      if (!last || rgb.some((v, i) => Math.abs(v - last[i]) > 40)) {
        const times = meta && meta.receiveTime
          ? { received: performance.timeOrigin + meta.receiveTime, decodeMs: (meta.processingDuration || 0) * 1000 }
          : {};
        sightings.push({ at, rgb, ...times });
      }
      last = rgb;
      next(check);
    };
    next(check);
    window.benchStopMarker = () => { watching = false; return sightings; };
  };
  // Resolves with the wall-clock time of the first animation frame (just
  // before painting) at which the canvas's point at (fx, fy) shows `rgb`, or -1.
  window.benchWaitForColour = (rgb, fx, fy, limitMs) => new Promise((resolve) => {
    const canvas = document.getElementById('screen');
    const context = canvas.getContext('2d');
    const until = clock() + limitMs;
    const check = () => {
      const at = clock();
      const pixel = context.getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data;
      if ([0, 1, 2].every((i) => Math.abs(pixel[i] - rgb[i]) <= 40)) return resolve(at);
      if (at > until) return resolve(-1);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

async function signInAndClaim(page, codeReady, agent) {
  await page.goto(`https://localhost:${config.serverPort}/console/`);
  await page.fill('#sign-in-name', engineerName);
  await page.fill('#sign-in-password', password);
  await page.click('#sign-in-form button[type=submit]');
  await page.waitForSelector('#start:not([hidden])');
  const code = await waitFor('the agent to register', () => {
    if (agent.exited) throw new Error('the agent exited');
    return codeReady();
  }, 30000, 200);
  await page.fill('#code', code);
  await page.click('#code-form button[type=submit]');
  await page.waitForSelector('#session:not([hidden])');
  log('code claimed');
}

// The tile bundle that brought a change seen at `seen`: the last one drawn
// before it, and the frame POST the server had just received before
// answering the viewer with it.
function splitDelay(drawnAt, seen, bundles) {
  const bundle = bundles.filter((b) => b.drawn && b.drawn <= seen && b.drawn >= drawnAt).pop();
  if (!bundle) return null;
  const post = framePosts.filter((p) => p.ended <= bundle.answered && p.ended >= drawnAt).pop();
  if (!post) return null;
  return {
    agent: post.began - drawnAt,        // waiting for the cycle, capture, encoding
    upload: post.ended - post.began,    // the POST body through the proxy
    toViewer: bundle.answered - post.ended,  // server, proxy, and the viewer's long poll
    body: bundle.read - bundle.answered,
    decode: bundle.decoded - bundle.read,
    draw: bundle.drawn - bundle.decoded,
    toScreen: seen - bundle.drawn,      // until the next animation frame shows it
  };
}

async function measureLatency(page, video) {
  const colours = [[240, 30, 30], [30, 30, 240], [30, 220, 60], [250, 250, 250]];
  const delays = [];
  const parts = [];
  let missed = 0;
  const missedColours = [];
  let lastDrawn = NaN;
  for (let i = 0; i < LATENCY_CHANGES; ++i) {
    const rgb = colours[i % colours.length];
    const hex = rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
    const seenPromise = video ? page.evaluate(([c]) => benchWaitForVideoColour(c, 0.25, 0.25, 3000), [rgb])
      : page.evaluate(([c]) => benchWaitForColour(c, 0.25, 0.25, 3000), [rgb]);
    const previousDrawn = lastDrawn;
    const drawn = await paint(`/square?rgb=${hex}`);
    lastDrawn = drawn;
    const seen = await seenPromise;
    if (seen < 0) {
      ++missed;
      // What the video last showed there, and how many frames it presented.
      const last = video ? await page.evaluate(() => window.benchLastProbe) : null;
      missedColours.push(last ? { hex, last: last.rgb, frames: last.frames, lastAfterMs: Math.round(last.at - drawn) } : hex);
      continue;
    }
    delays.push(seen - drawn);
    if (video) {
      const frame = await page.evaluate(() => window.benchMatchedFrame);
      // With the change's own delay and its distance from the one before, so
      // that a slow change can be told apart and placed in the agent's cycle.
      if (frame) parts.push({ delay: seen - drawn, sincePrevious: drawn - previousDrawn, toReceived: frame.received - drawn,
                              decode: frame.decodeMs, toScreen: seen - frame.received - frame.decodeMs });
    } else {
      const split = splitDelay(drawn, seen, await page.evaluate(() => window.benchBundles));
      if (split) parts.push(split);
    }
    // Uneven pauses, so changes fall at every point of the agent's cycle.
    await sleep(250 + ((i * 53) % 200));
  }
  delays.sort((a, b) => a - b);
  const breakdown = {};
  // The video's: the agent and the network until the frame's last packet
  // came, the browser's decoding, and until the frame was presented.
  for (const key of ['agent', 'upload', 'toViewer', 'body', 'decode', 'draw', 'toScreen', 'toReceived'])
    breakdown[key] = median(parts.map((p) => p[key]).filter((v) => Number.isFinite(v)));
  return { delaysMs: delays, missed, missedColours, p50: delays.length ? percentile(delays, 0.5) : null,
           p95: delays.length ? percentile(delays, 0.95) : null, breakdownMs: breakdown, splitSamples: parts.length,
           partsMs: parts.map((p) => Object.fromEntries(Object.entries(p).map(([k, v]) => [k, Math.round(v * 10) / 10]))) };
}

// Frame POST bodies that began inside [from, to).
function postsBetween(from, to) {
  return framePosts.filter((p) => p.began >= from && p.began < to);
}
const bytesOf = (posts) => posts.reduce((sum, p) => sum + p.bytes, 0);

// What the agent posts over QUIET_MS with nothing drawn.
async function stillBytes() {
  const from = now();
  await sleep(QUIET_MS);
  const to = now();
  const posts = postsBetween(from, to);
  return { bytesPerSecond: bytesOf(posts) / ((to - from) / 1000), posts: posts.length };
}

async function measureBytes(page, agent) {
  const result = {};
  // A document-like picture, then nothing changes.
  await paint('/document?step=0');
  await sleep(3000);
  const stillCpu = cpuMeter(agent.pid);
  result.static = { ...await stillBytes(), cpuPercent: stillCpu() };
  log(`static: ${JSON.stringify(result.static)}`);

  // Still, with the engineer holding control: the agent keeps exchanging so
  // that their input is not held up, one tile at a time.
  await page.check('#control');
  await page.waitForSelector('#viewer-status[data-state="control"]', { timeout: 10000 });
  await sleep(1000);
  result.staticControl = await stillBytes();
  log(`static with control: ${JSON.stringify(result.staticControl)}`);
  await page.uncheck('#control');
  await sleep(1000);

  // A 200 x 30 area over that picture, changing five times a second.
  const cpu = cpuMeter(agent.pid);
  const from = now();
  for (let step = 1; now() - from < AREA_MS; ++step) {
    await paint(`/area?step=${step}`);
    const wait = from + step * AREA_EVERY_MS - now();
    if (wait > 0) await sleep(wait);
  }
  const to = now();
  await sleep(500);  // the last change's bundle
  const posts = postsBetween(from, to + 500);
  result.area = { bytesPerSecond: bytesOf(posts) / ((to - from) / 1000), posts: posts.length, cpuPercent: cpu(),
                  meanTiles: posts.reduce((s, p) => s + (p.tiles || 0), 0) / Math.max(1, posts.length),
                  meanBytes: bytesOf(posts) / Math.max(1, posts.length) };
  log(`area: ${JSON.stringify(result.area)}`);

  // The whole screen changing to another document-like picture, one change
  // at a time; each change's bytes are those of the POSTs that followed it.
  const perChange = [];
  let widest = 0, tallest = 0;
  for (let step = 1; step <= FULL_CHANGES; ++step) {
    const drawn = await paint(`/document?step=${step}`);
    await sleep(FULL_EVERY_MS);
    const after = postsBetween(drawn, drawn + FULL_EVERY_MS);
    perChange.push(bytesOf(after));
    for (const p of after) { widest = Math.max(widest, p.w || 0); tallest = Math.max(tallest, p.h || 0); }
  }
  perChange.sort((a, b) => a - b);
  result.full = { bytesPerFrame: median(perChange), largest: perChange[perChange.length - 1], width: widest,
                  height: tallest, changes: perChange };
  log(`full: ${JSON.stringify(result.full)}`);
  return result;
}

// Glass-to-glass under motion, from the marker: each picture (step 1, 2, ...
// drawn at drawnAt[step - 1]) counts when its marker colour showed after it
// was drawn and before that colour's next turn; pictures the viewer skipped
// do not count. As the peers' benchmark reckons it. With the video's frame
// times, each counted picture's delay splits as the colour change's does.
function motionDelays(drawnAt, sightings, end) {
  const turn = config.markerColours.length;
  const delays = [];
  const parts = [];
  drawnAt.forEach((drawn, i) => {
    const colour = config.markerColours[(i + 1) % turn];
    const rgb = [colour >> 16, (colour >> 8) & 0xff, colour & 0xff];
    const until = i + turn < drawnAt.length ? drawnAt[i + turn] : end;
    const seen = sightings.find((s) => s.at >= drawn && s.at < until && s.rgb.every((v, c) => Math.abs(v - rgb[c]) <= 40));
    if (!seen) return;
    delays.push(seen.at - drawn);
    if (Number.isFinite(seen.received))
      parts.push({ toReceived: seen.received - drawn, decode: seen.decodeMs, toScreen: seen.at - seen.received - seen.decodeMs });
  });
  const breakdown = {};
  for (const key of ['toReceived', 'decode', 'toScreen']) breakdown[key] = parts.length ? median(parts.map((p) => p[key])) : null;
  return { delays: delays.sort((a, b) => a - b), breakdown };
}

// The document picture scrolling 30 lines a second for MOTION_MS: the agent's
// CPU, the tile bundles the console drew (or the frames its video decoded) a
// second, the bytes the tile path sent meanwhile, and glass to glass.
async function measureMotion(page, agent, video) {
  await paint('/document?step=0');
  const bundlesBefore = await page.evaluate(() => window.benchBundles.filter((b) => b.drawn).length);
  const framesBefore = video ? await page.evaluate(() => benchFramesDecoded()) : 0;
  await page.evaluate(([v, [fx, fy]]) => benchWatchMarker(v, fx, fy), [video, config.markerAt]);
  const cpu = cpuMeter(agent.pid);
  const from = now();
  // Painted on the painter's side, as for the peers: this loop's timers,
  // beside the browser's traffic, came some 15 ms late and then painted two
  // pictures 3 ms apart.
  const { drawnAt } = await painter(`/motion?ms=${MOTION_MS}&fps=30`);
  const to = now();
  const seconds = (to - from) / 1000;
  const result = { cpuPercent: cpu(), rssMb: rssMb(agent.pid), paintsPerSecond: drawnAt.length / seconds,
                   tileBytesPerSecond: bytesOf(postsBetween(from, to)) / seconds };
  if (video) result.decodedFps = ((await page.evaluate(() => benchFramesDecoded())) - framesBefore) / seconds;
  else result.bundlesPerSecond = ((await page.evaluate(() => window.benchBundles.filter((b) => b.drawn).length)) - bundlesBefore) / seconds;
  await sleep(500);  // pictures still on their way count
  const { delays, breakdown } = motionDelays(drawnAt, await page.evaluate(() => benchStopMarker()), now());
  Object.assign(result, { g2gP50: delays.length ? percentile(delays, 0.5) : null,
                          g2gP95: delays.length ? percentile(delays, 0.95) : null, g2gPictures: delays.length });
  if (video) result.breakdownMs = breakdown;
  return result;
}

// The WebRTC path's bytes, still and with the 200 x 30 area changing five
// times a second: the video's RTP bytes the page received plus the tile
// bundles the agent posted meanwhile (its keep-alive).
async function measureRtcBytes(page) {
  const phase = async (change, ms) => {
    const videoBefore = await page.evaluate(() => benchVideoCounts());
    const from = now();
    for (let step = 1; now() - from < ms; ++step) {
      if (change) await paint(`/area?step=${step}`);
      const wait = from + step * AREA_EVERY_MS - now();
      if (wait > 0) await sleep(wait);
    }
    const to = now();
    const seconds = (to - from) / 1000;
    const video = await page.evaluate(() => benchVideoCounts());
    return { videoBytesPerSecond: (video.bytes - videoBefore.bytes) / seconds,
             videoFrames: video.frames - videoBefore.frames, videoKeyFrames: video.keyFrames - videoBefore.keyFrames,
             tileBytesPerSecond: bytesOf(postsBetween(from, to)) / seconds };
  };
  await paint('/document?step=0');
  await sleep(3000);
  const still = await phase(false, QUIET_MS);
  const area = await phase(true, AREA_MS);
  return { still, area };
}

// "Use WebRTC" back on: the console offers, the video steps in for the canvas.
async function measureWebRtc(page, agent, keys) {
  await page.evaluate(() => { window.benchRtc = {}; });
  const switchedOn = now();
  await page.check('#use-webrtc');
  const playing = await page.waitForSelector('#webrtc-status[data-state="playing"]', { timeout: 30000 })
    .then(() => true, () => false);
  if (!playing) return { error: 'WebRTC did not play: ' + await page.textContent('#webrtc-status') };
  // From the switch (the console asks for ICE servers and offers at once) to
  // the first frame presented, and its stages.
  const stamps = await page.evaluate(() => window.benchRtc);
  const firstPicture = { ms: stamps.playing - stamps.switched, offerMs: stamps.offerPosted - stamps.switched,
                         answerMs: stamps.answerSeen - stamps.offerPosted, connectMs: stamps.playing - stamps.answerSeen,
                         agentIceMs: stamps.agentIceSeen - stamps.answerSeen, iceMs: stamps.iceConnected - stamps.answerSeen, dtlsMs: stamps.connected - stamps.iceConnected,
                         pictureMs: stamps.playing - stamps.connected,
                         clickMs: stamps.switched - switchedOn, iceServersMs: stamps.iceServersGot - stamps.iceServersAsked,
                         offerMadeMs: stamps.offerSent - stamps.iceServersGot, offerPostMs: stamps.offerPosted - stamps.offerSent };
  log(`WebRTC plays: ${JSON.stringify(firstPicture)}`);
  await paint('/fill?rgb=000000');
  await sleep(1500);
  const cpu = cpuMeter(agent.pid);
  const latency = await measureLatency(page, true);
  latency.cpuPercent = cpu();
  log(`WebRTC latency: ${JSON.stringify(latency)}`);
  const keyLatency = await measureKeys(page, keys);
  log(`WebRTC keys: ${JSON.stringify(keyLatency)}`);
  const bytes = await measureRtcBytes(page);
  log(`WebRTC bytes: ${JSON.stringify(bytes)}`);
  const motion = await measureMotion(page, agent, true);
  log(`WebRTC motion: ${JSON.stringify(motion)}`);
  return { firstPicture, latency, keys: keyLatency, bytes, motion };
}

async function main() {
  const spki = execFileSync('openssl', ['pkey', '-in', config.keyFile, '-pubout', '-outform', 'DER']);
  const spkiHash = crypto.createHash('sha256').update(spki).digest('base64');
  let code = '';
  const proxy = await startProxy((c) => { code = c; });
  const agent = startAgent(proxy.address().port);
  const browser = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Device pixels: twice the page's, so the canvas asks for the whole 1920 width.
    viewport: { width: 1400, height: 1000 },
    deviceScaleFactor: 2,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash}`],
  });
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (error) => log(`page error: ${error.message}`));
    await page.addInitScript(instrumentPage);
    await signInAndClaim(page, () => code, agent);
    // The tile path alone first: no offer is made while "Use WebRTC" is off.
    const hasWebRtc = await page.evaluate(() => {
      const box = document.getElementById('use-webrtc');
      if (box) box.checked = false;
      return !!box;
    });
    await askAndAllow(page, config.display, agent);
    await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
    await paint('/fill?rgb=000000');
    await sleep(2000);
    const result = { tiles: {} };
    const cpu = cpuMeter(agent.pid);
    result.tiles.latency = await measureLatency(page);
    result.tiles.latency.cpuPercent = cpu();
    log(`latency: ${JSON.stringify(result.tiles.latency)}`);
    const keys = await startKeyWindow();
    result.tiles.keys = await measureKeys(page, keys);
    log(`tile keys: ${JSON.stringify(result.tiles.keys)}`);
    Object.assign(result.tiles, await measureBytes(page, agent));
    result.tiles.motion = await measureMotion(page, agent, false);
    log(`tile motion: ${JSON.stringify(result.tiles.motion)}`);
    if (!config.webrtc) result.webrtc = { error: 'no network namespace of the run\'s own' };
    else if (!hasWebRtc) result.webrtc = { error: 'the console has no "Use WebRTC" switch' };
    else result.webrtc = await measureWebRtc(page, agent, keys);
    if (agent.exited) throw new Error('the agent exited');
    return result;
  } finally {
    await browser.close();
    proxy.close();
    proxy.closeAllConnections();
  }
}

function stopAll() {
  for (const child of children) if (!child.exited) child.kill('SIGTERM');
}

const limit = setTimeout(() => {
  fs.writeFileSync(resultPath, JSON.stringify({ error: 'the console bench timed out' }));
  stopAll();
  process.exit(1);
}, 360000);

main().then((result) => {
  clearTimeout(limit);
  stopAll();
  fs.writeFileSync(resultPath, JSON.stringify(result));
  log('done');
  process.exit(0);
}, (error) => {
  clearTimeout(limit);
  stopAll();
  const agentLog = path.join(work, 'agent.log');
  const tail = fs.existsSync(agentLog) ? fs.readFileSync(agentLog, 'utf8').slice(-2000) : '';
  fs.writeFileSync(resultPath, JSON.stringify({ error: `${error.stack || error}\n--- agent.log ---\n${tail}` }));
  process.exit(1);
});
