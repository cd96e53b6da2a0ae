#!/usr/bin/env bash
# Runs every unit test program of the Windows build under Wine and fails when any of them fails.
# Wine runs in a prefix of its own (scripts/wine-prefix.sh).
# Usage: scripts/test-windows.sh [build-dir]   (after scripts/build-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}

# Tests that cannot pass under Wine: per program, a gtest filter, a blank and the reason.
declare -A wine_exclusions=(
  [nimbora_shared_test]="RotatingWriterTest.WriteFailuresAreReportedAndTheNextWriteTriesAgain"\
" (one of its cases makes a symbolic link loop, which Wine does not implement)"
  [nimbora_engine_checks_test]="DNSCheckTest.AsksTheTargetsServerOnPort53"\
" (its responder listens on a loopback address other than 127.0.0.1, and under Wine a connected"\
" UDP socket, as the resolver library uses, gets no reply from such an address)"
)

. scripts/wine-prefix.sh
wine_prefix_start "$build"
wine_prefix_restart

mapfile -t programs < <(find "$build" -name '*_test.exe' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "test-windows: no test programs under $build" >&2
  exit 1
fi
failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program" .exe)
  filter=${wine_exclusions[$name]:-}
  args=(--gtest_brief=1)
  if [ -n "$filter" ]; then args+=("--gtest_filter=-${filter%% *}"); fi
  echo "== $name (Windows, under Wine)"
  start=$SECONDS
  status=0
  # A program that hangs fails the run instead of holding it up.
  timeout 600 wine "$program" "${args[@]}" >"$wine_tmp/test.log" 2>&1 || status=$?
  tr -d '\r' <"$wine_tmp/test.log" >"$wine_tmp/test.txt"
  cat "$wine_tmp/test.txt"
  if wine_crashed "$wine_tmp/test.txt"; then
    echo "== $name CRASHED (exit status $status)"
    failed+=("$name")
  elif [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \]' "$wine_tmp/test.txt"; then
    echo "== $name passed in $((SECONDS - start)) s"
  else
    echo "== $name FAILED (exit status $status)"
    failed+=("$name")
  fi
done
for name in "${!wine_exclusions[@]}"; do
  echo "== left out under Wine: $name ${wine_exclusions[$name]}"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-windows: all ${#programs[@]} Windows test programs passed"
