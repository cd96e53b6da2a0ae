#!/usr/bin/env bash
# Builds everything (dependencies included) and runs every test, end-to-end tests too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
./scripts/build.sh "$build"

# The end-to-end tests run the agent, whose status API needs 127.0.0.1:9898 to itself; with the
# port taken each of them would wait for the agent in vain, so say so once and stop.
status_port=9898
while read -r _ _ _ local _ process; do
  case $local in
    "127.0.0.1:$status_port" | "0.0.0.0:$status_port" | "*:$status_port" | "[::]:$status_port" | \
      "[::ffff:127.0.0.1]:$status_port") ;;
    *) continue ;;
  esac
  holder="another program"
  if [[ $process =~ \(\(\"([^\"]*)\",pid=([0-9]+) ]]; then
    holder="${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
  fi
  echo "test: port 127.0.0.1:$status_port, which the end-to-end tests need for the agent's" \
       "status API, is held by $holder; stop it and run the tests again." >&2
  exit 1
done < <(ss -Hltnp "sport = :$status_port")

cd "$build"
ctest -j "$(nproc)" --output-on-failure
