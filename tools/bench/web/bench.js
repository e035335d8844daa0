// The bench page: the look lives here, every preview request carries it as a
// look document, and the sliders come from the table the program serves.
// Previews come back as raw RGBA pixels and go straight onto a canvas.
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

// The chosen look (built in, loaded, or the defaults) as it came: what
// "changed" marks and the resets measure against.
let baseCache = { text: null, doc: null };
function baseDoc() {
  if (baseCache.text !== bench.look.base) {
    let doc = null;
    try { doc = JSON.parse(bench.look.base); } catch (e) { doc = null; }
    baseCache = { text: bench.look.base, doc: doc || bench.info.document };
  }
  return baseCache.doc;
}

function baseValue(s) {
  const v = baseDoc().params && baseDoc().params[s.key];
  return typeof v === 'number' ? v : s.def;
}

function baseOn(name) {
  const v = baseDoc().modules && baseDoc().modules[name];
  return typeof v === 'boolean' ? v : true;
}

function sectionChanged(name) {
  const sec = bench.info.sections.find((x) => x.name === name);
  if (!sec) return false;
  if (sec.movable && bench.on[name] !== baseOn(name)) return true;
  return bench.info.sliders.some((s) => s.section === sec.id && bench.values[s.key] !== baseValue(s));
}

function showSectionChanged(name) {
  const g = document.querySelector(`fieldset.group[data-section="${name}"]`);
  if (!g) return;
  const changed = sectionChanged(name);
  g.classList.toggle('changed', changed);
  const b = g.querySelector('button.reset');
  if (b) b.disabled = !changed;
}

// A section back to the chosen look: its sliders and its switch.
function resetSection(name) {
  const sec = bench.info.sections.find((x) => x.name === name);
  for (const s of bench.info.sliders) if (s.section === sec.id) bench.values[s.key] = baseValue(s);
  if (sec.movable) bench.on[name] = baseOn(name);
  commit();
  preview('full');
  status(`${sec.title} is back to ${bench.look.name ? 'the look ' + bench.look.name : 'the defaults'} (Ctrl+Z undoes it).`);
}

function format(v, precision) {
  return Number(v).toFixed(Math.min(Math.max(precision, 0), 6));
}

function sliderOf(key) {
  return bench.info.sliders.find((s) => s.key === key);
}

function showValue(s) {
  const input = document.querySelector(`input[data-key="${s.key}"]`);
  const box = document.querySelector(`input[data-value="${s.key}"]`);
  if (!input) return;
  const v = bench.values[s.key];
  if (Number(input.value) !== v) input.value = v;
  if (document.activeElement !== box) box.value = format(v, s.precision);
  input.closest('.slider').classList.toggle('changed', v !== baseValue(s));
  showSectionChanged(bench.info.sections[s.section].name);
}

function setValue(s, v) {
  bench.values[s.key] = Math.min(s.max, Math.max(s.min, v));
  showValue(s);
}

function resetSlider(s) {
  setValue(s, baseValue(s));
  commit();
  preview('full');
}

function sliderRow(s) {
  const row = document.createElement('div');
  row.className = 'slider';
  row.title = `${s.name} (${s.key}): ${format(s.min, s.precision)} to ${format(s.max, s.precision)}, default ${format(s.def, s.precision)} (double-click the name to reset it to the chosen look, Shift+drag for fine steps)`;
  const name = document.createElement('span');
  name.textContent = s.name;
  const input = document.createElement('input');
  input.type = 'range';
  input.min = s.min;
  input.max = s.max;
  input.step = 'any';
  input.value = bench.values[s.key];
  input.dataset.key = s.key;
  input.setAttribute('aria-label', s.name);
  const box = document.createElement('input');
  box.type = 'text';
  box.className = 'value';
  box.inputMode = 'decimal';
  box.dataset.value = s.key;
  box.setAttribute('aria-label', s.name + ' value');
  box.value = format(bench.values[s.key], s.precision);

  // The track moves in the table's steps; the keyboard too.
  const stepped = (v) => {
    const n = Math.round((v - s.min) / s.step);
    return Number((s.min + n * s.step).toFixed(6));
  };
  input.addEventListener('input', () => {
    if (fine) return;
    setValue(s, stepped(Number(input.value)));
    preview('drag');
  });
  input.addEventListener('change', () => { commit(); preview('full'); });
  input.addEventListener('keydown', (e) => {
    const k = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 }[e.key];
    if (!k || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    setValue(s, stepped(bench.values[s.key] + k * s.step * (e.shiftKey ? 0.1 : 1)));
    preview('drag');
  });
  // The full frame follows when the keys rest, as after a drag.
  input.addEventListener('keyup', (e) => {
    if (/^(Arrow|Page)/.test(e.key)) commit();
  });

  // Shift held when the track is grabbed: a tenth of the speed, from where the value is.
  let fine = null;
  input.addEventListener('pointerdown', (e) => {
    if (!e.shiftKey) return;
    e.preventDefault();
    input.focus();
    input.setPointerCapture(e.pointerId);
    fine = { x: e.clientX, v: bench.values[s.key], per: (s.max - s.min) / Math.max(input.clientWidth, 1) / 10 };
  });
  input.addEventListener('pointermove', (e) => {
    if (!fine) return;
    setValue(s, Number((fine.v + (e.clientX - fine.x) * fine.per).toFixed(6)));
    preview('drag');
  });
  const endFine = () => {
    if (!fine) return;
    fine = null;
    commit();
    preview('full');
  };
  input.addEventListener('pointerup', endFine);
  input.addEventListener('pointercancel', endFine);

  // A typed value: Enter applies, Esc puts the value back; leaving the box applies.
  const apply = () => {
    const text = box.value.trim().replace(',', '.');
    const v = Number(text);
    if (text === '' || !Number.isFinite(v)) {
      box.classList.add('invalid');
      box.title = `Not a number; ${s.name} takes ${format(s.min, s.precision)} to ${format(s.max, s.precision)}`;
      return false;
    }
    box.classList.remove('invalid');
    box.title = '';
    setValue(s, v);
    box.value = format(bench.values[s.key], s.precision);
    commit();
    preview('full');
    return true;
  };
  const revert = () => {
    box.classList.remove('invalid');
    box.title = '';
    box.value = format(bench.values[s.key], s.precision);
  };
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (apply()) box.select();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      revert();
      box.blur();
    }
  });
  box.addEventListener('focus', () => box.select());
  box.addEventListener('blur', () => {
    if (box.value !== format(bench.values[s.key], s.precision) && !apply()) revert();
  });
  name.addEventListener('dblclick', (e) => { e.preventDefault(); resetSlider(s); });
  input.addEventListener('dblclick', (e) => { if (!e.shiftKey) { e.preventDefault(); resetSlider(s); } });
  row.append(name, input, box);
  showValueLater.push(s);
  return row;
}
const showValueLater = [];

function moveSection(name, to) {
  const from = bench.order.indexOf(name);
  if (from < 0 || to < 0 || to >= bench.order.length || from === to) return;
  bench.order.splice(from, 1);
  bench.order.splice(to, 0, name);
  buildSections();
  commit();
  preview('full');
}

