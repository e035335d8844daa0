// The bench page: the look lives here, every preview request carries it as a
// look document, and the sliders come from the table the program serves.
'use strict';

const $ = (id) => document.getElementById(id);

const bench = {
  info: null,            // /api/info
  values: {},            // slider key -> value
  on: {},                // section name -> bool
  order: [],             // six section names, first slot first
  lut: { name: '', position: 'off', amount: 1 },
  grainOnly: false,
  time: 0,
  client: (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2)),  // this page, for the program
  seq: 0,                // preview requests sent
  shown: 0,              // seq of the preview on screen
  inFlight: null,        // AbortController of the preview being rendered
  pending: null,         // 'drag' or 'full' wanted while one is in flight
  settleTimer: 0,
  playing: false,
  previewUrl: '',
  beforeUrl: '',
  zoomAt: null,          // {x, y} fractions of the frame to centre at 100 %
  dragging: '',          // the section lifted by its grip
};

const DRAG_WIDTH = 640;

function status(text, isError) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', !!isError);
  s.setAttribute('role', isError ? 'alert' : 'status');
}

// The look document: every slider, the switches, the order, and the LUT
// when it is placed.
function lookDocument() {
  const doc = { params: {}, modules: {}, order: bench.order.slice() };
  for (const s of bench.info.sliders) doc.params[s.key] = bench.values[s.key];
  for (const sec of bench.info.sections) if (sec.movable) doc.modules[sec.name] = bench.on[sec.name];
  if (bench.lut.position !== 'off') doc.lut = { position: bench.lut.position, amount: bench.lut.amount };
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
  buildSections();
  showLut();
}

function format(v, precision) {
  return Number(v).toFixed(Math.min(Math.max(precision, 0), 6));
}

function sliderRow(s) {
  const row = document.createElement('label');
  row.className = 'slider';
  row.title = `${s.key}: ${format(s.min, s.precision)} to ${format(s.max, s.precision)}, default ${format(s.def, s.precision)} (double-click to reset)`;
  const name = document.createElement('span');
  name.textContent = s.name;
  const input = document.createElement('input');
  input.type = 'range';
  input.min = s.min;
  input.max = s.max;
  input.step = s.step;
  input.value = bench.values[s.key];
  input.dataset.key = s.key;
  const out = document.createElement('output');
  out.textContent = format(bench.values[s.key], s.precision);
  input.addEventListener('input', () => {
    bench.values[s.key] = Number(input.value);
    out.textContent = format(bench.values[s.key], s.precision);
    preview('drag');
  });
  input.addEventListener('change', () => preview('full'));
  row.addEventListener('dblclick', (e) => {
    e.preventDefault();
    bench.values[s.key] = s.def;
    input.value = s.def;
    out.textContent = format(s.def, s.precision);
    preview('full');
  });
  row.append(name, input, out);
  return row;
}

function moveSection(name, to) {
  const from = bench.order.indexOf(name);
  if (from < 0 || to < 0 || to >= bench.order.length || from === to) return;
  bench.order.splice(from, 1);
  bench.order.splice(to, 0, name);
  buildSections();
  preview('full');
}

// The eight sections in chain order: Input, the six movable ones as the
// order has them, Output.
function buildSections() {
  const box = $('sections');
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
      legend.append(grip);
    }
    const title = document.createElement('span');
    title.textContent = sec.title;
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
    group.append(legend);
    for (const s of bench.info.sliders) if (s.section === sec.id) group.append(sliderRow(s));
    box.append(group);
  }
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
  $('lut-name').textContent = bench.lut.name || 'No LUT loaded';
  $('lut-position').value = bench.lut.position;
  $('lut-amount').value = bench.lut.amount;
  $('lut-amount-text').textContent = format(bench.lut.amount, 2);
}

async function errorText(res) {
  try {
    const j = await res.json();
    return j.message || res.statusText;
  } catch (e) {
    return res.statusText;
  }
}

// Asks for a preview: 'drag' a downscaled one while a hand moves, 'full'
// the whole frame once it stops. A newer request drops older ones: the page
// aborts them and the program skips those still waiting.
function preview(mode) {
  clearTimeout(bench.settleTimer);
  if (mode === 'drag') {
    // The full frame follows when the hand rests.
    bench.settleTimer = setTimeout(() => preview('full'), 400);
    if (bench.inFlight) {
      bench.pending = bench.pending === 'full' ? 'full' : 'drag';
      return;
    }
  } else if (bench.inFlight) {
    bench.inFlight.abort();
  }
  send(mode);
}

