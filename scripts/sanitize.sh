#!/usr/bin/env bash
# The unit tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}-asan
./scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DNIMBORA_SANITIZE=ON
cd "$build"
ctest -j "$(nproc)" --output-on-failure -LE e2e
