#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in the normal and the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

orvel_install_deps

orvel_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$(nproc)"

orvel_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
