// How fast the bench page answers a hand: drives a slider with the mouse in
// headless Chromium, the way a person drags it, and prints when pictures
// reach the screen.
//
//   BRASSWICK=build/tools/brasswick node bench/bench-latency.mjs [PICTURE] [--moves 20] [--hold 3000]
//                                    [--width 1440 --height 900]
//
// PICTURE defaults to ../shared/images/oiio_tahoe-gps_2048x1536.jpg. Needs
// Debian's Chromium and playwright-core (npm ci in tests/bench-e2e).
//
// Figures (medians over the moves, page time):
//   draft      a move starts → the first picture that answers it is on screen
//   full       the hand stops (no release) → the full frame that answers it
//   release    the button is let go → the full frame that answers it
//   drag fps   pictures on screen per second during a continuous 3 s drag
//   keys       20 arrow presses 120 ms apart: pictures shown meanwhile, and
//              last press → its full frame
// A picture "answers" an input when its request left after that input.
import { spawn } from 'node:child_process';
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
const hold = Number(opt('--hold', 3000));  // ms the button stays down after the hand stops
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

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
const p90 = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.min(s.length - 1, Math.ceil(s.length * 0.9) - 1)] : NaN; };
const ms = (v) => (Number.isFinite(v) ? v.toFixed(0).padStart(5) + ' ms' : '    - ');

