#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time, two at a time. The corpus of each target grows in
# build-fuzz/corpus/<target>/, seeded from fuzz/seeds/ and the shared
# .cube and JSON material. An input that crashes, hangs or breaks a check is
# kept in build-fuzz/artifacts/<target>/ and fails the run; copy it to
# tests/fuzz/<target>/ so the regression test replays it.
#
#   scripts/fuzz.sh [seconds per target] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-45}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json cube lut_record look render probe)
build=build-fuzz
shared=../shared

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBWK_FUZZ=ON -DBWK_TESTS=OFF -DBWK_BENCH=OFF -DBWK_WERROR=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Read-only seed folders of a target: the inputs once found to break it
# (so every run replays them first), then its seeds.
seeds() {
  echo "tests/fuzz/$1"
  case "$1" in
    json | look) echo fuzz/seeds/json "$shared/json" ;;
    cube) echo fuzz/seeds/cube "$shared/cube" ;;
    *) echo "fuzz/seeds/$1" ;;
  esac
}

run() {
  local t="$1" corpus="$build/corpus/$1" art="$build/artifacts/$1/"
  mkdir -p "$corpus" "$art"
  local dirs=()
  for d in $(seeds "$t"); do [ -d "$d" ] && dirs+=("$d"); done
  # Bigger inputs only where the target reads them: whole frames, long documents.
  local len=4096
  [ "$t" = render ] && len=20000
  [ "$t" = cube ] && len=16384
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len="$len" \
      -artifact_prefix="$art" -print_final_stats=1 "$corpus" "${dirs[@]}" >"$build/fuzz_$t.log" 2>&1
}

failed=()
# Two targets at a time.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for t in "${targets[@]:i:2}"; do
    run "$t" &
    pids+=("$!:$t")
  done
  for p in "${pids[@]}"; do
    if wait "${p%%:*}"; then
      # Executions, coverage (cov) and features (ft) reached.
      echo "fuzz_${p#*:}: $(grep -E '^#[0-9]+\s' "$build/fuzz_${p#*:}.log" | tail -n 1 || true)"
    else
      failed+=("${p#*:}")
    fi
  done
done

for t in "${failed[@]}"; do
  echo "fuzz_$t failed; last lines of $build/fuzz_$t.log:"
  tail -n 40 "$build/fuzz_$t.log"
  echo "kept input(s):"
  ls -d "$build/artifacts/$t/"* 2>/dev/null || true
  echo "copy them to tests/fuzz/$t/ once fixed."
done
((${#failed[@]} == 0))