// The eight sections in chain order: Input, the six movable ones as the
// order has them, Output.
function buildSections() {
  const box = $('sections');
  const scroll = $('panel').scrollTop;
  box.textContent = '';
  const byName = Object.fromEntries(bench.info.sections.map((s) => [s.name, s]));
  const names = ['input', ...bench.order.filter((n, i) => bench.order.indexOf(n) === i), 'output'];
  for (const sec of bench.info.sections) if (sec.movable && !names.includes(sec.name)) names.splice(names.length - 1, 0, sec.name);
  for (const name of names) {
    const sec = byName[name];
    const group = document.createElement('fieldset');
    group.className = 'group';
    group.dataset.section = name;
    const legend = document.createElement('legend');
    if (sec.movable) {
      const grip = document.createElement('span');
      grip.className = 'grip';
      grip.textContent = '⠿';
      grip.title = 'Drag to move this section in the chain';
      legend.append(grip);
    }
    const title = document.createElement('span');
    title.className = 'title';
    title.textContent = sec.title;
    title.title = 'Fold or unfold ' + sec.title;
    title.addEventListener('click', () => {
      bench.collapsed[name] = !bench.collapsed[name];
      group.classList.toggle('collapsed', !!bench.collapsed[name]);
      saveSession();
    });
    group.classList.toggle('collapsed', !!bench.collapsed[name]);
    legend.append(title);
    if (sec.movable) {
      const onLabel = document.createElement('label');
      const on = document.createElement('input');
      on.type = 'checkbox';
      on.checked = bench.on[name];
      on.dataset.on = name;
      on.addEventListener('change', () => {
        bench.on[name] = on.checked;
        group.classList.toggle('off', !on.checked);
        commit();
        preview('full');
      });
      onLabel.append(on, ' On');
      legend.append(onLabel);
      group.classList.toggle('off', !bench.on[name]);
      const k = bench.order.indexOf(name);
      for (const [text, to, label] of [['▲', k - 1, 'Earlier in the chain'], ['▼', k + 1, 'Later in the chain']]) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'move';
        b.textContent = text;
        b.title = label;
        b.disabled = to < 0 || to >= bench.order.length;
        b.addEventListener('click', () => moveSection(name, to));
        legend.append(b);
      }
      group.classList.add('movable');
      legend.querySelector('.grip').addEventListener('pointerdown', (e) => {
        e.preventDefault();
        bench.dragging = name;
        group.classList.add('lifted');
      });
    }
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.className = 'reset';
    reset.textContent = '↺';
    reset.title = `Reset ${sec.title} to the chosen look`;
    reset.setAttribute('aria-label', reset.title);
    reset.addEventListener('click', () => resetSection(name));
    legend.append(reset);
    group.append(legend);
    for (const s of bench.info.sliders) if (s.section === sec.id) group.append(sliderRow(s));
    box.append(group);
  }
  for (const s of showValueLater.splice(0)) showValue(s);
  for (const n of names) showSectionChanged(n);
  $('panel').scrollTop = scroll;
}

// Chain order by drag and drop: a section is lifted by its grip and dropped
// on the section whose place it takes.
function groupAt(x, y) {
  const el = document.elementFromPoint(x, y);
  const group = el && el.closest('fieldset.group.movable');
  return group ? group.dataset.section : '';
}

function wireDragging() {
  document.addEventListener('pointermove', (e) => {
    if (!bench.dragging) return;
    const over = groupAt(e.clientX, e.clientY);
    for (const g of document.querySelectorAll('fieldset.group')) g.classList.toggle('drop', g.dataset.section === over && over !== bench.dragging);
  });
  document.addEventListener('pointerup', (e) => {
    const moved = bench.dragging;
    if (!moved) return;
    bench.dragging = '';
    for (const g of document.querySelectorAll('fieldset.group')) g.classList.remove('drop', 'lifted');
    const over = groupAt(e.clientX, e.clientY);
    if (over && over !== moved) moveSection(moved, bench.order.indexOf(over));
  });
}

function showLut() {
  $('lut-name').textContent = bench.lut.name ? `${bench.lut.name} (${bench.lut.size}-point)` : 'No LUT loaded';
  $('lut-position').value = bench.lut.position;
  $('lut-amount').value = bench.lut.amount;
  $('lut-amount-text').textContent = format(bench.lut.amount, 2);
}

// ---------------------------------------------------------------- previews

async function errorText(res) {
  try {
    const j = await res.json();
    return j.message || res.statusText;
  } catch (e) {
    return res.statusText;
  }
}

// The size the picture takes on the page, in CSS pixels.
function displaySize() {
  const src = bench.info.source;
  if (bench.zoom !== 'fit') return { w: src.width * bench.zoom, h: src.height * bench.zoom };
  const stage = $('stage');
  const k = Math.min(1, stage.clientWidth / src.width, stage.clientHeight / src.height);
  return { w: Math.max(1, Math.floor(src.width * k)), h: Math.max(1, Math.floor(src.height * k)) };
}

function layoutFrame() {
  const { w, h } = displaySize();
  const frame = $('frame');
  frame.style.width = w + 'px';
  frame.style.height = h + 'px';
  const stage = $('stage');
  stage.classList.toggle('zoomed', bench.zoom !== 'fit');
  stage.classList.toggle('small', bench.zoom !== 'fit' && w <= stage.clientWidth && h <= stage.clientHeight);
  stage.classList.toggle('pixels', bench.zoom !== 'fit' && bench.zoom > 1);
  showSplit();
}

// Full frames fitted to a smaller view come at the size they are shown
// (device pixels), never wider than the source.
function shownWidth() {
  const src = bench.info.source;
  const w = Math.round(displaySize().w * (window.devicePixelRatio || 1));
  return Math.min(src.width, Math.max(16, w));
}

// Drafts come as large as the machine answers within DRAFT_MS: the shown
// width in eighths, from a quarter to the whole, one eighth smaller when
// drafts have been taking longer (from the request leaving to the picture on
// screen, a running mean), one larger when they take under half of it. The
// canvas shows them at the size of the view, so the picture does not jump.
function draftWidth() {
  return Math.max(16, Math.round(shownWidth() * bench.draftEighths / 8));
}

function noteDraftTime(ms) {
  bench.draftMs = bench.draftMs ? 0.7 * bench.draftMs + 0.3 * ms : ms;
  const step = bench.draftMs > DRAFT_MS ? -1 : bench.draftMs < DRAFT_MS / 2 ? 1 : 0;
  const next = Math.min(8, Math.max(2, bench.draftEighths + step));
  if (next === bench.draftEighths) return;
  bench.draftEighths = next;
  bench.draftMs = 0.75 * DRAFT_MS;  // judged afresh at the new size
}

