// The sliders and the sections panel: a row per slider from the table the
// program serves, the sections in chain order, and their resets.

// The chosen look (built in, loaded, or the defaults) as it came: what
// "changed" marks and the resets measure against.
let baseCache = { text: null, doc: null };
function baseDoc() {
  if (baseCache.text !== bench.look.base) {
    let doc = null;
    try { doc = JSON.parse(bench.look.base); } catch (e) { doc = null; }
    baseCache = { text: bench.look.base, doc: doc || bench.info.document };
  }
  return baseCache.doc;
}

function baseValue(s) {
  const v = baseDoc().params && baseDoc().params[s.key];
  return typeof v === 'number' ? v : s.def;
}

function baseOn(name) {
  const v = baseDoc().modules && baseDoc().modules[name];
  return typeof v === 'boolean' ? v : true;
}

function sectionChanged(name) {
  const sec = bench.info.sections.find((x) => x.name === name);
  if (!sec) return false;
  if (sec.movable && bench.on[name] !== baseOn(name)) return true;
  return bench.info.sliders.some((s) => s.section === sec.id && bench.values[s.key] !== baseValue(s));
}

function showSectionChanged(name) {
  const g = document.querySelector(`fieldset.group[data-section="${name}"]`);
  if (!g) return;
  const changed = sectionChanged(name);
  g.classList.toggle('changed', changed);
  const b = g.querySelector('button.reset');
  if (b) b.disabled = !changed;
}

// A section back to the chosen look: its sliders and its switch.
function resetSection(name) {
  const sec = bench.info.sections.find((x) => x.name === name);
  for (const s of bench.info.sliders) if (s.section === sec.id) bench.values[s.key] = baseValue(s);
  if (sec.movable) bench.on[name] = baseOn(name);
  commit();
  preview('full');
  status(`${sec.title} is back to ${bench.look.name ? 'the look ' + bench.look.name : 'the defaults'} (Ctrl+Z undoes it).`);
}

function format(v, precision) {
  return Number(v).toFixed(Math.min(Math.max(precision, 0), 6));
}

function sliderOf(key) {
  return bench.info.sliders.find((s) => s.key === key);
}

function showValue(s) {
  const input = document.querySelector(`input[data-key="${s.key}"]`);
  const box = document.querySelector(`input[data-value="${s.key}"]`);
  if (!input) return;
  const v = bench.values[s.key];
  if (Number(input.value) !== v) input.value = v;
  if (document.activeElement !== box) box.value = format(v, s.precision);
  input.closest('.slider').classList.toggle('changed', v !== baseValue(s));
  showSectionChanged(bench.info.sections[s.section].name);
}

function setValue(s, v) {
  bench.values[s.key] = Math.min(s.max, Math.max(s.min, v));
  showValue(s);
}

function resetSlider(s) {
  setValue(s, baseValue(s));
  commit();
  preview('full');
}

// A slider's range input: the track the value moves on.
function sliderTrack(s) {
  const input = document.createElement('input');
  input.type = 'range';
  input.min = s.min;
  input.max = s.max;
  input.step = 'any';
  input.value = bench.values[s.key];
  input.dataset.key = s.key;
  input.setAttribute('aria-label', s.name);
  return input;
}

// A slider's text box: its value, to read and to type.
function sliderBox(s) {
  const box = document.createElement('input');
  box.type = 'text';
  box.className = 'value';
  box.inputMode = 'decimal';
  box.dataset.value = s.key;
  box.setAttribute('aria-label', s.name + ' value');
  box.value = format(bench.values[s.key], s.precision);
  return box;
}

// The value v on the slider's steps from its minimum.
function stepped(s, v) {
  const n = Math.round((v - s.min) / s.step);
  return Number((s.min + n * s.step).toFixed(6));
}

// The track moves in the table's steps, the keyboard too; isFine says when a
// fine drag (wireFineDrag) moves it instead.
function wireTrack(s, input, isFine) {
  input.addEventListener('input', () => {
    if (isFine()) return;
    setValue(s, stepped(s, Number(input.value)));
    preview('drag');
  });
  input.addEventListener('change', () => { commit(); preview('full'); });
  input.addEventListener('keydown', (e) => {
    const k = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 }[e.key];
    if (!k || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    setValue(s, stepped(s, bench.values[s.key] + k * s.step * (e.shiftKey ? 0.1 : 1)));
    preview('drag');
  });
  // The full frame follows when the keys rest, as after a drag.
  input.addEventListener('keyup', (e) => {
    if (/^(Arrow|Page)/.test(e.key)) commit();
  });
}

