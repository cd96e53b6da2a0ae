#!/usr/bin/env bash
# The unit tests and the end-to-end tests once more, built with ThreadSanitizer. A report fails
# its test; scripts/tsan.supp lists the reports that are not races of ours, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}-tsan
./scripts/build.sh "$build" -DNIMBORA_TSAN=ON
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4"
cd "$build"
ctest -j "$(nproc)" --output-on-failure