// Asks for a preview: 'drag' one at the size shown while a hand moves, 'full'
// the whole frame once it stops. Two requests may be in flight; what is
// wanted meanwhile waits, the newest only, and a draft already rendering is
// never thrown away. The full frame is asked for as soon as a draft is back
// and nothing newer is wanted: a hand that moves again makes the program
// drop it. The program skips requests a newer one overtook before they
// started, and full frames overtaken while they rendered.
function preview(mode) {
  // The full frame asked for last, and nothing since: it is on screen or coming.
  if (mode === 'full' && bench.lastMode === 'full' && !bench.pending && bench.lastKey === keyOf(requestOf('full'))) return;
  if (bench.flying.length >= MAX_IN_FLIGHT) {
    bench.pending = mode;  // the newest wish
    return;
  }
  send(mode);
}

// An ImageData of w x h that no other request is filling: previews are read
// into it as their bytes arrive (no new 12 MiB buffer for every picture),
// and it goes back for the next picture once painted.
function takePixels(w, h) {
  const key = w + 'x' + h;
  const free = bench.pixels.get(key);
  if (free && free.length) return free.pop();
  return new ImageData(w, h);
}

function givePixels(img) {
  const key = img.width + 'x' + img.height;
  if (!bench.pixels.has(key)) {
    if (bench.pixels.size >= 4) bench.pixels.clear();  // sizes of an earlier zoom or window
    bench.pixels.set(key, []);
  }
  const free = bench.pixels.get(key);
  if (free.length < MAX_IN_FLIGHT + 1) free.push(img);
}

// The body of a preview answer, w x h RGBA, read chunk by chunk straight
// into an ImageData, and `extra` bytes after it (a scope) into `tail`; null
// when it is not that long.
async function readPixels(res, w, h, tail) {
  const img = takePixels(w, h);
  const data = img.data;
  const extra = tail ? tail.length : 0;
  let at = 0;
  try {
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (at + value.byteLength > data.length + extra) { reader.cancel(); at = -1; break; }
      const inPixels = Math.max(0, Math.min(value.byteLength, data.length - at));
      if (inPixels) data.set(inPixels === value.byteLength ? value : value.subarray(0, inPixels), at);
      if (inPixels < value.byteLength) tail.set(value.subarray(inPixels), at + inPixels - data.length);
      at += value.byteLength;
    }
  } catch (e) {
    givePixels(img);
    throw e;
  }
  if (at !== data.length + extra) { givePixels(img); return null; }
  return img;
}

function paint(canvas, img) {
  if (canvas.width !== img.width || canvas.height !== img.height) {
    canvas.width = img.width;
    canvas.height = img.height;
  }
  canvas.getContext('2d').putImageData(img, 0, 0);
}

// A draft smaller than the view is drawn scaled onto a canvas the size of the
// view: a canvas that changes size is made afresh (about 100 ms for one that
// size here, against one frame to repaint it), and drafts and full frames
// take turns on it.
function paintDraft(canvas, img) {
  const src = bench.info.source;
  const w = shownWidth(), h = Math.max(1, Math.round(src.height * w / src.width));
  if (img.width >= w) return paint(canvas, img);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  if (!bench.scratch) bench.scratch = document.createElement('canvas');
  paint(bench.scratch, img);
  canvas.getContext('2d').drawImage(bench.scratch, 0, 0, w, h);
}

