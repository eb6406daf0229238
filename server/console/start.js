// The start page: the code the person reads out, the engineer's own
// sessions that have not ended (to return to), and who is waiting.
import { api } from './api.js';
import { $, show, cell, button, fillRows, formatAge } from './dom.js';

const WAITING_REFRESH_MS = 3000;

const STATE_TEXT = {
  waiting: 'connected', asking: 'asking to view', live: 'live', declined: 'declined', withdrawn: 'not asking',
};

export class StartPage {
  // openSession(id, first) shows a session; first is its view when known.
  constructor(openSession) {
    this.openSession = openSession;
    this.timer = null;
    $('code-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.attach($('code').value);
    });
    this.showDownloadLink();
  }

  // The provider's agent package, when this server offers one: its page's
  // address is what an engineer sends to someone who has no agent yet.
  async showDownloadLink() {
    try {
      const page = await fetch('/download/', { credentials: 'omit' });
      if (!page.ok) return;
      $('download-link').textContent = `${location.origin}/download/`;
      show('download', true);
    } catch {
      // No page, no link.
    }
  }

  show() {
    this.hide();
    show('start', true);
    $('code-error').textContent = '';
    this.refresh();
    this.timer = setInterval(() => this.refresh(), WAITING_REFRESH_MS);
  }

  hide() {
    clearInterval(this.timer);
    this.timer = null;
    show('start', false);
  }

  refresh() {
    this.refreshMine();
    this.refreshWaiting();
  }

  async attach(code) {
    $('code-error').textContent = '';
    const { data } = await api('attach', { code });
    if (!data.ok) {
      $('code-error').textContent = data.error || 'That code did not work.';
      return;
    }
    $('code').value = '';
    this.openSession(data.session.id, data.session);
  }

  // Sessions this sign-in claimed that have not ended: a closed tab or a
  // reload comes back here without the code.
  async refreshMine() {
    const { data } = await api('sessions');
    if (!data.ok || !this.timer) return;
    const sessions = Array.isArray(data.sessions) ? data.sessions : [];
    fillRows($('mine'), sessions, (row, s) => {
      cell(row, String(s.user));
      cell(row, String(s.host));
      cell(row, STATE_TEXT[s.state] || String(s.state));
      row.insertCell().appendChild(button('Return', 'return', () => this.openSession(String(s.id))));
      row.dataset.session = String(s.id);
    });
    show('mine', sessions.length > 0);
    show('mine-empty', sessions.length === 0);
  }

  async refreshWaiting() {
    const { data } = await api('waiting');
    if (!data.ok || !this.timer) return;
    // No code here: the person reads it out.
    fillRows($('waiting'), data.sessions || [], (row, entry) => {
      cell(row, String(entry.user));
      cell(row, String(entry.host));
      cell(row, String(entry.os));
      cell(row, formatAge(Number(entry.waitingSeconds) || 0));
    });
    const empty = $('waiting').tBodies[0].rows.length === 0;
    show('waiting', !empty);
    show('waiting-empty', empty);
  }
}
