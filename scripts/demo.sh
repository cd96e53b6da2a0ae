#!/usr/bin/env bash
# Runs the agent interactively with its data under demo-data/ of the checkout. Ctrl+C stops it.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
mkdir -p demo-data
export ProgramData="$PWD/demo-data"
echo "Agent data: $ProgramData/Nimbora (log: logs/agent.log, database: NBStore.db)"
exec "$build/cmd/service/nimbora-agent"
