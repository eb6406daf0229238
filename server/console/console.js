// The engineer's console. Everything the person's machine sent (host, user,
// system) reaches the page through textContent only, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const SESSION_KEY = 'orvela.session';

let sessionTimer = null;
let waitingTimer = null;

async function api(path, body) {
  const options = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch('/console/api/' + path, options);
  } catch (e) {
    return { status: 0, data: { ok: false, error: 'The server cannot be reached.' } };
  }
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!data || typeof data !== 'object') data = { ok: false, error: 'Unexpected answer (' + response.status + ').' };
  if (response.status === 401 && path !== 'signin') showSignIn();
  return { status: response.status, data };
}

function show(id, visible) { $(id).hidden = !visible; }

function showSignIn() {
  stopTimers();
  show('who', false);
  show('start', false);
  show('session', false);
  show('sign-in', true);
  $('sign-in-name').focus();
}

function showSignedIn(name) {
  $('who-name').textContent = name;
  show('who', true);
  show('sign-in', false);
  const current = sessionStorage.getItem(SESSION_KEY);
  if (current) openSession(current); else showStart();
}

function stopTimers() {
  stopViewer();
  clearInterval(sessionTimer);
  clearInterval(waitingTimer);
  sessionTimer = waitingTimer = null;
}

function showStart() {
  stopTimers();
  sessionStorage.removeItem(SESSION_KEY);
  show('session', false);
  show('start', true);
  $('code-error').textContent = '';
  refreshWaiting();
  waitingTimer = setInterval(refreshWaiting, 3000);
}

function formatAge(seconds) {
  if (seconds < 60) return seconds + ' s';
  return Math.floor(seconds / 60) + ' min';
}

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
}

async function refreshWaiting() {
  const { data } = await api('waiting');
  if (!data.ok) return;
  const body = $('waiting').querySelector('tbody');
  body.replaceChildren();
  for (const entry of data.sessions || []) {
    // No code here: the person reads it out.
    const row = document.createElement('tr');
    cell(row, String(entry.user));
    cell(row, String(entry.host));
    cell(row, String(entry.os));
    cell(row, formatAge(Number(entry.waitingSeconds) || 0));
    body.appendChild(row);
  }
  const empty = body.children.length === 0;
  show('waiting', !empty);
  show('waiting-empty', empty);
}

async function attach(code) {
  $('code-error').textContent = '';
  const { data } = await api('attach', { code });
  if (!data.ok) {
    $('code-error').textContent = data.error || 'That code did not work.';
    return;
  }
  $('code').value = '';
  openSession(data.session.id, data.session);
}

function openSession(id, first) {
  stopTimers();
  sessionStorage.setItem(SESSION_KEY, id);
  show('start', false);
  show('session', true);
  $('session-error').textContent = '';
  if (first) render(first);
  refreshSession();
  sessionTimer = setInterval(refreshSession, 1000);
}

async function refreshSession() {
  const id = sessionStorage.getItem(SESSION_KEY);
  if (!id) return;
  const { status, data } = await api('session?s=' + encodeURIComponent(id));
  if (data.ok) render(data.session);
  else if (status === 404) showStart();
}

function statusText(s) {
  const person = s.user || 'The person';
  switch (s.state) {
    case 'waiting': return 'Connected. Ask to view the screen when you are ready.';
    case 'asking':
      return s.consent && s.consent.delivered ? 'Waiting for ' + person + ' to answer…' : 'Asking…';
    case 'live': return person + ' allowed you to view the screen. The session is live.';
    case 'declined': return person + ' said no. You can ask again.';
    case 'withdrawn': return 'You stopped asking. You can ask again.';
    case 'ended':
      if (s.endedBy === 'engineer') return 'You ended the session.';
      if (s.endedBy === 'person') return person + ' ended the session.';
      if (s.endedBy === 'expiry') return 'The code expired before the session started.';
      return 'The session has ended.';
    default: return '';
  }
}