async function send(mode) {
  const seq = ++bench.seq;
  const controller = new AbortController();
  bench.inFlight = controller;
  bench.pending = null;
  const q = new URLSearchParams({ client: bench.client, seq, time: bench.time.toFixed(6), grainOnly: bench.grainOnly ? 1 : 0 });
  const zoomed = $('zoom').checked;
  if (mode === 'drag' && !zoomed) q.set('width', Math.min(DRAG_WIDTH, bench.info.source.width));
  const width = q.get('width');
  try {
    const res = await fetch('/api/render?' + q, { method: 'POST', body: lookDocument(), signal: controller.signal });
    if (res.status === 409) return;  // a newer preview is on its way
    if (!res.ok) {
      status('The preview failed: ' + await errorText(res), true);
      return;
    }
    const blob = await res.blob();
    if (seq < bench.shown) return;
    bench.shown = seq;
    const url = URL.createObjectURL(blob);
    const img = $('after');
    await new Promise((resolve) => { img.onload = resolve; img.onerror = resolve; img.src = url; });
    if (bench.previewUrl) URL.revokeObjectURL(bench.previewUrl);
    bench.previewUrl = url;
    img.dataset.seq = seq;
    img.dataset.mode = width ? 'drag' : 'full';
    if ($('split').checked) await showBefore(width);
    if (zoomed) centreZoom();
    if (!$('status').classList.contains('error')) status(width ? 'Preview ' + width + ' px wide' : 'Full frame');
  } catch (e) {
    if (e.name !== 'AbortError') status('The preview failed: ' + e.message, true);
  } finally {
    if (bench.inFlight === controller) {
      bench.inFlight = null;
      if (bench.playing) {
        advance();
      } else if (bench.pending) {
        send(bench.pending);
      }
    }
  }
}

// The source frame under the split, at the preview's size.
async function showBefore(width) {
  const q = new URLSearchParams({ time: bench.time.toFixed(6) });
  if (width) q.set('width', width);
  const key = q.toString();
  const img = $('before');
  if (img.dataset.key === key) return;
  const res = await fetch('/api/source?' + q);
  if (!res.ok) return;
  const url = URL.createObjectURL(await res.blob());
  await new Promise((resolve) => { img.onload = resolve; img.onerror = resolve; img.src = url; });
  if (bench.beforeUrl) URL.revokeObjectURL(bench.beforeUrl);
  bench.beforeUrl = url;
  img.dataset.key = key;
}

function showSplit() {
  const on = $('split').checked;
  $('split-at').disabled = !on;
  $('before').hidden = !on;
  // The source shows left of the split, the look right of it.
  $('before').style.clipPath = `inset(0 ${100 - Number($('split-at').value)}% 0 0)`;
}

function centreZoom() {
  const stage = $('stage');
  const img = $('after');
  const at = bench.zoomAt || { x: 0.5, y: 0.5 };
  stage.scrollLeft = at.x * img.naturalWidth - stage.clientWidth / 2;
  stage.scrollTop = at.y * img.naturalHeight - stage.clientHeight / 2;
}

function setTime(t) {
  bench.time = t;
  $('time').value = t;
  $('time-text').textContent = t.toFixed(2) + ' s';
}

function advance() {
  const src = bench.info.source;
  const step = 1 / (src.fps || 24);
  let t = bench.time + step;
  if (t >= src.seconds) t = 0;
  setTime(t);
  send('drag');
}

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', body });
  if (!res.ok) throw new Error(await errorText(res));
  return res.json();
}

async function copySettings() {
  try {
    const { document: text } = await post('/api/document', lookDocument());
    $('doc-text').value = text;
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch (e) {
      $('doc-text').select();
      copied = document.execCommand('copy');
    }
    status(copied ? 'Copied the look. In the effect, click "Paste from bench".' : 'The look is in the box below; copy it from there.');
  } catch (e) {
    status('Not copied: ' + e.message, true);
  }
}

async function loadSettings(text) {
  try {
    const { document: doc } = await post('/api/document', text);
    takeDocument(doc);
    status('Loaded the look.');
    preview('full');
  } catch (e) {
    status('Not loaded: ' + e.message, true);
  }
}

