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
  show('viewer', s.state === 'live');
  $('live-id').textContent = s.live ? String(s.live.id) : '';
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

  const { data } = await api('me');
  if (data.ok) showSignedIn(data.name); else showSignIn();
});