function render(s) {
  $('s-user').textContent = String(s.user || '');
  $('s-host').textContent = String(s.host || '');
  $('s-os').textContent = String(s.os || '');
  $('s-version').textContent = String(s.version || '');
  const status = $('session-status');
  status.textContent = statusText(s);
  status.dataset.state = String(s.state);
  status.dataset.endDelivered = String(Boolean(s.endDelivered));

  let seen = '';
  if (s.lastPollSecondsAgo === null || s.lastPollSecondsAgo === undefined) seen = 'The agent has not checked in yet.';
  else if (s.state === 'ended' && s.endDelivered) seen = 'The agent has been told the session ended.';
  else if (s.lastPollSecondsAgo > 15) seen = 'Not heard from the agent for ' + formatAge(s.lastPollSecondsAgo) + '.';
  $('session-seen').textContent = seen;

  const ended = s.state === 'ended';
  $('ask').hidden = !['waiting', 'declined', 'withdrawn'].includes(s.state);
  $('cancel').hidden = s.state !== 'asking';
  $('end').hidden = ended;
  $('leave').hidden = !ended;
  show('viewer', s.state === 'live' || viewer.session === s.id);
  $('live-id').textContent = s.live ? String(s.live.id) : '';
  if (s.state === 'live') startViewer(s.id);
  else if (viewer.session === s.id && viewer.running) {
    stopViewer();
    setViewerStatus(s.endedBy === 'person' ? 'withdrawn' : 'ended');
  }
}

// ---- The live screen, control and performance, over the tile path (WebRTC below). ----

const viewer = { session: null, running: false, seq: 0, abort: null, control: false,
                 queue: [], flushTimer: null, sending: false, perfTimer: null };
const MOVE_INTERVAL_MS = 1000 / 60;
const VIEWER_TEXT = {
  connecting: 'Connecting to the screen…',
  live: 'Live: you see the screen.',
  control: 'Control on: your mouse and keyboard reach the computer.',
  withdrawn: 'The person withdrew consent and ended the session.',
  ended: 'The session has ended.',
};

