// How fast the bench page answers a hand: drives a slider with the mouse in
// headless Chromium, the way a person drags it, plays a clip, and prints when
// pictures reach the screen against the figures the bench aims for.
//
//   BRASSWICK=build/tools/brasswick node perf/bench-latency.mjs [PICTURE] [--clip CLIP]
//        [--moves 20] [--hold 1500] [--width 1440 --height 900] [--play 6]
//        [--only fit,drag,keys,zoom,play]
//
// PICTURE defaults to ../shared/images/oiio_tahoe-gps_2048x1536.jpg; CLIP to a
// 1920x1080 24 fps testsrc2 clip made with ffmpeg in a scratch folder. Needs
// Debian's Chromium, ffmpeg (for the clip) and playwright-core (npm ci in
// tests/bench-e2e).
//
// Clocks: every input is timed by its own event's timeStamp (when the browser
// took the pointer move or the key, the clock performance.now() reads), and a
// picture is on screen at the display frame (requestAnimationFrame's time)
// whose canvas pixels first differ from the picture before: the page's
// preview canvas, and the full-resolution part laid over it when zoomed in,
// are read back small once a frame and compared. A repaint of the same
// picture is not a new picture; only distinct ones are counted.
//
// Figures (median and 90th percentile over the moves, page time; each line
// gives the load average of the machine when it was measured):
//   draft      a move starts → the first picture that answers it is on screen
//   full       the hand's last move → the picture that stays on screen (the
//              last distinct one before the release that answers it)
//   release    the button is let go → the full frame of the look the hand
//              left on screen (0 when it is there already)
//   drag       pictures on screen per second during a continuous 3 s drag
//   keys       20 arrow presses 120 ms apart: pictures shown meanwhile, and
//              last press → its full frame
//   region     at 100 % zoom, a move starts → the first picture of the part in
//              view at full resolution; and the hand stops → the one after it
//   playback   the clip played for --play seconds at draft size: pictures a
//              second against the clip's rate, frames dropped (as the page
//              shows them) and how far the picture on screen trails the clock
// A picture "answers" an input when its request left after that input.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, cpus, loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const k = args.indexOf(name);
  if (k < 0) return def;
  const v = args[k + 1];
  args.splice(k, 2);
  return v;
};
const moves = Number(opt('--moves', 20));
const width = Number(opt('--width', 1440));
const height = Number(opt('--height', 900));
const hold = Number(opt('--hold', 1500));  // ms the button stays down after the hand stops
const playSeconds = Number(opt('--play', 6));
// Which parts run: fit (moves at fit), drag, keys, zoom (moves at 100 %), play.
const only = new Set(opt('--only', 'fit,drag,keys,zoom,play').split(','));
let clip = opt('--clip', '');
const picture = args[0] || join(here, '../../shared/images/oiio_tahoe-gps_2048x1536.jpg');
const brasswick = process.env.BRASSWICK || join(here, '../build/tools/brasswick');
const chromiumPath = process.env.BWK_CHROMIUM || '/usr/bin/chromium';
for (const [what, p] of [['brasswick', brasswick], ['Chromium', chromiumPath], ['the picture', picture]])
  if (!existsSync(p)) { console.error(`bench-latency: no ${what} at ${p}`); process.exit(1); }
let chromium;
try {
  ({ chromium } = await import(pathToFileURL(join(here, '../tests/bench-e2e/node_modules/playwright-core/index.mjs')).href));
} catch (e) {
  console.error('bench-latency: playwright-core is not installed (npm ci in tests/bench-e2e)');
  process.exit(1);
}

const median = (a) => { const s = a.filter(Number.isFinite).sort((x, y) => x - y); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
const p90 = (a) => { const s = a.filter(Number.isFinite).sort((x, y) => x - y); return s.length ? s[Math.min(s.length - 1, Math.ceil(s.length * 0.9) - 1)] : NaN; };
const load = () => loadavg()[0].toFixed(1);
const rows = [];  // [figure, target, measured, met, load]
const row = (figure, target, measured, met) => {
  rows.push([figure, target, measured, met === undefined ? '' : met ? 'yes' : 'NO', load()]);
  console.error(`  ${figure}: ${measured}`);  // progress, while the rest runs
};
const msText = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : '-');
const msRow = (figure, target, list, limit, extra = '') =>
  row(figure, target, `median ${msText(median(list))}, p90 ${msText(p90(list))}` +
    ` (${list.filter(Number.isFinite).length}/${list.length} answered)${extra}`,
  Number.isFinite(limit) ? median(list) <= limit : undefined);

const work = mkdtempSync(join(tmpdir(), 'bwk-latency-'));
const servers = [];
let browser;

