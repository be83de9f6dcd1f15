#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, AddressSanitizer with LeakSanitizer,
# UBSan) in build-fuzz/ and runs each for a bounded time on a copy of its
# seed corpus; fails on any crash, leak, timeout or out-of-memory.
#   scripts/fuzz.sh [--seconds N] [--jobs N]
# --seconds: per target (default 60); --jobs: build jobs, and targets run at
# once (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores).
# Installs what is missing (scripts/setup-deps.sh test brings clang and its runtime).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

seconds=60
while (($#)); do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,9p' "$0"; exit 0 ;;
    *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs fuzz.sh
scripts/setup-deps.sh test
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "fuzz.sh: --seconds takes a positive number" >&2; exit 2; }

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/setup-deps.sh test)" >&2; exit 1; }
done

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DTARVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_all

# Target and the longest input worth trying: the reply reader's must pass
# the 16384-byte line limit, the code page's the 4096-byte conversion buffer.
targets=(fuzz_reply_reader fuzz_form_body fuzz_reply_decoder fuzz_cookie_parser
         fuzz_settings fuzz_gateway_address fuzz_codepage fuzz_options fuzz_batch)
declare -A max_len=([fuzz_reply_reader]=20000 [fuzz_form_body]=4096 [fuzz_reply_decoder]=4096
                    [fuzz_cookie_parser]=8192 [fuzz_settings]=4096 [fuzz_gateway_address]=512
                    [fuzz_codepage]=12000 [fuzz_options]=2048 [fuzz_batch]=4096)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# -timeout: memory byte sources never wait, so no input should take more
# than a moment; ten seconds means a hang.
run_one() {
  local t=$1
  mkdir -p "$scratch/$t/corpus"
  cp -r "fuzz/corpus/$t/." "$scratch/$t/corpus/"
  set +e
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t/" "$scratch/$t/corpus" >"$scratch/$t/log" 2>&1
  echo $? >"$scratch/$t/rc"
}

# In parallel, never more at once than the job count (nor than targets),
# so that the whole run takes about ceil(targets / jobs) times --seconds.
at_once=$jobs
((at_once > ${#targets[@]})) && at_once=${#targets[@]}
running=0
for t in "${targets[@]}"; do
  if ((running >= at_once)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${targets[@]}"; do
  rc=$(cat "$scratch/$t/rc")
  runs=$(grep -Eo '^Done [0-9]+ runs' "$scratch/$t/log" | grep -Eo '[0-9]+' || true)
  mapfile -t found < <(find "$scratch/$t" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [[ $rc == 0 && ${#found[@]} == 0 && -n $runs ]]; then
    echo "$t: ${runs} runs in ${seconds} s, findings: 0"
  else
    status=1
    echo "$t: ${runs:-no} runs, exit status $rc, findings: ${#found[@]} (FAILED)"
    grep -E 'ERROR|SUMMARY|runtime error|check failed|Test unit written|Base64' "$scratch/$t/log" | head -20 | sed 's/^/  /'
    if ((${#found[@]})); then
      mkdir -p "$build/findings"
      for f in "${found[@]}"; do cp "$f" "$build/findings/$t-$(basename "$f")"; done
      echo "  inputs kept in $build/findings/; replay: $build/fuzz/$t $build/findings/<file>"
    fi
  fi
done
exit "$status"
