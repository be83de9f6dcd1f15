#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One command-line send under valgrind's memcheck, against the demo gateway
# on loopback: fails on any memory error or definite or indirect leak, and
# when the send itself does not succeed.
#   scripts/valgrind-send.sh [--build DIR] [--jobs N]
# Builds tarvik-sms-send and tarvik-gateway-demo in DIR (default build/,
# configured here if it is not yet; not a sanitizer build) with N jobs
# (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores).  Installs what
# is missing through scripts/setup-deps.sh test, which brings valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

build=build
while (($#)); do
  case "$1" in
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,10p' "$0"; exit 0 ;;
    *) echo "valgrind-send.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs valgrind-send.sh
scripts/setup-deps.sh test

command -v valgrind >/dev/null || { echo "valgrind-send.sh: valgrind is missing (scripts/setup-deps.sh test)" >&2; exit 1; }
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarvik-sms-send tarvik-gateway-demo >/dev/null
send=$build/cli/tarvik-sms-send
gateway=$build/demo-gateway/tarvik-gateway-demo

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-valgrind.XXXXXX")
chmod 700 "$work"
gateway_pid=
cleanup() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway account: the gateway checks the name and the password digest.
password="vg-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077; printf '%s\n' "$password" >"$work/password")

"$gateway" --listen 127.0.0.1:0 --user demo --password-file "$work/password" \
  >"$work/gateway.out" 2>"$work/gateway.err" &
gateway_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -nE 's|.*listening on http://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$work/gateway.err" | head -1)
  [[ -n $port ]] && break
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "valgrind-send.sh: the demo gateway did not start" >&2
  cat "$work/gateway.err" >&2
  exit 1
fi

(umask 077; cat >"$work/settings.ini" <<EOF
[gateway]
address = 127.0.0.1:$port
codepage = UTF-8
[start]
user = demo
password = "$password"
tel = 13800000000
EOF
)

# Exit status 99 is valgrind's own, so that it cannot be taken for the
# sender's (1: the exchange failed).
set +e
timeout 300 valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --track-origins=yes --log-file="$work/valgrind.log" \
  "$send" --config "$work/settings.ini" --message "valgrind 检查：一条短信 ✓" >"$work/send.out" 2>"$work/send.err"
rc=$?
set -e

cat "$work/send.out"
if [[ $rc -ne 0 ]]; then
  if [[ $rc -eq 99 ]]; then
    echo "valgrind-send.sh: valgrind found errors in one send:" >&2
  elif [[ $rc -eq 124 ]]; then
    echo "valgrind-send.sh: the send under valgrind did not finish in 300 s" >&2
  else
    echo "valgrind-send.sh: the send failed (exit status $rc):" >&2
    cat "$work/send.err" >&2
  fi
  cat "$work/valgrind.log" >&2
  exit 1
fi
if [[ -s $work/valgrind.log ]]; then
  # --quiet leaves only errors in the log; anything there is a finding.
  echo "valgrind-send.sh: valgrind reported:" >&2
  cat "$work/valgrind.log" >&2
  exit 1
fi
echo "valgrind: one send of tarvik-sms-send, no errors, no definite or indirect leaks"
