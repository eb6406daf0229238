// The console's tile view of a Wayland desktop: the real agent on the tests'
// headless sway (Qt's wayland platform, the portal's screen cast, the virtual
// pointer and keyboard), the reference server, and the engineer's console in
// headless Chromium. The person allows the view with Return in the agent's
// window; the canvas shows the test client's colours and their swap; once
// control is on, a click and typed text from the console reach the client.
// Started inside the session by tests/wayland's WaylandConsoleTest.
//
// Usage: node console-wayland.js SERVER AGENT TEST_CLIENT WORKDIR [ORIGIN_HOST]
'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');

const { log, waitFor, Run, signIn, claimCode, askAndAllow } = require('./helpers');

const [serverBin, agentBin, clientBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !clientBin || !workRoot) {
  console.error('usage: node console-wayland.js SERVER AGENT TEST_CLIENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}
const origin = originArg || 'orvela.brenmoor.com';
const password = crypto.randomBytes(18).toString('base64url');
// The test client's top-left quadrant in its first and its second colours.
const firstTopLeft = [0xd0, 0x20, 0x20];
const secondTopLeft = [0x20, 0xb0, 0x40];

let run;

// Where sway placed the window of process `pid`, in output pixels.
function windowRect(pid) {
  const find = (node) => {
    if (node.pid === pid) return node.rect;
    for (const child of [...(node.nodes || []), ...(node.floating_nodes || [])]) {
      const rect = find(child);
      if (rect) return rect;
    }
    return null;
  };
  return find(JSON.parse(execFileSync('swaymsg', ['-t', 'get_tree', '-r'], { encoding: 'utf8' })));
}

// The canvas's colour at output pixel (x, y).
async function canvasColour(page, x, y) {
  return page.evaluate(({ x, y }) => {
    const canvas = document.getElementById('screen');
    const at = [Math.floor(x * canvas.width / 1280), Math.floor(y * canvas.height / 800)];
    return Array.from(canvas.getContext('2d').getImageData(at[0], at[1], 1, 1).data.slice(0, 3));
  }, { x, y });
}

async function waitForCanvasColour(page, x, y, rgb, what) {
  let seen = null;
  await waitFor(what, async () => {
    seen = await canvasColour(page, x, y);
    return seen.every((v, i) => Math.abs(v - rgb[i]) <= 40);
  }, 15000, 200).catch((error) => { throw new Error(`${error.message}: the canvas shows ${seen}`); });
}

function clientSaw(pattern) {
  return pattern.test(fs.readFileSync(run.file('client.log'), 'utf8'));
}

async function main() {
  run = new Run(workRoot, origin);
  const spkiHash = run.mintPki();
  run.addAccount(serverBin, password);
  const { port } = await run.startServer(serverBin);
  let agentCode = '';
  const proxy = await run.startRecordingProxy(port, (code) => { agentCode = code; });
  const client = run.start('client', clientBin, ['orvela-test-client']);
  await waitFor('the test client to paint', () => clientSaw(/^painted 1$/m), 10000, 100);
  const agent = run.startAgent(agentBin, null, proxy.address().port, port);

  const browser = await run.launchBrowser(spkiHash);
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (error) => log(`page error: ${error.message}`));
    await page.goto(`https://localhost:${port}/console/`);
    await signIn(page, password);
    await waitFor('the agent to register', () => {
      if (agent.exited) throw new Error('the agent exited');
      return agentCode;
    }, 30000, 300);
    await claimCode(page, agentCode);
    await askAndAllow(page, null, agent);
    log('the session is live');

    // The tile path: this test is about the portal's capture reaching the canvas.
    if (await page.isChecked('#use-webrtc').catch(() => false)) await page.uncheck('#use-webrtc');
    await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
    // sway tiles the agent's window beside the client's: look where the client is.
    const rect = windowRect(client.pid);
    if (!rect) throw new Error('sway has no window of the test client');
    const probe = { x: rect.x + Math.floor(rect.width / 4), y: rect.y + Math.floor(rect.height / 4) };
    await waitForCanvasColour(page, probe.x, probe.y, firstTopLeft, 'the canvas to show the client');
    process.kill(client.pid, 'SIGUSR1');
    await waitForCanvasColour(page, probe.x, probe.y, secondTopLeft, 'the canvas to show the swap');
    log(`the canvas shows the client at ${JSON.stringify(rect)} and its change`);

    // Control: a click on the client's quadrant gives it the focus, then keys.
    await page.check('#control');
    await page.waitForSelector('#viewer-status[data-state="control"]');
    const box = await page.locator('#screen').boundingBox();
    const point = [box.x + box.width * (probe.x / 1280), box.y + box.height * (probe.y / 800)];
    // The headless sway has no pointer until the agent's first input makes
    // its virtual one; a client learns of it only then, so the first move
    // goes before the click (a person's desktop has a pointer already).
    await page.mouse.move(point[0], point[1]);
    await waitFor('the client to get a pointer', () => clientSaw(/^seat pointer$/m), 15000, 200);
    await page.mouse.click(point[0], point[1]);
    await waitFor('the click to reach the client', () => clientSaw(/^button 272 0$/m), 15000, 200);
    await page.keyboard.type('hi');
    await waitFor('the keys to reach the client', () => clientSaw(/^key 68 1 h$/m) && clientSaw(/^key 69 1 i$/m),
      15000, 200);
    const motions = fs.readFileSync(run.file('client.log'), 'utf8').match(/^motion \d+ \d+$/mg) || [];
    const [, mx, my] = motions[motions.length - 1].split(' ').map(Number);
    const want = { x: probe.x - rect.x, y: probe.y - rect.y };
    if (Math.abs(mx - want.x) > 8 || Math.abs(my - want.y) > 8)
      throw new Error(`the click landed at ${mx},${my} in the client, not ${want.x},${want.y}`);
    log('a click and typed text reached the client');

    page.on('dialog', (dialog) => dialog.accept());  // the console asks before ending
    await page.click('#end');
    await page.waitForSelector('#session-status[data-state="ended"]');
    if (agent.exited) throw new Error('the agent exited');
  } finally {
    await browser.close();
  }
}

main().then(() => run.finish(null, [], ['server', 'agent', 'client']), (error) => {
  if (!run) {
    console.error(`[e2e] FAILED: ${error.stack || error}`);
    process.exit(1);
  }
  run.finish(error, [], ['server', 'agent', 'client']);
});