function setViewerStatus(state) {
  const status = $('viewer-status');
  status.dataset.state = state;
  status.textContent = VIEWER_TEXT[state];
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function startViewer(id) {
  if (viewer.running && viewer.session === id) return;
  stopViewer();
  Object.assign(viewer, { session: id, running: true, seq: 0, control: false, queue: [] });
  $('control').checked = false;
  $('control-hint').hidden = true;
  setViewerStatus('connecting');
  screenLoop(id);
  rtc.failures = 0;
  if ($('use-webrtc').checked) startRtc(id); else setRtcStatus('off');
}

function stopViewer() {
  viewer.running = false;
  stopRtc();
  if (viewer.abort) viewer.abort.abort();
  viewer.control = false;
  $('control').checked = false;
  setPerfOpen(false);
}

// One long poll at a time: the next bundle after the one drawn last. The
// wanted width follows the canvas's size in device pixels.
async function screenLoop(id) {
  while (viewer.running && viewer.session === id) {
    const canvas = $('screen');
    const width = Math.round(canvas.clientWidth * (window.devicePixelRatio || 1));
    let url = '/console/api/frame?s=' + encodeURIComponent(id) + '&after=' + viewer.seq;
    if (width >= 64) url += '&width=' + width;
    let response;
    try {
      viewer.abort = new AbortController();
      response = await fetch(url, { credentials: 'same-origin', signal: viewer.abort.signal });
    } catch (e) {
      if (!viewer.running) return;
      await sleep(1000);
      continue;
    }
    if (response.status === 204) continue;
    if (response.status !== 200) {
      await sleep(1000);
      continue;
    }
    const seq = Number(response.headers.get('X-Orvela-Seq'));
    try {
      await drawBundle(new Uint8Array(await response.arrayBuffer()));
      viewer.seq = seq;
      if (viewer.running) setViewerStatus(viewer.control ? 'control' : 'live');
    } catch (e) {
      viewer.seq = 0;  // start again from a whole frame
    }
  }
}

// A bundle: a little-endian header length, the header JSON, then the JPEGs.
async function drawBundle(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = view.getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
  let at = 4 + length;
  const pending = header.tiles.map(([index, size]) => {
    const blob = new Blob([bytes.subarray(at, at + size)], { type: 'image/jpeg' });
    at += size;
    return createImageBitmap(blob).then((image) => ({ index, image }));
  });
  const images = await Promise.all(pending);
  const canvas = $('screen');
  if (canvas.width !== header.w || canvas.height !== header.h) {
    canvas.width = header.w;
    canvas.height = header.h;
  }
  const context = canvas.getContext('2d');
  const cols = Math.ceil(header.w / header.t);
  for (const { index, image } of images) {
    if (header.whole) context.drawImage(image, 0, 0, header.w, header.h);
    else context.drawImage(image, (index % cols) * header.t, Math.floor(index / cols) * header.t);
    image.close();
  }
}

async function setControl(on) {
  $('viewer-error').textContent = '';
  const { data } = await api('control', { session: viewer.session, on });
  if (!data.ok) {
    $('control').checked = false;
    $('viewer-error').textContent = data.error || 'Control could not be switched.';
    return;
  }
  viewer.control = on;
  viewer.queue = [];
  $('control-hint').hidden = !on;
  setViewerStatus(on ? 'control' : 'live');
  if (on) (rtc.playing ? $('screen-video') : $('screen')).focus();
}

// Moves are coalesced: a move replaces a move still waiting, and batches
// leave at most 60 times a second.
function queueInput(event) {
  if (!viewer.control) return;
  const last = viewer.queue[viewer.queue.length - 1];
  if (event.kind === 'move' && last && last.kind === 'move') viewer.queue[viewer.queue.length - 1] = event;
  else viewer.queue.push(event);
  if (!viewer.flushTimer) viewer.flushTimer = setTimeout(flushInput, MOVE_INTERVAL_MS);
}

async function flushInput() {
  viewer.flushTimer = null;
  if (viewer.sending || viewer.queue.length === 0) {
    if (viewer.queue.length) viewer.flushTimer = setTimeout(flushInput, MOVE_INTERVAL_MS);
    return;
  }
  const events = viewer.queue.splice(0, 64);
  if (rtc.input && rtc.input.readyState === 'open') {
    rtc.input.send(JSON.stringify(events));
    if (viewer.queue.length) viewer.flushTimer = setTimeout(flushInput, MOVE_INTERVAL_MS);
    return;
  }
  viewer.sending = true;
  const { status, data } = await api('input', { session: viewer.session, events });
  viewer.sending = false;
  if (!data.ok) $('viewer-error').textContent = status === 429 ? 'The computer is not keeping up; some input was dropped.' : (data.error || '');
  if (viewer.queue.length && !viewer.flushTimer) viewer.flushTimer = setTimeout(flushInput, MOVE_INTERVAL_MS);
}

// The canvas and the video both keep the screen's aspect at the page's
// width, so a point's fraction of the element is its fraction of the screen.
function pointerAt(event) {
  const view = event.currentTarget;
  const x = event.offsetX / view.clientWidth, y = event.offsetY / view.clientHeight;
  return { x: Math.min(Math.max(x, 0), 1), y: Math.min(Math.max(y, 0), 1) };
}

const BUTTONS = ['left', 'middle', 'right'];
// The viewer's key codes the computer understands; printable characters go as text.
const KEY_CODES = { Backspace: 8, Tab: 9, Enter: 13, Escape: 27, Space: 32, PageUp: 33, PageDown: 34, End: 35, Home: 36,
                    ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Delete: 46 };

function keyCodeOf(event) {
  if (/^Key[A-Z]$/.test(event.code)) return event.code.charCodeAt(3);
  if (/^Digit[0-9]$/.test(event.code)) return event.code.charCodeAt(5);
  return KEY_CODES[event.code] || 0;
}

function modsOf(event) {
  const mods = [];
  if (event.ctrlKey) mods.push('ctrl');
  if (event.altKey) mods.push('alt');
  if (event.shiftKey) mods.push('shift');
  if (event.metaKey) mods.push('win');
  return mods;
}

function wireScreen() {
  for (const view of [$('screen'), $('screen-video')]) wireView(view);
  $('control').addEventListener('change', (e) => setControl(e.target.checked));
  $('perf-toggle').addEventListener('click', () => setPerfOpen($('perf').hidden));
  $('use-webrtc').addEventListener('change', (e) => {
    if (!viewer.running) return;
    if (e.target.checked) startRtc(viewer.session);
    else {
      stopRtc();
      setRtcStatus('off');
    }
  });
  $('clip-get').addEventListener('click', getClipboard);
  $('clip-send').addEventListener('click', sendClipboard);
}

function wireView(canvas) {
  canvas.addEventListener('mousemove', (e) => queueInput({ kind: 'move', ...pointerAt(e) }));
  canvas.addEventListener('mousedown', (e) => {
    canvas.focus();
    queueInput({ kind: 'down', ...pointerAt(e), button: BUTTONS[e.button] || 'left' });
    if (viewer.control) e.preventDefault();
  });
  canvas.addEventListener('mouseup', (e) => queueInput({ kind: 'up', ...pointerAt(e), button: BUTTONS[e.button] || 'left' }));
  canvas.addEventListener('contextmenu', (e) => { if (viewer.control) e.preventDefault(); });
  canvas.addEventListener('wheel', (e) => {
    if (!viewer.control) return;
    e.preventDefault();
    queueInput({ kind: 'wheel', code: e.deltaY < 0 ? 1 : -1 });
  }, { passive: false });
  canvas.addEventListener('keydown', (e) => {
    if (!viewer.control) return;
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    if (plain && e.key.length === 1) {
      queueInput({ kind: 'text', text: e.key });
    } else {
      const code = keyCodeOf(e);
      if (!code) return;
      queueInput({ kind: 'key', code, mods: modsOf(e) });
    }
    e.preventDefault();
  });
}

// ---- The screen over WebRTC: video, the "input" and "files" channels. ----
//
// The console offers; the agent answers through its polls, which the server
// carries (rtc/offer, rtc/ice, rtc/answer). The tile path keeps running
// underneath, so the canvas is there the moment the video is not.

const rtc = { pc: null, session: null, generation: 0, input: null, files: null, playing: false,
              sentIce: [], iceSending: false, upTimer: null, retryTimer: null, failures: 0,
              replies: new Map(), nextRequest: 1 };
const RTC_UP_WITHIN_MS = 6000;      // two agent polls and its answer, on a computer that is not busy
const RTC_ANSWER_WITHIN_MS = 25000; // the agent waits up to 10 s for its own answer, between polls
const RTC_ANSWER_POLL_MS = 400;
const RTC_RETRY_MS = [2000, 5000, 10000, 30000];
const CLIPBOARD_WAIT_MS = 5000;
const RTC_TEXT = {
  off: 'WebRTC is off: the screen comes as tiles.',
  connecting: 'WebRTC: connecting…',
  slow: 'WebRTC is not up after a few seconds: the screen comes as tiles meanwhile.',
  playing: 'WebRTC: the screen comes as video.',
  failed: 'WebRTC could not connect: the screen comes as tiles. Trying again shortly.',
  unavailable: 'WebRTC is not available in this browser: the screen comes as tiles.',
};

function setRtcStatus(state, detail) {
  const status = $('webrtc-status');
  status.dataset.state = state;
  status.textContent = RTC_TEXT[state] + (detail ? ' (' + detail + ')' : '');
}

function showVideo(on) {
  rtc.playing = on;
  $('screen-video').hidden = !on;
  $('screen').hidden = on;
}

async function startRtc(id) {
  stopRtc();
  if (typeof RTCPeerConnection !== 'function') return setRtcStatus('unavailable');
  rtc.session = id;
  setRtcStatus('connecting');
  const config = await api('rtc/ice-servers?s=' + encodeURIComponent(id));
  if (rtc.session !== id || rtc.pc) return;
  if (!config.data.ok) return rtcFailed(id, config.data.error);
  let pc;
  try {
    pc = new RTCPeerConnection({ iceServers: config.data.ice_servers || [] });
  } catch (e) {
    return rtcFailed(id, 'the ICE servers were refused');
  }
  rtc.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  rtc.input = pc.createDataChannel('input');
  rtc.files = pc.createDataChannel('files');
  rtc.files.onmessage = (e) => fileReply(e.data);
  rtc.files.onclose = () => failRequests('The connection to the computer closed.');
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    rtc.sentIce.push(e.candidate.toJSON());
    sendIce(pc);
  };
  pc.ontrack = (e) => {
    const video = $('screen-video');
    video.srcObject = new MediaStream([e.track]);
    video.requestVideoFrameCallback(() => {
      if (rtc.pc !== pc) return;
      clearTimeout(rtc.upTimer);
      rtc.failures = 0;
      showVideo(true);
      setRtcStatus('playing');
    });
  };
  pc.onconnectionstatechange = () => {
    if (rtc.pc === pc && (pc.connectionState === 'failed' || pc.connectionState === 'closed'))
      rtcFailed(id, 'the connection ' + pc.connectionState);
  };
  // Slow is not failed: a busy computer may still answer, and a new offer would only start it over.
  rtc.upTimer = setTimeout(() => { if (rtc.pc === pc && !rtc.playing) setRtcStatus('slow'); }, RTC_UP_WITHIN_MS);
  try {
    await pc.setLocalDescription(await pc.createOffer());
  } catch (e) {
    return rtcFailed(id, 'no offer could be made');
  }
  const posted = await api('rtc/offer', { session: id, offer: JSON.stringify(pc.localDescription) });
  if (rtc.pc !== pc) return;
  if (!posted.data.ok) return rtcFailed(id, posted.data.error);
  rtc.generation = posted.data.generation;
  sendIce(pc);
  answerLoop(pc, id, rtc.generation);
}