async function chooseLook(name) {
  try {
    const { document: doc } = await post('/api/look?' + new URLSearchParams({ name }), lookDocument());
    takeDocument(doc);
    status('Look: ' + name);
    preview('full');
  } catch (e) {
    status(e.message, true);
  }
}

async function loadCube(file) {
  if (file.size > bench.info.maxUpload) {
    status(`Couldn't load ${file.name}: it is larger than ${bench.info.maxUpload >> 20} MiB.`, true);
    return;
  }
  try {
    const { message } = await post('/api/lut?' + new URLSearchParams({ name: file.name }), await file.arrayBuffer());
    bench.lut.name = file.name;
    // As in the effect: a LUT loaded while it is off goes after the look.
    if (bench.lut.position === 'off') bench.lut.position = 'after';
    showLut();
    status(message);
    preview('full');
  } catch (e) {
    status(e.message, true);
  }
}

function wire() {
  for (const name of bench.info.looks) {
    const o = document.createElement('option');
    o.value = o.textContent = name;
    $('look').append(o);
  }
  $('look').addEventListener('change', () => {
    const name = $('look').value;
    $('look').value = '';
    if (name) chooseLook(name);
  });
  $('copy').addEventListener('click', copySettings);
  $('load-open').addEventListener('click', () => { $('load-panel').hidden = false; $('load-text').focus(); });
  $('load-close').addEventListener('click', () => { $('load-panel').hidden = true; });
  $('load').addEventListener('click', () => loadSettings($('load-text').value));
  $('load-file').addEventListener('change', async () => {
    const f = $('load-file').files[0];
    if (!f) return;
    if (f.size > bench.info.maxDocument) { status('Not loaded: that file is too large for a look document.', true); return; }
    const text = await f.text();
    $('load-text').value = text;
    loadSettings(text);
  });
  $('lut-file').addEventListener('change', () => { const f = $('lut-file').files[0]; if (f) loadCube(f); });
  $('lut-position').addEventListener('change', () => { bench.lut.position = $('lut-position').value; preview('full'); });
  $('lut-amount').addEventListener('input', () => {
    bench.lut.amount = Number($('lut-amount').value);
    $('lut-amount-text').textContent = format(bench.lut.amount, 2);
    preview('drag');
  });
  $('lut-amount').addEventListener('change', () => preview('full'));
  $('grain-only').addEventListener('change', () => { bench.grainOnly = $('grain-only').checked; preview('full'); });
  $('split').addEventListener('change', () => { showSplit(); preview('full'); });
  $('split-at').addEventListener('input', showSplit);
  $('zoom').addEventListener('change', () => {
    $('stage').classList.toggle('zoomed', $('zoom').checked);
    preview('full');
  });
  $('frame').addEventListener('click', (e) => {
    const r = $('after').getBoundingClientRect();
    if ($('zoom').checked) {
      $('zoom').checked = false;
      $('stage').classList.remove('zoomed');
      return;
    }
    bench.zoomAt = { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
    $('zoom').checked = true;
    $('stage').classList.add('zoomed');
    preview('full');
  });
  wireDragging();
  const src = bench.info.source;
  $('time').max = src.seconds;
  $('time').step = 1 / (src.fps || 24);
  $('time').addEventListener('input', () => { setTime(Number($('time').value)); preview('drag'); });
  $('time').addEventListener('change', () => preview('full'));
  $('play').addEventListener('click', () => {
    bench.playing = !bench.playing;
    $('play').textContent = bench.playing ? '❚❚' : '▶';
    if (bench.playing) { if (!bench.inFlight) advance(); } else preview('full');
  });
}

async function start() {
  const res = await fetch('/api/info');
  bench.info = await res.json();
  const src = bench.info.source;
  $('source-name').textContent = `${src.name}, ${src.width}×${src.height}` + (src.still ? '' : `, ${src.frames} frames`);
  for (const s of bench.info.sliders) bench.values[s.key] = s.def;
  for (const sec of bench.info.sections) if (sec.movable) bench.on[sec.name] = true;
  takeDocument(JSON.stringify(bench.info.document));
  wire();
  preview('full');
}

start().catch((e) => status('The bench did not start: ' + e.message, true));
