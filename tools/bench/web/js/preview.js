// Previews: what the page asks for, at what size, and how the pixels that
// come back reach the canvas.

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
