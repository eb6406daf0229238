// The live screen and its toolbar: the picture (tiles on the canvas, or
// WebRTC video), its size (fit, 1:1, full screen), control and keyboard
// capture, the keys menu, the clipboard and the performance panel.
import { api } from './api.js';
import { $ } from './dom.js';
import { AuditReporter } from './audit.js';
import { ClipboardPanel } from './clipboard.js';
import { InputSender } from './input.js';
import { COMBINATIONS } from './keys.js';
import { PerfPanel } from './perf.js';
import { RtcLink, RTC_TEXT } from './rtc.js';
import { TileScreen, MAX_SIDE } from './tiles.js';

// Short: they share the toolbar with the buttons.
const VIEWER_TEXT = {
  connecting: 'Connecting to the screen…',
  live: 'Live',
  control: 'Live · control',
  withdrawn: 'The person withdrew consent and ended the session.',
  ended: 'The session has ended.',
};

export class Viewer {
  constructor() {
    this.session = null;
    this.scale = 'fit';
    this.audit = new AuditReporter();
    this.rtc = new RtcLink($('screen-video'), {
      onStatus: (state, detail) => this.setRtcStatus(state, detail),
      onPlaying: (on) => this.showVideo(on),
    });
    this.tiles = new TileScreen($('screen'), {
      wantedWidth: () => this.wantedWidth(),
      onPicture: ({ full }) => {
        if (full) this.rtc.fullFrameDrawn();
        this.setStatus(this.input.control ? 'control' : 'live');
        this.layout();
      },
      onError: (text) => this.error(text),
    });
    this.input = new InputSender(this.rtc, this.audit, (text) => this.error(text));
    this.clipboard = new ClipboardPanel(this.rtc, this.audit);
    this.perf = new PerfPanel(() => this.layout());
    this.wire();
  }

  get running() { return this.session !== null; }

