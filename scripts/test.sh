#!/usr/bin/env bash
# Builds everything (dependencies included) and runs every test, end-to-end tests too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
./scripts/build.sh "$build"
cd "$build"
ctest -j "$(nproc)" --output-on-failure