// Zoomed in to 100 % or more, the page asks only for what the stage shows of
// the full frame (with a small margin), at full resolution, drafts included.
function visibleRegion() {
  if (bench.zoom === 'fit' || bench.zoom < 1) return null;
  const src = bench.info.source, z = bench.zoom;
  const fr = $('frame').getBoundingClientRect(), sr = $('stage').getBoundingClientRect();
  const left = (sr.left - fr.left) / z, top = (sr.top - fr.top) / z, m = 8;
  const x0 = Math.max(0, Math.floor(left) - m), y0 = Math.max(0, Math.floor(top) - m);
  const x1 = Math.min(src.width, Math.ceil(left + $('stage').clientWidth / z) + m);
  const y1 = Math.min(src.height, Math.ceil(top + $('stage').clientHeight / z) + m);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

// A rectangle of the full frame on a canvas of its own size, laid over the
// picture where it belongs (a canvas the size of the whole frame would be
// copied whole to the screen for every picture); the last whole picture
// stays under it, stretched, for what scrolling brings into view.
function paintRegion(img, r) {
  const src = bench.info.source, part = $('part');
  paint(part, img);
  part.style.left = (100 * r.x / src.width) + '%';
  part.style.top = (100 * r.y / src.height) + '%';
  part.style.width = (100 * r.w / src.width) + '%';
  part.style.height = (100 * r.h / src.height) + '%';
  part.hidden = false;
}

// Scrolled while zoomed in: the part that came into view is asked for.
function onScroll() {
  if (bench.zoom === 'fit') return;
  const stage = $('stage');
  const { w, h } = displaySize();
  bench.zoomAt = { x: (stage.scrollLeft + stage.clientWidth / 2) / w, y: (stage.scrollTop + stage.clientHeight / 2) / h };
  const want = visibleRegion(), have = bench.region;
  if (!want || (have && want.x >= have.x && want.y >= have.y && want.x + want.w <= have.x + have.w &&
      want.y + want.h <= have.y + have.h)) return;
  clearTimeout(bench.scrollTimer);
  bench.scrollTimer = setTimeout(() => { if (!bench.playing) preview('full'); }, 60);
}

function sizeOf(res) {
  const m = /^(\d+)x(\d+)$/.exec(res.headers.get('X-Bench-Size') || '');
  return m ? [Number(m[1]), Number(m[2])] : [0, 0];
}

function keyOf({ q, body }) {
  return q + '\n' + body;
}

// What a preview of `mode` asks for now: the query (without the page's
// numbering) and the look document.
function requestOf(mode) {
  const q = new URLSearchParams({ frame: bench.frame, grainOnly: bench.grainOnly ? 1 : 0 });
  const region = visibleRegion();
  const shown = region ? bench.info.source.width : mode === 'drag' ? draftWidth() : shownWidth();
  if (shown < bench.info.source.width) q.set(mode === 'drag' ? 'width' : 'shown', shown);
  if (region) q.set('region', `${region.x},${region.y},${region.w},${region.h}`);
  if (mode === 'drag') q.set('draft', 1);
  else if (bench.scopeKind) q.set('scope', bench.scopeKind);
  return { q, body: lookDocument() };
}

async function send(mode) {
  const seq = ++bench.seq;
  const controller = new AbortController();
  const job = { seq, mode, controller };
  let img = null;
  bench.flying.push(job);
  bench.inFlight = job;
  bench.pending = null;
  const { q, body } = requestOf(mode);
  // At 100 % and more a draft is the full frame's own pixels: nothing follows it.
  const final = mode === 'full' || q.has('region');
  const key = new URLSearchParams(q);
  key.delete('draft');
  bench.lastMode = final ? 'full' : 'drag';
  bench.lastKey = final ? keyOf({ q: key, body }) : '';
  q.set('client', bench.client);
  q.set('seq', seq);
  const t0 = performance.now();
  try {
    const res = await fetch('/api/render?' + q, { method: 'POST', body, signal: controller.signal });
    if (res.status === 204) return;  // superseded: a newer preview is on its way
    if (res.status === 409) return;  // (an older program's word for it)
    if (!res.ok) {
      bench.lastKey = '';  // asked again, it is sent again
      status('The preview failed: ' + await errorText(res), true);
      return;
    }
    const [w, h] = sizeOf(res);
    if (seq < bench.shown) return void res.body.cancel();
    const scope = scopeOfAnswer(res);
    img = await readPixels(res, w, h, scope && new Uint8Array(scope.counts.buffer));
    if (!img || seq < bench.shown) return;
    bench.shown = seq;
    const frame = Number(res.headers.get('X-Bench-Frame'));
    if (bench.split || bench.flipped) await showBefore();
    if (seq < bench.shown) return;  // a newer preview came back meanwhile
    const after = $('after');
    const at = /^(\d+),(\d+)$/.exec(res.headers.get('X-Bench-Region') || '');
    const r = at ? { x: Number(at[1]), y: Number(at[2]), w, h } : null;
    if (r) paintRegion(img, r);
    else if (mode === 'drag') paintDraft(after, img);
    else paint(after, img);
    $('part').hidden = !r;
    if (mode === 'drag' && !r) noteDraftTime(performance.now() - t0);
    bench.region = r;
    after.dataset.seq = seq;
    after.dataset.mode = r ? 'region' : mode === 'full' ? 'full' : 'drag';
    after.dataset.region = r ? `${r.x},${r.y},${r.w},${r.h}` : '';
    after.dataset.time = bench.time;
    after.dataset.frame = frame;
    if (bench.playing) notePlayed(frame);
    if (scope) showScope(Object.assign(scope, { seq }));
    if (bench.zoomAt && bench.zoom !== 'fit') centreZoom();
    if (!$('status').classList.contains('error') || mode === 'full')
      status(r ? `Full resolution, ${w}×${h} in view at ${r.x},${r.y}`
        : mode === 'full' && w !== shownWidth() && w < bench.info.source.width ? `Full frame at ${w}×${h}; the view changed size, a new one is coming`
        : mode !== 'full' ? `Draft ${w}×${h}`
        : w === bench.info.source.width ? `Full frame, ${w}×${h}`
        : `Full frame, ${bench.info.source.width}×${bench.info.source.height} shown at ${w}×${h}`);
  } catch (e) {
    bench.lastKey = '';
    if (e.name !== 'AbortError') status('The preview failed: ' + e.message, true);
  } finally {
    if (img) givePixels(img);
    bench.flying = bench.flying.filter((j) => j !== job);
    bench.inFlight = bench.flying.at(-1) || null;
    if (bench.playing) {
      nextPlayFrame();
    } else if (bench.pending && bench.flying.length < MAX_IN_FLIGHT) {
      send(bench.pending);
    } else if (bench.lastMode === 'drag' && !bench.flying.length) {
      send('full');  // the hand is still or slower than the program: the full frame now
    }
  }
}

// ---------------------------------------------------------------- scopes

// The scope after a full frame's pixels: "KIND WxH" names it; the counts
// are little-endian 32-bit numbers, w x h, the top row first.
function scopeOfAnswer(res) {
  const m = /^(\w+) (\d+)x(\d+)$/.exec(res.headers.get('X-Bench-Scope') || '');
  if (!m) return null;
  const w = Number(m[2]), h = Number(m[3]);
  return { kind: m[1], w, h, counts: new Uint32Array(w * h) };
}

// Where the 75 % colour bars fall on the vectorscope (Cb, Cr in 256 cells),
// worked out as the program places pixels (tools/bench.cpp, chromaCell).
function chromaCell(r, g, b) {
  const y = 2126 * r + 7152 * g + 722 * b;
  const cell = (d, k) => Math.min(255, Math.max(0, 128 + Math.floor(d * 256 / (k * 255))));
  return [cell(b * 10000 - y, 18556), cell(r * 10000 - y, 15748)];
}
const BAR_TARGETS = [['R', 191, 0, 0], ['Yl', 191, 191, 0], ['G', 0, 191, 0], ['Cy', 0, 191, 191], ['B', 0, 0, 191], ['Mg', 191, 0, 191]];

function showScope(scope) {
  bench.scope = scope;
  const c = $('scope-canvas');
  c.hidden = false;
  const { kind, w, h, counts } = scope;
  const ctx = c.getContext('2d');
  c.classList.toggle('square', kind === 'vectorscope');
  if (kind === 'histogram') {
    c.width = 512;
    c.height = 190;
    ctx.fillStyle = '#050505';
    ctx.fillRect(0, 0, c.width, c.height);
    let max = 1;
    for (let i = 0; i < 1024; i++) max = Math.max(max, counts[i]);
    ctx.globalCompositeOperation = 'lighter';
    const colours = ['#c03030', '#30a030', '#3050d0'];
    for (let k = 0; k < 3; k++) {
      ctx.fillStyle = colours[k];
      for (let v = 0; v < 256; v++) {
        const hh = Math.round(Math.sqrt(counts[k * 256 + v] / max) * (c.height - 4));
        ctx.fillRect(v * 2, c.height - hh, 2, hh);
      }
    }
    ctx.globalCompositeOperation = 'source-over';
    ctx.strokeStyle = '#ddd';
    ctx.beginPath();
    for (let v = 0; v < 256; v++) {
      const y = c.height - Math.sqrt(counts[768 + v] / max) * (c.height - 4);
      if (v) ctx.lineTo(v * 2 + 1, y); else ctx.moveTo(1, y);
    }
    ctx.stroke();
    return;
  }
  c.width = w;
  c.height = h;
  const img = ctx.createImageData(w, h);
  let max = 1;
  for (let i = 0; i < counts.length; i++) if (counts[i] > max) max = counts[i];
  const scale = 255 / Math.log1p(max);
  const cols = kind === 'parade' ? w / 3 : w;
  for (let y = 0, i = 0; y < h; y++) {
    for (let x = 0; x < w; x++, i++) {
      const v = counts[i] ? Math.min(255, 40 + Math.log1p(counts[i]) * scale) : 0;
      let r = v, g = v, b = v;
      if (kind === 'waveform') { r = v * 0.75; b = v * 0.75; }
      else if (kind === 'parade') { const k = Math.floor(x / cols); r = k === 0 ? v : v * 0.25; g = k === 1 ? v : v * 0.25; b = k === 2 ? v : v * 0.3; }
      img.data[i * 4] = r;
      img.data[i * 4 + 1] = g;
      img.data[i * 4 + 2] = b;
      img.data[i * 4 + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  ctx.strokeStyle = '#ffffff30';
  ctx.fillStyle = '#ffffff70';
  ctx.font = '9px sans-serif';
  if (kind === 'vectorscope') {
    ctx.beginPath();
    ctx.arc(128, 128, 1.5, 0, 2 * Math.PI);
    ctx.moveTo(128, 0); ctx.lineTo(128, 256); ctx.moveTo(0, 128); ctx.lineTo(256, 128);
    ctx.stroke();
    for (const [name, r, g, b] of BAR_TARGETS) {
      const [u, v] = chromaCell(r, g, b);
      ctx.strokeRect(u - 4, 255 - v - 4, 9, 9);
      ctx.fillText(name, u + 6, 255 - v - 5);
    }
  } else {
    for (const level of [0, 64, 128, 191, 255]) {
      ctx.beginPath();
      ctx.moveTo(0, 255.5 - level);
      ctx.lineTo(w, 255.5 - level);
      ctx.stroke();
    }
    for (let k = 1; kind === 'parade' && k < 3; k++) {
      ctx.beginPath();
      ctx.moveTo(k * cols + 0.5, 0);
      ctx.lineTo(k * cols + 0.5, h);
      ctx.stroke();
    }
  }
}

function setScope(kind) {
  bench.scopeKind = kind;
  $('scope').value = kind;
  if (!kind) {
    $('scope-canvas').hidden = true;
    bench.scope = null;
  }
  saveSession();
  preview('full');
}

// ---------------------------------------------------------------- A/B snapshots

const SNAP_NAMES = ['A', 'B', 'C', 'D', 'E', 'F'];

function takeSnapshot() {
  const name = SNAP_NAMES.find((n) => !bench.snaps.some((x) => x.name === n));
  if (!name) { status(`Six snapshots at most: drop one (×) to take another.`, true); return; }
  bench.snaps.push({ name, state: snapshot(), look: bench.look.name || 'default' });
  showSnaps();
  saveSession();
  status(`Snapshot ${name}: compare it with the look on screen (Compare, then Split), or click ${name} to bring it back.`);
}

function showSnaps() {
  const box = $('snaps');
  box.textContent = '';
  for (const snap of bench.snaps) {
    const chip = document.createElement('span');
    chip.className = 'snap';
    const recall = document.createElement('button');
    recall.type = 'button';
    recall.textContent = snap.name;
    recall.title = `Snapshot ${snap.name} (${snap.look}): click to put this look on the bench (Ctrl+Z undoes it)`;
    recall.addEventListener('click', () => recallSnapshot(snap));
    const drop = document.createElement('button');
    drop.type = 'button';
    drop.className = 'drop-snap';
    drop.textContent = '×';
    drop.title = `Drop snapshot ${snap.name}`;
    drop.addEventListener('click', () => {
      bench.snaps = bench.snaps.filter((x) => x !== snap);
      if (bench.compare === snap.name) setCompare('');
      showSnaps();
      saveSession();
    });
    chip.append(recall, drop);
    box.append(chip);
  }
  const select = $('compare');
  const want = bench.compare;
  select.textContent = '';
  const source = document.createElement('option');
  source.value = '';
  source.textContent = 'Before (source)';
  select.append(source);
  for (const snap of bench.snaps) {
    const o = document.createElement('option');
    o.value = snap.name;
    o.textContent = `Snapshot ${snap.name} (${snap.look})`;
    select.append(o);
  }
  select.value = want;
  $('snap').disabled = bench.snaps.length >= SNAP_NAMES.length;
}

async function recallSnapshot(snap) {
  restore(snap.state);
  await holdLut();
  buildSections();
  commit();
  preview('full');
  status(`Snapshot ${snap.name} is on the bench.`);
}

function setCompare(name) {
  bench.compare = name;
  $('compare').value = name;
  bench.beforeKey = '';
  saveSession();
  if (bench.split || bench.flipped) refreshBefore();
  else showSplit();
}

// What the split shows left of the line (and the flip shows whole): the
// source, or a snapshot's look rendered as the look on screen is, at the
// same size and frame; fetched again only when one of those changes.
async function showBefore() {
  const snap = bench.snaps.find((x) => x.name === bench.compare);
  const q = new URLSearchParams({ frame: bench.frame });
  const region = visibleRegion();
  const shown = region ? bench.info.source.width : bench.playing ? draftWidth() : shownWidth();
  if (shown < bench.info.source.width) q.set(bench.playing ? 'width' : 'shown', shown);
  let body = null;
  if (snap) {
    body = documentOf(JSON.parse(snap.state));
    q.set('grainOnly', bench.grainOnly ? 1 : 0);
    if (region) q.set('region', `${region.x},${region.y},${region.w},${region.h}`);
    if (bench.playing) q.set('draft', 1);
  }
  const key = q.toString() + '\n' + (body || '');
  if (bench.beforeKey === key) return;
  const res = snap ? await fetch('/api/render?' + q, { method: 'POST', body }) : await fetch('/api/source?' + q);
  if (!res.ok || res.status === 204) return;
  const [w, h] = sizeOf(res);
  const img = await readPixels(res, w, h);
  if (!img) return;
  const before = $('before');
  const at = /^(\d+),(\d+)$/.exec(res.headers.get('X-Bench-Region') || '');
  // A part of the frame lies where it belongs over the whole.
  const src = bench.info.source;
  before.style.left = at ? (100 * Number(at[1]) / src.width) + '%' : '0';
  before.style.top = at ? (100 * Number(at[2]) / src.height) + '%' : '0';
  before.style.width = at ? (100 * w / src.width) + '%' : '100%';
  before.style.height = at ? (100 * h / src.height) + '%' : '100%';
  paint(before, img);
  givePixels(img);
  bench.beforeKey = key;
  bench.beforeRegion = at ? { x: Number(at[1]), y: Number(at[2]), w, h } : null;
  showSplit();
}

// The part of the frame in view, in CSS pixels of the page.
function frameInView() {
  const fr = $('frame').getBoundingClientRect(), stage = $('stage'), sr = stage.getBoundingClientRect();
  const left = Math.max(fr.left, sr.left), top = Math.max(fr.top, sr.top);
  const right = Math.min(fr.right, sr.left + stage.clientWidth), bottom = Math.min(fr.bottom, sr.top + stage.clientHeight);
  return { fr, sr, left, top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

// The split: the compared picture left of a line that can be dragged, the
// look right of it, labelled; the flip shows the compared picture whole.
// The line and the labels stay on the part of the picture in view at every
// zoom (the line at its fraction of what is in view). Nothing of it is left
// on the picture when both are off.
function showSplit() {
  const before = $('before');
  const on = bench.split && !bench.flipped;
  const v = frameInView();
  const overlay = $('overlay'), box = $('stage-box').getBoundingClientRect();
  overlay.style.left = (v.left - box.left) + 'px';
  overlay.style.top = (v.top - box.top) + 'px';
  overlay.style.width = v.width + 'px';
  overlay.style.height = v.height + 'px';
  before.hidden = !(bench.split || bench.flipped);
  if (on) {
    // The line in the before canvas's own box (the whole frame, or a part of it).
    const lineX = v.left + bench.splitAt * v.width;
    const b = before.getBoundingClientRect();
    const right = b.width > 0 ? Math.min(100, Math.max(0, 100 * (b.right - lineX) / b.width)) : 0;
    before.style.clipPath = `inset(0 ${right.toFixed(3)}% 0 0)`;
  } else {
    before.style.clipPath = '';
  }
  $('divider').hidden = !on;
  $('divider').style.left = (100 * bench.splitAt).toFixed(3) + '%';
  $('divider').setAttribute('aria-valuenow', Math.round(100 * bench.splitAt));
  $('label-before').hidden = !(on || bench.flipped);
  $('label-after').hidden = !on;
  $('label-before').textContent = bench.compare ? 'Snapshot ' + bench.compare : 'Before';
  $('label-after').textContent = bench.compare ? 'Current' : 'After';
  $('split').checked = bench.split;
}

function setSplit(on) {
  bench.split = on;
  if (on) bench.flipped = false;
  bench.beforeKey = bench.split || bench.flipped ? bench.beforeKey : '';
  showSplit();
  if (on) refreshBefore();
}

function flip() {
  bench.flipped = !bench.flipped;
  showSplit();
  if (bench.flipped) refreshBefore();
  status(bench.flipped ? 'Before: the source without the look (B flips back)' : 'After: the look');
}

async function refreshBefore() {
  await showBefore();
  showSplit();
}

function wireSplit() {
  const divider = $('divider');
  let drag = false;
  divider.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    drag = true;
    divider.setPointerCapture(e.pointerId);
  });
  divider.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const v = frameInView();
    bench.splitAt = Math.min(1, Math.max(0, (e.clientX - v.left) / Math.max(1, v.width)));
    showSplit();
  });
  divider.addEventListener('pointerup', () => { drag = false; });
  divider.addEventListener('click', (e) => e.stopPropagation());
  divider.addEventListener('keydown', (e) => {
    const k = { ArrowLeft: -0.02, ArrowRight: 0.02 }[e.key];
    if (!k) return;
    e.preventDefault();
    e.stopPropagation();
    bench.splitAt = Math.min(1, Math.max(0, bench.splitAt + k));
    showSplit();
  });
}

function centreZoom() {
  const stage = $('stage');
  const { w, h } = displaySize();
  const at = bench.zoomAt || { x: 0.5, y: 0.5 };
  stage.scrollLeft = at.x * w - stage.clientWidth / 2;
  stage.scrollTop = at.y * h - stage.clientHeight / 2;
}

function setZoom(z, at) {
  if (z !== 'fit') z = Math.min(4, Math.max(0.5, z));
  if (z === bench.zoom) return;
  const stage = $('stage');
  if (!at && bench.zoom !== 'fit') {
    const { w, h } = displaySize();
    at = { x: (stage.scrollLeft + stage.clientWidth / 2) / w, y: (stage.scrollTop + stage.clientHeight / 2) / h };
  }
  bench.zoomAt = at || bench.zoomAt || { x: 0.5, y: 0.5 };
  bench.zoom = z;
  $('zoom').value = String(z);
  layoutFrame();
  if (z !== 'fit') centreZoom();
  preview('full');
}

function stepZoom(dir) {
  const now = bench.zoom === 'fit' ? displaySize().w / bench.info.source.width : bench.zoom;
  const next = dir > 0 ? ZOOMS.find((z) => z > now + 1e-6) : [...ZOOMS].reverse().find((z) => z < now - 1e-6);
  if (next) setZoom(next);
  else if (dir < 0) setZoom('fit');
}

// The pixel under the pointer: where it is in the frame and the 8-bit values
// on screen there (the part at full resolution when it covers the point).
function readPixel(e) {
  const src = bench.info.source, fr = $('frame').getBoundingClientRect();
  const fx = (e.clientX - fr.left) / fr.width, fy = (e.clientY - fr.top) / fr.height;
  if (fx < 0 || fy < 0 || fx >= 1 || fy >= 1) { $('readout').textContent = ''; return; }
  const x = Math.floor(fx * src.width), y = Math.floor(fy * src.height);
  const part = $('part'), r = bench.region;
  let canvas = $('after'), cx = Math.floor(fx * canvas.width), cy = Math.floor(fy * canvas.height);
  if (!part.hidden && r && x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h) {
    canvas = part;
    cx = x - r.x;
    cy = y - r.y;
  }
  if (!canvas.width) return;
  // Copied through a one-pixel canvas kept for reading back, so that the
  // preview's own canvases stay as the browser draws them best.
  if (!bench.probe) {
    const c = document.createElement('canvas');
    c.width = c.height = 1;
    bench.probe = c.getContext('2d', { willReadFrequently: true });
  }
  bench.probe.clearRect(0, 0, 1, 1);
  bench.probe.drawImage(canvas, cx, cy, 1, 1, 0, 0, 1, 1);
  const d = bench.probe.getImageData(0, 0, 1, 1).data;
  const exact = canvas === part || canvas.width === src.width;
  $('readout').textContent = `x ${x} y ${y}  R ${d[0]} G ${d[1]} B ${d[2]}${exact ? '' : ' (view)'}`;
}

// ---------------------------------------------------------------- time

function rate() {
  return bench.info.source.fps || 24;
}

function frameCount() {
  const src = bench.info.source;
  return src.still ? Math.round(src.seconds * rate()) : src.frames;
}

function timecode(n) {
  const fps = Math.round(rate());
  const f = n % fps, s = Math.floor(n / fps);
  const two = (v) => String(v).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}:${two(f)}`;
}

function setFrame(n) {
  const count = frameCount();
  bench.frame = Math.min(count - 1, Math.max(0, n));
  bench.time = bench.frame / rate();
  $('time').value = bench.frame;
  $('time-text').textContent = `frame ${bench.frame + 1} / ${count}  ${timecode(bench.frame)}`;
}

// Playback at the footage's own rate: the frame due now is asked for (the
// ones it passes are never asked for). What is counted is what reached the
// screen: each picture painted names its frame, and the frames between two
// painted ones were dropped.
function nextPlayFrame() {
  clearTimeout(bench.playTimer);
  if (!bench.playing || bench.flying.length >= MAX_IN_FLIGHT) return;
  const count = frameCount();
  const due = bench.play.f0 + Math.floor((performance.now() - bench.play.t0) * rate() / 1000);
  const next = bench.frame + 1;
  if (due < next) {
    const at = bench.play.t0 + (next - bench.play.f0) * 1000 / rate();
    bench.playTimer = setTimeout(nextPlayFrame, Math.max(0, at - performance.now()) + 1);
    return;
  }
  // Past the end, playback starts again at the first frame.
  if (due >= count) {
    bench.play.t0 = performance.now();
    bench.play.f0 = 0;
    setFrame(0);
  } else {
    setFrame(due);
  }
  send('drag');
  nextPlayFrame();  // the next frame asked for when it is due, while this one is on its way
}

// What playback showed, looked at once a display frame: the frame on the
// canvas then is counted once however often it was painted, with the frames
// skipped since the one before (across the loop to the start); a picture
// painted over before the screen showed it is not counted as shown.
function notePlayed(frame) {
  bench.play.painted = frame;
}

function countPlayed() {
  const p = bench.play;
  const frame = p.painted;
  if (Number.isInteger(frame) && frame !== p.last) {
    if (p.last >= 0) p.dropped += frame > p.last ? frame - p.last - 1 : frameCount() - 1 - p.last + frame;
    p.last = frame;
    p.shown += 1;
    if (p.log.length < 100000) p.log.push(frame);
    $('dropped').textContent = `${p.shown} shown, ${p.dropped} dropped`;
  }
  if (bench.playing) requestAnimationFrame(countPlayed);
}

function togglePlay() {
  bench.playing = !bench.playing;
  $('play').textContent = bench.playing ? '❚❚' : '▶';
  $('play').title = bench.playing ? 'Pause (Space)' : 'Play (Space)';
  if (bench.playing) {
    bench.play = { t0: performance.now(), f0: bench.frame, dropped: 0, shown: 0, last: bench.frame, painted: bench.frame, log: [] };
    $('dropped').textContent = '';
    requestAnimationFrame(countPlayed);
    nextPlayFrame();
  } else {
    preview('full');
  }
}

// ---------------------------------------------------------------- documents

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', body });
  if (!res.ok) throw new Error(await errorText(res));
  return res.json();
}

// The look document as the program writes it (the text Copy settings and
// Save look give, and the command line's own writer makes).
async function writtenDocument() {
  const { document: text } = await post('/api/document', lookDocument());
  bench.written = text;
  return text;
}

async function copySettings() {
  try {
    const text = await writtenDocument();
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch (e) {
      // Without the clipboard's permission: the old way, through a text box for a moment.
      const box = document.createElement('textarea');
      box.value = text;
      box.style.position = 'fixed';
      box.style.opacity = '0';
      document.body.append(box);
      box.select();
      copied = document.execCommand('copy');
      box.remove();
    }
    status(copied ? 'Copied the look. In the effect, click "Paste from bench".' : 'Not copied: the browser refused the clipboard; use Save look.', !copied);
  } catch (e) {
    status('Not copied: ' + e.message, true);
  }
}

// A file name for the look: its own name, or "look".
function lookFileName() {
  const base = (bench.look.name || 'look').replace(/\.json$/i, '').replace(/[^\w.-]+/g, '-').replace(/^-+|-+$/g, '');
  return (base || 'look') + '.json';
}

async function saveLook() {
  try {
    const text = await writtenDocument();
    const name = lookFileName();
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    status(`Saved the look as ${name} (render --look-file ${name} makes it).`);
  } catch (e) {
    status('Not saved: ' + e.message, true);
  }
}

async function loadSettings(text, fileName) {
  try {
    const { document: doc, notes } = await post('/api/document', text);
    takeDocument(doc);
    const parsed = JSON.parse(text);
    const file = parsed && parsed.lut && typeof parsed.lut.file === 'string' ? parsed.lut.file : '';
    const all = notes.slice();
    if (file && bench.lut.position !== 'off' && file !== bench.lut.name)
      all.push(`it was made with the LUT ${file}: load that file under LUT to see the look as it was`);
    bench.look = { name: fileName || 'pasted document', base: '' };
    buildSections();
    bench.look.base = lookDocument();
    commit();
    note('load-msg', fileName ? `Loaded the look from ${fileName}.` : 'Loaded the look.', false, all);
    status(fileName ? `Loaded the look from ${fileName}.` : 'Loaded the look.');
    preview('full');
  } catch (e) {
    note('load-msg', 'Not loaded: ' + e.message, true);
  }
}

async function chooseLook(name) {
  try {
    const { document: doc } = await post('/api/look?' + new URLSearchParams({ name }), lookDocument());
    takeDocument(doc);
    buildSections();
    bench.look = { name, base: lookDocument() };
    commit();
    status('Look: ' + name);
    preview('full');
  } catch (e) {
    status(e.message, true);
  }
}

// The factory look, chosen as a look is: what resets go back to from then on.
const DEFAULTS = '*defaults';  // no built-in look's name
function chooseDefaults() {
  // As a built-in look does, it leaves the LUT where it is.
  const { position, amount } = bench.lut;
  takeDocument(JSON.stringify(bench.info.document));
  Object.assign(bench.lut, { position, amount });
  bench.look = { name: '', base: lookDocument() };
  buildSections();
  commit();
  status('Look: the defaults (Ctrl+Z undoes it).');
  preview('full');
}

// Everything back to the chosen look (the defaults when none was chosen).
function resetLook() {
  takeDocument(bench.look.base || JSON.stringify(bench.info.document));
  buildSections();
  commit();
  status(`Reset to ${bench.look.name ? 'the look ' + bench.look.name : 'the defaults'} (Ctrl+Z undoes it).`);
  preview('full');
}

async function loadCube(file) {
  if (file.size > bench.info.maxUpload) {
    note('lut-msg', `Couldn't load ${file.name}: it is larger than ${bench.info.maxUpload >> 20} MiB.`, true);
    return;
  }
  try {
    const bytes = await file.arrayBuffer();
    const { message } = await post('/api/lut?' + new URLSearchParams({ name: file.name }), bytes);
    bench.lastKey = '';  // the same document renders differently now
    bench.lutFiles.set(file.name, bytes);
    bench.lutHeld = file.name;
    const m = /\((\d+)-point\)/.exec(message);
    bench.lut.name = file.name;
    bench.lut.size = m ? Number(m[1]) : 0;
    // As in the effect: a LUT loaded while it is off goes after the look.
    if (bench.lut.position === 'off') bench.lut.position = 'after';
    commit();
    note('lut-msg', '');
    status(message.replace(/It's saved in the project now\.?/, 'It stays with this page\'s session.'));
    preview('full');
  } catch (e) {
    note('lut-msg', e.message, true);
  }
}

