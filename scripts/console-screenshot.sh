#!/usr/bin/env bash
# Takes the console's picture for README on a virtual X server, beside a real agent that the
# development collector has registered: docs/console.png of the Qt console, or with --windows
# docs/console-windows.png of nimbora-console.exe under Wine. Everything runs on this machine and
# is stopped on every way out, a failed wait included; the agent's and collector's data live in a
# temporary folder (kept, with the logs, when something failed). The picture is written to a
# temporary file and moved into place only once it is complete.
# Usage: scripts/console-screenshot.sh [build-dir] [output.png]
#        scripts/console-screenshot.sh --windows [windows-build-dir] [output.png]
#   (the Windows picture takes the agent and the collector from build/)
# Needs 127.0.0.1:9898 (the agent's status port) free.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
windows=false
if [ "${1:-}" = --windows ]; then
  windows=true
  shift
fi
if $windows; then
  windows_build=${1:-build-windows}
  build=build
  output=${2:-$root/docs/console-windows.png}
else
  build=${1:-build}
  output=${2:-$root/docs/console.png}
fi
./scripts/install-deps.sh build screenshot
if $windows; then
  BUILD_TARGETS="service nimbora-dev-collector" ./scripts/build.sh "$build"
  ./scripts/build-windows.sh "$windows_build" >/dev/null
  console_exe=$(realpath "$windows_build/cmd/console/nimbora-console.exe")
else
  BUILD_TARGETS="service nimbora-dev-collector console" ./scripts/build.sh "$build"
fi
case $build in /*) ;; *) build=$root/$build ;; esac

work=$(mktemp -d)
picture=
pids=()
keep_work=false
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if $windows; then wine_prefix_stop; fi
  [ -z "$picture" ] || rm -f "$picture"
  if $keep_work; then
    echo "console-screenshot: logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
if $windows; then
  . scripts/wine-prefix.sh
  wine_prefix_start "$windows_build"
fi
trap stop_all EXIT

wait_for() {  # what, tries of 0.2 s, command...
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "console-screenshot: $what did not happen in time" >&2
  keep_work=true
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

if $windows; then
  # Wine's desktop process, started headless with the prefix, takes the display only afresh.
  wine_prefix_restart
  wine "$console_exe" 2> "$work/console.log" &
else
  QT_QPA_PLATFORM=xcb "$build/cmd/console/nimbora-console" 2> "$work/console.log" &
fi
pids+=($!)
wait_for "the console window" 100 xwd -silent -name "Nimbora Console" -out /dev/null
# Let the first paint (fonts, the colour emoji) settle before the picture is taken.
sleep 2
mkdir -p "$(dirname "$output")"
picture=$(mktemp "$output.XXXXXX")
xwd -silent -name "Nimbora Console" | xwdtopnm 2>/dev/null | pnmtopng > "$picture"
[ -s "$picture" ] || { keep_work=true; echo "console-screenshot: empty picture" >&2; exit 1; }
chmod 0644 "$picture"
mv "$picture" "$output"
picture=
echo "console-screenshot: wrote $output"
