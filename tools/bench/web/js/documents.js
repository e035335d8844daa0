// Look documents and LUTs: copy, save and load, the built-in looks, the .cube
// files.

// ---------------------------------------------------------------- documents

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', body });
  if (!res.ok) throw new Error(await errorText(res));
  return res.json();
}

// The look document as the program writes it (the text Copy settings and
// Save look give, and the command line's own writer makes).
async function writtenDocument() {
  const { document: text } = await post('/api/document', lookDocument());
  bench.written = text;
  return text;
}

async function copySettings() {
  try {
    const text = await writtenDocument();
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch (e) {
      // Without the clipboard's permission: the old way, through a text box for a moment.
      const box = document.createElement('textarea');
      box.value = text;
      box.style.position = 'fixed';
      box.style.opacity = '0';
      document.body.append(box);
      box.select();
      copied = document.execCommand('copy');
      box.remove();
    }
    status(copied ? 'Copied the look. In the effect, click "Paste from bench".' : 'Not copied: the browser refused the clipboard; use Save look.', !copied);
  } catch (e) {
    status('Not copied: ' + e.message, true);
  }
}

// A file name for the look: its own name, or "look".
function lookFileName() {
  const base = (bench.look.name || 'look').replace(/\.json$/i, '').replace(/[^\w.-]+/g, '-').replace(/^-+|-+$/g, '');
  return (base || 'look') + '.json';
}

async function saveLook() {
  try {
    const text = await writtenDocument();
    const name = lookFileName();
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    status(`Saved the look as ${name} (render --look-file ${name} makes it).`);
  } catch (e) {
    status('Not saved: ' + e.message, true);
  }
}

async function loadSettings(text, fileName) {
  try {
    const { document: doc, notes } = await post('/api/document', text);
    takeDocument(doc);
    const parsed = JSON.parse(text);
    const file = parsed && parsed.lut && typeof parsed.lut.file === 'string' ? parsed.lut.file : '';
    const all = notes.slice();
    if (file && bench.lut.position !== 'off' && file !== bench.lut.name)
      all.push(`it was made with the LUT ${file}: load that file under LUT to see the look as it was`);
    bench.look = { name: fileName || 'pasted document', base: '' };
    buildSections();
    bench.look.base = lookDocument();
    commit();
    note('load-msg', fileName ? `Loaded the look from ${fileName}.` : 'Loaded the look.', false, all);
    status(fileName ? `Loaded the look from ${fileName}.` : 'Loaded the look.');
    preview('full');
  } catch (e) {
    note('load-msg', 'Not loaded: ' + e.message, true);
  }
}

async function chooseLook(name) {
  try {
    const { document: doc } = await post('/api/look?' + new URLSearchParams({ name }), lookDocument());
    takeDocument(doc);
    buildSections();
    bench.look = { name, base: lookDocument() };
    commit();
    status('Look: ' + name);
    preview('full');
  } catch (e) {
    status(e.message, true);
  }
}

// The factory look, chosen as a look is: what resets go back to from then on.
const DEFAULTS = '*defaults';  // no built-in look's name
function chooseDefaults() {
  // As a built-in look does, it leaves the LUT where it is.
  const { position, amount } = bench.lut;
  takeDocument(JSON.stringify(bench.info.document));
  Object.assign(bench.lut, { position, amount });
  bench.look = { name: '', base: lookDocument() };
  buildSections();
  commit();
  status('Look: the defaults (Ctrl+Z undoes it).');
  preview('full');
}

// Everything back to the chosen look (the defaults when none was chosen).
function resetLook() {
  takeDocument(bench.look.base || JSON.stringify(bench.info.document));
  buildSections();
  commit();
  status(`Reset to ${bench.look.name ? 'the look ' + bench.look.name : 'the defaults'} (Ctrl+Z undoes it).`);
  preview('full');
}

async function loadCube(file) {
  if (file.size > bench.info.maxUpload) {
    note('lut-msg', `Couldn't load ${file.name}: it is larger than ${bench.info.maxUpload >> 20} MiB.`, true);
    return;
  }
  try {
    const bytes = await file.arrayBuffer();
    const { message } = await post('/api/lut?' + new URLSearchParams({ name: file.name }), bytes);
    bench.lastKey = '';  // the same document renders differently now
    bench.lutFiles.set(file.name, bytes);
    bench.lutHeld = file.name;
    const m = /\((\d+)-point\)/.exec(message);
    bench.lut.name = file.name;
    bench.lut.size = m ? Number(m[1]) : 0;
    // As in the effect: a LUT loaded while it is off goes after the look.
    if (bench.lut.position === 'off') bench.lut.position = 'after';
    commit();
    note('lut-msg', '');
    status(message.replace(/It's saved in the project now\.?/, 'It stays with this page\'s session.'));
    preview('full');
  } catch (e) {
    note('lut-msg', e.message, true);
  }
}
