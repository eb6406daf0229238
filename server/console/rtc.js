// The screen over WebRTC: a receive-only video and the "input" and "files"
// data channels. The console offers; the agent answers through its polls,
// which the server carries (rtc/offer, rtc/ice, rtc/answer). The tile path
// keeps running underneath, so the canvas is there the moment the video is not.
import { api, sessionQuery } from './api.js';
import { sleep } from './dom.js';
import { VideoFreshness } from './freshness.js';

const UP_WITHIN_MS = 6000;        // two agent polls and its answer, on a computer that is not busy
const ANSWER_WITHIN_MS = 25000;   // the agent waits up to 10 s for its own answer, between polls
const ANSWER_HOLD_MS = 100;      // each poll waits on the server for news this long at most, until connected
const ANSWER_RETRY_MS = 250;     // after a poll that failed
const RETRY_MS = [2000, 5000, 10000, 30000];
const FILES_REPLY_WITHIN_MS = 5000;
const FRESHNESS_CHECK_MS = 250;

export const RTC_TEXT = {
  off: 'WebRTC is off: the screen comes as tiles.',
  connecting: 'WebRTC: connecting…',
  slow: 'WebRTC is not up after a few seconds: the screen comes as tiles meanwhile.',
  playing: 'WebRTC: the screen comes as video.',
  behind: 'WebRTC: the video fell behind; the screen comes as tiles until it catches up.',
  failed: 'WebRTC could not connect: the screen comes as tiles. Trying again shortly.',
  unavailable: 'WebRTC is not available in this browser: the screen comes as tiles.',
};

export class RtcLink {
  // video: the element that plays the screen; onStatus(state, detail) on
  // every change; onPlaying(on) when the video starts or stops showing it.
  constructor(video, { onStatus, onPlaying }) {
    this.video = video;
    this.onStatus = onStatus;
    this.onPlaying = onPlaying;
    this.enabled = false;
    this.session = null;
    this.failures = 0;
    this.retryTimer = null;
    this.freshness = new VideoFreshness();
    this.freshnessTimer = null;
    this.reset();
  }

  reset() {
    Object.assign(this, { pc: null, generation: 0, input: null, files: null, sentIce: [], iceSending: false,
                          upTimer: null, replies: new Map(), nextRequest: 1, playing: false });
  }

  // The canvas drew a full frame (every tile): the agent's answer to a video that fell behind, among others.
  fullFrameDrawn() {
    this.freshness.fullFrame(performance.now());
  }

  // Starts (or restarts) the connection for session while enabled.
  start(session) {
    this.session = session;
    this.failures = 0;
    if (this.enabled) this.connect();
    else this.onStatus('off');
  }

  setEnabled(on) {
    this.enabled = on;
    if (!this.session) return;
    if (on) {
      this.failures = 0;
      this.connect();
    } else {
      this.close();
      this.onStatus('off');
    }
  }

  stop() {
    this.session = null;
    this.close();
  }

  inputChannel() {
    return this.input && this.input.readyState === 'open' ? this.input : null;
  }

  close() {
    clearTimeout(this.upTimer);
    clearTimeout(this.retryTimer);
    clearInterval(this.freshnessTimer);
    this.freshnessTimer = null;
    const pc = this.pc;
    const replies = this.replies;
    const wasPlaying = this.playing;
    this.reset();
    if (pc) pc.close();
    for (const waiter of replies.values()) {
      clearTimeout(waiter.timer);
      waiter.reject(new Error('The connection to the computer closed.'));
    }
    this.video.srcObject = null;
    if (wasPlaying) this.onPlaying(false);
  }

