# Sourced by the scripts that run Windows programs under Wine. wine_prefix_start makes a Wine
# prefix of its own in a temporary folder (removed again on exit), headless (the programs are
# console programs), with one persistent wineserver for the whole run and the stand-in
# ncrypt.dll of the given Windows build in its system directory, where it is preferred to
# Wine's own, which holds no ECDSA keys.

wine_prefix_start() {  # <Windows build dir>
  wine_tmp=$(mktemp -d /tmp/nimbora-wine-XXXXXX)
  trap wine_prefix_stop EXIT
  export WINEPREFIX=$wine_tmp/prefix WINEARCH=win64 WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  # No offer to install Mono or Gecko either, which console programs never need.
  export WINEDLLOVERRIDES="ncrypt=n;mscoree=;mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  if ! wineboot --init >"$wine_tmp/wineboot.log" 2>&1; then
    cat "$wine_tmp/wineboot.log" >&2
    return 1
  fi
  cp "$1/internal/deviceidentity/testing/ncrypt_standin/ncrypt.dll" \
    "$WINEPREFIX/drive_c/windows/system32/ncrypt.dll"
}

# Also ends the session's holder and the collector, where the run started them.
wine_prefix_stop() {
  exec 3>&- 2>/dev/null || true
  if [ -n "${collector_pid:-}" ]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_tmp"
}

# The service manager that prefix creation leaves running does not keep services created later:
# a second CreateService of one name succeeds and OpenService finds neither. A session started
# afresh behaves. For scripts and tests that register services.
wine_prefix_restart() {
  wineserver -k
  wineserver -w
  wineserver -p
  wineboot >"$wine_tmp/wineboot.log" 2>&1
}

# Whether a program's output shows that it crashed. Wine may hand its debugger a crash and the
# program's exit status then reads 0, so the status alone does not tell.
wine_crashed() {  # <output file>
  grep -q -e '^wine: Unhandled' -e '^Unhandled exception:' "$1"
}

# Wine ends its service manager a few seconds after the last program of the session, and the
# next program starts it again, starting every automatic service with it; a program that waits
# on its input keeps the session, so that states seen between steps are the steps' own. The
# holder ends with the prefix (wine_prefix_stop).
wine_session_hold() {
  mkfifo "$wine_tmp/hold"
  wine cmd.exe <"$wine_tmp/hold" >/dev/null 2>&1 &
  exec 3>"$wine_tmp/hold"
}

# The state of the service NimboraAgent as sc.exe names it (RUNNING, STOPPED...), empty when it
# is not registered.
wine_service_state() {
  wine sc query NimboraAgent 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'
}

# Polls until the service is in the given state; fails after the given seconds.
wine_wait_for_service_state() {  # <state> <seconds>
  local deadline=$((SECONDS + $2))
  until [ "$(wine_service_state)" = "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# Starts the development collector of the Linux build (e2e_programs) on a free loopback port,
# with its state and log ($wine_tmp/collector.log) in the prefix's temporary folder; sets
# collector_pid, collector_url and collector_ca (its CA as a Windows path). Fails when it is not
# listening within 30 s.
wine_collector_start() {
  "$collector" --listen 127.0.0.1:0 --state "$wine_tmp/collector" >"$wine_tmp/collector.log" 2>&1 &
  collector_pid=$!
  wait_for_lines "$wine_tmp/collector.log" 'listening on https://' 1 30 || return 1
  collector_url=$(grep -Eo 'https://[0-9.]+:[0-9]+' "$wine_tmp/collector.log" | head -n1)
  collector_ca=$(winepath -w "$wine_tmp/collector/ca.pem")
}