  wire() {
    for (const view of [$('screen'), $('screen-video')]) {
      this.input.wire(view);
      view.addEventListener('focus', () => this.showCapture());
      view.addEventListener('blur', () => this.showCapture());
    }
    $('control').addEventListener('change', (e) => this.setControl(e.target.checked));
    $('use-webrtc').addEventListener('change', (e) => this.rtc.setEnabled(e.target.checked));
    $('scale-fit').addEventListener('click', () => this.setScale('fit'));
    $('scale-actual').addEventListener('click', () => this.setScale('actual'));
    $('fullscreen').addEventListener('click', () => this.toggleFullscreen());
    document.addEventListener('fullscreenchange', () => this.fullscreenChanged());
    new ResizeObserver(() => this.layout()).observe($('screen-box'));
    $('screen-video').addEventListener('resize', () => this.layout());

    const menu = $('keys-menu');
    for (const combination of COMBINATIONS) {
      const item = document.createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'menuitem');
      item.textContent = combination.label;
      item.addEventListener('click', () => this.sendCombination(combination));
      menu.appendChild(item);
    }
    $('keys-toggle').addEventListener('click', () => this.setKeysMenu(menu.hidden));
    document.addEventListener('click', (e) => {
      if (!menu.hidden && !$('keys').contains(e.target)) this.setKeysMenu(false);
    });
    window.addEventListener('pagehide', () => {
      if (!this.session) return;
      this.audit.viewEnded({ keepalive: true });
      this.audit.stop({ keepalive: true });
    });
  }

  start(session) {
    if (this.session === session) return;
    this.stop();
    this.session = session;
    $('viewer').hidden = false;
    this.error('');
    this.setStatus('connecting');
    this.input.start(session);
    $('control').checked = false;
    this.audit.start(session);
    this.perf.start(session);
    this.tiles.start(session);
    this.rtc.enabled = $('use-webrtc').checked;
    this.rtc.start(session);
    this.layout();
  }

  // Clears everything the session left: picture, switches, panels, timers
  // and polls. endState names why it stopped, or none when the page leaves.
  stop(endState) {
    if (!this.session) return;
    this.audit.viewEnded();
    this.audit.stop();
    this.session = null;
    this.tiles.stop();
    this.rtc.stop();
    this.input.stop();
    this.perf.stop();
    this.clipboard.reset();
    this.setKeysMenu(false);
    $('control').checked = false;
    this.showCapture();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    this.setRtcStatus('off');
    this.error('');
    if (endState) this.setStatus(endState);
  }

  setStatus(state) {
    const status = $('viewer-status');
    status.dataset.state = state;
    status.textContent = VIEWER_TEXT[state];
    $('viewer').dataset.state = state;
  }

  setRtcStatus(state, detail) {
    const status = $('webrtc-status');
    status.dataset.state = state;
    status.textContent = RTC_TEXT[state] + (detail ? ' (' + detail + ')' : '');
  }

  error(text) { $('viewer-error').textContent = text; }

  async setControl(on) {
    this.error('');
    const session = this.session;
    // The input sent over WebRTC is counted in with the minute control off closes.
    if (!on) await this.audit.flush();
    const { data } = await api('control', { session, on });
    if (this.session !== session) return;
    if (!data.ok) {
      $('control').checked = false;
      this.input.setControl(false);
      this.error(data.error || 'Control could not be switched.');
      this.showCapture();
      return;
    }
    this.input.setControl(on);
    $('control').checked = on;
    this.setStatus(on ? 'control' : 'live');
    if (on) this.activeView().focus();
    this.lockKeys();
    this.showCapture();
  }

  activeView() { return this.rtc.playing ? $('screen-video') : $('screen'); }

  showVideo(on) {
    $('screen-video').hidden = !on;
    $('screen').hidden = on;
    const focused = document.activeElement === $('screen') || document.activeElement === $('screen-video');
    if (focused) this.activeView().focus();
    this.layout();
  }

  // The sign that keys go to the computer, and how to get them back.
  showCapture() {
    const view = document.activeElement;
    const captured = this.input.control && (view === $('screen') || view === $('screen-video'));
    $('capture-sign').hidden = !captured;
    $('capture-leave').textContent = document.fullscreenElement
      ? 'Hold Esc to leave full screen, then click outside the screen to release the keyboard.'
      : 'Click outside the screen to release it.';
    $('viewer').classList.toggle('captured', captured);
  }

  async sendCombination(combination) {
    this.setKeysMenu(false);
    if (!this.input.control) {
      this.error('Turn control on to send keys.');
      return;
    }
    this.input.queueEvent({ kind: 'key', code: combination.code, mods: combination.mods });
    this.activeView().focus();
  }

  setKeysMenu(open) {
    $('keys-menu').hidden = !open;
    $('keys-toggle').setAttribute('aria-expanded', String(open));
  }

  setScale(scale) {
    this.scale = scale;
    $('scale-fit').setAttribute('aria-pressed', String(scale === 'fit'));
    $('scale-actual').setAttribute('aria-pressed', String(scale === 'actual'));
    $('screen-box').dataset.scale = scale;
    this.layout();
    this.tiles.restart();  // a whole frame at the new width
  }

  async toggleFullscreen() {
    if (document.fullscreenElement) await document.exitFullscreen().catch(() => {});
    else await $('viewer').requestFullscreen().catch((e) => this.error('Full screen was refused: ' + e.message));
  }

  fullscreenChanged() {
    $('fullscreen').setAttribute('aria-pressed', String(Boolean(document.fullscreenElement)));
    this.lockKeys();
    this.showCapture();
    this.layout();
  }

  // In full screen with control on, keys the browser would keep (Alt+Tab,
  // Esc and the like) reach the page too, where the browser allows it.
  lockKeys() {
    if (!navigator.keyboard || !navigator.keyboard.lock) return;
    if (document.fullscreenElement && this.input.control) navigator.keyboard.lock().catch(() => {});
    else navigator.keyboard.unlock();
  }

  // The width in device pixels to ask the computer for: the box's in fit,
  // the screen's own (capped) at 1:1.
  wantedWidth() {
    if (this.scale === 'actual') return MAX_SIDE;
    return Math.round($('screen-box').clientWidth * (window.devicePixelRatio || 1));
  }

  // Sizes the shown element: the whole screen within the box (fit), or one
  // screen pixel per device pixel with scrolling (1:1).
  layout() {
    const box = $('screen-box');
    const ratio = window.devicePixelRatio || 1;
    for (const [view, w, h] of [[$('screen'), $('screen').width, $('screen').height],
      [$('screen-video'), $('screen-video').videoWidth, $('screen-video').videoHeight]]) {
      if (!w || !h) continue;
      let width = w / ratio, height = h / ratio;
      if (this.scale === 'fit') {
        const scale = Math.min(box.clientWidth / w, box.clientHeight / h);
        width = Math.max(1, Math.floor(w * scale));
        height = Math.max(1, Math.floor(h * scale));
      }
      view.style.width = width + 'px';
      view.style.height = height + 'px';
    }
  }
}
