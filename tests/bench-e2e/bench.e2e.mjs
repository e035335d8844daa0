// The bench page in headless Chromium: sliders, typed values, switches,
// chain order, undo and redo, built-in looks, a .cube, Copy settings and
// Load settings with what a document lost, the before/after split, zoom, and
// the copied document rendered by `brasswick render --look-file` against the
// bench's full-frame preview, pixel for pixel.
//
//   BRASSWICK=path/to/brasswick node bench.e2e.mjs [--source PICTURE.jpg] [--screenshot docs/bench.png]
//
// The source is an 8-bit still (the synthetic chart by default), so that
// render writes the 8 bits the preview shows.
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import assert from 'node:assert/strict';

const SKIP = 77;
const chromiumPath = process.env.BWK_CHROMIUM || '/usr/bin/chromium';
const brasswick = process.env.BRASSWICK;
const shotAt = process.argv.indexOf('--screenshot');
const screenshot = shotAt > 0 ? process.argv[shotAt + 1] : '';
const sourceAt = process.argv.indexOf('--source');
const source = sourceAt > 0 ? process.argv[sourceAt + 1] : '';

if (!brasswick || !existsSync(brasswick)) {
  console.error('BRASSWICK must name the built brasswick program');
  process.exit(1);
}
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no Chromium at ${chromiumPath}`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (npm ci in tests/bench-e2e)');
  process.exit(SKIP);
}

// RGB(A) rows of an 8-bit, non-interlaced PNG.
function decodePng(buf) {
  assert.equal(buf.readUInt32BE(0), 0x89504e47, 'not a PNG');
  let pos = 8, w = 0, h = 0, channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      w = data.readUInt32BE(0);
      h = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'not 8 bits');
      assert.equal(data[12], 0, 'interlaced');
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[data[9]];
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = w * channels;
  const out = Buffer.alloc(w * h * 3);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + p) & 255;
    }
    for (let x = 0; x < w; x++)
      for (let k = 0; k < 3; k++) out[(y * w + x) * 3 + k] = line[x * channels + (channels < 3 ? 0 : k)];
    prev = line;
  }
  return { w, h, rgb: out };
}

const work = mkdtempSync(join(tmpdir(), 'bwk-bench-e2e-'));
let bench, context;
const steps = [];
const started = Date.now();
function step(name) {
  steps.push(name);
  console.log(`- ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
}

