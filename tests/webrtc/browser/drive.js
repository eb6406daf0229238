// Drives the test viewer page in Debian's Chromium (never a downloaded
// browser): node drive.js <base URL> <scenario> <result file>.
// Scenarios: "session" (the browser test), "wayland-session" (the same on the
// Wayland test client's colours), "bench" (the benchmark
// figures with every codec offered) and "bench-vp8" (the same offering VP8 only).
const fs = require('fs');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const [baseUrl, scenario, resultPath] = process.argv.slice(2);

async function post(page, route) {
  return page.evaluate(async r => (await fetch(r, {method: 'POST'})).json(), route);
}
async function get(page, route) {
  return page.evaluate(async r => (await fetch(r)).json(), route);
}
const hex = rgb => rgb.map(v => v.toString(16).padStart(2, '0')).join('');

// What /draw paints, as the page's probe point should show it.
const xColours = [['red', [230, 20, 20]], ['green', [20, 200, 40]]];
// The Wayland test client shows only its two sets of colours: these are the
// top-left quadrant's, where the probe point lies.
const waylandColours = [['red', [0xd0, 0x20, 0x20]], ['green', [0x20, 0xb0, 0x40]]];

async function session(page, colours) {
  const result = {};
  const t0 = Date.now();
  const step = name => console.log(`step ${name} at ${Date.now() - t0} ms`);
  result.connected = await page.evaluate(() => connect());
  step('connected');
  for (const [name, rgb] of colours) {
    await post(page, '/draw?rgb=' + hex(rgb));
    result[name + 'SeenAt'] = await page.evaluate(([t]) => waitForColour(t, 5000), [rgb]);
  }
  step('colours');
  // Input while control is not allowed is dropped; a files round trip after it
  // makes sure it has been handled before control is allowed.
  await page.evaluate(() => sendInput([{kind: 'move', x: 0.1, y: 0.1}]));
  result.unknownOp = (await page.evaluate(() => request({op: 'put_file'}))).reply;
  result.clipGetWithoutControl = (await page.evaluate(() => request({op: 'clip_get'}))).reply;
  await post(page, '/control?allowed=1');
  const pointerBefore = JSON.stringify(await get(page, '/pointer'));
  await page.evaluate(() => sendInput({kind: 'move', x: 0.75, y: 0.5}));
  // The move reaches the pointer after the harness has it (on Wayland through
  // the compositor to the client).
  for (let i = 0; i < 100 && (await get(page, '/inputs')).length === 0; ++i) await page.waitForTimeout(20);
  for (let i = 0; i < 100 && JSON.stringify(result.pointer = await get(page, '/pointer')) === pointerBefore; ++i)
    await page.waitForTimeout(20);
  result.inputs = await get(page, '/inputs');
  step('inputs');
  const set = await page.evaluate(() => request({op: 'clip_set', text: 'Grüße ✓ from the engineer'}));
  const got = await page.evaluate(() => request({op: 'clip_get'}));
  step('clipboard');
  result.clipSet = set.reply;
  result.clipGet = got.reply;
  result.repliesAreText = !set.binary && !got.binary;

  // The person's consent ends: from that moment no picture, no input and no
  // clipboard, although the connection itself is still up.
  await post(page, '/halt');
  const settled = await page.evaluate(() => framesDecoded());
  for (let i = 0; i < 30; ++i) {
    await post(page, '/stripes?step=' + i);
    await page.waitForTimeout(33);
  }
  await page.waitForTimeout(300);
  result.framesAfterHalt = (await page.evaluate(() => framesDecoded())) - settled;
  await page.evaluate(() => sendInput({kind: 'move', x: 0.25, y: 0.25}));
  result.clipGetAfterHalt = await page.evaluate(() => request({op: 'clip_get'}).then(r => r.reply, () => null));
  result.pointerAfterHalt = await get(page, '/pointer');
  step('halted');
  return result;
}

async function bench(page, onlyCodec) {
  const result = {};
  const t0 = Date.now();
  const step = name => console.log(`step ${name} at ${Date.now() - t0} ms`);
  result.connected = await page.evaluate(c => connect(c), onlyCodec);
  step('connected');
  // Glass to glass: a colour drawn on the X screen until the page sees it.
  const delays = [];
  const colours = [[240, 30, 30], [30, 30, 240], [30, 220, 60], [250, 250, 250]];
  for (let i = 0; i < 20; ++i) {
    const rgb = colours[i % colours.length];
    const drawn = (await post(page, '/draw?rgb=' + hex(rgb))).at;
    const seen = await page.evaluate(([t]) => waitForColour(t, 3000), [rgb]);
    if (seen > 0) delays.push(seen - drawn);
    await page.waitForTimeout(150 + (i % 3) * 37);
  }
  step('glass to glass');
  delays.sort((a, b) => a - b);
  result.glassToGlassMs = delays;
  // Decoded frames a second under full-screen motion for 20 s, the longest
  // wait between two of them, their mean quantiser and the video's rate.
  await page.evaluate(() => watchFrameGaps());
  const before = await page.evaluate(() => videoCounts());
  const start = Date.now();
  for (let step = 0; Date.now() - start < 20000; ++step) {
    await post(page, '/stripes?step=' + step);
    const due = start + (step + 1) * (1000 / 30);
    const wait = due - Date.now();
    if (wait > 0) await page.waitForTimeout(wait);
  }
  const after = await page.evaluate(() => videoCounts());
  const seconds = (Date.now() - start) / 1000;
  const decoded = after.decoded - before.decoded;
  result.decodedFps = decoded / seconds;
  result.meanQp = decoded > 0 ? (after.qpSum - before.qpSum) / decoded : 0;
  result.videoKbps = (after.bytes - before.bytes) * 8 / 1000 / seconds;
  result.nacks = after.nacks;
  result.plis = after.plis;
  result.longestFrameGapMs = await page.evaluate(() => longestFrameGap());
  step('motion');
  return result;
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvela-webrtc-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--autoplay-policy=no-user-gesture-required',
           '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  let result;
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('console', m => console.log('page:', m.text()));
    page.on('pageerror', e => console.log('page error:', e));
    await page.goto(baseUrl + '/');
    const limit = new Promise((_, reject) => setTimeout(() => reject(new Error('scenario timed out')), 150000));
    const scenarios = {
      'session': () => session(page, xColours),
      'wayland-session': () => session(page, waylandColours),
      'bench': () => bench(page),
      'bench-vp8': () => bench(page, 'video/VP8'),
    };
    if (!scenarios[scenario]) throw new Error('no scenario ' + scenario);
    result = await Promise.race([scenarios[scenario](), limit]);
    await page.evaluate(() => { viewer.pc.close(); viewer.pc = null; });
  } catch (e) {
    result = {error: String(e && e.stack || e)};
  } finally {
    console.log('closing the browser');
    await browser.close();
    console.log('browser closed');
    fs.rmSync(profile, {recursive: true, force: true});
  }
  fs.writeFileSync(resultPath, JSON.stringify(result));
  process.exit(0);  // the scenario's time limit would keep node alive
})();
