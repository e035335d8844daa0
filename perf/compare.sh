#!/bin/sh
# Side by side: the software renderer against an ffmpeg film chain in float
# (lut3d, two Gaussian glows screened back, RGB shift, noise, vignette) on
# the same 48 testsrc2 frames, at 1920 x 1080 and 3840 x 2160. Prints ms per
# frame for both and their ratio, each the median of RUNS runs with the
# min-max; then the scaling from one core to all of them, and the peak
# resident memory of a 4K render against the frames and buffers the renderer
# needs.
#
#   perf/compare.sh [BUILD_DIR]     (default: build; RUNS=5, FRAMES=48,
#                                     SCALING_FRAMES=FRAMES for the one-core runs)
#
# BEFORE=OTHER_BUILD_DIR adds a second build of the renderer (an earlier
# commit, say) run alternately with the first in every round, with the
# ratio before / after for each figure.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
frames_bin=$build/perf/render_frames
runs=${RUNS:-5}
frames=${FRAMES:-48}
scaling_frames=${SCALING_FRAMES:-$frames}
sources=4  # distinct source pictures the renderer cycles through

for tool in ffmpeg taskset /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || { echo "compare.sh: needs $tool" >&2; exit 1; }
done
[ -x "$frames_bin" ] || { echo "compare.sh: build $frames_bin first" >&2; exit 1; }
before_bin=
if [ -n "${BEFORE:-}" ]; then
    before_bin=$BEFORE/perf/render_frames
    [ -x "$before_bin" ] || { echo "compare.sh: build $before_bin first" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The 33-point identity cube: red fastest.
awk 'BEGIN {
    print "LUT_3D_SIZE 33"
    for (b = 0; b < 33; b++) for (g = 0; g < 33; g++) for (r = 0; r < 33; r++)
        printf "%.6f %.6f %.6f\n", r / 32, g / 32, b / 32
}' >"$work/identity33.cube"

chain="format=gbrpf32le,lut3d=file=$work/identity33.cube,split=3[base][b1][b2];[b1]gblur=sigma=17[bloom];[b2]gblur=sigma=4[hal];[base][bloom]blend=all_mode=screen:all_opacity=0.25[t1];[t1][hal]blend=all_mode=screen:all_opacity=0.15,format=gbrp16le,rgbashift=rh=2:bh=-2,noise=alls=10:allf=t,format=rgb24,vignette=angle=PI/5"

now() { date +%s.%N; }

# median min max of the numbers on standard input
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1f %.1f %.1f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# ms per frame of our renderer: the mean over the run, frames already in memory.
ours() {  # size look [frames [taskset cpus [binary]]]
    w=${1%x*}
    h=${1#*x}
    n=${3:-$frames}
    bin=${5:-$frames_bin}
    if [ -n "${4:-}" ]; then
        taskset -c "$4" "$bin" "$w" "$h" "$n" "$sources" "$2" <"$work/src-$1.raw"
    else
        "$bin" "$w" "$h" "$n" "$sources" "$2" <"$work/src-$1.raw"
    fi | awk '{ print $10 }'
}

# The same run of the build before, when there is one, into file $1.
before() {  # file size look [frames [taskset cpus]]
    f=$1
    shift
    [ -z "$before_bin" ] || ours "$1" "$2" "${3:-$frames}" "${4:-}" "$before_bin" >>"$f"
}

# "median (min, max)" of file $2 under label $1, and before / after when the
# build before was run into $3.
report() {  # label file [before-file]
    set -- "$1" "$(stats <"$2")" "${3:-}"
    line="$1 $(echo "$2" | awk '{ printf "%s ms/frame (min %s, max %s)", $1, $2, $3 }')"
    if [ -n "$before_bin" ] && [ -n "$3" ]; then
        line="$line   before $(stats <"$3" | awk '{ printf "%s (min %s, max %s)", $1, $2, $3 }')"
        line="$line   before/after $(echo "$(stats <"$3") $2" | awk '{ printf "%.2f", $1 / $4 }')"
    fi
    echo "$line"
}

# ms per frame of the ffmpeg chain, testsrc2 generation included.
theirs() {  # size
    t0=$(now)
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=s=$1:r=24" -vf "$chain" \
        -frames:v "$frames" -f null -
    t1=$(now)
    echo "$t0 $t1 $frames" | awk '{ printf "%.2f\n", ($2 - $1) * 1000 / $3 }'
}

echo "cores: $(nproc)   runs: $runs   frames per run: $frames (scaling runs: $scaling_frames)   load: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$before_bin" ] || echo "before: $before_bin (run alternately with $frames_bin)"
for size in 1920x1080 3840x2160; do
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=s=$size:r=24" -frames:v "$sources" \
        -f rawvideo -pix_fmt gbrpf32le -y "$work/src-$size.raw"
    : >"$work/ours" ; : >"$work/night" ; : >"$work/theirs" ; : >"$work/ours0" ; : >"$work/night0"
    i=0
    while [ $i -lt "$runs" ]; do
        before "$work/ours0" "$size" default
        ours "$size" default >>"$work/ours"
        before "$work/night0" "$size" "Night halation"
        ours "$size" "Night halation" >>"$work/night"
        theirs "$size" >>"$work/theirs"
        i=$((i + 1))
    done
    set -- $(stats <"$work/ours")
    o=$1
    report "$size  brasswick default       " "$work/ours" "$work/ours0"
    set -- $(stats <"$work/night")
    echo "$(report "$size  brasswick Night halation" "$work/night" "$work/night0")  $(echo "$1 $o" | awk '{ printf "%.2fx the default", $1 / $2 }')"
    set -- $(stats <"$work/theirs")
    t=$1
    echo "$size  ffmpeg float chain       $1 ms/frame (min $2, max $3)"
    echo "$size  ratio ffmpeg / brasswick $(echo "$t $o" | awk '{ printf "%.2f", $1 / $2 }')"
    [ -z "$before_bin" ] || echo "$size  ratio ffmpeg / before    $(echo "$t $(stats <"$work/ours0")" | awk '{ printf "%.2f", $1 / $2 }')"
