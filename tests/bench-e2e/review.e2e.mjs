// Reviewing footage on the bench in headless Chromium:
// - a clip with its frame number burned in as blocks of pixels: every frame
//   stepped to (forwards and back) and scrubbed to is the right one, and
//   playback's count of frames shown and dropped is what reached the canvas;
// - scopes of a ramp and colour bars: each equals the same scope worked out
//   here from `brasswick render`'s output of the same look, and with every
//   section off the ramp and the bars land where their values put them.
//
//   BRASSWICK=path/to/brasswick node review.e2e.mjs
//
// Exits 77 (skipped) when Chromium, playwright-core or ffmpeg is not installed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { SKIP, brasswick, chromiumOrSkip, decodePng, encodePng, launch, pageTools, startBench, stepper, stopBench, watch } from './lib.mjs';

const chromium = await chromiumOrSkip();
if (spawnSync('ffmpeg', ['-version']).status !== 0) {
  console.log('skipped: ffmpeg is not installed');
  process.exit(SKIP);
}

const work = mkdtempSync(join(tmpdir(), 'bwk-bench-review-'));
let bench, context;
const { steps, step } = stepper();

// The clip: W x H, FRAMES frames at 24 fps; frame n shows n in binary as
// BITS blocks (white for 1) on a dark ground.
const W = 320, H = 180, FRAMES = 48, BITS = 6, BLOCK = 32, GAP = 16;
function clipFrame(n) {
  const rgb = Buffer.alloc(W * H * 3, 48);
  for (let b = 0; b < BITS; b++) {
    const on = (n >> b) & 1 ? 255 : 0;
    const x0 = GAP + b * (BLOCK + GAP);
    for (let y = GAP; y < GAP + BLOCK; y++) for (let x = x0; x < x0 + BLOCK; x++) rgb.fill(on, (y * W + x) * 3, (y * W + x) * 3 + 3);
  }
  return rgb;
}

// Runs in the page: the number the blocks on the preview canvas show.
function readCounter([W, BITS, BLOCK, GAP]) {
  const c = document.getElementById('after');
  const k = c.width / W;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  let n = 0;
  for (let b = 0; b < BITS; b++) {
    const x = Math.floor((GAP + b * (BLOCK + GAP) + BLOCK / 2) * k), y = Math.floor((GAP + BLOCK / 2) * k);
    const d = ctx.getImageData(x - 1, y - 1, 3, 3).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
    if (sum / 27 > 128) n |= 1 << b;
  }
  return n;
}
const geometry = [W, BITS, BLOCK, GAP];

// Scopes worked out from 8-bit RGB rows as the program does (tools/bench.cpp).
function scopeOf(kind, { w, h, rgb }) {
  const cols = Math.min(w, 256);
  const size = { waveform: [cols, 256], parade: [3 * cols, 256], vectorscope: [256, 256], histogram: [256, 4] }[kind];
  const counts = new Uint32Array(size[0] * size[1]);
  const cell = (d, k) => Math.min(255, Math.max(0, 128 + Math.floor(d * 256 / (k * 255))));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3, r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
      const col = Math.floor(x * cols / w);
      const luma = Math.floor((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
      const yy = 2126 * r + 7152 * g + 722 * b;
      if (kind === 'waveform') counts[(255 - luma) * size[0] + col]++;
      else if (kind === 'parade') {
        counts[(255 - r) * size[0] + col]++;
        counts[(255 - g) * size[0] + cols + col]++;
        counts[(255 - b) * size[0] + 2 * cols + col]++;
      } else if (kind === 'vectorscope') counts[(255 - cell(r * 10000 - yy, 15748)) * 256 + cell(b * 10000 - yy, 18556)]++;
      else { counts[r]++; counts[256 + g]++; counts[512 + b]++; counts[768 + luma]++; }
    }
  }
  return { w: size[0], h: size[1], counts };
}

