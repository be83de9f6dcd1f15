#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything and runs the test suite.
#   scripts/test.sh [--jobs N]              optimised build with debug info, in build/
#   scripts/test.sh [--jobs N] --sanitize   AddressSanitizer (with LeakSanitizer) and UBSan, in build-asan/
# --jobs: build jobs and tests at once (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

sanitize=OFF
build=build
while (($#)); do
  case "$1" in
    --sanitize) sanitize=ON; build=build-asan; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,6p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs test.sh

scripts/setup-deps.sh test

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"

export QT_QPA_PLATFORM=offscreen
if [[ $sanitize == ON ]]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs"
