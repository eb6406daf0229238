// Two server nodes behind haproxy, one Redis: the real agent on Xvfb and the
// console in headless Chromium reach the nodes only through haproxy, which
// hands each request to the next node in turn (round robin, no stickiness;
// TLS ends at haproxy with the test's own certificate and haproxy checks
// each node's certificate against the test CA). The engineer signs in,
// claims the code, the person allows, the screen shows on the canvas and a
// click reaches a test window; both nodes must have served the console.
// Then one node is killed and the session carries on through the other: a
// moved window shows on the canvas and another click arrives.
//
// Usage: node two-nodes.js SERVER AGENT WORKDIR [ORIGIN_HOST]
'use strict';

const crypto = require('crypto');
const fs = require('fs');

const {
  log, waitFor, xdotool, freePort, Run, waitForCanvasMatch, agentWindow, startTestWindow, signIn, claimCode,
  askAndAllow,
} = require('./helpers');

const [serverBin, agentBin, workRoot, originArg] = process.argv.slice(2);
if (!serverBin || !agentBin || !workRoot) {
  console.error('usage: node two-nodes.js SERVER AGENT WORKDIR [ORIGIN_HOST]');
  process.exit(2);
}
const password = crypto.randomBytes(18).toString('base64url');
let run;

async function startRedis() {
  const port = await freePort();
  const redis = run.start('redis', 'redis-server', ['--bind', '127.0.0.1', '--port', String(port), '--save', '',
    '--appendonly', 'no', '--dir', run.work]);
  await waitFor('redis-server to listen', () => {
    if (redis.exited) throw new Error('redis-server exited');
    return fs.readFileSync(run.file('redis.log'), 'utf8').includes('Ready to accept connections');
  }, 10000, 50);
  return port;
}

// haproxy in HTTP mode: every request goes to the next node that is up; a
// request whose node is gone is sent to the other one.
async function startHaproxy(nodePorts) {
  const port = await freePort();
  fs.writeFileSync(run.file('haproxy.pem'), fs.readFileSync(run.file('server.pem')) + fs.readFileSync(run.file('server.key')));
  const servers = nodePorts.map((nodePort, i) =>
    `  server node${i + 1} 127.0.0.1:${nodePort} ssl verify required ca-file ${run.file('ca.pem')} ` +
    'verifyhost localhost sni str(localhost) check inter 500ms fall 1 rise 2').join('\n');
  fs.writeFileSync(run.file('haproxy.cfg'), `global
  maxconn 1000
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 2
  option redispatch 1
frontend orvela
  bind 127.0.0.1:${port} ssl crt ${run.file('haproxy.pem')}
  default_backend nodes
backend nodes
  balance roundrobin
${servers}
`);
  const haproxy = run.start('haproxy', 'haproxy', ['-db', '-f', run.file('haproxy.cfg')]);
  await waitFor('haproxy to listen', async () => {
    if (haproxy.exited) throw new Error('haproxy exited: ' + fs.readFileSync(run.file('haproxy.log'), 'utf8'));
    return new Promise((resolve) => {
      const socket = require('net').connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
  }, 10000, 100);
  return port;
}

// Console requests a node's access log shows as answered 200.
function consoleHits(name) {
  return (fs.readFileSync(run.file(`${name}.log`), 'utf8').match(/ \/console\/api\/\S+ 200$/gm) || []).length;
}

async function clickAndCheck(page, display, x, y, clicksBefore) {
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * (x / 1280), box.y + box.height * (y / 800));
  await waitFor('the click to reach the test window', () =>
    (fs.readFileSync(run.file('xev.log'), 'utf8').match(/ButtonPress event/g) || []).length > clicksBefore, 20000, 200);
  const [, px, py] = /x:(\d+) y:(\d+)/.exec(xdotool(display, ['getmouselocation'])).map(Number);
  if (Math.abs(px - x) > 16 || Math.abs(py - y) > 16) throw new Error(`the pointer is at ${px},${py}, not ${x},${y}`);
}

async function main() {
  run = new Run(workRoot, originArg || 'orvela.brenmoor.com');
  const spkiHash = run.mintPki();
  run.addAccount(serverBin, password);
  const redisPort = await startRedis();
  const store = ['--store', `redis://127.0.0.1:${redisPort}`];
  const nodes = [await run.startServer(serverBin, 'node1', store), await run.startServer(serverBin, 'node2', store)];
  const port = await startHaproxy(nodes.map((node) => node.port));
  log(`nodes on ${nodes.map((node) => node.port).join(' and ')}, haproxy on ${port}, Redis on ${redisPort}`);

  let agentCode = '';
  const proxy = await run.startRecordingProxy(port, (code) => { agentCode = code; });
  const display = await run.startXvfb();
  const agent = run.startAgent(agentBin, display, proxy.address().port, port);

  const browser = await run.launchBrowser(spkiHash);
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (error) => log(`page error: ${error.message}`));
    page.on('console', (message) => { if (message.type() === 'error') log(`console: ${message.text()}`); });
    await page.goto(`https://localhost:${port}/console/`);
    await signIn(page, password);
    log('signed in through haproxy');
    await waitFor('the agent to register', () => {
      if (agent.exited) throw new Error('the agent exited');
      return agentCode;
    }, 30000, 300);
    await claimCode(page, agentCode);
    log('code claimed');
    await askAndAllow(page, display, agent);
    log('the console shows the session live');

    const window = await startTestWindow(run, display);
    try {
      // The screen over the tile path, which is what crosses the nodes through Redis.
      if (await page.isChecked('#use-webrtc').catch(() => false)) await page.uncheck('#use-webrtc');
      await page.waitForSelector('#viewer-status[data-state="live"]', { timeout: 20000 });
      await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
      await page.check('#control');
      await page.waitForSelector('#viewer-status[data-state="control"]');
      await clickAndCheck(page, display, 960, 600, 0);
      log('a click reached the test window');
      const hits = ['node1', 'node2'].map(consoleHits);
      if (hits.some((n) => n === 0)) throw new Error(`the console was not served by both nodes (${hits.join(' and ')} answers)`);
      log(`both nodes served the signed-in console (${hits.join(' and ')} answers)`);

      // One node dies; the session carries on through the other.
      nodes[0].child.kill('SIGKILL');
      await waitFor('node1 to be gone', () => nodes[0].child.exited, 5000, 50);
      log('node1 killed');
      window.moveTo(200, 120);
      await waitForCanvasMatch(run, page, display, agentWindow(display, agent).rect);
      const before = (fs.readFileSync(run.file('xev.log'), 'utf8').match(/ButtonPress event/g) || []).length;
      await clickAndCheck(page, display, 400, 240, before);
      log('after node1 died the canvas follows the screen and a click still arrives');
      if (agent.exited) throw new Error('the agent exited');
    } finally {
      window.stop();
    }
  } finally {
    await browser.close();
  }
}

main().then(() => run.finish(null), (error) => {
  if (!run) {
    console.error(`[e2e] FAILED: ${error.stack || error}`);
    process.exit(1);
  }
  run.finish(error, [], ['node1', 'node2', 'haproxy', 'redis', 'agent']);
});
