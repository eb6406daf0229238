// A long live session on one machine, to find slow leaks: the real agent on
// a private Xvfb, the reference server in both roles, and this script as the
// engineer (the console's own API over HTTPS). Once the person allows (a
// Return pressed on the agent's window), control is switched on and, until
// the time is up, a test window steps to and fro (a changing screen), mouse
// moves, clicks and typed text go to it, the performance report is asked
// for as the console's open panel does, and a viewer long-polls the frames.
//
// Every minute it samples the agent's and the server's resident memory,
// open descriptors and threads from /proc, and counts the frames the agent
// sent (its ORVELA_LOG=debug "http" lines) against the frames the server took in
// (its access log); a minute's two counts may differ by the frame in flight,
// so the last count is taken after the screen has been still for 3 s.
//
// The run's processes, certificates and logs live in a fresh run-* folder
// under WORKDIR (the browser tests' Run). samples.csv and summary.md are
// written there; when every goal is met they are copied to WORKDIR with the
// agent's and the server's logs and the run folder goes. The script exits
// non-zero, keeping the run folder, when a goal is missed: resident memory
// grows by 5 MB or more after the first minute, descriptors or threads grow,
// or a frame is not accounted for.
//
// Usage: node soak.js SERVER AGENT WORKDIR [MINUTES=60] [ORIGIN_HOST]
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');

const {
  engineerName, sleep, waitFor, xdotool, Run, testWindowRect, startTestWindow,
} = require('../../tests/e2e/helpers');

const [serverArg, agentArg, workArg, minutesArg, originArg] = process.argv.slice(2);
if (!serverArg || !agentArg || !workArg) {
  console.error('usage: node soak.js SERVER AGENT WORKDIR [MINUTES=60] [ORIGIN_HOST]');
  process.exit(2);
}
const [serverBin, agentBin, workDir] = [serverArg, agentArg, workArg].map((p) => path.resolve(p));
const minutes = Number(minutesArg || 60);
const origin = originArg || 'orvela.brenmoor.com';
const password = crypto.randomBytes(18).toString('base64url');
const rssGoalKiB = 5 * 1024;

const run = new Run(workDir, origin);
const timers = [];
let stopping = false;

function log(message) {
  console.log(`[soak ${new Date().toISOString().slice(11, 19)}] ${message}`);
}

// The engineer's side: the console's API with its sign-in cookie.
class Console {
  constructor(port) {
    this.port = port;
    this.ca = fs.readFileSync(run.file('ca.pem'));
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 4 });
    this.cookie = '';
  }

  request(method, apiPath, body, timeoutMs = 30000) {
    const payload = body === undefined ? null : JSON.stringify(body);
    const headers = { Host: `localhost:${this.port}` };
    if (this.cookie) headers.Cookie = this.cookie;
    if (payload !== null) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(payload);
    }
    return new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port: this.port, path: '/console/api/' + apiPath, method,
        servername: 'localhost', ca: this.ca, headers, agent: this.agent, timeout: timeoutMs }, (res) => {
        const got = [];
        res.on('data', (chunk) => got.push(chunk));
        res.on('end', () => {
          const setCookie = res.headers['set-cookie'];
          if (setCookie) this.cookie = setCookie[0].split(';')[0];
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(got) });
        });
      });
      req.on('timeout', () => req.destroy(new Error(`${apiPath} timed out`)));
      req.on('error', reject);
      req.end(payload);
    });
  }

  async call(method, apiPath, body) {
    const answer = await this.request(method, apiPath, body);
    let data = null;
    try { data = JSON.parse(answer.body.toString('utf8')); } catch (e) { data = null; }
    return { status: answer.status, data: data || {} };
  }
}

function procStats(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return { rssKiB: rss, fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: fs.readdirSync(`/proc/${pid}/task`).length };
}

// Counts matching lines of a growing log, reading only what is new.
class LineCounter {
  constructor(file, patterns) {
    this.file = file;
    this.patterns = patterns;
    this.offset = 0;
    this.rest = '';
    this.counts = Object.fromEntries(Object.keys(patterns).map((name) => [name, 0]));
  }

