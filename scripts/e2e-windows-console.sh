#!/usr/bin/env bash
# The Windows console end to end: the real nimbora-console.exe under Wine, driven as a person
# would use it by tests/console_windows (a Windows program that also plays the agent's status
# API on 127.0.0.1:9898): no agent, an agent registered and connected whose flags then change,
# the serial number's copy, the close question answered "Cancel" and then "Close", and an agent
# that goes away. Headless: Wine's null display driver serves windows, messages and the
# clipboard without any screen.
# Usage: scripts/e2e-windows-console.sh [Windows build dir]
#   (after scripts/build-windows.sh; uses port 9898 of 127.0.0.1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
console=$(realpath "$build/cmd/console/nimbora-console.exe")
driver=$(realpath "$build/tests/console_windows/nimbora_console_e2e.exe")

. scripts/wine-prefix.sh
wine_prefix_start "$build"
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >"$wine_tmp/reg.log" 2>&1 || {
  cat "$wine_tmp/reg.log" >&2
  exit 1
}
# The desktop process that prefix creation started keeps the driver it found; start afresh.
wine_prefix_restart

start=$SECONDS
status=0
# The driver bounds each of its own waits; this bounds the whole run should Wine itself hang.
timeout 300 wine "$driver" "$(winepath -w "$console")" >"$wine_tmp/e2e.log" 2>&1 || status=$?
tr -d '\r' <"$wine_tmp/e2e.log" >"$wine_tmp/e2e.txt"
cat "$wine_tmp/e2e.txt"
if wine_crashed "$wine_tmp/e2e.txt"; then
  echo "e2e-windows-console: a program crashed (exit status $status)" >&2
  exit 1
fi
if [ "$status" -ne 0 ] || ! grep -q '^console end to end: passed' "$wine_tmp/e2e.txt"; then
  echo "e2e-windows-console: failed (exit status $status)" >&2
  exit 1
fi
echo "e2e-windows-console: passed in $((SECONDS - start)) s"