const work = mkdtempSync(join(tmpdir(), 'bwk-latency-'));
let server, context;
try {
  server = spawn(brasswick, ['bench', picture], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error('brasswick bench exited with ' + code)));
  });
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width, height },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(60000);
  // The page's own clock: when each preview request left, when each picture
  // was put on screen (the frame after the page marked it shown), and when
  // each input happened.
  await page.addInitScript(() => {
    window.__lat = { sent: new Map(), shown: [], inputs: [] };
    const f = window.fetch;
    window.fetch = function (url, init) {
      const m = /\/api\/render\?.*\bseq=(\d+)/.exec(String(url));
      if (m) window.__lat.sent.set(Number(m[1]), performance.now());
      return f.apply(this, arguments);
    };
    document.addEventListener('input', () => window.__lat.inputs.push(performance.now()), true);
    document.addEventListener('keydown', () => window.__lat.inputs.push(performance.now()), true);
    const watch = () => {
      const el = document.getElementById('after');
      if (!el) return requestAnimationFrame(watch);
      new MutationObserver(() => {
        const seq = Number(el.dataset.seq), mode = el.dataset.mode;
        requestAnimationFrame(() => window.__lat.shown.push({ seq, mode, at: performance.now() }));
      }).observe(el, { attributes: true, attributeFilter: ['data-seq'] });
    };
    document.addEventListener('DOMContentLoaded', watch);
  });
  await page.goto(address);
  const idle = () => page.waitForFunction(() => !bench.inFlight && !bench.pending &&
    document.getElementById('after').dataset.mode === 'full' && Number(document.getElementById('after').dataset.seq) === bench.seq);
  await idle();
  await page.waitForTimeout(500);

  const slider = page.locator('input[data-key=exposure]');
  await slider.scrollIntoViewIfNeeded();
  const box = await slider.boundingBox();
  const y = box.y + box.height / 2;
  const x0 = box.x + box.width / 2;  // exposure 0 sits in the middle
  const now = () => page.evaluate(() => performance.now());
  const answers = (shown, sent, t, mode) => shown.find((s) => (!mode || s.mode === mode) && sent.get(s.seq) >= t);
  const snapshot = () => page.evaluate(() => ({ sent: [...__lat.sent], shown: __lat.shown.slice(), inputs: __lat.inputs.slice() }));

  const draft = [], full = [], release = [];
  for (let k = 0; k < moves; k++) {
    const dir = k % 2 ? -1 : 1;
    const from = x0 + (k % 2 ? 12 : 0);
    await page.mouse.move(from, y);
    await page.mouse.down();
    await page.waitForTimeout(50);
    const t0 = await now();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(from + dir * i, y);
      await page.waitForTimeout(16);
    }
    const tStop = await now();
    // Hand still, button held: the full frame should come by itself.
    await page.waitForTimeout(hold);
    const tUp = await now();
    await page.mouse.up();
    await page.waitForTimeout(600);
    await idle();
    const { sent: s, shown } = await snapshot();
    const sent = new Map(s);
    const d = answers(shown, sent, t0);
    const f = answers(shown, sent, tStop, 'full');
    const r = answers(shown, sent, tUp, 'full');
    draft.push(d ? d.at - t0 : NaN);
    full.push(f && f.at < tUp ? f.at - tStop : NaN);
    release.push(r ? r.at - tUp : NaN);
  }

  // A continuous drag: 3 s back and forth at 60 moves a second.
  await page.mouse.move(x0, y);
  await page.mouse.down();
  const dragStart = await now();
  for (let i = 0; i < 180; i++) {
    await page.mouse.move(x0 + 40 * Math.sin(i / 12), y);
    await page.waitForTimeout(16);
  }
  const dragEnd = await now();
  await page.mouse.up();
  await idle();
  let snap = await snapshot();
  const dragShown = snap.shown.filter((s) => s.at >= dragStart && s.at <= dragEnd).length;
  const dragFps = dragShown / ((dragEnd - dragStart) / 1000);

  // Arrow keys: 20 presses 120 ms apart.
  await slider.focus();
  const keyStart = await now();
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press(i % 2 ? 'ArrowLeft' : 'ArrowRight');
    await page.waitForTimeout(120);
  }
  const keyLast = (await snapshot()).inputs.at(-1);
  await idle();
  snap = await snapshot();
  const keyShown = snap.shown.filter((s) => s.at >= keyStart && s.at <= keyLast).length;
  const keyFull = answers(snap.shown, new Map(snap.sent), keyLast, 'full');

  // Where the time of a preview goes: the program's own figures (when it
  // sends them) and the transfer, for full frames and drafts.
  const parts = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.includes('/api/render'))
    .map((e) => ({ full: !/[?&]width=/.test(e.name), total: e.duration, wait: e.responseStart - e.startTime,
      transfer: e.responseEnd - e.responseStart, server: Object.fromEntries(e.serverTiming.map((t) => [t.name, t.duration])) })));
  const finite = (a) => a.filter(Number.isFinite);
  console.log(`bench latency: ${picture.split('/').pop()}, page ${width}x${height}, ${moves} moves; ` +
    `${cpus().length} cores, load ${loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  console.log(`  draft    median ${ms(median(finite(draft)))}  p90 ${ms(p90(finite(draft)))}  (${finite(draft).length}/${moves} answered)`);
  console.log(`  full     median ${ms(median(finite(full)))}  p90 ${ms(p90(finite(full)))}  (${finite(full).length}/${moves} while held)`);
  console.log(`  release  median ${ms(median(finite(release)))}  p90 ${ms(p90(finite(release)))}`);
  console.log(`  drag     ${dragFps.toFixed(1)} pictures a second`);
  console.log(`  keys     ${keyShown} pictures during 20 presses; last press → full frame ${ms(keyFull ? keyFull.at - keyLast : NaN)}`);
  for (const full of [true, false]) {
    const list = parts.filter((p) => p.full === full);
    if (!list.length) continue;
    const names = [...new Set(list.flatMap((p) => Object.keys(p.server)))];
    const server = names.map((n) => `${n} ${median(finite(list.map((p) => p.server[n])) ).toFixed(0)}`).join(', ');
    console.log(`  ${full ? 'full ' : 'draft'} requests: ${list.length}, medians: request ${ms(median(list.map((p) => p.total)))}, ` +
      `first byte ${ms(median(list.map((p) => p.wait)))}, transfer ${ms(median(list.map((p) => p.transfer)))}` + (server ? `; program: ${server} ms` : ''));
  }
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) server.kill('SIGINT');
  rmSync(work, { recursive: true, force: true });
}
