# Sourced by the end-to-end scripts.

# The programs under test, from the build folders given to the script (or the usual ones):
# sets windows_build, linux_build, agent (nimbora-agent.exe) and collector.
e2e_programs() {  # [Windows build dir] [Linux build dir]
  windows_build=${1:-build-windows}
  linux_build=${2:-build}
  agent=$(realpath "$windows_build/cmd/service/nimbora-agent.exe")
  collector=$(realpath "$linux_build/tools/collector/nimbora-dev-collector")
}

# Polls until the file holds at least <count> lines matching the pattern, for at most the given
# seconds. Carriage returns (of Windows programs' output) are not part of a line.
wait_for_lines() {  # <file> <extended regex> <count> <seconds>
  local deadline=$((SECONDS + $4))
  until [ "$({ tr -d '\r' <"$1"; } 2>/dev/null | grep -Ec "$2" || true)" -ge "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}
