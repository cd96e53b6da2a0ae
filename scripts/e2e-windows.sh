#!/usr/bin/env bash
# The Windows agent end to end: nimbora-agent.exe runs interactively under Wine, its data in the
# Wine prefix (C:\ProgramData\Nimbora) and its device key in the stand-in ncrypt.dll, against
# the development collector of the Linux build on loopback. It must call home with a request the
# collector verifies, be registered, and stop on Ctrl+C; started again, it must sign with the
# same key (the collector refuses a known serial number under another key).
# Usage: scripts/e2e-windows.sh [Windows build dir] [Linux build dir]
#   (after scripts/build-windows.sh and scripts/build.sh; uses port 9898 of 127.0.0.1)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/e2e-wait.sh
e2e_programs "$@"

. scripts/wine-prefix.sh
wine_prefix_start "$windows_build"
agent_pid=
stop_all() {
  [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null || true
  wine_prefix_stop
  wait 2>/dev/null || true
}
trap stop_all EXIT

fail() {
  echo "e2e-windows: $*" >&2
  echo "--- collector" >&2
  cat "$wine_tmp/collector.log" >&2 || true
  echo "--- agent" >&2
  cat "$wine_tmp"/agent-*.log >&2 || true
  exit 1
}

wine_collector_start || fail "the development collector did not start"
export NIMBORA_COLLECTOR_URL=$collector_url NIMBORA_COLLECTOR_CA=$collector_ca
export NIMBORA_PING_PROBE_ADDRESS=127.0.0.1
data=$WINEPREFIX/drive_c/ProgramData/Nimbora

# One interactive run: start, wait for the answered call home, Ctrl+C, and a clean exit.
run_agent() {  # <run number> <call homes the collector must have answered 200 by then>
  local log=$wine_tmp/agent-$1.log
  wine "$agent" >"$log" 2>&1 &
  agent_pid=$!
  wait_for_lines "$wine_tmp/collector.log" 'callhome serial=[^ ]+ registered=true -> 200' \
    "$2" 60 || fail "run $1: no registered call home within 60 s"
  kill -INT "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  agent_pid=
  [ "$status" -eq 0 ] || fail "run $1: the agent ended with status $status after Ctrl+C"
  wine_crashed "$log" && fail "run $1: the agent crashed (its output: $log)"
  grep -q 'Nimbora Agent starting' "$data/logs/agent.log" ||
    fail "run $1: no start line in C:\\ProgramData\\Nimbora\\logs\\agent.log"
  [ -f "$data/NBStore.db" ] || fail "run $1: no store in C:\\ProgramData\\Nimbora"
}

start=$SECONDS
run_agent 1 1
echo "e2e-windows: first start created the key, called home and was registered; Ctrl+C stopped it"
run_agent 2 2
serials=$(grep -Eo 'callhome serial=[^ ]+' "$wine_tmp/collector.log" | sort -u | wc -l)
[ "$serials" -eq 1 ] || fail "the two runs called home with $serials serial numbers"
grep -q 'registered with another key' "$wine_tmp/collector.log" &&
  fail "the second run signed with another key"
key_files=$(find "$WINEPREFIX/drive_c/ProgramData/ncrypt-standin" -name '*.key' | wc -l)
[ "$key_files" -eq 1 ] || fail "expected one device key in the stand-in store, found $key_files"
echo "e2e-windows: the restart signed with the same key and was registered again" \
  "($((SECONDS - start)) s)"