done

# Scaling: the same 1080p run on core 0 alone and on every core.
: >"$work/one" ; : >"$work/all" ; : >"$work/one0" ; : >"$work/all0"
i=0
while [ $i -lt "$runs" ]; do
    before "$work/one0" 1920x1080 default "$scaling_frames" 0
    ours 1920x1080 default "$scaling_frames" 0 >>"$work/one"
    before "$work/all0" 1920x1080 default "$scaling_frames"
    ours 1920x1080 default "$scaling_frames" >>"$work/all"
    i=$((i + 1))
done
report "1920x1080  one core (taskset -c 0)" "$work/one" "$work/one0"
report "1920x1080  all $(nproc) cores         " "$work/all" "$work/all0"
one=$(stats <"$work/one" | cut -d' ' -f1)
all=$(stats <"$work/all" | cut -d' ' -f1)
echo "1920x1080  scaling                 $(echo "$one $all" | awk '{ printf "%.2fx", $1 / $2 }')"
if [ -n "$before_bin" ]; then
    echo "1920x1080  scaling before          $(echo "$(stats <"$work/one0") $(stats <"$work/all0")" | awk '{ printf "%.2fx", $1 / $4 }')"
fi

# Peak memory of a 4K render (one source picture) against the design's
# buffers: source and output, cur and next, the grain field and its blur
# buffer (six full frames), and six quarter-size buffers (the chain's
# downsample and blur buffers, halation, bloom, local level, clumping); the
# renderer holds one full frame fewer, making the grain field a row at a
# time in the pass that reads it. The
# peak also holds what the renderer keeps to be fast: the quarter-size
# buffers' rows widened to the frame's width (half a quarter-frame in all)
# and each worker's row scratch.
head -c $((3840 * 2160 * 12)) "$work/src-3840x2160.raw" >"$work/one-4k.raw"
/usr/bin/time -v "$frames_bin" 3840 2160 4 1 default <"$work/one-4k.raw" 2>"$work/time" >/dev/null
peak=$(awk -F: '/Maximum resident/ { gsub(/ /, "", $2); print $2 }' "$work/time")
need=$(awk 'BEGIN { w = 3840; h = 2160; qw = int((w + 3) / 4); qh = int((h + 3) / 4);
                    printf "%d", (6 * w * h * 16 + 6 * qw * qh * 16) / 1024 }')
echo "3840x2160  peak resident $((peak / 1024)) MiB, frames and buffers $((need / 1024)) MiB, $(echo "$peak $need" | awk '{ printf "%.2fx", $1 / $2 }')"
