// The bench page: the look lives here, every preview request carries it as a
// look document, and the sliders come from the table the program serves.
// Previews come back as raw RGBA pixels and go straight onto a canvas.
//
// The page's script, /bench.js, is the files of this folder joined in the
// order tools/CMakeLists.txt lists them (one script, one scope): this one,
// the page's state and its look, comes first.
'use strict';

const $ = (id) => document.getElementById(id);

const bench = {
  info: null,            // /api/info
  values: {},            // slider key -> value
  on: {},                // section name -> bool
  order: [],             // six section names, first slot first
  lut: { name: '', size: 0, position: 'off', amount: 1 },
  lutFiles: new Map(),   // .cube name -> its bytes, so that undo can put an earlier LUT back
  lutHeld: '',           // the .cube the program holds now
  look: { name: '', base: '' },  // the look chosen or loaded, and its document as it came
  grainOnly: false,
  frame: 0,              // frame index on the scrubber
  time: 0,               // seconds: frame / rate
  client: (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2)),  // this page, for the program
  seq: 0,                // preview requests sent
  shown: 0,              // seq of the preview on screen
  flying: [],            // {seq, mode} of the previews asked for and not back yet
  inFlight: null,        // the newest of them (null when none)
  pending: null,         // 'drag' or 'full' wanted once one is back
  lastMode: '',          // what the newest request asked for
  lastKey: '',           // and its query and document
  draftEighths: 8,       // the draft's width in eighths of the shown width
  draftMs: 0,            // what drafts took, request to screen (running mean)
  playTimer: 0,
  scratch: null,         // an offscreen canvas that drafts are put on before they are scaled
  pixels: new Map(),     // 'WxH' -> ImageData no request is filling, kept for the next picture that size
  playing: false,
  play: { t0: 0, f0: 0, dropped: 0, shown: 0, last: -1, painted: -1, log: [] },  // last: the frame counted last
  zoom: 'fit',           // 'fit' or a scale (0.5 .. 4)
  zoomAt: null,          // {x, y} fractions of the frame to centre when zoomed
  split: false,
  splitAt: 0.5,          // fraction of the width showing the source
  flipped: false,        // the whole picture shows the source
  beforeKey: '',
  history: [],           // states for undo; history[at] is the one on screen
  at: -1,
  dragging: '',          // the section lifted by its grip
  region: null,          // {x, y, w, h} of the full frame on the canvas when zoomed in
  scrollTimer: 0,
  resizeTimer: 0,
  snaps: [],             // {name, state}: looks kept for A/B
  compare: '',           // what the split shows left of the line: '' the source, or a snapshot's name
  compareKey: '',        // the request the compared picture on screen answers
  scopeKind: '',         // the scope shown ('' none)
  scope: null,           // {kind, w, h, counts, seq}: the last scope the program sent
  collapsed: {},         // section name -> true when folded
  storeKey: '',          // where this footage's session is kept in localStorage
};

const ZOOMS = [0.5, 1, 2, 4];
// Previews asked for at once: one renders while the one before it travels
// and is painted (drafts and full frames render side by side in the program).
const MAX_IN_FLIGHT = 2;
// What a draft may take, from the move to the picture on screen.
const DRAFT_MS = 40;

function status(text, isError) {
  const s = $('status');
  s.textContent = text;
  s.title = text;
  s.classList.toggle('error', !!isError);
  s.setAttribute('role', isError ? 'alert' : 'status');
}

// A message beside the control that caused it, with an optional list of notes.
function note(id, text, isError, notes) {
  const el = $(id);
  el.textContent = text;
  el.classList.toggle('error', !!isError);
  if (notes && notes.length) {
    const ul = document.createElement('ul');
    for (const n of notes) {
      const li = document.createElement('li');
      li.textContent = n;
      ul.append(li);
    }
    el.append(ul);
  }
}

// ---------------------------------------------------------------- the look

// The look document: every slider, the switches, the order, and the LUT
// when it is placed.
function lookDocument() {
  return documentOf(bench);
}

// The look document of a state: the page's own, or one kept for undo or a snapshot.
function documentOf(state) {
  const doc = { params: {}, modules: {}, order: state.order.slice() };
  for (const s of bench.info.sliders) doc.params[s.key] = state.values[s.key];
  for (const sec of bench.info.sections) if (sec.movable) doc.modules[sec.name] = state.on[sec.name];
  if (state.lut.position !== 'off') doc.lut = { position: state.lut.position, amount: state.lut.amount };
  return JSON.stringify(doc);
}

// Takes a whole document as the program hands it back (after the effect took it).
function takeDocument(text) {
  const doc = JSON.parse(text);
  for (const s of bench.info.sliders) if (typeof doc.params[s.key] === 'number') bench.values[s.key] = doc.params[s.key];
  for (const name of Object.keys(bench.on)) if (typeof doc.modules[name] === 'boolean') bench.on[name] = doc.modules[name];
  if (Array.isArray(doc.order) && doc.order.length === 6) bench.order = doc.order.slice();
  if (doc.lut) {
    bench.lut.position = doc.lut.position;
    bench.lut.amount = doc.lut.amount;
  } else {
    bench.lut.position = 'off';
  }
}

// Everything undo puts back.
function snapshot() {
  return JSON.stringify({ values: bench.values, on: bench.on, order: bench.order, lut: bench.lut, look: bench.look });
}

function restore(text) {
  const s = JSON.parse(text);
  Object.assign(bench.values, s.values);
  Object.assign(bench.on, s.on);
  bench.order = s.order.slice();
  bench.lut = Object.assign({}, s.lut);
  bench.look = Object.assign({}, s.look);
}