// Starts brasswick bench on `footage` and opens its page.
async function open(footage) {
  const server = spawn(brasswick, ['bench', footage], { stdio: ['ignore', 'pipe', 'inherit'] });
  servers.push(server);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error('brasswick bench exited with ' + code)));
  });
  const page = await browser.newPage({ viewport: { width, height } });
  page.setDefaultTimeout(60000);
  // The page's own clock: when each preview request left, each input by its
  // event's timestamp, and each distinct picture at the display frame that
  // first shows it.
  await page.addInitScript(() => {
    window.__lat = { sent: new Map(), shown: [], inputs: [], reads: 0, readMs: 0 };
    const f = window.fetch;
    window.fetch = function (url, init) {
      const m = /\/api\/render\?.*\bseq=(\d+)/.exec(String(url));
      if (m) window.__lat.sent.set(Number(m[1]), performance.now());
      return f.apply(this, arguments);
    };
    const input = (e) => window.__lat.inputs.push(e.timeStamp);
    document.addEventListener('pointermove', (e) => { if (e.buttons) input(e); }, true);
    document.addEventListener('keydown', input, true);
    // The canvases as they are on screen, read back at 96 x 54 (a picture
    // that changes anywhere changes there) and hashed.
    const small = document.createElement('canvas');
    small.width = 96;
    small.height = 54;
    const ctx = small.getContext('2d', { willReadFrequently: true });
    let last = '';
    const look = (at) => {
      requestAnimationFrame(look);
      const after = document.getElementById('after'), part = document.getElementById('part');
      if (after && after.width && typeof bench !== 'undefined') {
        const t0 = performance.now();
        ctx.clearRect(0, 0, 96, 54);
        ctx.drawImage(after, 0, 0, 96, 54);
        if (part && !part.hidden && part.width) {
          const fr = document.getElementById('frame').getBoundingClientRect(), pr = part.getBoundingClientRect();
          ctx.drawImage(part, (pr.left - fr.left) / fr.width * 96, (pr.top - fr.top) / fr.height * 54,
            pr.width / fr.width * 96, pr.height / fr.height * 54);
        }
        const d = ctx.getImageData(0, 0, 96, 54).data;
        let h1 = 2166136261, h2 = 0;
        for (let i = 0; i < d.length; i++) { h1 = Math.imul(h1 ^ d[i], 16777619); h2 = (h2 + d[i] * (i + 1)) | 0; }
        const hash = (h1 >>> 0) + ':' + h2 + ':' + after.width;
        window.__lat.reads++;
        window.__lat.readMs += performance.now() - t0;
        if (hash !== last) {
          last = hash;
          window.__lat.shown.push({ seq: Number(after.dataset.seq), mode: after.dataset.mode, frame: bench.frame, at });
        }
      }
    };
    requestAnimationFrame(look);
  });
  await page.goto(address);
  await page.evaluate(() => performance.setResourceTimingBufferSize(100000));
  return page;
}

// The newest preview asked for is on screen and is not a draft.
const idle = (page) => page.waitForFunction(() => !bench.inFlight && !bench.pending &&
  ['full', 'region'].includes(document.getElementById('after').dataset.mode) &&
  Number(document.getElementById('after').dataset.seq) === bench.seq);
const now = (page) => page.evaluate(() => performance.now());
const snapshot = (page) => page.evaluate(() => ({ sent: [...__lat.sent], shown: __lat.shown.slice(), inputs: __lat.inputs.slice() }));
const answers = (snap, t, modes) => {
  const sent = new Map(snap.sent);
  return snap.shown.find((s) => (!modes || modes.includes(s.mode)) && sent.get(s.seq) >= t);
};

// Where the exposure slider's thumb is now (the layout may have moved).
async function thumb(page) {
  const slider = page.locator('input[data-key=exposure]');
  await slider.scrollIntoViewIfNeeded();
  const box = await slider.boundingBox();
  const v = await page.evaluate(() => bench.values.exposure);
  const min = Number(await slider.getAttribute('min')), max = Number(await slider.getAttribute('max'));
  const thumbWidth = 16;  // Chromium's range thumb; the track runs between its centres
  return { x: box.x + thumbWidth / 2 + (box.width - thumbWidth) * (v - min) / (max - min), y: box.y + box.height / 2 };
}

// One gesture: the button goes down on the thumb, 12 one-pixel moves 16 ms
// apart, the hand rests `rest` ms with the button held, then lets go.
// Returns the page times of the first move, the stop and the release.
async function gesture(page, dir, rest) {
  const { x, y } = await thumb(page);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.waitForTimeout(50);
  const before = await now(page);
  for (let i = 1; i <= 12; i++) {
    await page.mouse.move(x + dir * i, y);
    await page.waitForTimeout(16);
  }
  const tStop = await now(page);
  await page.waitForTimeout(rest);
  const tUp = await now(page);
  await page.mouse.up();
  await page.waitForTimeout(300);
  await idle(page);
  // The first move's own time.
  const t0 = (await snapshot(page)).inputs.find((t) => t > before);
  return { t0, tStop, tUp };
}