try {
  const src = source || join(work, 'chart.jpg');
  let r = source ? { status: 0 } : spawnSync(brasswick, ['chart', src, '--size', '480x270'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);

  bench = spawn(brasswick, ['bench', src], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bench.stdout.on('data', (d) => {
      text += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    bench.on('exit', (code) => reject(new Error('brasswick bench exited with ' + code)));
    setTimeout(() => reject(new Error('brasswick bench printed no address')), 60000).unref();
  });

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: address.replace(/\/$/, '') });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);

  // Waits until the newest preview asked for is the full frame on screen.
  async function settled() {
    await page.waitForFunction(() => {
      const img = document.getElementById('after');
      return !bench.inFlight && !bench.pending && ['full', 'region'].includes(img.dataset.mode) &&
        Number(img.dataset.seq) === bench.seq;
    });
  }
  // The preview on the canvas, as RGB rows.
  async function preview() {
    await settled();
    const { w, h, b64 } = await page.evaluate(() => {
      const c = document.getElementById('after');
      const buf = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = '';
      for (let i = 0; i < buf.length; i += 4) s += String.fromCharCode(buf[i], buf[i + 1], buf[i + 2]);
      return { w: c.width, h: c.height, b64: btoa(s) };
    });
    return { w, h, rgb: Buffer.from(b64, 'base64') };
  }
  const pixels = async () => (await preview()).rgb;
  const undo = () => page.keyboard.press('Control+z');
  const redo = () => page.keyboard.press('Control+Shift+z');
  const sectionOrder = () => page.$$eval('#sections fieldset', (l) => l.map((f) => f.dataset.section));

  step('opens on the sample picture with every slider from the table');
  await page.goto(address);
  const p0 = await pixels();
  const info = await page.evaluate(() => bench.info);
  assert.equal(await page.locator('#sections input[type=range]').count(), info.sliders.length);
  assert.equal(info.sliders.length, 61);
  assert.deepEqual(await sectionOrder(), ['input', 'offset', 'scatter', 'squash', 'glue', 'print', 'grain', 'output']);
  const exposure = page.locator('input[data-key=exposure]');
  assert.equal(await exposure.getAttribute('min'), '-3');
  assert.equal(await exposure.getAttribute('max'), '3');

  step('a slider moves the preview');
  await exposure.fill('1');
  const p1 = await pixels();
  assert.notDeepEqual(p1, p0);
  assert.equal(await page.evaluate(() => bench.values.exposure), 1);

  step('double-click resets a slider');
  await exposure.dblclick();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0);
  assert.deepEqual(await pixels(), p0);
  await exposure.fill('0.5');
  const p2 = await pixels();

  step('a typed value: Enter applies (clamped), Esc puts it back, text is refused');
  const box = page.locator('input[data-value=exposure]');
  await box.fill('0.75');
  await box.press('Enter');
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.75);
  assert.equal(await exposure.inputValue(), '0.75');
  const typed = await pixels();
  assert.notDeepEqual(typed, p2);
  await box.fill('9');
  await box.press('Enter');
  assert.equal(await page.evaluate(() => bench.values.exposure), 3);
  assert.equal(await box.inputValue(), '3.00');
  await box.fill('1.5');
  await box.press('Escape');
  assert.equal(await box.inputValue(), '3.00');
  assert.equal(await page.evaluate(() => bench.values.exposure), 3);
  await box.fill('bright');
  await box.press('Enter');
  assert.equal(await page.evaluate(() => bench.values.exposure), 3);
  assert.ok(await box.evaluate((el) => el.classList.contains('invalid')));
  await box.press('Escape');

  step('undo and redo walk back and forth through the changes');
  await page.locator('#after').focus().catch(() => {});
  await page.evaluate(() => document.activeElement.blur());
  await undo();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.75);
  await undo();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.5);
  assert.deepEqual(await pixels(), p2);
  await redo();
  await redo();
  assert.equal(await page.evaluate(() => bench.values.exposure), 3);
  await undo();
  await undo();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.5);
  assert.match(await page.textContent('#look-state'), /modified/);

  step('a section switched off');
  await page.locator('input[data-on=grain]').uncheck();
  const p3 = await pixels();
  assert.notDeepEqual(p3, p2);

  step('the chain reordered by drag and drop');
  await page.locator('fieldset[data-section=print] .grip').dragTo(page.locator('fieldset[data-section=offset] > legend'));
  assert.deepEqual(await sectionOrder(), ['input', 'print', 'offset', 'scatter', 'squash', 'glue', 'grain', 'output']);
  // Undo takes back the move and then the switch; redo brings both back.
  await undo();
  assert.deepEqual(await sectionOrder(), ['input', 'offset', 'scatter', 'squash', 'glue', 'print', 'grain', 'output']);
  await undo();
  assert.equal(await page.locator('input[data-on=grain]').isChecked(), true);
  assert.deepEqual(await pixels(), p2);
  await redo();
  await redo();
  assert.equal(await page.locator('input[data-on=grain]').isChecked(), false);
  assert.deepEqual(await sectionOrder(), ['input', 'print', 'offset', 'scatter', 'squash', 'glue', 'grain', 'output']);
  await page.locator('input[data-on=grain]').check();
  await settled();

  step('a built-in look');
  await page.selectOption('#look', 'Night halation');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Look: Night halation');
  await settled();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.2);
  assert.equal(await page.evaluate(() => bench.values.halAmt), 1.1);
  assert.equal(await page.inputValue('#look'), '');
  assert.equal(await page.textContent('#look-state'), 'Look: Night halation');
  // Undo goes back to the look before it, redo to the chosen one.
  await undo();
  assert.equal(await page.evaluate(() => bench.values.halAmt), 0.35);
  await redo();
  assert.equal(await page.evaluate(() => bench.values.halAmt), 1.1);
  // The look sets the chain back to its natural order.
  assert.deepEqual(await sectionOrder(), ['input', 'offset', 'scatter', 'squash', 'glue', 'print', 'grain', 'output']);
  await page.locator('input[data-key=grainSize]').fill('3');
  await page.locator('fieldset[data-section=grain] .grip').dragTo(page.locator('fieldset[data-section=scatter] > legend'));
  const p4 = await pixels();

  step('a .cube file');
  let cube = 'TITLE "warm"\nLUT_3D_SIZE 2\n';
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let rr = 0; rr < 2; rr++)
    cube += `${(0.1 + 0.9 * rr).toFixed(2)} ${(0.05 + 0.85 * g).toFixed(2)} ${(0.7 * b).toFixed(2)}\n`;
  writeFileSync(join(work, 'warm.cube'), cube);
  await page.setInputFiles('#lut-file', join(work, 'warm.cube'));
  await page.waitForFunction(() => document.getElementById('lut-msg').textContent.startsWith('Loaded warm.cube (2-point)'));
  assert.equal(await page.inputValue('#lut-position'), 'after');
  assert.equal(await page.textContent('#lut-name'), 'warm.cube (2-point)');
  await page.locator('#lut-amount').fill('0.8');
  const p5 = await pixels();
  assert.notDeepEqual(p5, p4);
  // Another .cube with the LUT already placed: the look document is the same,
  // the picture is not; undo puts the first .cube and its picture back.
  writeFileSync(join(work, 'cool.cube'), 'LUT_3D_SIZE 2\n' + '0 0 0.2\n0.8 0 0.2\n0 0.8 0.2\n0.8 0.8 0.2\n' +
    '0 0 1\n0.8 0 1\n0 0.8 1\n0.8 0.8 1\n');
  await page.setInputFiles('#lut-file', join(work, 'cool.cube'));
  await page.waitForFunction(() => document.getElementById('lut-msg').textContent.startsWith('Loaded cool.cube'));
  assert.notDeepEqual(await pixels(), p5, 'a second .cube left the picture as it was');
  await undo();
  await page.waitForFunction(() => document.getElementById('lut-name').textContent.startsWith('warm.cube'));
  assert.deepEqual(await pixels(), p5);

  step('Copy settings puts the look document on the clipboard');
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('doc-text').value.length > 0);
  const copied = await page.inputValue('#doc-text');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copied);
  const doc = JSON.parse(copied);
  assert.equal(Object.keys(doc.params).length, 61);
  assert.equal(doc.params.grainSize, 3);
  assert.equal(doc.order[0], 'offset');
  assert.equal(doc.order[1], 'grain');
  // The document names the .cube it was made with, where the effect does not look.
  assert.deepEqual(doc.lut, { position: 'after', amount: 0.8, file: 'warm.cube' });
  assert.equal(doc.modules.grain, true);

  step('render --look-file gives the full-frame preview, pixel for pixel');
  const shown = await preview();
  writeFileSync(join(work, 'look.json'), copied);
  const out = join(work, 'render.png');
  r = spawnSync(brasswick, ['render', src, out, '--look-file', join(work, 'look.json'), '--lut', join(work, 'warm.cube'), '-q'],
    { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const rendered = decodePng(readFileSync(out));
  assert.equal(rendered.w, shown.w);
  assert.equal(rendered.h, shown.h);
  assert.ok(Buffer.compare(rendered.rgb, shown.rgb) === 0, 'the render differs from the bench preview');

  step('Load settings refuses a broken document with the reader\'s message');
  await page.click('#load-open');
  await page.fill('#load-text', '{"params":{"exposure":}}');
  await page.click('#load');
  await page.waitForFunction(() => document.getElementById('load-msg').classList.contains('error'));
  assert.equal(await page.textContent('#load-msg'), 'Not loaded: Couldn\'t parse the JSON');
  // The message stays in sight: the panel floats over the page.
  assert.ok(await page.locator('#status').isVisible());
  const box2 = await page.locator('#status').boundingBox();
  assert.ok(box2.y + box2.height <= 800, 'the status line is below the window');
  await page.fill('#load-text', '{"order":["grain"]}');
  await page.click('#load');
  await page.waitForFunction(() => document.getElementById('load-msg').textContent.includes('no "params"'));
  assert.equal(await page.evaluate(() => bench.values.grainSize), 3);

  step('Load settings takes a document back, from a paste and from a file');
  await page.fill('#load-text', '{"params":{"grain":0.2},"modules":{"scatter":false}}');
  await page.click('#load');
  await page.waitForFunction(() => document.getElementById('load-msg').textContent.startsWith('Loaded the look.'));
  assert.equal(await page.evaluate(() => bench.values.grainSize), 1.4);
  assert.match(await page.textContent('#load-msg'), /60 sliders not named: they take their defaults/);
  assert.equal(await page.locator('input[data-on=scatter]').isChecked(), false);
  assert.equal(await page.inputValue('#lut-position'), 'off');
  // From a file: the document copied before.
  await page.setInputFiles('#load-file', join(work, 'look.json'));
  await page.waitForFunction(() => document.getElementById('load-msg').textContent.startsWith('Loaded the look.') && bench.values.grainSize === 3);
  assert.equal(await page.locator('input[data-on=scatter]').isChecked(), true);
  assert.equal(await page.inputValue('#lut-position'), 'after');
  // The same look gives the same frame again.
  assert.ok(Buffer.compare(await pixels(), shown.rgb) === 0, 'the loaded look renders differently');

  step('a loaded document says what was clamped and ignored');
  await page.fill('#load-text', '{"params":{"exposure":10,"Grain":0.2},"order":["grain","grain"],"lut":{"position":"after","file":"other.cube"}}');
  await page.click('#load');
  await page.waitForFunction(() => bench.values.exposure === 3);
  const notes = await page.locator('#load-msg li').allTextContents();
  for (const want of ['exposure 10 is outside -3 to 3: clamped to 3', '"Grain" is not a slider: ignored',
    '"order" names 2 sections, not 6: the natural order is used', '60 sliders not named: they take their defaults',
    'it was made with the LUT other.cube: load that file under LUT to see the look as it was'])
    assert.ok(notes.includes(want), `no note "${want}" in ${JSON.stringify(notes)}`);
  assert.equal(notes.length, 5);
  await undo();
  assert.equal(await page.evaluate(() => bench.values.grainSize), 3);
  await page.click('#load-close');

  step('grain only and time');
  await page.locator('#grain-only').check();
  const g0 = await pixels();
  await page.locator('#time').fill('12');
  assert.match(await page.textContent('#time-text'), /^frame 13 \/ 240 +00:00:00:12$/);
  const g1 = await pixels();
  assert.notDeepEqual(g1, g0, 'the grain does not move with time');
  await page.locator('#grain-only').uncheck();
  await settled();

  step('before/after: a line, its handle and labels; nothing left when off');
  const plain = await page.screenshot({ clip: await page.locator('#frame').boundingBox() });
  const visible = (id) => page.locator('#' + id).isVisible();
  for (const id of ['before', 'divider', 'label-before', 'label-after']) assert.equal(await visible(id), false, id);
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('before').width > 0);
  for (const id of ['before', 'divider', 'label-before', 'label-after']) assert.equal(await visible(id), true, id);
  assert.equal(await page.textContent('#label-before'), 'Before');
  assert.equal(await page.textContent('#label-after'), 'After');
  // The source left of the line, the look right of it.
  const frameBox = await page.locator('#frame').boundingBox();
  const handle = await page.locator('#divider .handle').boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(frameBox.x + frameBox.width * 0.25, handle.y + handle.height / 2, { steps: 4 });
  await page.mouse.up();
  const at = await page.evaluate(() => bench.splitAt);
  assert.ok(Math.abs(at - 0.25) < 0.02, 'the line did not follow the hand: ' + at);
  assert.match(await page.locator('#before').evaluate((el) => el.style.clipPath), /^inset\(0(px)? 75(\.0+)?% 0(px)? 0(px)?\)$/);
  // B flips the whole picture to the source, and back.
  await page.keyboard.press('b');
  assert.equal(await visible('divider'), false);
  assert.equal(await visible('label-after'), false);
  assert.equal(await page.locator('#before').evaluate((el) => el.style.clipPath), '');
  await page.keyboard.press('b');
  assert.equal(await visible('divider'), true);
  // Off: the picture is what it was before the split was used.
  await page.locator('#split').uncheck();
  for (const id of ['before', 'divider', 'label-before', 'label-after']) assert.equal(await visible(id), false, id);
  await page.waitForTimeout(100);
  assert.ok(plain.equals(await page.screenshot({ clip: frameBox })), 'the split left something on the picture');

  step('zoom 100 % and 400 %: the part in view at full resolution, the same pixels as the full frame');
  const whole = await preview();
  await page.selectOption('#zoom', '1');
  await settled();
  assert.equal(await page.evaluate(() => document.getElementById('after').getBoundingClientRect().width), info.source.width);
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  assert.equal(await page.evaluate(() => document.getElementById('after').getBoundingClientRect().width), info.source.width * 4);
  await settled();
  const region = (await page.evaluate(() => document.getElementById('after').dataset.region)).split(',').map(Number);
  assert.equal(region.length, 4);
  assert.ok(region[2] < info.source.width && region[3] < info.source.height, 'not a part of the frame: ' + region);
  // (the part in view is a canvas of its own, laid over the frame where it belongs)
  const cut = await page.evaluate(([x, y, w, h]) => {
    const part = document.getElementById('part'), frame = document.getElementById('frame').getBoundingClientRect();
    const box = part.getBoundingClientRect(), z = frame.width / bench.info.source.width;
    if (part.hidden || part.width !== w || part.height !== h || Math.abs(box.left - frame.left - x * z) > 0.5 ||
        Math.abs(box.top - frame.top - y * z) > 0.5 || Math.abs(box.width - w * z) > 0.5) return [];
    return Array.from(part.getContext('2d').getImageData(0, 0, w, h).data.filter((v, i) => i % 4 !== 3));
  }, region);
  const want = [];
  for (let y = region[1]; y < region[1] + region[3]; y++)
    want.push(...whole.rgb.subarray((y * whole.w + region[0]) * 3, (y * whole.w + region[0] + region[2]) * 3));
  assert.ok(Buffer.compare(Buffer.from(cut), Buffer.from(want)) === 0, 'the region differs from the full frame');
  await page.keyboard.press('0');
  assert.equal(await page.inputValue('#zoom'), 'fit');
  await settled();

  step('a narrow window (800 x 600): the picture keeps most of the width, the panels scroll, the status stays');
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForTimeout(100);
  const narrow = await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const c = document.getElementById('controls');
    return { stage: box('stage').width, status: box('status').bottom, page: document.documentElement.scrollHeight,
      scrolls: getComputedStyle(c).overflowY === 'auto' && c.scrollHeight > c.clientHeight };
  });
  assert.ok(narrow.stage >= 0.6 * 800, 'the picture is left ' + narrow.stage + ' px');
  assert.ok(narrow.status <= 600, 'the status line is below the window');
  assert.ok(narrow.page <= 600, 'the page itself scrolls');
  assert.ok(narrow.scrolls, 'the panels do not scroll');
  await page.setViewportSize({ width: 1280, height: 800 });

  if (screenshot) {
    await page.selectOption('#look', 'Pushed tungsten');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Look: Pushed tungsten');
    await settled();
    await page.keyboard.press('s');
    await page.waitForFunction(() => document.getElementById('before').width > 0);
    await page.evaluate(() => { document.getElementById('controls').scrollTop = 0; });
    await page.waitForTimeout(200);
    await page.screenshot({ path: screenshot });
    console.log('screenshot: ' + screenshot);
  }
  console.log(`${steps.length} passed, 0 failed`);
} catch (e) {
  console.error(`failed at "${steps[steps.length - 1]}":`);
  console.error(e);
  console.log(`${steps.length - 1} passed, 1 failed`);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (bench && bench.exitCode === null) {
    // Ctrl-C stops it, with the status of a command ended by Ctrl-C.
    const code = await new Promise((resolve) => {
      bench.on('exit', (c, signal) => resolve(signal || c));
      bench.kill('SIGINT');
    });
    if (code !== 130) {
      console.error(`brasswick bench ended with ${code} after Ctrl-C`);
      process.exitCode = 1;
    }
  }
  rmSync(work, { recursive: true, force: true });
}
