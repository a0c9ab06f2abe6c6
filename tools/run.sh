#!/usr/bin/env bash
# Builds Vintrel and starts it (with the stand-in server beside it). Extra arguments go to the program,
# for example: tools/run.sh --hidden
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/Vintrel "$@"
