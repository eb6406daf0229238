// The person's clipboard over the "files" channel: get their text, or send
// text to it. The engineer's own clipboard is used too where the browser
// allows it under the click (copy what came, paste when the box is empty).
import { $ } from './dom.js';

export class ClipboardPanel {
  // rtc: the RtcLink; audit: told each get and send (their lengths only).
  constructor(rtc, audit) {
    this.rtc = rtc;
    this.audit = audit;
    $('clip-toggle').addEventListener('click', () => this.setOpen($('clipboard').hidden));
    $('clip-get').addEventListener('click', () => this.get());
    $('clip-send').addEventListener('click', () => this.send());
  }

  setOpen(open) {
    $('clipboard').hidden = !open;
    $('clip-toggle').setAttribute('aria-pressed', String(open));
    if (open) $('clip-text').focus();
  }

  reset() {
    this.setOpen(false);
    $('clip-text').value = '';
    this.say('', '');
  }

  say(error, hint) {
    $('clip-error').textContent = error;
    $('clip-hint').textContent = hint;
  }

  async get() {
    this.say('', '');
    try {
      const reply = await this.rtc.request({ op: 'clip_get' });
      const text = typeof reply.text === 'string' ? reply.text : '';
      $('clip-text').value = text;
      this.audit.clipboard('get', text.length);
      const copied = navigator.clipboard ? await navigator.clipboard.writeText(text).then(() => true, () => false) : false;
      this.say('', copied ? 'Also copied to your clipboard.' : '');
    } catch (e) {
      this.say(e.message, '');
    }
  }

  async send() {
    this.say('', '');
    if (!$('clip-text').value && navigator.clipboard && navigator.clipboard.readText)
      $('clip-text').value = await navigator.clipboard.readText().catch(() => '');
    const text = $('clip-text').value;
    try {
      await this.rtc.request({ op: 'clip_set', text });
      this.audit.clipboard('send', text.length);
      this.say('', 'Sent: the person can paste it now.');
    } catch (e) {
      this.say(e.message, '');
    }
  }
}
