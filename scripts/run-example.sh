#!/usr/bin/env bash
# Builds tavik and runs it on an example application: scripts/run-example.sh [example] [flags]
# (default: site, the example web app). Extra flags go to `tavik serve`, e.g. --watch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
EXAMPLE=${1:-site}
shift || true
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target tavik
exec "$BUILD_DIR/tavik" serve "examples/$EXAMPLE/main.tavik" "$@"
