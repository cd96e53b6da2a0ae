# Sourced by the end-to-end scripts.

# Polls until the file holds at least <count> lines matching the pattern, for at most the given
# seconds. Carriage returns (of Windows programs' output) are not part of a line.
wait_for_lines() {  # <file> <extended regex> <count> <seconds>
  local deadline=$((SECONDS + $4))
  until [ "$({ tr -d '\r' <"$1"; } 2>/dev/null | grep -Ec "$2" || true)" -ge "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}