// Records the state on screen as one step of undo (nothing when unchanged).
function commit() {
  const s = snapshot();
  if (bench.at >= 0 && bench.history[bench.at] === s) return;
  bench.history.splice(bench.at + 1);
  bench.history.push(s);
  if (bench.history.length > 500) bench.history.shift();
  bench.at = bench.history.length - 1;
  showState();
  saveSession();
}

// ---------------------------------------------------------------- the session

// The session outlives a reload (and a restart of the program on the same
// port): the history with the look on screen, the .cube files it names, the
// snapshots, the folded sections and the scope, kept in the browser for
// this footage.
const KEEP_HISTORY = 100;
const KEEP_LUT_CHARS = 3 << 20;

function bytesToText(buf) {
  const b = new Uint8Array(buf);
  let t = '';
  for (let i = 0; i < b.length; i += 0x8000) t += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
  return t;
}

function textToBytes(t) {
  const b = new Uint8Array(t.length);
  for (let i = 0; i < t.length; i++) b[i] = t.charCodeAt(i);
  return b.buffer;
}

function saveSession() {
  if (!bench.storeKey || bench.at < 0) return;
  const from = Math.max(0, bench.at + 1 - KEEP_HISTORY);
  const history = bench.history.slice(from, bench.at + 1 + KEEP_HISTORY);
  // The .cube files the kept states and snapshots name, while they fit.
  const names = new Set();
  for (const text of history.concat(bench.snaps.map((x) => x.state))) {
    try { const n = JSON.parse(text).lut.name; if (n) names.add(n); } catch (e) { /* not a state */ }
  }
  const luts = {};
  let chars = 0;
  for (const name of names) {
    const bytes = bench.lutFiles.get(name);
    if (!bytes || chars + bytes.byteLength > KEEP_LUT_CHARS) continue;
    luts[name] = bytesToText(bytes);
    chars += bytes.byteLength;
  }
  const session = { version: 1, history, at: bench.at - from, luts, snaps: bench.snaps, collapsed: bench.collapsed,
    scope: bench.scopeKind, compare: bench.compare, frame: bench.frame };
  try {
    localStorage.setItem(bench.storeKey, JSON.stringify(session));
  } catch (e) {
    // Over the browser's quota: the session without its .cube files.
    try { localStorage.setItem(bench.storeKey, JSON.stringify(Object.assign(session, { luts: {} }))); } catch (e2) { /* kept only in the page */ }
  }
}

// The kept session, when there is one for this footage and its sliders; true when taken.
function loadSession() {
  let session = null;
  try { session = JSON.parse(localStorage.getItem(bench.storeKey) || 'null'); } catch (e) { session = null; }
  if (!session || session.version !== 1 || !Array.isArray(session.history) || !session.history.length) return false;
  try {
    const keys = Object.keys(JSON.parse(session.history[0]).values);
    if (keys.length !== bench.info.sliders.length || !bench.info.sliders.every((s) => keys.includes(s.key))) return false;
  } catch (e) {
    return false;
  }
  for (const [name, text] of Object.entries(session.luts || {})) bench.lutFiles.set(name, textToBytes(text));
  bench.history = session.history;
  bench.at = Math.min(Math.max(0, session.at | 0), session.history.length - 1);
  restore(bench.history[bench.at]);
  bench.snaps = Array.isArray(session.snaps) ? session.snaps.slice(0, SNAP_NAMES.length) : [];
  bench.collapsed = session.collapsed && typeof session.collapsed === 'object' ? session.collapsed : {};
  bench.scopeKind = typeof session.scope === 'string' ? session.scope : '';
  bench.compare = bench.snaps.some((x) => x.name === session.compare) ? session.compare : '';
  bench.frame = Number.isInteger(session.frame) ? session.frame : 0;
  return true;
}

async function undoRedo(step) {
  const to = bench.at + step;
  if (to < 0 || to >= bench.history.length) return;
  bench.at = to;
  restore(bench.history[to]);
  await holdLut();
  buildSections();
  showState();
  preview('full');
  status(step < 0 ? 'Undone.' : 'Redone.');
}

// The program holds the LUT the state names (undo may go back past a load).
async function holdLut() {
  const name = bench.lut.name;
  if (!name || name === bench.lutHeld || !bench.lutFiles.has(name)) return;
  try {
    await post('/api/lut?' + new URLSearchParams({ name }), bench.lutFiles.get(name));
    bench.lastKey = '';  // the same document renders differently now
    bench.lutHeld = name;
  } catch (e) {
    note('lut-msg', e.message, true);
  }
}

// What the page shows of the state: controls, look name, LUT, document box.
function showState() {
  for (const s of bench.info.sliders) showValue(s);
  for (const input of document.querySelectorAll('input[data-on]')) {
    input.checked = bench.on[input.dataset.on];
    input.closest('fieldset').classList.toggle('off', !input.checked);
  }
  showLut();
  const doc = lookDocument();
  const ls = $('look-state');
  ls.textContent = bench.look.name ? 'Look: ' + bench.look.name : 'Look: default';
  ls.title = ls.textContent + ' (• marks changes since it was chosen or loaded)';
  for (const g of document.querySelectorAll('fieldset.group')) showSectionChanged(g.dataset.section);
  if (doc !== bench.look.base) {
    const m = document.createElement('span');
    m.className = 'mod';
    m.textContent = '• modified';
    ls.append(m);
  }
  $('undo').disabled = bench.at <= 0;
  $('redo').disabled = bench.at >= bench.history.length - 1;
}