  update() {
    const fd = fs.openSync(this.file, 'r');
    try {
      const size = fs.fstatSync(fd).size;
      if (size > this.offset) {
        const chunk = Buffer.alloc(size - this.offset);
        fs.readSync(fd, chunk, 0, chunk.length, this.offset);
        this.offset = size;
        const lines = (this.rest + chunk.toString('utf8')).split('\n');
        this.rest = lines.pop();
        for (const line of lines)
          for (const [name, pattern] of Object.entries(this.patterns)) if (pattern.test(line)) ++this.counts[name];
      }
    } finally {
      fs.closeSync(fd);
    }
    return this.counts;
  }
}

// Repeats an async step every `everyMs` until the soak stops; a failing
// step is counted, not fatal.
function every(everyMs, step, errors, name) {
  let running = false;
  const timer = setInterval(async () => {
    if (running || stopping) return;
    running = true;
    try { await step(); } catch (e) { errors[name] = (errors[name] || 0) + 1; } finally { running = false; }
  }, everyMs);
  timers.push(timer);
}

async function main() {
  log(`soaking for ${minutes} min`);
  run.mintPki();
  run.addAccount(serverBin, password);
  const { port, child: server } = await run.startServer(serverBin);
  let code = '';
  const proxy = await run.startRecordingProxy(port, (c) => { code = c; });
  const display = await run.startXvfb();
  log(`server on port ${port}, Xvfb on ${display}`);
  // The agent's http lines count the frames it sent.
  const agent = run.startAgent(agentBin, display, proxy.address().port, port, { ORVELA_LOG: 'debug' });

  const engineer = new Console(port);
  const signIn = await engineer.call('POST', 'signin', { name: engineerName, password });
  if (!signIn.data.ok) throw new Error(`sign-in failed (${signIn.status})`);
  await waitFor('the agent to register', () => {
    if (agent.exited) throw new Error('the agent exited; see agent.log');
    return code;
  }, 30000);
  const attached = await engineer.call('POST', 'attach', { code });
  if (!attached.data.ok) throw new Error(`the code was refused (${attached.status})`);
  const session = attached.data.session.id;
  const asked = await engineer.call('POST', 'ask', { session });
  if (!asked.data.ok) throw new Error(`asking failed (${asked.status})`);

  // The person allows: Return on the agent's window (its Allow button).
  const agentWindow = await waitFor('the agent window', () => {
    try { return xdotool(display, ['search', '--onlyvisible', '--pid', String(agent.pid)]).split('\n')[0]; } catch (e) { return null; }
  }, 15000);
  let state = '';
  for (let attempt = 0; attempt < 6 && state !== 'live'; ++attempt) {
    await sleep(attempt === 0 ? 1500 : 2500);  // the consent screen is painted after the poll
    xdotool(display, ['windowfocus', '--sync', agentWindow]);
    xdotool(display, ['key', 'Return']);
    const deadline = Date.now() + 4000;
    while (Date.now() < deadline && state !== 'live') {
      state = (await engineer.call('GET', `session?s=${encodeURIComponent(session)}`)).data.session?.state || '';
      await sleep(200);
    }
  }
  if (state !== 'live') throw new Error('the session did not become live');
  const control = await engineer.call('POST', 'control', { session, on: true });
  if (!control.data.ok) throw new Error(`control was refused (${control.status})`);
  log('the session is live with control on');

  // The changing screen and the target of the input: a test window stepping
  // one pixel to and fro, away from the agent's own window, with the focus.
  const testWindow = await startTestWindow(run, display);
  xdotool(display, ['windowfocus', '--sync', testWindow.target]);

  const errors = {};
  const seen = { viewerFrames: 0, viewerBytes: 0, perfReports: 0, inputPosts: 0, lastSeq: 0, lastPerfAt: 0 };
  const target = testWindowRect;
  const at = (fx, fy) => ({ x: (target.x + fx * target.w) / 1280, y: (target.y + fy * target.h) / 800 });
  let inputRound = 0;
  every(1000, async () => {
    ++inputRound;
    const events = [];
    for (let i = 0; i < 3; ++i) events.push({ kind: 'move', ...at(Math.random(), Math.random()) });
    if (inputRound % 10 === 0) {
      const spot = at(0.5, 0.5);
      events.push({ kind: 'down', button: 'left', ...spot }, { kind: 'up', button: 'left', ...spot });
    }
    if (inputRound % 15 === 0) events.push({ kind: 'text', text: 'soak' });
    const answer = await engineer.call('POST', 'input', { session, events });
    if (!answer.data.ok) throw new Error(`input answered ${answer.status}`);
    ++seen.inputPosts;
  }, errors, 'input');
  every(2000, async () => {
    const answer = await engineer.call('GET', `perf?s=${encodeURIComponent(session)}`);
    if (!answer.data.ok) throw new Error(`perf answered ${answer.status}`);
    const latestAt = answer.data.latest?.at || 0;
    if (latestAt && latestAt !== seen.lastPerfAt) { seen.lastPerfAt = latestAt; ++seen.perfReports; }
  }, errors, 'perf');
  every(1000, async () => {
    const answer = await engineer.call('GET', `session?s=${encodeURIComponent(session)}`);
    if (answer.data.session?.state !== 'live') throw new Error('the session is no longer live');
  }, errors, 'session');
  const viewer = (async () => {
    while (!stopping) {
      try {
        const answer = await engineer.request('GET', `frame?s=${encodeURIComponent(session)}&after=${seen.lastSeq}&width=1280`, undefined, 40000);
        if (answer.status === 200) {
          seen.lastSeq = Number(answer.headers['x-orvela-seq']);
          ++seen.viewerFrames;
          seen.viewerBytes += answer.body.length;
        } else if (answer.status !== 204) {
          errors.viewer = (errors.viewer || 0) + 1;
          await sleep(1000);
        }
      } catch (e) {
        errors.viewer = (errors.viewer || 0) + 1;
        await sleep(1000);
      }
    }
  })();

  const agentFrames = new LineCounter(run.file('agent.log'), {
    sent: /^orvela http: POST \S+\/ktrmm\/ov\/frame -> 200 /, failed: /^orvela http: POST \S+\/ktrmm\/ov\/frame -> (?!200 )/,
    perf: /^orvela http: POST \S+\/ktrmm\/ov\/perf -> 200 /,
  });
  const serverFrames = new LineCounter(run.file('server.log'), {
    taken: / POST \/ktrmm\/ov\/frame 200$/, refused: / POST \/ktrmm\/ov\/frame (?!200$)\d+$/,
  });
  const samples = [];
  const csv = run.file('samples.csv');
  fs.writeFileSync(csv, 'minute,agent_rss_kib,agent_fds,agent_threads,server_rss_kib,server_fds,server_threads,' +
    'frames_sent,frames_taken,frames_failed,frames_refused,viewer_frames,perf_posts,input_posts,load1\n');
  const sample = (minute) => {
    if (agent.exited) throw new Error('the agent exited');
    if (server.exited) throw new Error('the server exited');
    const a = procStats(agent.pid), s = procStats(server.pid);
    const af = agentFrames.update(), sf = serverFrames.update();
    const row = { minute, agent: a, server: s, sent: af.sent, failed: af.failed, perf: af.perf, taken: sf.taken,
      refused: sf.refused, viewer: seen.viewerFrames, input: seen.inputPosts, load: os.loadavg()[0] };
    samples.push(row);
    fs.appendFileSync(csv, [minute, a.rssKiB, a.fds, a.threads, s.rssKiB, s.fds, s.threads, af.sent, sf.taken,
      af.failed, sf.refused, seen.viewerFrames, af.perf, seen.inputPosts, row.load.toFixed(1)].join(',') + '\n');
    log(`min ${minute}: agent ${a.rssKiB} KiB ${a.fds} fds ${a.threads} threads; server ${s.rssKiB} KiB ${s.fds} fds ` +
      `${s.threads} threads; frames ${af.sent} sent / ${sf.taken} taken; load ${row.load.toFixed(1)}`);
  };

  const began = Date.now();
  sample(0);
  for (let minute = 1; minute <= minutes; ++minute) {
    await sleep(Math.max(0, began + minute * 60000 - Date.now()));
    if (minute === minutes) {
      // Quiet the screen so no frame is in flight at the last count.
      stopping = true;
      for (const timer of timers) clearInterval(timer);
      testWindow.stop();
      await sleep(3000);
    }
    sample(minute);
  }
  await viewer;
  await engineer.call('POST', 'end', { session });
  return { samples, errors, seen };
}