// The viewer's candidates, trickled as they come; the server keeps the list.
async function sendIce(pc) {
  if (rtc.pc !== pc || !rtc.generation || rtc.iceSending || rtc.sentIce.length === 0) return;
  rtc.iceSending = true;
  const candidates = rtc.sentIce.splice(0, rtc.sentIce.length);
  await api('rtc/ice', { session: rtc.session, generation: rtc.generation, candidates });
  rtc.iceSending = false;
  if (rtc.sentIce.length) sendIce(pc);
}

// The agent's answer and candidates, until the connection is up.
async function answerLoop(pc, id, generation) {
  let answered = false, taken = 0;
  const deadline = Date.now() + RTC_ANSWER_WITHIN_MS;
  while (rtc.pc === pc && pc.connectionState !== 'connected') {
    if (!answered && Date.now() > deadline) return rtcFailed(id, 'the computer did not answer');
    const { status, data } = await api('rtc/answer?s=' + encodeURIComponent(id) + '&g=' + generation);
    if (rtc.pc !== pc) return;
    if (status === 409) return;  // a newer offer took over
    if (data.ok) {
      try {
        if (!answered && typeof data.answer === 'string') {
          await pc.setRemoteDescription(JSON.parse(data.answer));
          answered = true;
        }
        const ice = Array.isArray(data.ice) ? data.ice : [];
        for (; answered && taken < ice.length; ++taken) await pc.addIceCandidate(ice[taken]).catch(() => {});
      } catch (e) {
        return rtcFailed(id, 'the computer’s answer was refused');
      }
    }
    await sleep(RTC_ANSWER_POLL_MS);
  }
}

