#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; only the missing ones.
# Safe to run again. Packages are listed here and nowhere else.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config git
  # the fuzz harnesses: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # nm and objcopy: the build renames clashing symbols in a static archive
  binutils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # text
  libutf8proc-dev libre2-dev libabsl-dev tzdata
  # HTTP, JSON, URLs
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libarchive-dev zlib1g-dev
  # backups: ISA-L's inflate reads them back several times faster than zlib
  libisal-dev
  # the kovra shell's line editing and history (BSD licence)
  libedit-dev
  # crypto
  libssl-dev libsodium-dev libargon2-dev libcrypt-dev libsecret-1-dev
  # SQL servers and their client libraries
  libpq-dev postgresql libmariadb-dev mariadb-server
  # database engine benchmarks: peers compared side by side
  libsqlite3-dev liblmdb-dev
  # images
  libjpeg62-turbo-dev libpng-dev libgif-dev
  # browser tests of the runtime script
  nodejs chromium
  # end-to-end tests
  curl procps
  # RPC: protocol compiler, gRPC and its code generator
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # servers started by tests
  redis-server redis-tools
  # the deployment guide's test: nginx in front of two servers, its TLS certificate made by
  # openssl, the guide's log rotation run by logrotate
  nginx-light openssl logrotate
)

# One query for the whole list: a run with nothing missing costs a fraction of a second.
declare -A installed=()
while read -r name state; do
  [ "$state" = "installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
