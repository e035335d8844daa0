// What the page shows beside the picture: the scopes, the A/B snapshots,
// the before/after split, the zoom and the pixel readout.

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
