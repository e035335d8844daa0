// The keys, the wiring of the controls, and the start of the page.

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