function stopRtc() {
  clearTimeout(rtc.upTimer);
  clearTimeout(rtc.retryTimer);
  const pc = rtc.pc;
  Object.assign(rtc, { pc: null, session: null, generation: 0, input: null, files: null, sentIce: [], iceSending: false });
  if (pc) pc.close();
  failRequests('The connection to the computer closed.');
  $('screen-video').srcObject = null;
  showVideo(false);
}

// The tile view stays (or comes back); a new offer follows after a pause
// that grows with each failure in a row.
function rtcFailed(id, why) {
  if (rtc.session !== id) return;
  stopRtc();
  setRtcStatus('failed', why);
  const wait = RTC_RETRY_MS[Math.min(rtc.failures, RTC_RETRY_MS.length - 1)];
  rtc.failures += 1;
  rtc.retryTimer = setTimeout(() => {
    if (viewer.running && viewer.session === id && $('use-webrtc').checked) startRtc(id);
  }, wait);
}

// ---- Clipboard over the "files" channel: one request, one reply by id. ----

function filesRequest(op) {
  const channel = rtc.files;
  if (!channel || channel.readyState !== 'open')
    return Promise.reject(new Error('The clipboard needs the WebRTC connection, which is not up.'));
  const id = rtc.nextRequest++;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      rtc.replies.delete(id);
      reject(new Error('The computer did not answer.'));
    }, CLIPBOARD_WAIT_MS);
    rtc.replies.set(id, { resolve, reject, timer });
    channel.send(JSON.stringify({ ...op, id }));
  });
}