// ---------------------------------------------------------------- keys

function typing(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !['range', 'checkbox', 'button', 'file'].includes(el.type);
}

function wireKeys() {
  document.addEventListener('keydown', (e) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && (e.key === 'z' || e.key === 'Z' || e.key === 'y')) {
      if (typing(document.activeElement)) return;
      e.preventDefault();
      undoRedo(e.shiftKey || e.key === 'y' ? 1 : -1);
      return;
    }
    if (e.key === 'Escape') {
      if (!$('help').hidden) { $('help').hidden = true; return; }
      if (!$('load-panel').hidden) { closeLoad(); return; }
    }
    if (ctrl || e.altKey || typing(document.activeElement)) return;
    const onSlider = document.activeElement && document.activeElement.dataset && document.activeElement.dataset.key;
    const act = {
      s: () => setSplit(!bench.split),
      S: () => setSplit(!bench.split),
      b: flip,
      B: flip,
      a: takeSnapshot,
      z: () => setZoom(bench.zoom === 'fit' ? 1 : 'fit'),
      Z: () => setZoom(bench.zoom === 'fit' ? 1 : 'fit'),
      '+': () => stepZoom(1),
      '=': () => stepZoom(1),
      '-': () => stepZoom(-1),
      '0': () => setZoom('fit'),
      ' ': togglePlay,
      ',': () => { setFrame(bench.frame - 1); preview('full'); },
      '.': () => { setFrame(bench.frame + 1); preview('full'); },
      g: () => { $('grain-only').click(); },
      G: () => { $('grain-only').click(); },
      r: () => { if (onSlider) resetSlider(sliderOf(onSlider)); },
      R: resetLook,
      '?': () => { $('help').hidden = !$('help').hidden; },
    }[e.key];
    if (!act) return;
    e.preventDefault();
    act();
  });
}

