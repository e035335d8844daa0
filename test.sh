#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test twice: a normal build in
# build/ and an AddressSanitizer + UndefinedBehaviorSanitizer build in
# build-asan/. Then the tests that render on several threads at once under
# ThreadSanitizer (build-tsan/), and every fuzz target for a bounded time
# (build-fuzz/, see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")"
jobs="$(nproc)"

bash scripts/install-deps.sh

# The bench's browser test drives Debian's Chromium with playwright-core, pinned
# in tests/bench-e2e/package-lock.json. Without the npm registry the test skips.
if command -v npm >/dev/null 2>&1; then
  (cd tests/bench-e2e && npm ci --no-audit --no-fund --prefer-offline --loglevel=error) ||
    echo "npm ci failed in tests/bench-e2e: the bench's browser test will be skipped"
fi

# Line tables only (-g1): failures still name file and line, and the trees
# build about a fifth faster than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBWK_WERROR=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE=ON -DBWK_BENCH=OFF -DBWK_WERROR=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: this toolchain's leak checker misreads the dynamic
# thread-local blocks of some libraries the image reader loads, and its tracer
# then crashes at exit on a bogus address ("Tracer caught signal 11"), failing
# runs that leaked nothing. Leaks are still found; only those blocks go unscanned.
#
# Left out here, run in the build above: the cluster tests (Slurm's own daemons;
# the farm's code runs here through the stand-in scheduler of the Farm tests),
# the encoder table but for libx264 and ProRes (the same code path with
# ffmpeg's other encoders) and the GPU parity tables on Vulkan (the driver's
# arithmetic; our Vulkan device code runs here in the Vulkan tests).
asan_skip='^FarmCluster\.|CliEncoders\..*/(libtheora|ffv1|mjpeg|mpeg2video|mpeg4|libaom_av1|libvpx|libvpx_vp9|libx265)( |$)|^Devices/GpuParity\..*/vulkan( |$)'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -E "$asan_skip"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBWK_TSAN=ON -DBWK_BENCH=OFF -DBWK_WERROR=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build-tsan -j "$jobs" --target engine_concurrency_test host_concurrency_test frei0r_plugin_test
for t in engine/engine_concurrency_test host/host_concurrency_test frei0r/frei0r_plugin_test; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t"
done

bash scripts/fuzz.sh 30