function fileReply(text) {
  let reply;
  try { reply = JSON.parse(text); } catch (e) { return; }
  const waiter = reply && rtc.replies.get(reply.id);
  if (!waiter) return;
  rtc.replies.delete(reply.id);
  clearTimeout(waiter.timer);
  if (reply.ok === true) waiter.resolve(reply);
  else waiter.reject(new Error(String(reply.error || 'The computer refused.')));
}

function failRequests(message) {
  for (const waiter of rtc.replies.values()) {
    clearTimeout(waiter.timer);
    waiter.reject(new Error(message));
  }
  rtc.replies.clear();
}

async function getClipboard() {
  $('clip-error').textContent = '';
  try {
    const reply = await filesRequest({ op: 'clip_get' });
    $('clip-text').value = typeof reply.text === 'string' ? reply.text : '';
  } catch (e) {
    $('clip-error').textContent = e.message;
  }
}

async function sendClipboard() {
  $('clip-error').textContent = '';
  try {
    await filesRequest({ op: 'clip_set', text: $('clip-text').value });
  } catch (e) {
    $('clip-error').textContent = e.message;
  }
}

// ---- Performance panel: polled while open, which also keeps the agent reporting. ----

function setPerfOpen(open) {
  clearInterval(viewer.perfTimer);
  viewer.perfTimer = null;
  $('perf').hidden = !open;
  $('perf-toggle').textContent = open ? 'Hide performance' : 'Show performance';
  if (open && viewer.running) {
    refreshPerf();
    viewer.perfTimer = setInterval(refreshPerf, 2000);
  }
}