function verdict({ samples, errors, seen }) {
  const first = samples[Math.min(1, samples.length - 1)], last = samples[samples.length - 1];
  const peak = (rows, pick) => Math.max(...rows.map(pick));
  // Descriptors and threads come and go with connections and requests in
  // flight: growth is a later peak above the early one, not one sample's noise.
  const early = samples.filter((r) => r.minute >= 1 && r.minute <= 10);
  const late = samples.slice(-10).filter((r) => r.minute >= 1);
  const noGrowth = (name, pick) => [`${name} do not grow`, peak(late, pick) <= peak(early, pick),
    `peak ${peak(early, pick)} in minutes 1-10, ${peak(late, pick)} in the last 10`];
  const checks = [
    [`agent RSS growth after minute 1 under 5 MB`, last.agent.rssKiB - first.agent.rssKiB < rssGoalKiB,
      `${last.agent.rssKiB - first.agent.rssKiB} KiB (peak ${peak(samples, (r) => r.agent.rssKiB)} KiB)`],
    [`server RSS growth after minute 1 under 5 MB`, last.server.rssKiB - first.server.rssKiB < rssGoalKiB,
      `${last.server.rssKiB - first.server.rssKiB} KiB (peak ${peak(samples, (r) => r.server.rssKiB)} KiB)`],
    noGrowth('agent descriptors', (r) => r.agent.fds),
    noGrowth('agent threads', (r) => r.agent.threads),
    noGrowth('server descriptors', (r) => r.server.fds),
    noGrowth('server threads', (r) => r.server.threads),
    ['every frame the agent sent was taken by the server', last.sent === last.taken && last.failed === 0 && last.refused === 0,
      `${last.sent} sent, ${last.taken} taken, ${last.failed} failed, ${last.refused} refused`],
  ];
  const lines = ['| Check | Result | Seen |', '|---|---|---|'];
  for (const [name, ok, detail] of checks) lines.push(`| ${name} | ${ok ? 'met' : 'MISSED'} | ${detail} |`);
  lines.push('', `Viewer frames ${seen.viewerFrames}, perf reports seen by the console ${seen.perfReports}, ` +
    `input posts ${seen.inputPosts}; driver errors ${JSON.stringify(errors)}.`, '',
    '| Minute | Agent RSS (KiB) | fds | threads | Server RSS (KiB) | fds | threads | Frames sent / taken | Load |',
    '|---|---|---|---|---|---|---|---|---|');
  for (const r of samples)
    if (r.minute % 5 === 0 || r.minute <= 1 || r === last)
      lines.push(`| ${r.minute} | ${r.agent.rssKiB} | ${r.agent.fds} | ${r.agent.threads} | ${r.server.rssKiB} | ` +
        `${r.server.fds} | ${r.server.threads} | ${r.sent} / ${r.taken} | ${r.load.toFixed(1)} |`);
  fs.writeFileSync(run.file('summary.md'), lines.join('\n') + '\n');
  console.log(lines.join('\n'));
  return checks.every(([, ok]) => ok);
}

function stopDriving() {
  stopping = true;
  for (const timer of timers) clearInterval(timer);
}

main().then((result) => {
  stopDriving();
  const met = verdict(result);
  log(met ? 'every goal met' : 'a goal was missed');
  run.finish(met ? null : new Error('a goal was missed; see summary.md'),
    ['samples.csv', 'summary.md', 'agent.log', 'server.log']);
}, (error) => {
  stopDriving();
  run.finish(error);
});