try {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await open(picture);
  await idle(page);
  await page.waitForTimeout(500);
  const src = await page.evaluate(() => bench.info.source);

  // Moves at fit: the draft after a move, the full frame after the hand stops.
  const draft = [], full = [], release = [];
  if (only.has('fit')) for (let k = 0; k < moves; k++) {
    const { t0, tStop, tUp } = await gesture(page, k % 2 ? -1 : 1, hold);
    const snap = await snapshot(page);
    // The full frame that answers the last move (it may have left before the
    // hand was seen to stop), timed from the stop.
    const last = snap.inputs.filter((t) => t <= tStop).at(-1);
    // After the release, the full frame of the look the hand left (a page
    // that has it on screen already asks for nothing more: 0 ms).
    const lastUp = snap.inputs.filter((t) => t <= tUp).at(-1);
    // The picture that stays: the last distinct one before the release that
    // answers the last move (a full frame with the draft's very pixels is
    // no new picture).
    const sent = new Map(snap.sent);
    const d = answers(snap, t0), r = answers(snap, lastUp, ['full']);
    const f = snap.shown.filter((s) => s.at < tUp && sent.get(s.seq) >= last).at(-1);
    draft.push(d ? d.at - t0 : NaN);
    full.push(f ? Math.max(0, f.at - last) : NaN);
    release.push(r ? Math.max(0, r.at - tUp) : NaN);
  }
  if (only.has('fit')) {
    // The drafts' width as asked for, and the width the picture takes on screen.
    const widths = await page.evaluate(() => ({ drafts: performance.getEntriesByType('resource')
      .map((e) => Number(new URL(e.name).searchParams.get('width'))).filter((w) => w > 0),
    shown: typeof shownWidth === 'function' ? shownWidth() : draftWidth() }));
    msRow('draft after a move', '<= 50 ms', draft, 50, `, ${median(widths.drafts)} px wide (median) of ${widths.shown} shown`);
    msRow('full frame after the hand stops', '<= 150 ms', full, 150, `, ${src.width}x${src.height}`);
    msRow('full frame after release', '', release, Infinity);
  }

  // A continuous drag: 3 s back and forth at 60 moves a second.
  if (only.has('drag')) {
    const { x, y } = await thumb(page);
    await page.mouse.move(x, y);
    await page.mouse.down();
    const start = await now(page);
    for (let i = 0; i < 180; i++) {
      await page.mouse.move(x + 40 * Math.sin(i / 12), y);
      await page.waitForTimeout(16);
    }
    const end = await now(page);
    await page.mouse.up();
    await idle(page);
    const snap = await snapshot(page);
    const fps = snap.shown.filter((s) => s.at >= start && s.at <= end).length / ((end - start) / 1000);
    row('continuous drag', '>= 15 pictures/s', `${fps.toFixed(1)} distinct pictures/s`, fps >= 15);
  }

  // Arrow keys: 20 presses 120 ms apart.
  if (only.has('keys')) {
    await page.locator('input[data-key=exposure]').focus();
    const start = await now(page);
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press(i % 2 ? 'ArrowLeft' : 'ArrowRight');
      await page.waitForTimeout(120);
    }
    const last = (await snapshot(page)).inputs.at(-1);
    await idle(page);
    const snap = await snapshot(page);
    const shown = snap.shown.filter((s) => s.at >= start && s.at <= last).length;
    const f = answers(snap, last, ['full']);
    row('arrow keys, 20 presses', '', `${shown} distinct pictures meanwhile; last press → full frame ${msText(f ? f.at - last : NaN)}`);
  }

  // 100 % zoom: the part in view, at full resolution.
  if (only.has('zoom')) {
    await page.locator('#zoom').selectOption('1');
    await idle(page);
    await page.waitForTimeout(300);
    const first = [], stop = [];
    for (let k = 0; k < moves; k++) {
      const { t0, tStop } = await gesture(page, k % 2 ? -1 : 1, 600);
      const snap = await snapshot(page);
      // (a page that sends no parts answers at 100 % with whole frames)
      // after the stop: the part in view that answers the last move (every
      // part is full resolution, drafts too), timed from the stop
      const last = snap.inputs.filter((t) => t <= tStop).at(-1);
      const a = answers(snap, t0, ['region', 'full']), b = answers(snap, last, ['region', 'full']);
      first.push(a ? a.at - t0 : NaN);
      stop.push(b ? Math.max(0, b.at - tStop) : NaN);
    }
    const region = await page.evaluate(() => document.getElementById('after').dataset.region || '');
    msRow('100 %: part in view after a move', '<= 100 ms', first, 100,
      region ? `, ${region.split(',').slice(2).join('x')} px` : ', whole frames');
    msRow('100 %: part in view after the hand stops', '', stop, Infinity);
    await page.locator('#zoom').selectOption('fit');
    await idle(page);
  }

  // Where the time of a preview goes: the program's own figures and the transfer.
  // "page": the last byte in → the picture on screen (taking the bytes, painting).
  const parts = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/api/render'))
    .map((e) => {
      const seq = Number(/[?&]seq=(\d+)/.exec(e.name)[1]);
      const shown = __lat.shown.find((s) => s.seq === seq);
      return { kind: /[?&]region=/.test(e.name) ? 'region' : /[?&]width=/.test(e.name) ? 'draft' : 'full',
        total: e.duration, wait: e.responseStart - e.startTime, transfer: e.responseEnd - e.responseStart,
        page: shown ? shown.at - e.responseEnd : NaN,
        server: Object.fromEntries(e.serverTiming.map((t) => [t.name, t.duration])) };
    }));
  const split = [];
  for (const kind of ['draft', 'full', 'region']) {
    const list = parts.filter((p) => p.kind === kind);
    if (!list.length) continue;
    const names = [...new Set(list.flatMap((p) => Object.keys(p.server)))];
    const server = names.map((n) => `${n} ${median(list.map((p) => p.server[n])).toFixed(0)}`).join(', ');
    split.push(`  ${kind.padEnd(6)} requests ${String(list.length).padStart(3)}: request ${msText(median(list.map((p) => p.total)))}, ` +
      `first byte ${msText(median(list.map((p) => p.wait)))}, transfer ${msText(median(list.map((p) => p.transfer)))}, ` +
      `page ${msText(median(list.map((p) => p.page)))}` +
      (server ? `; program: ${server} ms` : ''));
  }
  await page.close();

  // Playback of a 1080p clip at draft size.
  if (!only.has('play')) {
    clip = '';
  } else if (!clip) {
    clip = join(work, 'clip-1080p.mp4');
    const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=24', '-t', '2',
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'veryfast', clip], { encoding: 'utf8' });
    if (r.status !== 0) { clip = ''; console.error('bench-latency: no ffmpeg for the clip; playback not measured'); }
  }
  if (clip) {
    const play = await open(clip);
    await idle(play);
    const info = await play.evaluate(() => ({ fps: bench.info.source.fps, frames: bench.info.source.frames,
      w: bench.info.source.width, h: bench.info.source.height, draft: draftWidth() }));
    await play.keyboard.press('Space');
    const start = await now(play);
    await play.waitForTimeout(playSeconds * 1000);
    const end = await now(play);
    const { dropped, trail } = await play.evaluate(() => ({
      dropped: document.getElementById('dropped').textContent,
      // frames between the one due by the clock and the one last asked for
      trail: (bench.play.f0 + Math.floor((performance.now() - bench.play.t0) * bench.info.source.fps / 1000)) - bench.frame,
    }));
    await play.keyboard.press('Space');
    const snap = await snapshot(play);
    // the width the played frames were asked for (the median)
    info.draft = median(await play.evaluate(() => performance.getEntriesByType('resource')
      .map((e) => Number(new URL(e.name).searchParams.get('width'))).filter((w) => w > 0)));
    const fps = snap.shown.filter((s) => s.at >= start && s.at <= end).length / ((end - start) / 1000);
    const reads = await play.evaluate(() => __lat.readMs / Math.max(1, __lat.reads));
    row(`playback, ${info.w}x${info.h} at ${info.fps} fps (${info.frames} frames held)`,
      `${info.fps} pictures/s, dropping`, `${fps.toFixed(1)} distinct pictures/s at ${info.draft} px; "${dropped || '0 dropped'}"; ` +
      `${trail} frame(s) behind the clock (reading the canvas back: ${reads.toFixed(1)} ms a frame)`, fps >= info.fps * 0.95 && trail <= 1);
    await play.close();
  }

  console.log(`bench latency: ${picture.split('/').pop()}, page ${width}x${height}, ${moves} moves; ` +
    `${cpus().length} cores (${cpus()[0].model.trim()}); load average at each line`);
  const widths = [0, 1, 2, 3, 4].map((c) => Math.max(...rows.map((r) => r[c].length), ['figure', 'target', 'measured', 'met', 'load'][c].length));
  const line = (r) => '  ' + r.map((v, c) => v.padEnd(widths[c])).join('  ').trimEnd();
  console.log(line(['figure', 'target', 'measured', 'met', 'load']));
  for (const r of rows) console.log(line(r));
  console.log('where the time of a preview goes (medians):');
  for (const s of split) console.log(s);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const s of servers) if (s.exitCode === null) s.kill('SIGINT');
  rmSync(work, { recursive: true, force: true });
}