async function refreshPerf() {
  if (!viewer.session) return;
  const { data } = await api('perf?s=' + encodeURIComponent(viewer.session));
  if (!data.ok || !data.latest) return;
  const report = data.latest.report || {};
  const uptime = Number(report.uptime_s) || 0;
  const days = Math.floor(uptime / 86400), hours = Math.floor(uptime % 86400 / 3600), minutes = Math.floor(uptime % 3600 / 60);
  $('perf-summary').textContent = 'Processor ' + Number(report.cpu || 0).toFixed(1) + ' % of ' + (report.cores || '?') +
    ' cores · memory ' + (report.mem_used_mb || 0) + ' of ' + (report.mem_total_mb || 0) + ' MB · up ' +
    (days ? days + ' d ' : '') + hours + ' h ' + minutes + ' min';
  drawChart(data.history || []);
  fillRows('disks', report.disks || [], (row, d) => {
    cell(row, String(d.name));
    cell(row, Number(d.used_gb || 0).toFixed(1) + ' GB');
    cell(row, Number(d.total_gb || 0).toFixed(1) + ' GB');
  });
  fillRows('procs', report.procs || [], (row, p) => {
    cell(row, String(p.name));
    cell(row, String(p.pid));
    cell(row, Number(p.cpu || 0).toFixed(1));
    cell(row, String(p.mem_mb) + ' MB');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'danger';
    button.textContent = 'End';
    button.dataset.pid = String(p.pid);
    button.addEventListener('click', () => endProcess(Number(p.pid), String(p.name)));
    row.insertCell().appendChild(button);
  });
}

function fillRows(tableId, items, fill) {
  const body = $(tableId).tBodies[0];
  body.replaceChildren();
  for (const item of items) fill(body.insertRow(), item);
}

async function endProcess(pid, name) {
  if (!window.confirm('End “' + name + '” (process ' + pid + ') on the person’s computer? Unsaved work in it is lost.')) return;
  const { data } = await api('kill', { session: viewer.session, pid });
  $('viewer-error').textContent = data.ok ? '' : (data.error || 'The process could not be ended.');
}

// Processor, memory and network over the kept reports, drawn on a plain canvas.
function drawChart(history) {
  const canvas = $('perf-chart');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (history.length < 1) return;
  const reports = history.map((h) => h.report || {});
  const net = reports.map((r) => (Number(r.net && r.net.rx_kbps) || 0) + (Number(r.net && r.net.tx_kbps) || 0));
  const netMax = Math.max(1, ...net);
  const series = [
    ['#d9480f', reports.map((r) => Number(r.cpu) || 0)],
    ['#1971c2', reports.map((r) => (r.mem_total_mb ? 100 * r.mem_used_mb / r.mem_total_mb : 0))],
    ['#2f9e44', net.map((n) => 100 * n / netMax)],
  ];
  const step = canvas.width / Math.max(1, reports.length - 1);
  for (const [colour, values] of series) {
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    values.forEach((v, i) => {
      const x = i * step, y = canvas.height - 2 - (canvas.height - 4) * Math.min(Math.max(v, 0), 100) / 100;
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
}

async function sessionAction(path) {
  const id = sessionStorage.getItem(SESSION_KEY);
  if (!id) return;
  $('session-error').textContent = '';
  const { data } = await api(path, { session: id });
  if (data.ok) render(data.session);
  else $('session-error').textContent = data.error || 'That did not work.';
}

document.addEventListener('DOMContentLoaded', async () => {
  $('sign-in-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('sign-in-error').textContent = '';
    $('sign-in-form').querySelector('button[type=submit]').disabled = true;
    const { data } = await api('signin', { name: $('sign-in-name').value, password: $('sign-in-password').value });
    $('sign-in-form').querySelector('button[type=submit]').disabled = false;
    $('sign-in-password').value = '';
    if (data.ok) showSignedIn(data.name);
    else $('sign-in-error').textContent = data.error || 'Sign-in failed.';
  });
  $('sign-out').addEventListener('click', async () => {
    await api('signout', {});
    sessionStorage.removeItem(SESSION_KEY);
    showSignIn();
  });
  $('code-form').addEventListener('submit', (event) => {
    event.preventDefault();
    attach($('code').value);
  });
  $('ask').addEventListener('click', () => sessionAction('ask'));
  $('cancel').addEventListener('click', () => sessionAction('cancel'));
  $('end').addEventListener('click', () => sessionAction('end'));
  $('leave').addEventListener('click', showStart);
  wireScreen();

  const { data } = await api('me');
  if (data.ok) showSignedIn(data.name); else showSignIn();
});
