// The engineer's mouse and keyboard on the screen, while control is on.
// Events are queued and sent over the WebRTC "input" channel when it is
// open, else to the server; moves are coalesced (a move replaces a move
// still waiting) and batches leave at most 60 times a second.
import { api } from './api.js';
import { keyEventOf } from './keys.js';

const SEND_INTERVAL_MS = 1000 / 60;
const MAX_EVENTS_PER_BATCH = 64;  // the server's cap per post
const BUTTONS = ['left', 'middle', 'right'];

export class InputSender {
  // rtc: the RtcLink (its input channel); audit: counts what goes over WebRTC;
  // onError(text) shows a problem ('' clears it).
  constructor(rtc, audit, onError) {
    this.rtc = rtc;
    this.audit = audit;
    this.onError = onError;
    this.session = null;
    this.control = false;
    this.queue = [];
    this.timer = null;
    this.sending = false;
  }

  start(session) {
    this.session = session;
    this.setControl(false);
  }

  stop() {
    this.setControl(false);
    this.session = null;
  }

  setControl(on) {
    this.control = on;
    this.queue = [];
    clearTimeout(this.timer);
    this.timer = null;
  }

  queueEvent(event) {
    if (!this.control) return;
    const last = this.queue[this.queue.length - 1];
    if (event.kind === 'move' && last && last.kind === 'move') this.queue[this.queue.length - 1] = event;
    else this.queue.push(event);
    this.schedule();
  }

  schedule() {
    if (!this.timer) this.timer = setTimeout(() => this.flush(), SEND_INTERVAL_MS);
  }

  async flush() {
    this.timer = null;
    if (this.sending || this.queue.length === 0) {
      if (this.queue.length) this.schedule();
      return;
    }
    const events = this.queue.splice(0, MAX_EVENTS_PER_BATCH);
    const channel = this.rtc.inputChannel();
    if (channel) {
      channel.send(JSON.stringify(events));
      this.audit.countInput(events.length);
      if (this.queue.length) this.schedule();
      return;
    }
    this.sending = true;
    const { status, data } = await api('input', { session: this.session, events });
    this.sending = false;
    if (!data.ok) this.onError(status === 429 ? 'The computer is not keeping up; some input was dropped.' : (data.error || ''));
    if (this.queue.length) this.schedule();
  }

  // Mouse and keys on a view of the screen (the canvas or the video), whose
  // box is the screen's picture: a point's fraction of it is its fraction of the screen.
  wire(view) {
    const at = (event) => ({
      x: Math.min(Math.max(event.offsetX / view.clientWidth, 0), 1),
      y: Math.min(Math.max(event.offsetY / view.clientHeight, 0), 1),
    });
    view.addEventListener('mousemove', (e) => this.queueEvent({ kind: 'move', ...at(e) }));
    view.addEventListener('mousedown', (e) => {
      view.focus();
      this.queueEvent({ kind: 'down', ...at(e), button: BUTTONS[e.button] || 'left' });
      if (this.control) e.preventDefault();
    });
    view.addEventListener('mouseup', (e) => this.queueEvent({ kind: 'up', ...at(e), button: BUTTONS[e.button] || 'left' }));
    view.addEventListener('contextmenu', (e) => { if (this.control) e.preventDefault(); });
    view.addEventListener('wheel', (e) => {
      if (!this.control) return;
      e.preventDefault();
      this.queueEvent({ kind: 'wheel', code: e.deltaY < 0 ? 1 : -1 });
    }, { passive: false });
    view.addEventListener('keydown', (e) => {
      if (!this.control) return;
      // Whatever the computer cannot take, the browser does not act on either while the keyboard is captured.
      e.preventDefault();
      const event = keyEventOf(e);
      if (event) this.queueEvent(event);
    });
    view.addEventListener('keyup', (e) => { if (this.control) e.preventDefault(); });
  }
}