function closeLoad() {
  $('load-panel').hidden = true;
  $('load-open').setAttribute('aria-expanded', 'false');
}

// ---------------------------------------------------------------- start

function wire() {
  for (const name of bench.info.looks) {
    const o = document.createElement('option');
    o.value = o.textContent = name;
    $('look').append(o);
  }
  const defaults = document.createElement('option');
  defaults.value = DEFAULTS;
  defaults.textContent = 'Defaults';
  defaults.title = 'Every slider at its default';
  $('look').append(defaults);
  $('look').addEventListener('change', () => {
    const name = $('look').value;
    $('look').value = '';
    if (name === DEFAULTS) chooseDefaults();
    else if (name) chooseLook(name);
  });
  $('undo').addEventListener('click', () => undoRedo(-1));
  $('redo').addEventListener('click', () => undoRedo(1));
  $('copy').addEventListener('click', copySettings);
  $('save').addEventListener('click', saveLook);
  $('snap').addEventListener('click', takeSnapshot);
  $('compare').addEventListener('change', () => { setCompare($('compare').value); $('compare').blur(); });
  $('scope').addEventListener('change', () => { setScope($('scope').value); $('scope').blur(); });
  $('load-open').addEventListener('click', () => {
    $('load-panel').hidden = false;
    $('load-open').setAttribute('aria-expanded', 'true');
    $('load-text').focus();
  });
  $('load-close').addEventListener('click', closeLoad);
  $('load').addEventListener('click', () => loadSettings($('load-text').value));
  $('load-file').addEventListener('change', async () => {
    const f = $('load-file').files[0];
    if (!f) return;
    if (f.size > bench.info.maxDocument) { note('load-msg', 'Not loaded: that file is too large for a look document.', true); return; }
    const text = await f.text();
    $('load-text').value = text;
    loadSettings(text, f.name);
    $('load-file').value = '';
  });
  $('help-open').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });
  $('help-close').addEventListener('click', () => { $('help').hidden = true; });
  $('lut-file').addEventListener('change', () => { const f = $('lut-file').files[0]; if (f) loadCube(f); });
  $('lut-position').addEventListener('change', () => { bench.lut.position = $('lut-position').value; commit(); preview('full'); });
  $('lut-amount').addEventListener('input', () => {
    bench.lut.amount = Number($('lut-amount').value);
    $('lut-amount-text').textContent = format(bench.lut.amount, 2);
    preview('drag');
  });
  $('lut-amount').addEventListener('change', () => { commit(); preview('full'); });
  $('grain-only').addEventListener('change', () => { bench.grainOnly = $('grain-only').checked; preview('full'); });
  $('split').addEventListener('change', () => setSplit($('split').checked));
  wireSplit();
  $('zoom').addEventListener('change', () => {
    const v = $('zoom').value;
    setZoom(v === 'fit' ? 'fit' : Number(v));
    $('zoom').blur();
  });
  $('frame').addEventListener('click', (e) => {
    if (bench.zoom !== 'fit') { setZoom('fit'); return; }
    const r = $('frame').getBoundingClientRect();
    setZoom(1, { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height });
  });
  wireDragging();
  wireKeys();
  $('time').max = frameCount() - 1;
  $('time').addEventListener('input', () => { setFrame(Number($('time').value)); preview('drag'); });
  $('time').addEventListener('change', () => preview('full'));
  $('play').addEventListener('click', togglePlay);
  // A new size: the frame laid out at once, and a full frame at the size now
  // shown once the window rests.
  new ResizeObserver(() => {
    layoutFrame();
    onScroll();
    clearTimeout(bench.resizeTimer);
    bench.resizeTimer = setTimeout(() => { if (!bench.playing) preview('full'); }, 120);
  }).observe($('stage'));
  $('stage').addEventListener('scroll', () => { onScroll(); showSplit(); }, { passive: true });
  $('stage').addEventListener('pointermove', readPixel, { passive: true });
  $('stage').addEventListener('pointerleave', () => { $('readout').textContent = ''; });
}

