#!/usr/bin/env bash
# The Windows agent as a service under Wine's service control manager, end to end: install
# (with the collector settings given to the installer only), start, the service calls home to
# the development collector of the Linux build and answers the status API on 127.0.0.1:9898
# from the Linux side, stop, restart, uninstall; and the refused verbs: install twice, stop on a
# stopped service. Every wait is bounded; the script ends every process it started.
# Usage: scripts/e2e-windows-service.sh [Windows build dir] [Linux build dir]
#   (after scripts/build-windows.sh and scripts/build.sh; uses port 9898 of 127.0.0.1)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/e2e-wait.sh
e2e_programs "$@"
command -v curl >/dev/null || { echo "e2e-windows-service: curl is needed" >&2; exit 1; }

. scripts/wine-prefix.sh
# The service must find the collector through what install recorded, not through a variable
# that Wine's service manager inherited from this shell.
unset NIMBORA_COLLECTOR_URL NIMBORA_COLLECTOR_CA
wine_prefix_start "$windows_build"
wine_prefix_restart

log=$WINEPREFIX/drive_c/ProgramData/Nimbora/logs/agent.log
fail() {
  echo "e2e-windows-service: $*" >&2
  echo "--- collector" >&2
  cat "$wine_tmp/collector.log" >&2 || true
  echo "--- agent.log" >&2
  tr -d '\r' <"$log" >&2 || true
  exit 1
}

wine_session_hold
wine_collector_start || fail "the development collector did not start"
# Recorded in the service's environment and read by the service: a name outside every ANSI code
# page must survive both crossings.
ca_dir="$wine_tmp/Autorité 日本"
mkdir -p "$ca_dir"
cp "$wine_tmp/collector/ca.pem" "$ca_dir/"
collector_ca=$(winepath -w "$ca_dir/ca.pem")

# Runs one verb; its output (the text-log lines it wrote) in $wine_tmp/verb.log, its status in
# $verb_status.
verb() {  # <verb> [env assignments...]
  local name=$1
  shift
  verb_status=0
  env "$@" timeout 120 wine "$agent" "$name" >"$wine_tmp/verb.log" 2>&1 || verb_status=$?
  tr -d '\r' <"$wine_tmp/verb.log" >"$wine_tmp/verb.txt"
  wine_crashed "$wine_tmp/verb.txt" && fail "$name crashed: $(cat "$wine_tmp/verb.txt")"
  return 0
}
expect_verb() {  # <verb> <status> [line that must be printed]
  verb "$1"
  [ "$verb_status" -eq "$2" ] || fail "$1 ended with status $verb_status, not $2"
  if [ -n "${3:-}" ]; then
    grep -qF ": $3" "$wine_tmp/verb.txt" || fail "$1 did not write \"$3\""
  fi
}
state() { wine_service_state; }
wait_for_state() {  # <state> <seconds>
  wine_wait_for_service_state "$@" || fail "the service did not reach $1 (now: $(state))"
}
status_api() { curl -fsS --max-time 5 http://127.0.0.1:9898/status 2>/dev/null; }
registered_calls() { grep -Ec 'callhome serial=[^ ]+ registered=true -> 200' "$wine_tmp/collector.log" || true; }
wait_until_served() {  # <call homes the collector must have answered by then>
  wait_for_lines "$wine_tmp/collector.log" 'callhome serial=[^ ]+ registered=true -> 200' "$1" \
    60 || fail "the service did not call home and register within 60 s"
  local deadline=$((SECONDS + 30))
  until status_api | grep -q '"isRegistered":true'; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no registered status on 127.0.0.1:9898 within 30 s"
    sleep 0.5
  done
}

start=$SECONDS
verb install NIMBORA_COLLECTOR_URL="$collector_url" NIMBORA_COLLECTOR_CA="$collector_ca"
[ "$verb_status" -eq 0 ] || fail "install ended with status $verb_status"
# Wine's sc.exe has no "qc"; its service manager keeps the record in the service's key.
config=$(wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\NimboraAgent' | tr -d '\r')
for want in 'Type    REG_DWORD    0x10' 'Start    REG_DWORD    0x2' \
  'ObjectName    REG_SZ    LocalSystem' "ImagePath    REG_SZ    \"$(winepath -w "$agent")\"" \
  'Description    REG_SZ    Nimbora Network Monitoring Agent'; do
  grep -qF -- "$want" <<<"$config" || fail "the registered service lacks \"$want\": $config"
done
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\NimboraAgent' /v Environment |
  tr -d '\r' | grep -qF "NIMBORA_COLLECTOR_URL=$collector_url" ||
  fail "the collector address is not in the service's environment"
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\NimboraAgent' \
  >/dev/null 2>&1 || fail "no event-log source"
echo "e2e-windows-service: installed ($((SECONDS - start)) s)"

expect_verb install 1 "Failed to install Nimbora Agent: service NimboraAgent already exists"
[ "$(grep -c 'Failed to' "$wine_tmp/verb.txt")" -eq 1 ] || fail "install twice wrote more than one line"
expect_verb stop 1 "Failed to stop Nimbora Agent: "
echo "e2e-windows-service: install twice and stop on a stopped service were refused"

expect_verb start 0
wait_for_state RUNNING 30
wait_until_served 1
echo "e2e-windows-service: the service registered with the collector and serves its status" \
  "($((SECONDS - start)) s)"

expect_verb stop 0
[ "$(state)" = STOPPED ] || fail "stop returned before the service stopped"
grep -q 'Stopping Nimbora Agent' <(tr -d '\r' <"$log") || fail "no \"Stopping Nimbora Agent\""
status_api >/dev/null && fail "the status API still answers after stop"
wine sc query NimboraAgent | tr -d '\r' | grep -Eq 'WIN32_EXIT_CODE +: 0 ' ||
  fail "the service did not end with exit code 0"
echo "e2e-windows-service: stopped ($((SECONDS - start)) s)"

expect_verb start 0
wait_for_state RUNNING 30
calls=$(registered_calls)
expect_verb restart 0
wait_for_state RUNNING 30
wait_until_served $((calls + 1))
expect_verb stop 0
echo "e2e-windows-service: restarted and stopped again ($((SECONDS - start)) s)"

expect_verb uninstall 0
wine sc query NimboraAgent >/dev/null 2>&1 && fail "the service is still registered"
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\NimboraAgent' \
  >/dev/null 2>&1 && fail "the event-log source is still registered"
expect_verb uninstall 1 "Failed to uninstall Nimbora Agent: service NimboraAgent is not installed"
echo "e2e-windows-service: uninstalled; passed in $((SECONDS - start)) s"