  async connect() {
    this.close();
    const session = this.session;
    if (typeof RTCPeerConnection !== 'function') return this.onStatus('unavailable');
    this.onStatus('connecting');
    const config = await api('rtc/ice-servers' + sessionQuery(session));
    if (this.session !== session || this.pc) return;
    if (!config.data.ok) return this.failed(session, config.data.error);
    let pc;
    try {
      pc = new RTCPeerConnection({ iceServers: config.data.ice_servers || [] });
    } catch (e) {
      return this.failed(session, 'the ICE servers were refused');
    }
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    this.input = pc.createDataChannel('input');
    this.files = pc.createDataChannel('files');
    this.files.onmessage = (e) => this.fileReply(e.data);
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      this.sentIce.push(e.candidate.toJSON());
      this.sendIce(pc);
    };
    pc.ontrack = (e) => {
      this.video.srcObject = new MediaStream([e.track]);
      this.video.requestVideoFrameCallback(() => {
        if (this.pc !== pc) return;
        clearTimeout(this.upTimer);
        this.failures = 0;
        this.watchFreshness(pc);
        this.show(true);
      });
    };
    pc.onconnectionstatechange = () => {
      if (this.pc === pc && (pc.connectionState === 'failed' || pc.connectionState === 'closed'))
        this.failed(session, 'the connection ' + pc.connectionState);
    };
    // Slow is not failed: a busy computer may still answer, and a new offer would only start it over.
    this.upTimer = setTimeout(() => { if (this.pc === pc && !this.playing) this.onStatus('slow'); }, UP_WITHIN_MS);
    try {
      await pc.setLocalDescription(await pc.createOffer());
    } catch (e) {
      return this.failed(session, 'no offer could be made');
    }
    const posted = await api('rtc/offer', { session, offer: JSON.stringify(pc.localDescription) });
    if (this.pc !== pc) return;
    if (!posted.data.ok) return this.failed(session, posted.data.error);
    this.generation = posted.data.generation;
    this.sendIce(pc);
    this.answerLoop(pc, session, this.generation);
  }

  // Every frame the video presents is noted; the view follows whichever picture is newer.
  watchFreshness(pc) {
    this.freshness.reset();
    const noteFrame = () => {
      if (this.pc !== pc) return;
      this.freshness.frame(performance.now());
      this.video.requestVideoFrameCallback(noteFrame);
    };
    noteFrame();
    this.freshnessTimer = setInterval(() => {
      const videoShows = this.freshness.videoShows(performance.now());
      if (videoShows !== this.playing) this.show(videoShows);
    }, FRESHNESS_CHECK_MS);
  }

  show(video) {
    this.playing = video;
    this.onPlaying(video);
    this.onStatus(video ? 'playing' : 'behind');
  }

  // The viewer's candidates, trickled as they come; the server keeps the list.
  async sendIce(pc) {
    if (this.pc !== pc || !this.generation || this.iceSending || this.sentIce.length === 0) return;
    this.iceSending = true;
    const candidates = this.sentIce.splice(0, this.sentIce.length);
    await api('rtc/ice', { session: this.session, generation: this.generation, candidates });
    if (this.pc !== pc) return;
    this.iceSending = false;
    if (this.sentIce.length) this.sendIce(pc);
  }

  // The agent's answer and candidates, until the connection is up.
  async answerLoop(pc, session, generation) {
    let answered = false, taken = 0;
    const deadline = Date.now() + ANSWER_WITHIN_MS;
    while (this.pc === pc && pc.connectionState !== 'connected') {
      if (!answered && Date.now() > deadline) return this.failed(session, 'the computer did not answer');
      // Says what it has, so the server holds the poll until the agent delivers more.
      const { status, data } = await api('rtc/answer' + sessionQuery(session) + '&g=' + generation +
                                         '&a=' + (answered ? 1 : 0) + '&i=' + taken + '&wait_ms=' + ANSWER_HOLD_MS);
      if (this.pc !== pc) return;
      if (status === 409) return;  // a newer offer took over
      if (!data.ok) {
        await sleep(ANSWER_RETRY_MS);
        continue;
      }
      try {
        if (!answered && typeof data.answer === 'string') {
          await pc.setRemoteDescription(JSON.parse(data.answer));
          answered = true;
        }
        const ice = Array.isArray(data.ice) ? data.ice : [];
        for (; answered && taken < ice.length; ++taken) await pc.addIceCandidate(ice[taken]).catch(() => {});
      } catch (e) {
        return this.failed(session, 'the computer’s answer was refused');
      }
    }
  }

  // The tile view stays (or comes back); a new offer follows after a pause
  // that grows with each failure in a row.
  failed(session, why) {
    if (this.session !== session) return;
    this.close();
    this.onStatus('failed', why);
    const wait = RETRY_MS[Math.min(this.failures, RETRY_MS.length - 1)];
    this.failures += 1;
    this.retryTimer = setTimeout(() => {
      if (this.session === session && this.enabled) this.connect();
    }, wait);
  }

  // One request over the "files" channel, answered by id.
  request(op) {
    const channel = this.files;
    if (!channel || channel.readyState !== 'open')
      return Promise.reject(new Error('The clipboard needs the WebRTC connection, which is not up.'));
    const id = this.nextRequest++;
    const replies = this.replies;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        replies.delete(id);
        reject(new Error('The computer did not answer.'));
      }, FILES_REPLY_WITHIN_MS);
      replies.set(id, { resolve, reject, timer });
      channel.send(JSON.stringify({ ...op, id }));
    });
  }

  fileReply(text) {
    let reply;
    try { reply = JSON.parse(text); } catch (e) { return; }
    const waiter = reply && this.replies.get(reply.id);
    if (!waiter) return;
    this.replies.delete(reply.id);
    clearTimeout(waiter.timer);
    if (reply.ok === true) waiter.resolve(reply);
    else waiter.reject(new Error(String(reply.error || 'The computer refused.')));
  }
}
