#!/usr/bin/env bash
# The whole job, end to end, side by side: `brasswick render` of H.264 clips
# (testsrc2 and a sine), of a half-float EXR sequence and of single stills,
# against its floor on the same frames: the renderer alone (render_frames,
# frames in memory) plus the coding alone. The coding codes what brasswick
# codes: grain makes an encoder work several times harder than the clean
# source does (x264 at 1080p: about 4x the CPU), so the floor's encoder gets
# brasswick's own frames. For clips: ffmpeg decoding the clip onto a pipe
# (read and dropped) while a second ffmpeg feeds brasswick's rendered frames,
# kept raw beforehand as they cross brasswick's pipe (rgba64le), into a third
# encoding them with the same settings and copying the sound; the clean
# source's coding (the decode piped straight into the encoder) is shown
# beside it. For pictures: the image library reading the same files and
# writing brasswick's rendered pictures with brasswick's settings, still_io.
# Float EXRs (the sequence, the EXR stills) are converted from scene-linear
# to display values on their way in (OpenColorIO's ACES view), work that the
# renderer and the image library don't do: their floor adds OpenColorIO
# alone making the same conversion of the same frames in memory
# (colour_alone), as a clip's floor has ffmpeg converting its pixel formats.
# They are also timed with --input-space display (no conversion) against the
# floor without it.
# With a second build named, that build's brasswick (an older commit) runs
# alternately with this one on the same material.
#
#   perf/e2e.sh [BUILD_DIR [OLD_BUILD_DIR]]
#
# Prints, per case, the median of RUNS runs: wall seconds, frames per
# second, peak resident memory of brasswick itself and the sum of its ffmpeg
# children's peaks, the floor and the ratios. Environment (defaults):
#   RUNS=3  SIZES="1920x1080 3840x2160"  DURATION=10 (clip seconds, 24 fps)
#   SEQ_SIZE=3840x2160  SEQ_FRAMES=48  STILL_SIZES="1920x1080 3840x2160"
#   CASES="clips sequence stills"
# The clip cases run the new build twice: with its defaults (the input's
# family: H.264 4:2:0 8-bit) and with the old build's fixed settings
# (--codec libx264 --pix-fmt yuv444p10le), each against ffmpeg alone with
# the same settings. The rendered frames kept raw take w x h x 8 bytes a
# frame (4 GB for 10 s at 1080p, 16 GB at 4K) in TMPDIR; where they do not
# fit, the floor codes the clean source and says so.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
new=${1:-$here/../build}
old=${2:-}
runs=${RUNS:-3}
sizes=${SIZES:-1920x1080 3840x2160}
duration=${DURATION:-10}
seq_size=${SEQ_SIZE:-3840x2160}
seq_frames=${SEQ_FRAMES:-48}
still_sizes=${STILL_SIZES:-1920x1080 3840x2160}
cases=${CASES:-clips sequence stills}

for tool in ffmpeg ffprobe /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || { echo "e2e.sh: needs $tool" >&2; exit 1; }
done
for bin in "$new/tools/brasswick" "$new/perf/render_frames" "$new/perf/still_io" "$new/perf/colour_alone"; do
    [ -x "$bin" ] || { echo "e2e.sh: build $bin first (cmake --build $new --target brasswick render_frames still_io colour_alone)" >&2; exit 1; }
done
[ -z "$old" ] || [ -x "$old/tools/brasswick" ] || { echo "e2e.sh: no $old/tools/brasswick" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
ffmpeg_bin=$(command -v ffmpeg)

# ffmpeg as brasswick starts it, with each child's peak resident memory noted.
mkdir "$work/wrap"
cat >"$work/wrap/ffmpeg" <<EOF
#!/bin/sh
exec /usr/bin/time -f %M -a -o "\$E2E_CHILD_RSS" "$ffmpeg_bin" "\$@"
EOF
chmod +x "$work/wrap/ffmpeg"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }

# Runs a command; appends "seconds self_peak_kib children_peak_kib" to file $1.
# The command's own peak is its VmHWM, polled until it exits; the children's
# is the sum of the ffmpeg peaks (reader, writer and any trial run together).
measure() {
    local out=$1
    shift
    : >"$work/child-rss"
    local t0 t1 pid hwm=0 v
    t0=$(now)
    E2E_CHILD_RSS=$work/child-rss PATH="$work/wrap:$PATH" "$@" >/dev/null 2>"$work/err" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        v=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        [ -n "$v" ] && hwm=$v
        sleep 0.05
    done
    if ! wait "$pid"; then
        echo "e2e.sh: failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    fi
    t1=$(now)
    local kids
    kids=$(awk '{ s += $1 } END { print s + 0 }' "$work/child-rss")
    echo "$t0 $t1 $hwm $kids" | awk '{ printf "%.3f %d %d\n", $2 - $1, $3, $4 }' >>"$out"
}

# Seconds of a shell pipeline (ffmpeg alone).
timed() {
    local t0 t1
    t0=$(now)
    sh -c "$1"
    t1=$(now)
    echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }'
}

# The image library alone (still_io): wall seconds of the whole program,
# less the time it spent reading the rendered pictures it writes.
timed_io() {
    local t0 t1 aside
    t0=$(now)
    aside=$(sh -c "$1" | awk '{ print $1 }')
    t1=$(now)
    echo "$t0 $t1 $aside" | awk '{ printf "%.3f\n", $2 - $1 - $3 }'
}

# Renderer alone: seconds for N frames of WxH cycling the raw float sources in file $4.
render_alone() {  # w h n sources raw
    "$new/perf/render_frames" "$1" "$2" "$3" "$4" default <"$5" | awk -v n="$3" '{ printf "%.3f\n", $10 * n / 1000 }'
}

col() { awk -v c="$1" '{ print $c }' "$2" | median; }

# One result line: label frames new_file old_file floor_render floor_io [floor_colour]
report() {
    local label=$1 frames=$2 newf=$3 oldf=$4 rend=$5 io=$6 colour=${7:-}
    local ns nself nkids floor terms
    ns=$(col 1 "$newf"); nself=$(col 2 "$newf"); nkids=$(col 3 "$newf")
    floor=$(echo "$rend $io ${colour:-0}" | awk '{ printf "%.2f", $1 + $2 + $3 }')
    terms=$(printf 'render %.2f + coding %.2f' "$rend" "$io")
    [ -z "$colour" ] || terms=$(printf 'render %.2f + colour %.2f + coding %.2f' "$rend" "$colour" "$io")
    printf '%-34s new %7.2f s %6.1f fps  peak %5d MiB (+ ffmpeg %4d MiB)  floor %6.2f s (%s)  new/floor %.2f' \
        "$label" "$ns" "$(echo "$frames $ns" | awk '{ print $1 / $2 }')" $((nself / 1024)) $((nkids / 1024)) \
        "$floor" "$terms" "$(echo "$ns $floor" | awk '{ print $1 / $2 }')"
    if [ -n "$oldf" ] && [ -s "$oldf" ]; then
        local os oself
        os=$(col 1 "$oldf"); oself=$(col 2 "$oldf")
        printf '\n%-34s old %7.2f s %6.1f fps  peak %5d MiB (+ ffmpeg %4d MiB)  old/floor %.2f  new/old %.2f' \
            "" "$os" "$(echo "$frames $os" | awk '{ print $1 / $2 }')" $((oself / 1024)) $(($(col 3 "$oldf") / 1024)) \
            "$(echo "$os $floor" | awk '{ print $1 / $2 }')" "$(echo "$ns $os" | awk '{ print $1 / $2 }')"
    fi
    echo
}

# Under a float EXR's result: the job against the floor without OpenColorIO,
# and the same job with its values taken as they are (--input-space display,
# no conversion) against that floor.
without_colour() {  # floor_render floor_io
    local floor
    floor=$(echo "$1 $2" | awk '{ print $1 + $2 }')
    beside "against render + coding alone:" "$floor" "new/that" "$(col 1 "$work/new")" "$floor"
    beside "without the colour conversion:" "$(col 1 "$work/display")" "that/(render + coding)" "$(col 1 "$work/display")" "$floor"
}

# A line under a result: TEXT, then SECONDS and the ratio A / B.
beside() {
    printf '%-34s %s %.2f s, %s %.2f\n' "" "$1" "$2" "$3" "$(echo "$4 $5" | awk '{ print $1 / $2 }')"
}