// Shift held when the track is grabbed: a tenth of the speed, from where the
// value is. Returns whether such a drag is under way.
function wireFineDrag(s, input) {
  let fine = null;
  input.addEventListener('pointerdown', (e) => {
    if (!e.shiftKey) return;
    e.preventDefault();
    input.focus();
    input.setPointerCapture(e.pointerId);
    fine = { x: e.clientX, v: bench.values[s.key], per: (s.max - s.min) / Math.max(input.clientWidth, 1) / 10 };
  });
  input.addEventListener('pointermove', (e) => {
    if (!fine) return;
    setValue(s, Number((fine.v + (e.clientX - fine.x) * fine.per).toFixed(6)));
    preview('drag');
  });
  const endFine = () => {
    if (!fine) return;
    fine = null;
    commit();
    preview('full');
  };
  input.addEventListener('pointerup', endFine);
  input.addEventListener('pointercancel', endFine);
  return () => fine !== null;
}

// A typed value: Enter applies, Esc puts the value back; leaving the box applies.
function wireValueBox(s, box) {
  const apply = () => {
    const text = box.value.trim().replace(',', '.');
    const v = Number(text);
    if (text === '' || !Number.isFinite(v)) {
      box.classList.add('invalid');
      box.title = `Not a number; ${s.name} takes ${format(s.min, s.precision)} to ${format(s.max, s.precision)}`;
      return false;
    }
    box.classList.remove('invalid');
    box.title = '';
    setValue(s, v);
    box.value = format(bench.values[s.key], s.precision);
    commit();
    preview('full');
    return true;
  };
  const revert = () => {
    box.classList.remove('invalid');
    box.title = '';
    box.value = format(bench.values[s.key], s.precision);
  };
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (apply()) box.select();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      revert();
      box.blur();
    }
  });
  box.addEventListener('focus', () => box.select());
  box.addEventListener('blur', () => {
    if (box.value !== format(bench.values[s.key], s.precision) && !apply()) revert();
  });
}

// One slider's row: its name (double-click resets it), track and value box.
function sliderRow(s) {
  const row = document.createElement('div');
  row.className = 'slider';
  row.title = `${s.name} (${s.key}): ${format(s.min, s.precision)} to ${format(s.max, s.precision)}, default ${format(s.def, s.precision)} (double-click the name to reset it to the chosen look, Shift+drag for fine steps)`;
  const name = document.createElement('span');
  name.textContent = s.name;
  const input = sliderTrack(s);
  const box = sliderBox(s);
  wireTrack(s, input, wireFineDrag(s, input));
  wireValueBox(s, box);
  name.addEventListener('dblclick', (e) => { e.preventDefault(); resetSlider(s); });
  input.addEventListener('dblclick', (e) => { if (!e.shiftKey) { e.preventDefault(); resetSlider(s); } });
  row.append(name, input, box);
  showValueLater.push(s);
  return row;
}
const showValueLater = [];

function moveSection(name, to) {
  const from = bench.order.indexOf(name);
  if (from < 0 || to < 0 || to >= bench.order.length || from === to) return;
  bench.order.splice(from, 1);
  bench.order.splice(to, 0, name);
  buildSections();
  commit();
  preview('full');
}

// The eight sections in chain order: Input, the six movable ones as the
// order has them, Output.
function buildSections() {
  const box = $('sections');
  const scroll = $('panel').scrollTop;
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
      grip.title = 'Drag to move this section in the chain';
      legend.append(grip);
    }
    const title = document.createElement('span');
    title.className = 'title';
    title.textContent = sec.title;
    title.title = 'Fold or unfold ' + sec.title;
    title.addEventListener('click', () => {
      bench.collapsed[name] = !bench.collapsed[name];
      group.classList.toggle('collapsed', !!bench.collapsed[name]);
      saveSession();
    });
    group.classList.toggle('collapsed', !!bench.collapsed[name]);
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
        commit();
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
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.className = 'reset';
    reset.textContent = '↺';
    reset.title = `Reset ${sec.title} to the chosen look`;
    reset.setAttribute('aria-label', reset.title);
    reset.addEventListener('click', () => resetSection(name));
    legend.append(reset);
    group.append(legend);
    for (const s of bench.info.sliders) if (s.section === sec.id) group.append(sliderRow(s));
    box.append(group);
  }
  for (const s of showValueLater.splice(0)) showValue(s);
  for (const n of names) showSectionChanged(n);
  $('panel').scrollTop = scroll;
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
  $('lut-name').textContent = bench.lut.name ? `${bench.lut.name} (${bench.lut.size}-point)` : 'No LUT loaded';
  $('lut-position').value = bench.lut.position;
  $('lut-amount').value = bench.lut.amount;
  $('lut-amount-text').textContent = format(bench.lut.amount, 2);
}