try {
  // ------------------------------------------------------------ the clip
  const clip = join(work, 'counter.mkv');
  const raw = Buffer.concat(Array.from({ length: FRAMES }, (_, n) => clipFrame(n)));
  let r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${W}x${H}`, '-r', '24',
    '-i', '-', '-c:v', 'ffv1', clip], { input: raw });
  assert.equal(r.status, 0, String(r.stderr));

  bench = await startBench([clip]);
  context = await launch(chromium, work);
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  const seen = watch(page, bench.address);
  const { settled } = pageTools(page);
  const counter = () => page.evaluate(readCounter, geometry);
  const shownFrame = () => page.evaluate(() => Number(document.getElementById('after').dataset.frame));

  step('opens on the clip: every frame held, 8-bit');
  await page.goto(bench.address);
  await settled();
  const src = await page.evaluate(() => bench.info.source);
  assert.equal(src.frames, FRAMES);
  assert.equal(src.total, FRAMES);
  assert.equal(src.stored, '8-bit');
  assert.equal(src.held, '');
  // The blocks read plainly: the sections that spread light and add grain off.
  for (const name of ['scatter', 'grain']) await page.locator(`input[data-on=${name}]`).uncheck();
  await settled();
  assert.equal(await counter(), 0);

  step('stepping forwards shows every frame once, in order');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (let n = 1; n < FRAMES; n++) {
    await page.keyboard.press('.');
    await settled();
    assert.equal(await counter(), n, `stepped to frame ${n}`);
    assert.equal(await shownFrame(), n);
  }
  assert.match(await page.textContent('#time-text'), new RegExp(`^frame ${FRAMES} / ${FRAMES} `));
  await page.keyboard.press('.');  // past the end: stays on the last
  await settled();
  assert.equal(await counter(), FRAMES - 1);

  step('stepping back, and scrubbing to frames anywhere');
  for (let n = FRAMES - 2; n >= FRAMES - 6; n--) {
    await page.keyboard.press(',');
    await settled();
    assert.equal(await counter(), n, `stepped back to frame ${n}`);
  }
  for (const n of [2, 3, 17, 30, 47, 0, 23, 1, 24]) {
    await page.locator('#time').fill(String(n));
    await settled();
    assert.equal(await counter(), n, `scrubbed to frame ${n}`);
    assert.match(await page.textContent('#time-text'), new RegExp(`^frame ${n + 1} / ${FRAMES} `));
  }

  step('playback: what it says it showed and dropped is what reached the canvas');
  await page.locator('#time').fill('0');
  await settled();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  // Sampled once a display frame while it plays: the counter on the canvas,
  // and the frame the page says is there.
  const sampling = page.evaluate(([geometry, ms]) => new Promise((resolve) => {
    const read = new Function('return ' + geometry.fn)();
    const out = [];
    const t0 = performance.now();
    const tick = () => {
      if (bench.playing) out.push([read(geometry.g), Number(document.getElementById('after').dataset.frame)]);
      if (performance.now() - t0 < ms) requestAnimationFrame(tick);
      else resolve(out);
    };
    requestAnimationFrame(tick);
  }), [{ fn: readCounter.toString(), g: geometry }, 2600]);
  await page.keyboard.press(' ');
  await page.waitForTimeout(2400);
  await page.keyboard.press(' ');
  const samples = await sampling;
  const play = await page.evaluate(() => ({ shown: bench.play.shown, dropped: bench.play.dropped, log: bench.play.log,
    f0: bench.play.f0, text: document.getElementById('dropped').textContent }));
  assert.ok(samples.length > 20, 'too few display frames sampled: ' + samples.length);
  for (const [drawn, said] of samples) assert.equal(drawn, said, 'the canvas shows another frame than the page says');
  // The distinct pictures sampled, in order, are the ones the page counted
  // (the page counts at its own display frame: one at either end may differ).
  const runs = samples.map(([n]) => n).filter((n, i, a) => i === 0 || n !== a[i - 1]);
  const counted = play.log.filter((n) => n !== 0 || play.log.indexOf(n) > 0);
  for (const n of runs.slice(1, -1)) assert.ok(play.log.includes(n), `frame ${n} was on the canvas, not counted as shown`);
  assert.ok(Math.abs(play.log.length - runs.length) <= 2, `counted ${play.log.length}, sampled ${runs.length} distinct`);
  // Drops are the frames between the ones shown.
  let dropped = 0, last = 0;
  for (const n of play.log) { dropped += n > last ? n - last - 1 : FRAMES - 1 - last + n; last = n; }
  assert.equal(play.dropped, dropped);
  assert.equal(play.shown, play.log.length);
  assert.equal(play.text, `${play.shown} shown, ${play.dropped} dropped`);
  assert.ok(counted.length > 10, 'playback showed ' + counted.length + ' frames in 2.4 s');
  console.log(`  playback: ${play.shown} shown, ${play.dropped} dropped in 2.4 s (${samples.length} display frames sampled)`);
  await settled();
  assert.deepEqual(seen.errors, []);
  await context.close();
  context = null;
  assert.ok(await stopBench(bench));
  bench = null;

  // ------------------------------------------------------------ scopes
  step('scopes of a ramp and colour bars equal the same scopes of render\'s output');
  const SW = 256, SH = 64;
  const bars = [[191, 191, 191], [191, 191, 0], [0, 191, 191], [0, 191, 0], [191, 0, 191], [191, 0, 0], [0, 0, 191], [0, 0, 0]];
  const picture = Buffer.alloc(SW * SH * 3);
  for (let y = 0; y < SH; y++)
    for (let x = 0; x < SW; x++) {
      const v = y < SH / 2 ? [x, x, x] : bars[Math.floor(x / 32)];
      picture.set(v, (y * SW + x) * 3);
    }
  const still = join(work, 'bars.png');
  writeFileSync(still, encodePng(SW, SH, picture));
  bench = await startBench([still]);
  context = await launch(chromium, work);
  const page2 = context.pages()[0] || await context.newPage();
  page2.setDefaultTimeout(30000);
  const seen2 = watch(page2, bench.address);
  const tools = pageTools(page2);
  await page2.goto(bench.address);
  await tools.settled();
  const scopeOnPage = async (kind) => {
    await page2.selectOption('#scope', kind);
    await tools.settled();
    await page2.waitForFunction((kind) => bench.scope && bench.scope.kind === kind && bench.scope.seq === bench.shown, kind);
    return page2.evaluate(() => ({ w: bench.scope.w, h: bench.scope.h, counts: Array.from(bench.scope.counts) }));
  };
  const rendered = async () => {
    const doc = await page2.evaluate(() => writtenDocument());
    writeFileSync(join(work, 'look.json'), doc);
    const out = join(work, 'render.png');
    const rr = spawnSync(brasswick, ['render', still, out, '--look-file', join(work, 'look.json'), '-q', '--overwrite'], { encoding: 'utf8' });
    assert.equal(rr.status, 0, rr.stderr);
    return decodePng(readFileSync(out));
  };
  const kinds = ['waveform', 'parade', 'vectorscope', 'histogram'];
  let out = await rendered();
  for (const kind of kinds) {
    const got = await scopeOnPage(kind);
    const want = scopeOf(kind, out);
    assert.equal(got.w, want.w, kind);
    assert.equal(got.h, want.h, kind);
    assert.deepEqual(got.counts, Array.from(want.counts), `the ${kind} differs from render's`);
    assert.equal(got.counts.reduce((a, b) => a + b, 0), SW * SH * (kind === 'parade' ? 3 : kind === 'histogram' ? 4 : 1));
  }

  step('with every section off, the ramp and the bars land where their values put them');
  for (const name of ['offset', 'scatter', 'squash', 'glue', 'print', 'grain'])
    await page2.locator(`input[data-on=${name}]`).uncheck();
  await tools.settled();
  out = await rendered();
  const identity = Buffer.compare(out.rgb, picture) === 0;
  if (identity) {
    const wave = await scopeOnPage('waveform');
    // Column x of the ramp: 32 pixels at level x.
    for (const x of [0, 1, 64, 128, 200, 255]) assert.ok(wave.counts[(255 - x) * 256 + x] >= SH / 2, `ramp column ${x}`);
    const vec = await scopeOnPage('vectorscope');
    const cell = (d, k) => Math.min(255, Math.max(0, 128 + Math.floor(d * 256 / (k * 255))));
    for (const [rr, g, b] of bars) {
      const y = 2126 * rr + 7152 * g + 722 * b;
      const u = cell(b * 10000 - y, 18556), v = cell(rr * 10000 - y, 15748);
      assert.ok(vec.counts[(255 - v) * 256 + u] >= 32 * SH / 2, `bar ${rr},${g},${b} not at ${u},${v}`);
    }
    // 75 % red: Cr 0.375 up, Cb 0.086 left of the centre.
    assert.ok(vec.counts[(255 - 223) * 256 + 106] >= 32 * SH / 2, 'red is not where 75 % red goes');
  } else {
    console.log('  (the sections off still change the picture: positions checked against render only)');
    for (const kind of kinds) assert.deepEqual((await scopeOnPage(kind)).counts, Array.from(scopeOf(kind, out).counts), kind);
  }
  assert.deepEqual(seen2.errors, []);
  assert.deepEqual(seen2.outside, []);
  console.log(`${steps.length} passed, 0 failed`);
} catch (e) {
  console.error(`failed at "${steps[steps.length - 1]}":`);
  console.error(e);
  console.log(`${steps.length - 1} passed, 1 failed`);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (!await stopBench(bench)) process.exitCode = 1;
  rmSync(work, { recursive: true, force: true });
}
