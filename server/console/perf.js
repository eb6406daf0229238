// The performance side panel: processor, memory and network over the kept
// reports, the disks and the busiest processes, with an End button where
// ending makes sense. Polled while open, which also keeps the agent reporting.
import { api, sessionQuery } from './api.js';
import { $, cell, button, fillRows } from './dom.js';

const REFRESH_MS = 2000;

// The agent says of each process whether it would end it ("endable": false
// for itself, pid 1 and kernel threads). pid 1 and the kernel's thread parent
// (pid 2) are never offered in any case.
export function endable(p) {
  const pid = Number(p.pid);
  return Number.isInteger(pid) && pid > 2 && p.endable !== false;
}

function css(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim(); }

// One line chart with a value axis (with its unit) and a time axis in
// seconds before the newest report.
function drawChart(canvas, times, lines, { max, unit }) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio)), h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const cw = w / ratio, ch = h / ratio;
  g.clearRect(0, 0, cw, ch);
  const left = 58, right = 8, top = 6, bottom = 18;
  const pw = cw - left - right, ph = ch - top - bottom;
  g.font = '10px system-ui, sans-serif';
  g.fillStyle = css('--muted') || '#5b6673';
  g.strokeStyle = css('--line') || '#d9dee4';
  g.lineWidth = 1;
  g.textBaseline = 'middle';
  g.textAlign = 'right';
  for (const fraction of [0, 0.5, 1]) {
    const y = top + ph * (1 - fraction);
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
    const value = max * fraction;
    g.fillText((value >= 100 ? Math.round(value) : Number(value.toFixed(1))) + ' ' + unit, left - 4, y);
  }
  const newest = times[times.length - 1] || 0, oldest = Math.min(times[0] || 0, newest - 10000);
  const span = Math.max(1, newest - oldest);
  g.textBaseline = 'top';
  for (const [fraction, align] of [[0, 'left'], [0.5, 'center'], [1, 'right']]) {
    const seconds = Math.round(span * (1 - fraction) / 1000);
    g.textAlign = align;
    g.fillText(seconds === 0 ? 'now' : '−' + seconds + ' s', left + pw * fraction, top + ph + 4);
  }
  for (const { colour, values } of lines) {
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    values.forEach((v, i) => {
      const x = left + pw * (times[i] - oldest) / span;
      const y = top + ph * (1 - Math.min(Math.max(v / max, 0), 1));
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
}

function niceMax(value) {
  const steps = [1, 2, 5];
  for (let scale = 1; ; scale *= 10)
    for (const step of steps) if (step * scale >= value) return step * scale;
}

export class PerfPanel {
  // onOpen(open) lets the viewer lay the screen out again.
  constructor(onOpen) {
    this.onOpen = onOpen;
    this.session = null;
    this.timer = null;
    this.latestAt = 0;
    this.ended = null;  // { pid, name, reports }: an End asked for, told once later reports show
    $('perf-toggle').addEventListener('click', () => this.setOpen($('perf').hidden));
    $('perf-close').addEventListener('click', () => this.setOpen(false));
  }

  start(session) { this.session = session; }

  stop() {
    this.setOpen(false);
    this.session = null;
    this.ended = null;
    this.latestAt = 0;
    $('perf-note').textContent = '';
    $('perf-summary').textContent = 'Waiting for the computer’s first report…';
    for (const table of ['disks', 'procs']) $(table).tBodies[0].replaceChildren();
  }

  setOpen(open) {
    clearInterval(this.timer);
    this.timer = null;
    $('perf').hidden = !open;
    $('perf-toggle').setAttribute('aria-pressed', String(open));
    if (open && this.session) {
      this.refresh();
      this.timer = setInterval(() => this.refresh(), REFRESH_MS);
    }
    this.onOpen(open);
  }

  async refresh() {
    const session = this.session;
    if (!session) return;
    const { data } = await api('perf' + sessionQuery(session));
    if (this.session !== session || !data.ok || !data.latest) return;
    const report = data.latest.report || {};
    const uptime = Number(report.uptime_s) || 0;
    const days = Math.floor(uptime / 86400), hours = Math.floor(uptime % 86400 / 3600), minutes = Math.floor(uptime % 3600 / 60);
    $('perf-summary').textContent = 'Processor ' + Number(report.cpu || 0).toFixed(1) + ' % of ' + (report.cores || '?') +
      ' cores · memory ' + (report.mem_used_mb || 0) + ' of ' + (report.mem_total_mb || 0) + ' MB · up ' +
      (days ? days + ' d ' : '') + hours + ' h ' + minutes + ' min';
    this.drawCharts(data.history || [], report);
    fillRows($('disks'), report.disks || [], (row, d) => {
      cell(row, String(d.name));
      cell(row, Number(d.used_gb || 0).toFixed(1) + ' of ' + Number(d.total_gb || 0).toFixed(1) + ' GB');
    });
    const procs = report.procs || [];
    fillRows($('procs'), procs, (row, p) => {
      cell(row, String(p.name)).className = 'name';
      cell(row, String(p.pid));
      cell(row, Number(p.cpu || 0).toFixed(1));
      cell(row, String(p.mem_mb) + ' MB');
      const actions = row.insertCell();
      if (!endable(p)) return;
      const end = button('End', 'danger small', () => this.endProcess(Number(p.pid), String(p.name)));
      end.dataset.pid = String(p.pid);
      actions.appendChild(end);
    });
    const fresh = Number(data.latest.at) > this.latestAt;
    this.latestAt = Number(data.latest.at) || 0;
    // The second report after the End: the first may have been taken before the computer acted on it.
    if (this.ended && fresh && ++this.ended.reports >= 2) {
      const { pid, name } = this.ended;
      const still = procs.some((p) => Number(p.pid) === pid);
      $('perf-note').textContent = still ? '“' + name + '” (process ' + pid + ') is still in the latest report.'
        : '“' + name + '” (process ' + pid + ') is gone from the latest report.';
      $('perf-note').dataset.state = still ? 'still' : 'gone';
      this.ended = null;
    }
  }

  drawCharts(history, report) {
    const reports = history.map((h) => h.report || {});
    const times = history.map((h) => Number(h.at) || 0);
    drawChart($('chart-cpu'), times, [{ colour: '#d9480f', values: reports.map((r) => Number(r.cpu) || 0) }],
      { max: 100, unit: '%' });
    const total = Number(report.mem_total_mb) || Math.max(1, ...reports.map((r) => Number(r.mem_used_mb) || 0));
    drawChart($('chart-mem'), times, [{ colour: '#1971c2', values: reports.map((r) => Number(r.mem_used_mb) || 0) }],
      { max: total, unit: 'MB' });
    const rx = reports.map((r) => Number(r.net && r.net.rx_kbps) || 0), tx = reports.map((r) => Number(r.net && r.net.tx_kbps) || 0);
    drawChart($('chart-net'), times, [{ colour: '#2f9e44', values: rx }, { colour: '#9c36b5', values: tx }],
      { max: niceMax(Math.max(1, ...rx, ...tx)), unit: 'kbit/s' });
  }

  async endProcess(pid, name) {
    if (!window.confirm('End “' + name + '” (process ' + pid + ') on the person’s computer? Unsaved work in it is lost.')) return;
    $('perf-note').textContent = '';
    delete $('perf-note').dataset.state;
    const { data } = await api('kill', { session: this.session, pid, name });
    if (!data.ok) {
      $('perf-note').textContent = data.error || 'The process could not be ended.';
      $('perf-note').dataset.state = 'error';
      return;
    }
    $('perf-note').textContent = 'Asked the computer to end “' + name + '” (process ' + pid + ')…';
    this.ended = { pid, name, reports: 0 };
  }
}
