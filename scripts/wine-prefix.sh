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
  cp "$1/internal/deviceidentity/ncrypt_standin/ncrypt.dll" \
    "$WINEPREFIX/drive_c/windows/system32/ncrypt.dll"
}

wine_prefix_stop() {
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
