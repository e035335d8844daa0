#!/usr/bin/env bash
# Frames per second of a 1080p clip through ffmpeg's frei0r filter with
# brasswick.so against brasswick render of the same clip, side by side in one
# run, with the same look and the same encoder settings (libx264, crf 18,
# yuv420p, its default preset). The two runs alternate, ROUNDS times each,
# so that a busy machine weighs on both alike; the best time of each counts.
#
#   perf/frei0r.sh [BUILD_DIR]      (default: build)
#   FRAMES=96 ROUNDS=3 LOOK="Night halation" perf/frei0r.sh build
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
frames=${FRAMES:-96}
rounds=${ROUNDS:-3}
look=${LOOK:-Night halation}
brasswick=$build/tools/brasswick
[ -x "$brasswick" ] || { echo "frei0r.sh: no $brasswick; build the brasswick target" >&2; exit 1; }
[ -f "$build/frei0r/brasswick.so" ] || { echo "frei0r.sh: no $build/frei0r/brasswick.so; build brasswick_frei0r" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "frei0r.sh: ffmpeg is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export FREI0R_PATH=$build/frei0r

# The clip: a photograph panned slowly across 1920x1080 when the shared
# pictures are there, else ffmpeg's test pattern.
photo=$(dirname "$0")/../../shared/images/oiio_tahoe-gps_2048x1536.jpg
if [ -f "$photo" ]; then
  ffmpeg -nostdin -v error -y -loop 1 -framerate 24 -i "$photo" \
    -vf "crop=1920:1080:'t*20':'t*10',format=yuv420p" -frames:v "$frames" -c:v libx264 -crf 12 "$tmp/in.mkv"
else
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=24" -frames:v "$frames" \
    -pix_fmt yuv420p -c:v libx264 -crf 12 "$tmp/in.mkv"
fi

now() { date +%s.%N; }
best_ff=; best_cli=
for ((r = 1; r <= rounds; r++)); do
  t0=$(now)
  ffmpeg -nostdin -v error -y -i "$tmp/in.mkv" -vf "frei0r=brasswick:$look" \
    -c:v libx264 -crf 18 -pix_fmt yuv420p "$tmp/ff.mkv"
  t1=$(now)
  "$brasswick" render "$tmp/in.mkv" "$tmp/cli.mkv" --look "$look" --codec libx264 --quality 18 \
    --pix-fmt yuv420p -q -y
  t2=$(now)
  ff=$(echo "$t1 - $t0" | bc -l); cli=$(echo "$t2 - $t1" | bc -l)
  printf 'round %d: ffmpeg frei0r %.2f s, brasswick render %.2f s\n' "$r" "$ff" "$cli"
  if [ -z "$best_ff" ] || (( $(echo "$ff < $best_ff" | bc -l) )); then best_ff=$ff; fi
  if [ -z "$best_cli" ] || (( $(echo "$cli < $best_cli" | bc -l) )); then best_cli=$cli; fi
done

cpu=$(grep -o -m1 -w 'avx512f' /proc/cpuinfo || grep -o -m1 -w 'avx2' /proc/cpuinfo || echo baseline)
printf '%s, %d frames of 1920x1080, look "%s" (nproc %s, %s)\n' "$(uname -n)" "$frames" "$look" "$(nproc)" "$cpu"
printf 'ffmpeg -vf frei0r=brasswick: %6.1f fps\n' "$(echo "$frames / $best_ff" | bc -l)"
printf 'brasswick render:              %6.1f fps\n' "$(echo "$frames / $best_cli" | bc -l)"
printf 'ratio (frei0r / render):       %6.2f\n' "$(echo "$best_cli / $best_ff" | bc -l)"
