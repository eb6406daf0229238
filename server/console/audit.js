// The audit: what the console reports for the server's log (WebRTC input
// and the clipboard travel from this page to the computer directly, so the
// server hears of them only from here), and the engineer's own audit lines.
import { api } from './api.js';
import { $, show, cell, fillRows } from './dom.js';

const INPUT_REPORT_MS = 5000;  // input is logged per minute; a few seconds' delay costs nothing

export class AuditReporter {
  constructor() {
    this.session = null;
    this.inputs = 0;
    this.timer = null;
  }

  start(session) {
    this.stop();
    this.session = session;
    this.timer = setInterval(() => this.flush(), INPUT_REPORT_MS);
  }

  // Reports what is still counted; keepalive lets it leave with a closing tab.
  stop({ keepalive = false } = {}) {
    clearInterval(this.timer);
    this.timer = null;
    this.flush({ keepalive });
    this.session = null;
  }

  countInput(events) { this.inputs += events; }

  // Resolves once the server has the count.
  async flush({ keepalive = false } = {}) {
    if (!this.session || this.inputs === 0) return;
    const count = this.inputs;
    this.inputs = 0;
    await api('audit', { session: this.session, action: 'input', count }, { keepalive });
  }

  // The length of the text only, never the text.
  clipboard(direction, length) {
    if (this.session) api('audit', { session: this.session, action: 'clipboard-' + direction, length });
  }

  viewEnded({ keepalive = false } = {}) {
    if (this.session) api('audit', { session: this.session, action: 'view-end' }, { keepalive });
  }
}

// The signed-in engineer's own audit lines, newest first.
export class AuditView {
  constructor() {
    $('audit-toggle').addEventListener('click', () => this.toggle());
  }

  toggle() {
    const open = $('audit').hidden;
    show('audit', open);
    $('audit-toggle').textContent = open ? 'Hide your activity' : 'Show your activity';
    $('audit-toggle').setAttribute('aria-expanded', String(open));
    if (open) this.refresh();
  }

  async refresh() {
    const { data } = await api('audit');
    if (!data.ok) {
      $('audit-error').textContent = data.error || 'The activity could not be read.';
      return;
    }
    $('audit-error').textContent = '';
    const entries = Array.isArray(data.entries) ? data.entries : [];
    fillRows($('audit'), entries, (row, entry) => {
      cell(row, new Date(String(entry.at)).toLocaleString([], { dateStyle: 'short', timeStyle: 'medium' }));
      cell(row, String(entry.session).slice(0, 8)).title = String(entry.session);
      cell(row, String(entry.action)).className = 'action';
    });
    show('audit-empty', entries.length === 0);
  }
}
