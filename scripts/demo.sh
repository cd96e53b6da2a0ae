#!/usr/bin/env bash
# The agent's main job on one machine: the development collector on 127.0.0.1 with sample
# loopback targets (scripts/demo-targets.json), and the agent run interactively against it.
# Nothing leaves the machine. State stays in demo-data/ of the checkout; delete it to start over.
# Ctrl+C stops both.
set -euo pipefail

build=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
./scripts/build.sh "$build"
case $build in /*) ;; *) build=$root/$build ;; esac
agent=$build/cmd/service/nimbora-agent
collector=$build/tools/collector/nimbora-dev-collector

data=$root/demo-data
state=$data/collector-state
# Other ports where 8443 or 8088 are taken; the sample targets follow them.
collector_port=${NIMBORA_DEMO_COLLECTOR_PORT:-8443}
web_port=${NIMBORA_DEMO_WEB_PORT:-8088}
collector_address=127.0.0.1:$collector_port
web_address=127.0.0.1:$web_port
dns_address=127.0.0.153:53
mkdir -p "$data"
targets=$data/targets.json
sed -e "s#127\.0\.0\.1:8088#$web_address#g" -e "s#\"port\": \"8443\"#\"port\": \"$collector_port\"#" \
  "$root/scripts/demo-targets.json" > "$targets"

collector_args=(--listen "$collector_address" --state "$state"
                --targets "$targets" --web-listen "$web_address" --show-metrics)
if [ "$(id -u)" = 0 ]; then
  collector_args+=(--dns-listen "$dns_address")
else
  echo "demo: not root, so no DNS responder on $dns_address (port 53) and no ICMP:" \
       "the DNS and ping targets will report failures" >&2
fi

# Both programs run in sessions of their own, so the terminal's Ctrl+C reaches only this script,
# which then stops each of them exactly once. The collector's lines are marked so they stand out
# from the agent's log lines.
setsid "$collector" "${collector_args[@]}" \
  > >(trap '' INT; exec sed -u 's/^/[collector] /') 2>&1 &
collector_pid=$!
agent_pid=

stop_all() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -INT "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'stop_all; exit 0' INT
trap 'stop_all; exit 143' TERM

# The collector makes its CA on first start; wait until it accepts connections.
for _ in $(seq 100); do
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    wait "$collector_pid" || true
    echo "demo: the development collector did not start (see its lines above)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/${collector_address%:*}/${collector_address##*:}") 2>/dev/null; then
    break
  fi
  sleep 0.2
done

cat <<TEXT

Nimbora demo: collector https://$collector_address, agent data in demo-data/Nimbora
  (text log logs/agent.log, database NBStore.db). What to watch:
  - [collector] callhome ... -> 200      the probe registers (at once, then every 30 s)
  - [collector] targets ... targets=8     the agent fetches its targets (every 30 s)
  - [collector] web / dns lines           the agent's HTTP and DNS checks
  - [collector] metrics ... accepted=8    the results of a check round (every 30 s; the first
                                          round with targets comes 30 to 60 s after start),
                                          followed by one line per target: up or down, and why
  Status API meanwhile: curl http://127.0.0.1:9898/status
  Ctrl+C stops both.

TEXT

export ProgramData=$data
export NIMBORA_COLLECTOR_URL=https://$collector_address
export NIMBORA_COLLECTOR_CA=$state/ca.pem
export NIMBORA_PING_PROBE_ADDRESS=127.0.0.1
unset INVOCATION_ID
setsid "$agent" &
agent_pid=$!
# Ctrl+C interrupts this wait; the trap hands it on to the agent and stops the collector.
wait "$agent_pid" || true
