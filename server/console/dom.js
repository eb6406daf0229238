// Small page helpers. Everything the person's machine sent (host, user,
// system, process names) reaches the page through textContent only, never
// as markup.

export const $ = (id) => document.getElementById(id);

export function show(id, visible) { $(id).hidden = !visible; }

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

export function formatAge(seconds) {
  if (seconds < 60) return seconds + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor(seconds % 3600 / 60) + ' min';
}

export function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
  return td;
}

export function button(text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

// Replaces a table's body rows, one per item.
export function fillRows(table, items, fill) {
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const item of items) fill(body.insertRow(), item);
}