avx=$(grep -q avx512f /proc/cpuinfo && echo AVX-512 || (grep -q avx2 /proc/cpuinfo && echo AVX2 || echo baseline))
echo "e2e: $(nproc) cores, $avx, load average $(cut -d' ' -f1-3 /proc/loadavg); runs $runs (medians)"
echo "new: $new${old:+   old: $old}"

case " $cases " in *" clips "*)
for size in $sizes; do
    w=${size%x*}; h=${size#*x}
    clip=$work/clip-$size.mp4
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size:r=24:d=$duration" -f lavfi -i "sine=f=440:d=$duration" \
        -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
    ffmpeg -nostdin -v error -y -i "$clip" -frames:v 4 -f rawvideo -pix_fmt gbrpf32le "$work/src-$size.raw"
    # brasswick's frames as it hands them to the encoder, for the floor's encoder.
    raw_kib=$((w * h * 8 * frames / 1024))
    room_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    rendered=
    if [ "$room_kib" -gt $((raw_kib + raw_kib / 8 + 1048576)) ]; then
        rendered=$work/rendered.nut
        "$new/tools/brasswick" render "$clip" "$rendered" --codec rawvideo --pix-fmt rgba64le --quiet
    else
        echo "e2e.sh: no room in $work for the $((raw_kib / 1048576 + 1)) GB of rendered frames; the clip floors code the clean source (set TMPDIR)" >&2
    fi
    for f in new420 new444 old io420 io444 clean420 clean444 rend; do : >"$work/$f"; done
    for _ in $(seq "$runs"); do
        [ -z "$old" ] || measure "$work/old" "$old/tools/brasswick" render "$clip" "$work/old.mp4" --overwrite --quiet
        measure "$work/new420" "$new/tools/brasswick" render "$clip" "$work/new.mp4" --overwrite --quiet
        measure "$work/new444" "$new/tools/brasswick" render "$clip" "$work/new.mp4" --overwrite --quiet \
            --codec libx264 --pix-fmt yuv444p10le
        for pf in yuv420p:420 yuv444p10le:444; do
            encode="ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba64le -video_size $size -framerate 24 -i - \
                    -i '$clip' -map 0:v:0 -map '1:a?' -shortest -c:a copy -c:v libx264 -pix_fmt ${pf%:*} '$work/io.mp4'"
            decode="ffmpeg -nostdin -v error -i '$clip' -map 0:v:0 -f rawvideo -pix_fmt rgba64le -"
            timed "$decode | $encode" >>"$work/clean${pf#*:}"
            [ -z "$rendered" ] ||
                timed "$decode | cat >/dev/null &
                       ffmpeg -nostdin -v error -i '$rendered' -map 0:v:0 -f rawvideo -pix_fmt rgba64le - | $encode
                       wait" >>"$work/io${pf#*:}"
        done
        render_alone "$w" "$h" "$frames" 4 "$work/src-$size.raw" >>"$work/rend"
    done
    rend=$(median <"$work/rend")
    # The older build renders with its own default output, which (like this
    # one's) keeps the input's 8-bit 4:2:0 H.264.
    for pf in 420:"x264 4:2:0 8b" 444:"x264 4:4:4 10b"; do
        k=${pf%%:*}
        oldf=; [ "$k" = 420 ] && oldf=$work/old
        if [ -n "$rendered" ]; then
            report "clip $size $frames fr, ${pf#*:}" "$frames" "$work/new$k" "$oldf" "$rend" "$(median <"$work/io$k")"
            clean=$(median <"$work/clean$k")
            beside "coding the clean source instead:" "$clean" "new/(render + that)" "$(col 1 "$work/new$k")" \
                "$(echo "$rend $clean" | awk '{ print $1 + $2 }')"
        else
            report "clip $size $frames fr, ${pf#*:} (clean)" "$frames" "$work/new$k" "$oldf" "$rend" "$(median <"$work/clean$k")"
        fi
    done
    rm -f "$clip" "$work/src-$size.raw" "$work"/*.mp4 "$work/rendered.nut"
done
;; esac

case " $cases " in *" sequence "*)
    w=${seq_size%x*}; h=${seq_size#*x}
    mkdir -p "$work/seq" "$work/out" "$work/io-seq" "$work/ref"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$seq_size:r=24" -frames:v "$seq_frames" -pix_fmt gbrpf32le \
        -c:v exr -format half -start_number 1 "$work/seq/in.%04d.exr"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$seq_size:r=24" -frames:v 4 -f rawvideo -pix_fmt gbrpf32le \
        "$work/src-seq.raw"
    "$new/tools/brasswick" render "$work/seq/in.%04d.exr" "$work/ref/r.%04d.exr" --quiet
    for f in new old io rend display colour; do : >"$work/$f"; done
    for _ in $(seq "$runs"); do
        [ -z "$old" ] || measure "$work/old" "$old/tools/brasswick" render "$work/seq/in.%04d.exr" "$work/out/o.%04d.exr" --overwrite --quiet
        measure "$work/new" "$new/tools/brasswick" render "$work/seq/in.%04d.exr" "$work/out/o.%04d.exr" --overwrite --quiet
        measure "$work/display" "$new/tools/brasswick" render "$work/seq/in.%04d.exr" "$work/out/o.%04d.exr" --overwrite --quiet \
            --input-space display
        timed_io "'$new/perf/still_io' '$work/seq/in.%04d.exr' '$work/io-seq/o.%04d.exr' 1 $seq_frames '$work/ref/r.%04d.exr'" >>"$work/io"
        render_alone "$w" "$h" "$seq_frames" 4 "$work/src-seq.raw" >>"$work/rend"
        "$new/perf/colour_alone" "$work/seq/in.%04d.exr" 1 "$seq_frames" >>"$work/colour"
    done
    report "sequence $seq_size $seq_frames fr, half EXR" "$seq_frames" "$work/new" "$work/old" "$(median <"$work/rend")" \
        "$(median <"$work/io")" "$(median <"$work/colour")"
    without_colour "$(median <"$work/rend")" "$(median <"$work/io")"
    rm -rf "$work/seq" "$work/out" "$work/io-seq" "$work/ref" "$work/src-seq.raw"
;; esac

case " $cases " in *" stills "*)
for size in $still_sizes; do
    w=${size%x*}; h=${size#*x}
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size" -frames:v 1 -f rawvideo -pix_fmt gbrpf32le "$work/src.raw"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size" -frames:v 1 -pix_fmt rgb24 "$work/still.png"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size" -frames:v 1 -q:v 2 "$work/still.jpg"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=$size" -frames:v 1 -pix_fmt gbrpf32le -c:v exr -format float "$work/still.exr"
    for ext in png jpg exr; do
        "$new/tools/brasswick" render "$work/still.$ext" "$work/rendered.$ext" --overwrite --quiet
        for f in new old io rend display colour; do : >"$work/$f"; done
        for _ in $(seq "$runs"); do
            [ -z "$old" ] || measure "$work/old" "$old/tools/brasswick" render "$work/still.$ext" "$work/out.$ext" --overwrite --quiet
            measure "$work/new" "$new/tools/brasswick" render "$work/still.$ext" "$work/out.$ext" --overwrite --quiet
            [ "$ext" != exr ] || measure "$work/display" "$new/tools/brasswick" render "$work/still.$ext" "$work/out.$ext" \
                --overwrite --quiet --input-space display
            timed_io "'$new/perf/still_io' '$work/still.$ext' '$work/io.$ext' '$work/rendered.$ext'" >>"$work/io"
            "$new/perf/render_frames" "$w" "$h" 3 1 default <"$work/src.raw" | awk '{ printf "%.3f\n", $4 / 1000 }' >>"$work/rend"
            [ "$ext" != exr ] || "$new/perf/colour_alone" "$work/still.exr" >>"$work/colour"
        done
        colour=; [ "$ext" != exr ] || colour=$(median <"$work/colour")
        report "still $size .$ext" 1 "$work/new" "$work/old" "$(median <"$work/rend")" "$(median <"$work/io")" "$colour"
        [ "$ext" != exr ] || without_colour "$(median <"$work/rend")" "$(median <"$work/io")"
    done
done
;; esac
