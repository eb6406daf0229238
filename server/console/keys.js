// Keys as the computer's agent understands them: printable characters go
// as "text"; the letters, digits and the named keys below go as "key"
// events with their code (the browser's keyCode values) and modifiers.

const NAMED_CODES = {
  Backspace: 8, Tab: 9, Enter: 13, NumpadEnter: 13, Escape: 27, Space: 32, PageUp: 33, PageDown: 34, End: 35, Home: 36,
  ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Delete: 46,
};

// The agent's code for a key event, or 0 when it has none.
function keyCodeOf(event) {
  if (/^Key[A-Z]$/.test(event.code)) return event.code.charCodeAt(3);
  if (/^Digit[0-9]$/.test(event.code)) return event.code.charCodeAt(5);
  return NAMED_CODES[event.code] || 0;
}

function modsOf(event) {
  const mods = [];
  if (event.ctrlKey) mods.push('ctrl');
  if (event.altKey) mods.push('alt');
  if (event.shiftKey) mods.push('shift');
  if (event.metaKey) mods.push('win');
  return mods;
}

// The input event a key press stands for, or null when the computer has no
// such key. AltGr characters are text, though the browser reports Ctrl+Alt.
export function keyEventOf(event) {
  const altGraph = event.getModifierState && event.getModifierState('AltGraph');
  const plain = altGraph || (!event.ctrlKey && !event.altKey && !event.metaKey);
  if (plain && [...event.key].length === 1) return { kind: 'text', text: event.key };
  const code = keyCodeOf(event);
  return code ? { kind: 'key', code, mods: modsOf(event) } : null;
}

const code = (letter) => letter.charCodeAt(0);

// Combinations the browser or the engineer's own desktop keeps for itself,
// sent from the keys menu.
export const COMBINATIONS = [
  { label: 'Ctrl+Alt+Del', code: 46, mods: ['ctrl', 'alt'] },
  { label: 'Ctrl+Alt+T (terminal)', code: code('T'), mods: ['ctrl', 'alt'] },
  { label: 'Ctrl+Alt+Backspace', code: 8, mods: ['ctrl', 'alt'] },
  { label: 'Alt+Tab', code: 9, mods: ['alt'] },
  { label: 'Alt+Shift+Tab', code: 9, mods: ['alt', 'shift'] },
  { label: 'Super+A (applications)', code: code('A'), mods: ['win'] },
  { label: 'Super+L (lock)', code: code('L'), mods: ['win'] },
  { label: 'Ctrl+Esc', code: 27, mods: ['ctrl'] },
  { label: 'Ctrl+W', code: code('W'), mods: ['ctrl'] },
  { label: 'Ctrl+T', code: code('T'), mods: ['ctrl'] },
  { label: 'Ctrl+N', code: code('N'), mods: ['ctrl'] },
  { label: 'Ctrl+Tab', code: 9, mods: ['ctrl'] },
];
