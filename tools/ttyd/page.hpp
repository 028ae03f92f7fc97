#pragma once

// The page ttyd serves at "/": a terminal in the browser. The program's output fills a grid of
// cells (text, line ends and the cursor, erase and scroll sequences that shells and tmux write;
// colours are left out), and keys go back as a terminal sends them. Messages follow ttyd's: a JSON
// greeting with the size, then '0' + input and '1' + a new size as JSON; from the server, '0' +
// output.

#include <string_view>

namespace ttyd {

inline constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ttyd - Terminal</title>
<style>
html, body { margin: 0; height: 100%; background: #1e1e1e; }
#terminal { box-sizing: border-box; margin: 0; padding: 4px; height: 100%; overflow: hidden;
            color: #d4d4d4; font: 14px/1.25 monospace; white-space: pre; outline: none; }
</style></head>
<body><pre id="terminal" tabindex="0"></pre>
<script>
'use strict';
const view = document.getElementById('terminal');
const clamp = (value, low, high) => Math.max(low, Math.min(high, value));

let columns = 80, rows = 24;
let grid = [], row = 0, column = 0, saved = [0, 0], regionTop = 0, regionBottom = rows - 1;
const blankLine = () => new Array(columns).fill(' ');
function reset() {
  grid = Array.from({length: rows}, blankLine);
  row = column = regionTop = 0;
  regionBottom = rows - 1;
}
reset();

function scrollUp(count, from = regionTop) {
  for (let i = 0; i < count; ++i) { grid.splice(from, 1); grid.splice(regionBottom, 0, blankLine()); }
}
function scrollDown(count, from = regionTop) {
  for (let i = 0; i < count; ++i) { grid.splice(regionBottom, 1); grid.splice(from, 0, blankLine()); }
}
function lineFeed() {
  if (row === regionBottom) scrollUp(1); else if (row < rows - 1) ++row;
}
function erase(line, from, to) {
  for (let i = from; i < to; ++i) grid[line][i] = ' ';
}

// A control sequence ESC [ parameters final.
function control(parameters, final) {
  const isPrivate = /^[?>=!]/.test(parameters);
  const numbers = parameters.replace(/^[?>=!]/, '').split(';').map((text) => parseInt(text, 10));
  const at = (index, fallback) => (Number.isNaN(numbers[index]) || numbers[index] === undefined ? fallback : numbers[index]);
  const count = Math.max(1, at(0, 1));
  switch (final) {
    case 'A': row = clamp(row - count, 0, rows - 1); break;
    case 'B': case 'e': row = clamp(row + count, 0, rows - 1); break;
    case 'C': case 'a': column = clamp(column + count, 0, columns - 1); break;
    case 'D': column = clamp(column - count, 0, columns - 1); break;
    case 'E': row = clamp(row + count, 0, rows - 1); column = 0; break;
    case 'F': row = clamp(row - count, 0, rows - 1); column = 0; break;
    case 'G': case '`': column = clamp(at(0, 1) - 1, 0, columns - 1); break;
    case 'd': row = clamp(at(0, 1) - 1, 0, rows - 1); break;
    case 'H': case 'f':
      row = clamp(at(0, 1) - 1, 0, rows - 1);
      column = clamp(at(1, 1) - 1, 0, columns - 1);
      break;
    case 'J': {
      const mode = at(0, 0);
      if (mode === 0) { erase(row, column, columns); for (let i = row + 1; i < rows; ++i) erase(i, 0, columns); }
      else if (mode === 1) { erase(row, 0, column + 1); for (let i = 0; i < row; ++i) erase(i, 0, columns); }
      else { for (let i = 0; i < rows; ++i) erase(i, 0, columns); }
      break;
    }
    case 'K': {
      const mode = at(0, 0);
      if (mode === 0) erase(row, column, columns); else if (mode === 1) erase(row, 0, column + 1); else erase(row, 0, columns);
      break;
    }
    case 'X': erase(row, column, Math.min(columns, column + count)); break;
    case 'P': {
      const n = Math.min(count, columns - column);
      grid[row].splice(column, n);
      grid[row].push(...new Array(n).fill(' '));
      break;
    }
    case '@': {
      const n = Math.min(count, columns - column);
      grid[row].splice(column, 0, ...new Array(n).fill(' '));
      grid[row].length = columns;
      break;
    }
    case 'L': if (row >= regionTop && row <= regionBottom) scrollDown(Math.min(count, regionBottom - row + 1), row); break;
    case 'M': if (row >= regionTop && row <= regionBottom) scrollUp(Math.min(count, regionBottom - row + 1), row); break;
    case 'S': scrollUp(count); break;
    case 'T': scrollDown(count); break;
    case 'r':
      regionTop = clamp(at(0, 1) - 1, 0, rows - 1);
      regionBottom = clamp(at(1, rows) - 1, regionTop, rows - 1);
      row = column = 0;
      break;
    case 's': saved = [row, column]; break;
    case 'u': [row, column] = saved; break;
    case 'h': case 'l':
      // The alternate screen (full-screen programs) starts and ends blank.
      if (isPrivate && numbers.some((n) => n === 47 || n === 1047 || n === 1049)) reset();
      break;
    // Colours and modes ('m' and the rest) change nothing shown here.
  }
}

let state = 'text', sequence = '';
function write(text) {
  for (const character of text) {
    if (state === 'escape') {
      state = 'text';
      if (character === '[') { state = 'control'; sequence = ''; }
      else if (']P_^'.includes(character)) state = 'string';
      else if ('()*+#%'.includes(character)) state = 'charset';
      else if (character === '7') saved = [row, column];
      else if (character === '8') [row, column] = saved;
      else if (character === 'M') { if (row === regionTop) scrollDown(1); else if (row > 0) --row; }
      else if (character === 'D') lineFeed();
      else if (character === 'E') { column = 0; lineFeed(); }
      else if (character === 'c') reset();
    } else if (state === 'control') {
      if (character >= '@' && character <= '~') { state = 'text'; control(sequence, character); }
      else if (sequence.length < 64) sequence += character;
      else state = 'text';
    } else if (state === 'string') {
      if (character === '\x07') state = 'text'; else if (character === '\x1b') state = 'stringEscape';
    } else if (state === 'stringEscape') {
      state = character === '\\' ? 'text' : 'string';
    } else if (state === 'charset') {
      state = 'text';
    } else if (character === '\x1b') {
      state = 'escape';
    } else if (character === '\r') {
      column = 0;
    } else if (character === '\n' || character === '\x0b' || character === '\x0c') {
      lineFeed();
    } else if (character === '\b') {
      column = Math.max(0, column - 1);
    } else if (character === '\t') {
      column = Math.min(columns - 1, (Math.floor(column / 8) + 1) * 8);
    } else if (character >= ' ' && character !== '\x7f') {
      if (column >= columns) { column = 0; lineFeed(); }
      grid[row][column++] = character;
    }
  }
  if (!isRenderPending) { isRenderPending = true; setTimeout(render, 16); }
}

let isRenderPending = false;
function render() {
  isRenderPending = false;
  view.textContent = grid.map((line) => line.join('').replace(/ +$/, '')).join('\n');
}

// As many cells as the window holds.
function fit() {
  const probe = document.createElement('span');
  probe.textContent = 'W'.repeat(10);
  view.appendChild(probe);
  const cell = probe.getBoundingClientRect();
  probe.remove();
  const newColumns = clamp(Math.floor((view.clientWidth - 8) / (cell.width / 10)), 20, 500);
  const newRows = clamp(Math.floor((view.clientHeight - 8) / cell.height), 5, 200);
  if (newColumns === columns && newRows === rows) return false;
  while (grid.length > newRows) { grid.shift(); row = Math.max(0, row - 1); }
  columns = newColumns;
  while (grid.length < newRows) grid.push(blankLine());
  grid = grid.map((line) => line.slice(0, columns).concat(new Array(Math.max(0, columns - line.length)).fill(' ')));
  rows = newRows;
  regionTop = 0;
  regionBottom = rows - 1;
  row = clamp(row, 0, rows - 1);
  column = clamp(column, 0, columns - 1);
  render();
  return true;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const socket = new WebSocket(location.href.replace(/^http/, 'ws').replace(/\/?(\?[^#]*)?(#.*)?$/, '/ws'), ['tty']);
socket.binaryType = 'arraybuffer';
const send = (kind, data) => { if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(kind + data)); };
socket.onopen = () => {
  fit();
  socket.send(JSON.stringify({AuthToken: '', columns, rows}));
  view.focus();
};
socket.onmessage = (event) => {
  const data = new Uint8Array(event.data);
  if (data[0] === 0x30) write(decoder.decode(data.subarray(1), {stream: true}));
};
socket.onclose = () => write('\r\n[the terminal has ended]\r\n');
window.addEventListener('resize', () => { if (fit()) send('1', JSON.stringify({columns, rows})); });

const keys = {
  Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b', ArrowUp: '\x1b[A', ArrowDown: '\x1b[B',
  ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D', Home: '\x1b[H', End: '\x1b[F', Insert: '\x1b[2~',
  Delete: '\x1b[3~', PageUp: '\x1b[5~', PageDown: '\x1b[6~',
};
document.addEventListener('keydown', (event) => {
  let data = null;
  if (event.ctrlKey && !event.altKey && event.key.length === 1) {
    const code = event.key.toUpperCase().charCodeAt(0);
    if (code >= 0x40 && code <= 0x5f) data = String.fromCharCode(code - 0x40);
  } else if (keys[event.key] !== undefined) {
    data = keys[event.key];
  } else if (event.key.length === 1 && !event.metaKey) {
    data = (event.altKey ? '\x1b' : '') + event.key;
  }
  if (data === null) return;
  event.preventDefault();
  send('0', data);
});
document.addEventListener('paste', (event) => {
  event.preventDefault();
  send('0', event.clipboardData.getData('text'));
});
</script>
</body></html>
)html";

}  // namespace ttyd
