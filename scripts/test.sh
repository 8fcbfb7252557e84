#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in the normal and the sanitizer
# (ASan+UBSan) builds, and the tests of the mount and of the conversion, which run on several
# threads, in the thread-sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

orvel_install_deps

# The mount runs as a process of its own, whose sanitizer reports no test sees: every
# instrumented process writes its reports here, and any report fails the run.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/*
    echo "Sanitizer reports above (build $1)" >&2
    exit 1
  fi
}

orvel_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$(nproc)"

orvel_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
check_reports build-sanitize

# The suites that hold the mount's, the conversion's and the concurrent reads' tests.
ORVEL_TARGETS="tools_tests items_tests" orvel_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TSAN=ON
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -R 'Fuse|Reencrypt|Concurrent'
check_reports build-tsan
