// The engineer's console: sign-in, the start page and one session at a time.
import { api, whenSignedOut } from './api.js';
import { $, show } from './dom.js';
import { applyBrand } from './brand.js';
import { AuditView } from './audit.js';
import { SessionView } from './session.js';
import { StartPage } from './start.js';

const start = new StartPage((id, first) => openSession(id, first));
const session = new SessionView(() => showStart());
new AuditView();

function openSession(id, first) {
  start.hide();
  session.open(id, first);
}

function showStart() {
  session.close();
  start.show();
}

function showSignIn() {
  session.close();
  start.hide();
  show('who', false);
  show('sign-in', true);
  $('sign-in-name').focus();
}

function showSignedIn(name) {
  $('who-name').textContent = name;
  show('who', true);
  show('sign-in', false);
  const remembered = SessionView.remembered();
  if (remembered) openSession(remembered); else showStart();
}

whenSignedOut(showSignIn);

$('sign-in-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('sign-in-error').textContent = '';
  const submit = $('sign-in-form').querySelector('button[type=submit]');
  submit.disabled = true;
  const { data } = await api('signin', { name: $('sign-in-name').value, password: $('sign-in-password').value });
  submit.disabled = false;
  $('sign-in-password').value = '';
  if (data.ok) showSignedIn(data.name);
  else $('sign-in-error').textContent = data.error || 'Sign-in failed.';
});

$('sign-out').addEventListener('click', async () => {
  await api('signout', {});
  showSignIn();
});

applyBrand();
const { data } = await api('me');
if (data.ok) showSignedIn(data.name); else showSignIn();