// The source's colour space: the server takes the frames through it before
// the effect, as render --input-space does.
function fillInputSpaces() {
  const select = $('input-space');
  for (const name of bench.info.spaces) {
    const o = document.createElement('option');
    o.value = name;
    o.textContent = name === 'display' ? 'display (as it is)' : name;
    select.appendChild(o);
  }
  select.value = bench.info.inputSpace;
  select.addEventListener('change', async () => {
    try {
      const r = await post('/api/space', select.value);
      bench.lastKey = '';
      bench.info.inputSpace = r.inputSpace;
      bench.beforeKey = '';
      status(r.inputSpace === 'display' ? 'The source as it is: render with --input-space display.'
                                        : `The source as ${r.inputSpace}: render with --input-space "${r.inputSpace}".`);
      preview('full');
    } catch (e) {
      select.value = bench.info.inputSpace;
      status(e.message, true);
    }
  });
}

async function start() {
  const res = await fetch('/api/info');
  bench.info = await res.json();
  const src = bench.info.source;
  $('source-name').textContent = `${src.name}, ${src.width}×${src.height}` + (src.still ? '' : `, ${src.frames} frames at ${src.fps} fps`) +
    (src.held ? ` of ${src.total > 0 ? src.total : 'more'}` : '');
  $('source-name').title = src.held ? `The bench is ${src.held}.` : $('source-name').textContent;
  fillInputSpaces();
  for (const s of bench.info.sliders) bench.values[s.key] = s.def;
  for (const sec of bench.info.sections) if (sec.movable) bench.on[sec.name] = true;
  takeDocument(JSON.stringify(bench.info.document));
  bench.look = { name: '', base: lookDocument() };
  bench.storeKey = `brasswick bench: ${src.name} ${src.width}x${src.height}`;
  const restored = loadSession();
  if (restored) await holdLut();
  buildSections();
  wire();
  showSnaps();
  $('scope').value = bench.scopeKind;
  setFrame(bench.frame);
  if (restored) showState(); else commit();
  // The frame on the scrubber changes too often to be kept as it moves: kept as the page goes.
  window.addEventListener('pagehide', saveSession);
  layoutFrame();
  preview('full');
  const lost = bench.lut.name && !bench.lutFiles.has(bench.lut.name) ? bench.lut.name : '';
  if (src.held) status(`The bench is ${src.held}.`, true);
  else if (lost) status(`The session names the LUT ${lost}, too large for the browser to keep: load it again under LUT.`, true);
  else if (restored) status(`The session is back: ${bench.look.name ? 'the look ' + bench.look.name : 'the look'} as it was left, with its history.`);
}

start().catch((e) => status('The bench did not start: ' + e.message, true));
