#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test twice: a normal build in
# build/ and an AddressSanitizer + UndefinedBehaviorSanitizer build in
# build-asan/.
set -euo pipefail
cd "$(dirname "$0")"
jobs="$(nproc)"

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBWK_SANITIZE=ON -DBWK_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: this toolchain's leak checker misreads the dynamic
# thread-local blocks of some libraries the image reader loads, and its tracer
# then crashes at exit on a bogus address ("Tracer caught signal 11"), failing
# runs that leaked nothing. Leaks are still found; only those blocks go unscanned.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
