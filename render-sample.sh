#!/usr/bin/env bash
# Renders a sample through the effect on a fresh Debian machine: installs the
# Debian packages brasswick needs, builds it, takes a photograph from Debian's
# mate-backgrounds package (the synthetic chart when that cannot be had) and
# writes a contact sheet of the photograph through each built-in look.
#
#   ./render-sample.sh [OUTPUT]     (default: sample-sheet.jpg in the clone)
#
# BUILD_DIR chooses the build folder (default: build, the one test.sh uses).
set -euo pipefail
cd "$(dirname "$0")"
out="${1:-sample-sheet.jpg}"
build="${BUILD_DIR:-build}"

bash scripts/install-deps.sh

photo=/usr/share/backgrounds/mate/nature/Garden.jpg
if [ ! -f "$photo" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing mate-backgrounds for a sample photograph"
  if ! { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends mate-backgrounds; }; then
    echo "No photograph to be had; the sample uses the synthetic chart"
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The program, and the manual, completion and changelog that install with it.
cmake --build "$build" --target brasswick brasswick_docs brasswick_changelog -j "$(nproc)"
brasswick="$build/tools/brasswick"

if [ ! -f "$photo" ]; then
  photo="$build/sample-chart.exr"
  "$brasswick" chart "$photo" --size 1280x720 --overwrite
fi
"$brasswick" sheet "$photo" "$out" --width 320 --overwrite
echo "Wrote $out: the source and each built-in look"
