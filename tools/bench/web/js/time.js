// Footage time: the frame shown, the timecode and playback.

// ---------------------------------------------------------------- time

function rate() {
  return bench.info.source.fps || 24;
}

function frameCount() {
  const src = bench.info.source;
  return src.still ? Math.round(src.seconds * rate()) : src.frames;
}

function timecode(n) {
  const fps = Math.round(rate());
  const f = n % fps, s = Math.floor(n / fps);
  const two = (v) => String(v).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}:${two(f)}`;
}

function setFrame(n) {
  const count = frameCount();
  bench.frame = Math.min(count - 1, Math.max(0, n));
  bench.time = bench.frame / rate();
  $('time').value = bench.frame;
  $('time-text').textContent = `frame ${bench.frame + 1} / ${count}  ${timecode(bench.frame)}`;
}

// Playback at the footage's own rate: the frame due now is asked for (the
// ones it passes are never asked for). What is counted is what reached the
// screen: each picture painted names its frame, and the frames between two
// painted ones were dropped.
function nextPlayFrame() {
  clearTimeout(bench.playTimer);
  if (!bench.playing || bench.flying.length >= MAX_IN_FLIGHT) return;
  const count = frameCount();
  const due = bench.play.f0 + Math.floor((performance.now() - bench.play.t0) * rate() / 1000);
  const next = bench.frame + 1;
  if (due < next) {
    const at = bench.play.t0 + (next - bench.play.f0) * 1000 / rate();
    bench.playTimer = setTimeout(nextPlayFrame, Math.max(0, at - performance.now()) + 1);
    return;
  }
  // Past the end, playback starts again at the first frame.
  if (due >= count) {
    bench.play.t0 = performance.now();
    bench.play.f0 = 0;
    setFrame(0);
  } else {
    setFrame(due);
  }
  send('drag');
  nextPlayFrame();  // the next frame asked for when it is due, while this one is on its way
}

// What playback showed, looked at once a display frame: the frame on the
// canvas then is counted once however often it was painted, with the frames
// skipped since the one before (across the loop to the start); a picture
// painted over before the screen showed it is not counted as shown.
function notePlayed(frame) {
  bench.play.painted = frame;
}

function countPlayed() {
  const p = bench.play;
  const frame = p.painted;
  if (Number.isInteger(frame) && frame !== p.last) {
    if (p.last >= 0) p.dropped += frame > p.last ? frame - p.last - 1 : frameCount() - 1 - p.last + frame;
    p.last = frame;
    p.shown += 1;
    if (p.log.length < 100000) p.log.push(frame);
    $('dropped').textContent = `${p.shown} shown, ${p.dropped} dropped`;
  }
  if (bench.playing) requestAnimationFrame(countPlayed);
}

function togglePlay() {
  bench.playing = !bench.playing;
  $('play').textContent = bench.playing ? '❚❚' : '▶';
  $('play').title = bench.playing ? 'Pause (Space)' : 'Play (Space)';
  if (bench.playing) {
    bench.play = { t0: performance.now(), f0: bench.frame, dropped: 0, shown: 0, last: bench.frame, painted: bench.frame, log: [] };
    $('dropped').textContent = '';
    requestAnimationFrame(countPlayed);
    nextPlayFrame();
  } else {
    preview('full');
  }
}
