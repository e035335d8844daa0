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
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { brasswick, chromiumOrSkip, decodePng, launch, pageTools, startBench, stepper, stopBench, watch } from './lib.mjs';

const shotAt = process.argv.indexOf('--screenshot');
const screenshot = shotAt > 0 ? process.argv[shotAt + 1] : '';
const sourceAt = process.argv.indexOf('--source');
const source = sourceAt > 0 ? process.argv[sourceAt + 1] : '';
const chromium = await chromiumOrSkip();

const work = mkdtempSync(join(tmpdir(), 'bwk-bench-e2e-'));
let bench, context;
const { steps, step } = stepper();

try {
  const src = source || join(work, 'chart.jpg');
  let r = source ? { status: 0 } : spawnSync(brasswick, ['chart', src, '--size', '480x270'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);

  bench = await startBench([src]);
  const address = bench.address;
  context = await launch(chromium, work);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: address.replace(/\/$/, '') });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  const seen = watch(page, address);
  const { settled, preview } = pageTools(page);
  const pixels = async () => (await preview()).rgb;
  const undo = () => page.keyboard.press('Control+z');
  const redo = () => page.keyboard.press('Control+Shift+z');
  const sectionOrder = () => page.$$eval('#sections fieldset', (l) => l.map((f) => f.dataset.section));
  // The status line is transient: a preview that lands right after an action
  // writes over the action's message, on a loaded machine before a check
  // could read it. Every text it shows is kept, and an action waits for its
  // own message among those shown since it began.
  await page.addInitScript(() => {
    window.__statuses = [];
    document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('status');
      new MutationObserver(() => window.__statuses.push(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
  const shows = async (action, text, prefix = false) => {
    await page.evaluate(() => { window.__statuses = []; });
    await action();
    await page.waitForFunction(([t, p]) => window.__statuses.some((x) => (p ? x.startsWith(t) : x === t)), [text, prefix]);
  };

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
  await shows(() => page.selectOption('#look', 'Night halation'), 'Look: Night halation');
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
  await shows(() => page.setInputFiles('#lut-file', join(work, 'warm.cube')), 'Loaded warm.cube (2-point)', true);
  assert.equal(await page.inputValue('#lut-position'), 'after');
  assert.equal(await page.textContent('#lut-name'), 'warm.cube (2-point)');
  // The LUT's name once in the panel: no message repeating it, no file box naming it.
  assert.equal(await page.textContent('#lut-msg'), '');
  assert.equal((await page.textContent('#lut')).split('warm.cube').length - 1, 1);
  await page.locator('#lut-amount').fill('0.8');
  const p5 = await pixels();
  assert.notDeepEqual(p5, p4);
  // Another .cube with the LUT already placed: the look document is the same,
  // the picture is not; undo puts the first .cube and its picture back.
  writeFileSync(join(work, 'cool.cube'), 'LUT_3D_SIZE 2\n' + '0 0 0.2\n0.8 0 0.2\n0 0.8 0.2\n0.8 0.8 0.2\n' +
    '0 0 1\n0.8 0 1\n0 0.8 1\n0.8 0.8 1\n');
  await shows(() => page.setInputFiles('#lut-file', join(work, 'cool.cube')), 'Loaded cool.cube', true);
  assert.notDeepEqual(await pixels(), p5, 'a second .cube left the picture as it was');
  await undo();
  await page.waitForFunction(() => document.getElementById('lut-name').textContent.startsWith('warm.cube'));
  assert.deepEqual(await pixels(), p5);

  step('Copy settings puts the look document on the clipboard; Save look writes the same text to a file');
  await shows(() => page.click('#copy'), 'Copied the look.', true);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await page.evaluate(() => bench.written));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  assert.equal(download.suggestedFilename(), 'Night-halation.json');
  assert.equal(readFileSync(await download.path(), 'utf8'), copied);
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
  assert.deepEqual(seen.errors, [], 'console errors in normal use');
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
  // The two refusals are the only errors the browser logs (the program's 422s).
  assert.deepEqual(seen.errors.splice(0).map((e) => /status of (\d+)/.exec(e)?.[1]), ['422', '422']);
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
  await page.waitForFunction(() => document.getElementById('load-msg').textContent.startsWith('Loaded the look from look.json.') && bench.values.grainSize === 3);
  assert.equal(await page.textContent('#look-state'), 'Look: look.json');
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
  assert.match(await page.locator('#before').evaluate((el) => el.style.clipPath), /^inset\(0(px)? 7[45](\.\d+)?% 0(px)? 0(px)?\)$/);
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
  // The readout names the frame's own pixel under the pointer at 400 %.
  const box4 = await page.locator('#stage').boundingBox();
  await page.mouse.move(box4.x + box4.width / 2 + 3, box4.y + box4.height / 2 + 5, { steps: 2 });
  const m = /^x (\d+) y (\d+)  R (\d+) G (\d+) B (\d+)$/.exec(await page.textContent('#readout'));
  assert.ok(m, 'no readout: ' + await page.textContent('#readout'));
  const at4 = ((Number(m[2])) * whole.w + Number(m[1])) * 3;
  assert.deepEqual([Number(m[3]), Number(m[4]), Number(m[5])], [...whole.rgb.subarray(at4, at4 + 3)]);
  await page.keyboard.press('0');
  assert.equal(await page.inputValue('#zoom'), 'fit');
  await settled();

  step('a narrow window (800 x 600): the picture keeps most of the width, the panels scroll, the status stays');
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForTimeout(100);
  const narrow = await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const c = document.getElementById('panel');
    return { stage: box('stage').width, status: box('status').bottom, page: document.documentElement.scrollHeight,
      scrolls: getComputedStyle(c).overflowY === 'auto' && c.scrollHeight > c.clientHeight };
  });
  assert.ok(narrow.stage >= 0.6 * 800, 'the picture is left ' + narrow.stage + ' px');
  assert.ok(narrow.status <= 600, 'the status line is below the window');
  assert.ok(narrow.page <= 600, 'the page itself scrolls');
  assert.ok(narrow.scrolls, 'the panels do not scroll');
  await page.setViewportSize({ width: 1280, height: 800 });

  step('reset goes back to the chosen look: a slider, a section; "changed" marks against the look');
  await shows(() => page.selectOption('#look', 'Night halation'), 'Look: Night halation');
  await settled();
  const changedRows = () => page.$$eval('.slider.changed', (l) => l.length);
  assert.equal(await changedRows(), 0, 'a look just chosen shows changes');
  assert.equal(await page.locator('fieldset.group.changed').count(), 0);
  await page.locator('input[data-key=halAmt]').fill('0.5');
  await page.locator('input[data-key=grainSize]').fill('2.5');
  await settled();
  assert.equal(await changedRows(), 2);
  assert.deepEqual(await page.$$eval('fieldset.group.changed', (l) => l.map((g) => g.dataset.section)), ['scatter', 'grain']);
  await page.locator('input[data-key=halAmt]').dblclick();
  assert.equal(await page.evaluate(() => bench.values.halAmt), 1.1, 'reset to the factory value, not the look');
  await page.click('fieldset[data-section=grain] button.reset');
  assert.equal(await page.evaluate(() => bench.values.grainSize), await page.evaluate(() => JSON.parse(bench.look.base).params.grainSize));
  assert.equal(await changedRows(), 0);
  await undo();
  assert.equal(await page.evaluate(() => bench.values.grainSize), 2.5);
  await redo();
  // The defaults chosen as a look: every slider at its default, nothing marked.
  await page.selectOption('#look', '*defaults');
  await page.waitForFunction(() => bench.values.halAmt === 0.35);
  assert.ok(await page.evaluate(() => bench.info.sliders.every((s) => bench.values[s.key] === s.def)));
  assert.equal(await changedRows(), 0);
  assert.equal(await page.textContent('#look-state'), 'Look: default');
  await undo();
  assert.equal(await page.evaluate(() => bench.values.halAmt), 1.1);

  step('A/B: three snapshots, a wipe between a snapshot and the look on screen');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('a');
  const snapA = await pixels();
  await page.locator('input[data-key=exposure]').fill('1.2');
  await settled();
  await page.keyboard.press('a');
  await page.locator('input[data-key=exposure]').fill('-1');
  await settled();
  await page.keyboard.press('a');
  const current = await pixels();
  assert.deepEqual(await page.$$eval('#compare option', (l) => l.map((o) => o.value)), ['', 'A', 'B', 'C']);
  await page.selectOption('#compare', 'A');
  if (!await page.locator('#split').isChecked()) await page.keyboard.press('s');
  await page.waitForFunction(() => bench.beforeKey.includes('"exposure":0.2'));
  const left = await preview('before');
  assert.ok(Buffer.compare(left.rgb, snapA) === 0, 'the wipe\'s left side is not snapshot A');
  assert.ok(Buffer.compare((await preview()).rgb, current) === 0);
  assert.equal(await page.textContent('#label-before'), 'Snapshot A');
  assert.equal(await page.textContent('#label-after'), 'Current');
  // Any two: B brought back, compared with A.
  await page.click('#snaps .snap:nth-child(2) button');
  await page.waitForFunction(() => bench.values.exposure === 1.2);
  await settled();
  assert.ok(Buffer.compare((await preview("before")).rgb, snapA) === 0);

  step('the split and its labels stay in view at 200 %, scrolled anywhere');
  await page.selectOption('#zoom', '2');
  await settled();
  const inView = async () => page.evaluate(() => {
    const stage = document.getElementById('stage'), s = stage.getBoundingClientRect();
    const box = { left: s.left, top: s.top, right: s.left + stage.clientWidth, bottom: s.top + stage.clientHeight };
    const inside = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return !document.getElementById(id).hidden && r.width > 0 && r.left >= box.left - 1 && r.right <= box.right + 1 &&
        r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    };
    const d = document.querySelector('#divider .handle').getBoundingClientRect();
    const before = document.getElementById('before'), b = before.getBoundingClientRect();
    const inset = Number(/inset\(0(?:px)? ([\d.]+)%/.exec(before.style.clipPath)[1]);
    return { divider: inside('divider'), handle: d.left >= box.left && d.right <= box.right,
      before: inside('label-before'), after: inside('label-after'),
      lineAt: d.left + d.width / 2, clipAt: b.right - inset / 100 * b.width };
  });
  for (const [x, y] of [[0, 0], [1e6, 1e6], [1e6, 0]]) {
    await page.evaluate(([x, y]) => { const st = document.getElementById('stage'); st.scrollLeft = x; st.scrollTop = y; }, [x, y]);
    await page.waitForTimeout(50);
    const v = await inView();
    assert.ok(v.divider && v.handle && v.before && v.after, `not in view scrolled to ${x},${y}: ${JSON.stringify(v)}`);
    assert.ok(Math.abs(v.lineAt - v.clipAt) < 1.5, `the line is not where the pictures meet: ${JSON.stringify(v)}`);
  }
  await page.screenshot({ path: join(work, 'split-200.png') });
  await page.keyboard.press('0');
  await settled();

  step('a layout that holds from 1280 to 2560 px: one header line, full slider names, a fresh frame after each resize');
  for (const width of [1280, 1920, 2560, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForFunction(() => {
      const c = document.getElementById('after');
      return c.width === shownWidth() && c.dataset.mode === 'full' && !bench.inFlight;
    });
    const l = await page.evaluate(() => {
      const h = document.querySelector('header');
      const cut = [...document.querySelectorAll('.slider span')].filter((s) => s.scrollWidth > s.clientWidth).map((s) => s.textContent);
      return { header: h.getBoundingClientRect().height, wraps: h.scrollWidth > h.clientWidth + 1, cut,
        stageTop: document.getElementById('stage').getBoundingClientRect().top, status: document.getElementById('status').textContent,
        bar: document.querySelector('.bar').scrollWidth <= document.querySelector('.bar').clientWidth + 1 };
    });
    assert.equal(l.header, 38, `the header is ${l.header} px high at ${width}`);
    assert.ok(!l.wraps && l.bar, `the header or the bar overflows at ${width}`);
    assert.deepEqual(l.cut, [], `slider names cut at ${width}`);
    assert.match(l.status, /^Full frame/);
  }
  const top = await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().top);
  await page.click('#load-open');
  await page.fill('#load-text', '{"params":{"exposure":0.1}}');
  await page.click('#load');
  await page.click('#load-close');
  await page.evaluate(() => { bench.look.name = 'a look with a very long name that would have pushed the header onto two lines'; showState(); });
  assert.equal(await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().top), top, 'the picture moved');

  step('a reload, and a restart of the program on its port, bring the session back');
  await shows(() => page.selectOption('#look', 'Pushed tungsten'), 'Look: Pushed tungsten');
  await page.locator('input[data-key=exposure]').fill('0.9');
  await page.locator('fieldset[data-section=grain] .grip').dragTo(page.locator('fieldset[data-section=scatter] > legend'));
  await page.selectOption('#lut-position', 'before');
  await page.click('fieldset[data-section=offset] .title');
  const kept = await page.evaluate(() => ({ state: snapshot(), at: bench.at, snaps: bench.snaps.length }));
  const keptPixels = await pixels();
  const port = new URL(bench.address).port;
  await page.reload();
  await settled();
  assert.deepEqual(await page.evaluate(() => ({ state: snapshot(), at: bench.at, snaps: bench.snaps.length })), kept);
  assert.equal(await page.textContent('#lut-name'), JSON.parse(kept.state).lut.name + ' (2-point)');
  assert.ok(await page.locator('fieldset[data-section=offset]').evaluate((g) => g.classList.contains('collapsed')));
  assert.ok(Buffer.compare(await pixels(), keptPixels) === 0, 'the reloaded session renders differently');
  assert.ok(await stopBench(bench));
  bench = await startBench([src, '--port', port]);
  await page.reload();
  await settled();
  assert.deepEqual(await page.evaluate(() => ({ state: snapshot(), at: bench.at, snaps: bench.snaps.length })), kept);
  assert.ok(Buffer.compare(await pixels(), keptPixels) === 0, 'the program restarted holds another LUT');
  await undo();
  assert.equal(await page.evaluate(() => bench.values.exposure), 0.9);
  assert.equal(await page.inputValue('#lut-position'), 'off');
  await redo();
  await settled();

  step('no console errors, no requests outside the bench');
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.outside, []);

  if (screenshot) {
    await shows(() => page.selectOption('#look', 'Pushed tungsten'), 'Look: Pushed tungsten');
    await settled();
    await page.selectOption('#compare', '');
    await page.selectOption('#scope', 'waveform');
    if (!await page.locator('#split').isChecked()) await page.keyboard.press('s');
    await settled();
    await page.waitForFunction(() => document.getElementById('before').width > 0 && !bench.compare);
    await page.evaluate(() => { document.getElementById('panel').scrollTop = 0; });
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
  if (!await stopBench(bench)) process.exitCode = 1;
  rmSync(work, { recursive: true, force: true });
}
