// The console's JSON API. Answers { status, data } and never throws: a
// network failure is status 0 with an error sentence.

let onSignedOut = () => {};

// Called when a call answers 401: the sign-in has gone.
export function whenSignedOut(handler) { onSignedOut = handler; }

export async function api(path, body, { keepalive = false } = {}) {
  const options = { credentials: 'same-origin', headers: {}, keepalive };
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
  if (response.status === 401 && path !== 'signin') onSignedOut();
  return { status: response.status, data };
}

export const sessionQuery = (id) => '?s=' + encodeURIComponent(id);
