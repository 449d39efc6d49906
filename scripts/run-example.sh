#!/usr/bin/env bash
# Builds tavik and runs it on an example application: scripts/run-example.sh [example] [flags]
# (default: notes, the example web app over the embedded Kovra database). Extra flags go to
# `tavik serve`, e.g. --watch.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
EXAMPLE=${1:-notes}
shift || true
# The notes example reads its database password from its .env: a random one, made once,
# readable by this user only.
if [[ $EXAMPLE == notes && ! -f examples/notes/.env ]]; then
  (umask 077 && printf 'KOVRA_PASSWORD=%s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
    >examples/notes/.env)
fi
# Configured once; after that the build itself re-runs CMake when a list file changes.
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target tavik
exec "$BUILD_DIR/tavik" serve "examples/$EXAMPLE/main.tavik" "$@"
