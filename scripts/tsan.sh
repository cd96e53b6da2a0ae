#!/usr/bin/env bash
# The unit tests and the end-to-end tests once more, built with ThreadSanitizer. A report fails
# the run, also one from an agent or collector process that an end-to-end test started and
# stopped with a signal; scripts/tsan.supp lists the reports that are not races of ours, each
# with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}-tsan
./scripts/build.sh "$build" -DNIMBORA_TSAN=ON
reports=$PWD/$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4 log_path=$reports/report"
status=0
(cd "$build" && ctest -j "$(nproc)" --output-on-failure) || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "tsan: ThreadSanitizer reports above (one file each in $reports)" >&2
  exit 1
fi
exit "$status"
