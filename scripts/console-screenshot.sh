#!/usr/bin/env bash
# Takes docs/console.png: the real console window on a virtual X server, beside a real agent that
# the development collector has registered. Everything runs on this machine and stops at the
# end; the agent's and collector's data live in a temporary folder.
# Usage: scripts/console-screenshot.sh [build-dir] [output.png]
# Needs 127.0.0.1:9898 (the agent's status port) free.
set -euo pipefail

build=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
output=${2:-$root/docs/console.png}
./scripts/install-deps.sh build screenshot
BUILD_TARGETS="service nimbora-dev-collector console" ./scripts/build.sh "$build"
case $build in /*) ;; *) build=$root/$build ;; esac

work=$(mktemp -d)
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT

wait_for() {  # what, tries of 0.2 s, command...
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "console-screenshot: $what did not happen in time (logs in $work)" >&2
  trap - EXIT
  exit 1
}

"$build/tools/collector/nimbora-dev-collector" --listen 127.0.0.1:0 --state "$work/collector" \
  > "$work/collector.log" 2>&1 &
pids+=($!)
wait_for "the collector's start" 100 grep -q '^nimbora-dev-collector listening on ' "$work/collector.log"
collector_url=$(sed -n 's/^nimbora-dev-collector listening on //p' "$work/collector.log")

ProgramData=$work/agent NIMBORA_COLLECTOR_URL=$collector_url \
  NIMBORA_COLLECTOR_CA=$work/collector/ca.pem NIMBORA_PING_PROBE_ADDRESS=127.0.0.1 \
  setsid env -u INVOCATION_ID "$build/cmd/service/nimbora-agent" > "$work/agent.log" 2>&1 &
pids+=($!)
registered() {
  curl -fsS --noproxy '*' http://127.0.0.1:9898/status | grep -q '"isRegistered":true,"isConnected":true'
}
wait_for "the agent's registration" 150 registered

# Xvfb picks a free display itself and names it on the descriptor.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
wait_for "the virtual display's start" 50 test -s "$work/display"
DISPLAY=:$(cat "$work/display")
export DISPLAY

QT_QPA_PLATFORM=xcb "$build/cmd/console/nimbora-console" 2> "$work/console.log" &
pids+=($!)
wait_for "the console window" 50 xwd -silent -name "Nimbora Console" -out /dev/null
# Let the first paint (fonts, the colour emoji) settle before the picture is taken.
sleep 2
mkdir -p "$(dirname "$output")"
xwd -silent -name "Nimbora Console" | xwdtopnm 2>/dev/null | pnmtopng > "$output"
echo "console-screenshot: wrote $output"
