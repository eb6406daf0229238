// One session: who and what it is, where it stands, the engineer's
// actions on it, and the live screen once the person allows.
import { api, sessionQuery } from './api.js';
import { $, show, formatAge } from './dom.js';
import { Viewer } from './viewer.js';

const REFRESH_MS = 1000;
// While the person is being asked: their Allow starts the screen within a
// quarter of a second, not a second.
const ASKING_REFRESH_MS = 250;
const QUIET_AGENT_S = 15;  // longer than a few of the agent's polls
// "Stop asking" takes the place of "Ask" once the ask is sent: for this long
// it ignores clicks, so the second click of a double-click on Ask does not
// withdraw the ask it just made (the desktop's usual double-click time).
const DOUBLE_CLICK_MS = 400;
const SESSION_KEY = 'orvela.session';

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

export class SessionView {
  // onLeave() goes back to the start page.
  constructor(onLeave) {
    this.onLeave = onLeave;
    this.id = null;
    this.timer = null;
    this.refreshMs = 0;
    this.busy = false;
    this.cancelShownAt = 0;
    this.viewer = new Viewer();
    $('ask').addEventListener('click', () => this.act('ask'));
    $('cancel').addEventListener('click', () => {
      if (performance.now() - this.cancelShownAt >= DOUBLE_CLICK_MS) this.act('cancel');
    });
    $('end').addEventListener('click', () => {
      if (window.confirm('End this session? The person’s computer stops sharing at once.')) this.act('end');
    });
    $('leave').addEventListener('click', () => this.onLeave());
  }

  // The session this tab had open, after a reload.
  static remembered() { return sessionStorage.getItem(SESSION_KEY); }

  open(id, first) {
    this.close();
    this.id = id;
    sessionStorage.setItem(SESSION_KEY, id);
    show('session', true);
    document.body.dataset.view = 'session';
    $('session-error').textContent = '';
    this.pace(REFRESH_MS);
    if (first) this.render(first);
    this.refresh();
  }

  pace(ms) {
    if (this.timer && this.refreshMs === ms) return;
    clearInterval(this.timer);
    this.refreshMs = ms;
    this.timer = setInterval(() => this.refresh(), ms);
  }

  close() {
    clearInterval(this.timer);
    this.timer = null;
    this.viewer.stop();
    this.id = null;
    sessionStorage.removeItem(SESSION_KEY);
    show('session', false);
    $('viewer').hidden = true;
    delete document.body.dataset.view;
  }

  async refresh() {
    const id = this.id;
    if (!id) return;
    const { status, data } = await api('session' + sessionQuery(id));
    if (this.id !== id) return;
    if (data.ok) this.render(data.session);
    else if (status === 404) this.onLeave();
  }

  // Each press starts from a clean line: an error from an earlier press does
  // not stay under the new state.
  async act(action) {
    const id = this.id;
    if (!id || this.busy) return;
    this.busy = true;
    $('session-error').textContent = '';
    const { data } = await api(action, { session: id });
    this.busy = false;
    if (this.id !== id) return;
    if (data.ok) this.render(data.session);
    else $('session-error').textContent = data.error || 'That did not work.';
  }

  render(s) {
    if (s.id !== this.id) return;
    $('s-user').textContent = String(s.user || '');
    $('s-host').textContent = String(s.host || '');
    $('s-os').textContent = String(s.os || '');
    $('s-version').textContent = String(s.version || '');
    const status = $('session-status');
    const changed = status.dataset.state !== String(s.state);
    status.textContent = statusText(s);
    status.dataset.state = String(s.state);
    status.dataset.endDelivered = String(Boolean(s.endDelivered));
    if (changed) $('session-error').textContent = '';

    let seen = '';
    if (s.lastPollSecondsAgo === null || s.lastPollSecondsAgo === undefined) seen = 'The agent has not checked in yet.';
    else if (s.state === 'ended' && s.endDelivered) seen = 'The agent has been told the session ended.';
    else if (s.lastPollSecondsAgo > QUIET_AGENT_S) seen = 'Not heard from the agent for ' + formatAge(s.lastPollSecondsAgo) + '.';
    $('session-seen').textContent = seen;

    const ended = s.state === 'ended';
    $('ask').hidden = !['waiting', 'declined', 'withdrawn'].includes(s.state);
    const asking = s.state === 'asking';
    if (asking && $('cancel').hidden) this.cancelShownAt = performance.now();
    $('cancel').hidden = !asking;
    $('end').hidden = ended;
    $('leave').hidden = !ended;
    document.body.dataset.view = s.state === 'live' ? 'live' : 'session';
    if (s.state === 'live') this.viewer.start(s.id);
    else if (this.viewer.running) this.viewer.stop(s.endedBy === 'person' ? 'withdrawn' : 'ended');
    if (ended) $('viewer').hidden = true;
    if (ended && s.endDelivered) {
      // Nothing is left to wait for: the last state stays on the page.
      clearInterval(this.timer);
      this.timer = null;
    } else {
      this.pace(asking ? ASKING_REFRESH_MS : REFRESH_MS);
    }
  }
}
