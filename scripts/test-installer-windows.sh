#!/usr/bin/env bash
# The Windows installer under Wine, end to end (CI, or a developer by hand): refused installs
# (no address, a refused address, a missing CA file, a service of that name already there)
# leave nothing behind; a silent install against the development collector on loopback puts
# the programs into Program Files, registers and starts the service, which registers with the
# collector, and adds the Start-menu entry and the Apps & Features entry; an upgrade keeps the
# serial number and the recorded settings, and one with a refused address leaves the running
# probe as it was; the silent uninstaller removes everything but the data folder, which a later
# install takes up again, and with /REMOVEDATA the data folder too.
# Usage: scripts/test-installer-windows.sh [Windows build dir] [Linux build dir]
#   (after scripts/build-windows.sh and scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/e2e-wait.sh
e2e_programs "$@"
installer=$(./scripts/package-windows.sh "$windows_build" | tail -n1)
version=${installer##*/nimbora-setup-}
version=${version%.exe}

. scripts/wine-prefix.sh
# The installer alone hands the collector settings to the service.
unset NIMBORA_COLLECTOR_URL NIMBORA_COLLECTOR_CA
wine_prefix_start "$windows_build"
wine_prefix_restart

drive=$WINEPREFIX/drive_c
program_dir=$drive/Program\ Files/Nimbora
shortcut=$drive/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Nimbora\ Console.lnk
service_key='HKLM\SYSTEM\CurrentControlSet\Services\NimboraAgent'
arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Nimbora'
setup_log=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")/nimbora-setup.log
fail() {
  echo "test-installer-windows: $*" >&2
  for file in "$wine_tmp/collector.log" "$setup_log"; do
    echo "--- $file" >&2
    tr -d '\r' <"$file" >&2 || true
  done
  exit 1
}

wine_session_hold
wine_collector_start || fail "the development collector did not start"

# Runs the installer silently with the options given; its exit status in $setup_status.
setup() {
  setup_status=0
  timeout 300 wine "$installer" /S "$@" >/dev/null 2>&1 || setup_status=$?
}
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n {sub(/^ *[^ ]+ +[^ ]+ +/, ""); print}'; }
wait_for_state() {  # <state> <seconds>
  wine_wait_for_service_state "$@" || fail "the service did not reach $1 (now: $(wine_service_state))"
}
registered='callhome serial=[^ ]+ registered=true -> 200'
serials() { tr -d '\r' <"$wine_tmp/collector.log" | grep -Eo "$registered" | awk '{print $2}' | sort -u; }
expect_nothing_installed() {  # <case>
  [ ! -e "$program_dir" ] || fail "$1: left $(ls "$program_dir")"
  [ ! -e "$shortcut" ] || fail "$1: left the Start-menu entry"
  wine reg query "$arp_key" >/dev/null 2>&1 && fail "$1: left the Apps & Features entry"
  wine reg query "$service_key" >/dev/null 2>&1 && fail "$1: left the service"
  return 0
}

start=$SECONDS
missing_ca='C:\nowhere\ca.pem'
while IFS='|' read -r case options reason; do
  # shellcheck disable=SC2086 # the options are split on purpose
  setup $options
  [ "$setup_status" -ne 0 ] || fail "$case: the installer succeeded"
  grep -q '^Failed: ' <(tr -d '\r' <"$setup_log") || fail "$case: the log says no \"Failed: \""
  grep -qF "$reason" <(tr -d '\r' <"$setup_log") || fail "$case: the log lacks \"$reason\""
  expect_nothing_installed "$case"
done <<EOF_CASES
no address||Give the collector's address (/COLLECTOR_URL=https://...).
refused address|/COLLECTOR_URL=http://127.0.0.1:1|Failed to install Nimbora Agent: NIMBORA_COLLECTOR_URL refused: not an https address
missing CA file|/COLLECTOR_URL=$collector_url /COLLECTOR_CA=$missing_ca|The collector's CA file $missing_ca does not exist.
EOF_CASES
echo "test-installer-windows: refused installs left nothing ($((SECONDS - start)) s)"

# A service of that name registered by hand from elsewhere is refused, and stays as it was.
wine "$agent" install >/dev/null 2>&1 || fail "the hand install of the service failed"
setup /COLLECTOR_URL="$collector_url"
[ "$setup_status" -ne 0 ] || fail "the installer took over a service registered by hand"
grep -qF 'Failed: The service could not be installed: Failed to install Nimbora Agent: service NimboraAgent already exists' \
  <(tr -d '\r' <"$setup_log") || fail "the refusal of an existing service is not in the log"
[ ! -e "$program_dir" ] || fail "a refused service left $(ls "$program_dir")"
reg_value "$service_key" ImagePath | grep -qF "$(winepath -w "$agent")" ||
  fail "the service registered by hand was changed"
wine "$agent" uninstall >/dev/null 2>&1 || fail "the hand uninstall of the service failed"
expect_nothing_installed "a service registered by hand"
echo "test-installer-windows: a service registered by hand was refused ($((SECONDS - start)) s)"

setup /COLLECTOR_URL="$collector_url" /COLLECTOR_CA="$collector_ca"
[ "$setup_status" -eq 0 ] || fail "the install ended with status $setup_status"
for program in nimbora-agent.exe nimbora-console.exe uninstall.exe; do
  [ -f "$program_dir/$program" ] || fail "no $program in Program Files\\Nimbora"
done
[ ! -e "$program_dir/ncrypt.dll" ] || fail "the installer carries the stand-in ncrypt.dll"
[ "$(reg_value "$service_key" ImagePath)" = '"C:\Program Files\Nimbora\nimbora-agent.exe"' ] ||
  fail "the service runs $(reg_value "$service_key" ImagePath)"
environment=$(reg_value "$service_key" Environment)
for want in "NIMBORA_COLLECTOR_URL=$collector_url" "NIMBORA_COLLECTOR_CA=$collector_ca"; do
  grep -qF "$want" <<<"$environment" || fail "the service's environment lacks $want: $environment"
done
[ -f "$shortcut" ] || fail "no Start-menu entry"
while IFS='|' read -r name value; do
  [ "$(reg_value "$arp_key" "$name")" = "$value" ] ||
    fail "Apps & Features: $name is \"$(reg_value "$arp_key" "$name")\", not \"$value\""
done <<EOF_ARP
DisplayName|Nimbora
DisplayVersion|$version
Publisher|Nimbora
InstallLocation|C:\Program Files\Nimbora
UninstallString|"C:\Program Files\Nimbora\uninstall.exe"
QuietUninstallString|"C:\Program Files\Nimbora\uninstall.exe" /S
EOF_ARP
size_kb=$(($(reg_value "$arp_key" EstimatedSize)))
[ "$size_kb" -gt 1000 ] || fail "Apps & Features: EstimatedSize is $size_kb KB"
wait_for_state RUNNING 30
wait_for_lines "$wine_tmp/collector.log" "$registered" 1 60 ||
  fail "the installed service did not register with the collector within 60 s"
serial=$(serials)
echo "test-installer-windows: installed, running and registered as $serial ($((SECONDS - start)) s)"

# An upgrade without settings keeps the recorded ones; the restarted service calls home again
# with the same serial number.
calls=$(grep -Ec "$registered" <(tr -d '\r' <"$wine_tmp/collector.log"))
setup
[ "$setup_status" -eq 0 ] || fail "the upgrade ended with status $setup_status"
grep -qF 'Upgrading' <(tr -d '\r' <"$setup_log") || fail "the second run was not an upgrade"
[ "$(reg_value "$service_key" Environment)" = "$environment" ] ||
  fail "the upgrade changed the recorded settings: $(reg_value "$service_key" Environment)"
wait_for_state RUNNING 30
wait_for_lines "$wine_tmp/collector.log" "$registered" $((calls + 1)) 60 ||
  fail "the upgraded service did not call home within 60 s"
[ "$(serials)" = "$serial" ] || fail "the serial numbers changed: $(serials)"
echo "test-installer-windows: upgraded with the same serial number ($((SECONDS - start)) s)"

# An upgrade with a refused address fails and leaves the probe running as before.
setup /COLLECTOR_URL=http://127.0.0.1:1
[ "$setup_status" -ne 0 ] || fail "the upgrade took a refused address"
grep -qF 'NIMBORA_COLLECTOR_URL refused: not an https address' <(tr -d '\r' <"$setup_log") ||
  fail "the refused upgrade does not say why"
[ "$(reg_value "$service_key" Environment)" = "$environment" ] ||
  fail "the refused upgrade changed the recorded settings: $(reg_value "$service_key" Environment)"
wait_for_state RUNNING 30
[ "$(reg_value "$arp_key" DisplayVersion)" = "$version" ] || fail "the refused upgrade lost the entry"
echo "test-installer-windows: a refused upgrade left the probe as it was ($((SECONDS - start)) s)"

# The quiet uninstaller hands over to a copy of itself and returns at once: its work is done
# when the Apps & Features entry and the folder are gone.
uninstall() {  # [options...]
  wine "$program_dir/uninstall.exe" /S "$@" >/dev/null 2>&1 || fail "the uninstaller ended with status $?"
  local deadline=$((SECONDS + 120))
  while wine reg query "$arp_key" >/dev/null 2>&1 || [ -e "$program_dir" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the uninstaller did not finish within 120 s"
    sleep 1
  done
  expect_nothing_installed "uninstall $*"
}
uninstall
[ -f "$drive/ProgramData/Nimbora/NBStore.db" ] || fail "the uninstaller removed the data folder"
echo "test-installer-windows: uninstalled, the data folder kept ($((SECONDS - start)) s)"

# Installed again over the kept data folder it is the same probe; /REMOVEDATA then takes the
# data folder too.
calls=$(grep -Ec "$registered" <(tr -d '\r' <"$wine_tmp/collector.log"))
setup /COLLECTOR_URL="$collector_url" /COLLECTOR_CA="$collector_ca"
[ "$setup_status" -eq 0 ] || fail "the install after an uninstall ended with status $setup_status"
wait_for_lines "$wine_tmp/collector.log" "$registered" $((calls + 1)) 60 ||
  fail "the service installed again did not call home within 60 s"
[ "$(serials)" = "$serial" ] || fail "installed again, the probe has new serial numbers: $(serials)"
uninstall /REMOVEDATA
[ ! -e "$drive/ProgramData/Nimbora" ] || fail "/REMOVEDATA left $(ls "$drive/ProgramData/Nimbora")"
echo "test-installer-windows: installed again as the same probe, uninstalled with its data;" \
  "passed in $((SECONDS - start)) s"
