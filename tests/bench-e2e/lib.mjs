// What the bench's browser tests share: the skip rules, a bench on a
// footage, Chromium driven by playwright-core, the page's previews as RGB
// rows, and small PNG files read and written without other packages.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync, inflateSync } from 'node:zlib';
import assert from 'node:assert/strict';

export const SKIP = 77;
export const chromiumPath = process.env.BWK_CHROMIUM || '/usr/bin/chromium';
export const brasswick = process.env.BRASSWICK;

// playwright-core's chromium, or the process ends (77: skipped) saying why.
export async function chromiumOrSkip() {
  if (!brasswick || !existsSync(brasswick)) {
    console.error('BRASSWICK must name the built brasswick program');
    process.exit(1);
  }
  if (!existsSync(chromiumPath)) {
    console.log(`skipped: no Chromium at ${chromiumPath}`);
    process.exit(SKIP);
  }
  try {
    return (await import('playwright-core')).chromium;
  } catch (e) {
    console.log('skipped: playwright-core is not installed (npm ci in tests/bench-e2e)');
    process.exit(SKIP);
  }
}

// RGB(A) rows of an 8-bit, non-interlaced PNG.
export function decodePng(buf) {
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

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An 8-bit RGB PNG of w x h from rgb (w * h * 3 bytes).
export function encodePng(w, h, rgb) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc(h * (w * 3 + 1));
  for (let y = 0; y < h; y++) rgb.copy(raw, y * (w * 3 + 1) + 1, y * w * 3, (y + 1) * w * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// `brasswick bench ARGS...` and the address it prints.
export async function startBench(args) {
  const proc = spawn(brasswick, ['bench', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error('brasswick bench exited with ' + code)));
    setTimeout(() => reject(new Error('brasswick bench printed no address')), 60000).unref();
  });
  return { proc, address, stderr: () => stderr };
}

// Ctrl-C stops it cleanly; false when it did not.
export async function stopBench(bench) {
  if (!bench || bench.proc.exitCode !== null) return true;
  const code = await new Promise((resolve) => {
    bench.proc.on('exit', (c, signal) => resolve(signal || c));
    bench.proc.kill('SIGINT');
  });
  // Ctrl-C ends it with the status of a command ended by Ctrl-C.
  if (code !== 130) console.error(`brasswick bench ended with ${code} after Ctrl-C`);
  return code === 130;
}

export async function launch(chromium, work, viewport = { width: 1280, height: 800 }) {
  return chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Watches a page: console errors, failed requests and anything fetched
// from outside the bench's own address, for the test to assert on.
export function watch(page, address) {
  const seen = { errors: [], outside: [] };
  const origin = new URL(address).origin;
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('requestfailed', (r) => { if (r.failure()?.errorText !== 'net::ERR_ABORTED') seen.errors.push('failed: ' + r.url()); });
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'blob:' && u.origin !== origin) seen.outside.push(r.url());
  });
  return seen;
}

// The page's helpers: the newest full frame settled, and the canvas as RGB rows.
export function pageTools(page) {
  async function settled() {
    await page.waitForFunction(() => {
      const img = document.getElementById('after');
      return !bench.inFlight && !bench.pending && ['full', 'region'].includes(img.dataset.mode) &&
        Number(img.dataset.seq) === bench.seq;
    });
  }
  async function preview(id = 'after') {
    await settled();
    const { w, h, b64 } = await page.evaluate((id) => {
      const c = document.getElementById(id);
      const buf = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = '';
      for (let i = 0; i < buf.length; i += 4) s += String.fromCharCode(buf[i], buf[i + 1], buf[i + 2]);
      return { w: c.width, h: c.height, b64: btoa(s) };
    }, id);
    return { w, h, rgb: Buffer.from(b64, 'base64') };
  }
  return { settled, preview };
}

// Steps named as they run, with the time since the start.
export function stepper() {
  const steps = [];
  const started = Date.now();
  const step = (name) => {
    steps.push(name);
    console.log(`- ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  };
  return { steps, step };
}
