#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks (Release, in build-bench/) and runs them: our MD5
# against OpenSSL's, one PostForm exchange against libcurl's (plain and
# https; and one https send as a process against curl), the system calls
# of one exchange on both sides, the window's start against a bare Qt
# window (under Xvfb) and its log's append cost, tarvik-sms-send against
# the curl command line (a large message; a batch through the demo gateway,
# also one at a time and at 8 and 32 with its journal on disk; batches of 1
# and 10 records against a single send; a rerun of a completed batch against
# md5sum of its files),
# the sender's peak memory for a 1 GiB reply, a 16 MiB reply against curl,
# and the time to store 100,000 cookies.  The ratio lines come last.
#   scripts/bench.sh [--exchanges N] [--batch-records N] [--nagle] [--jobs N]
# --exchanges: exchanges per client (default 3000); --batch-records: records
# of the batch run (default 10000); --nagle: also print the socket-option
# comparison (two-piece request under Nagle / delayed ACK); --jobs: build
# jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

exchanges=3000
batch_records=10000
nagle=0
while (($#)); do
  case "$1" in
    --exchanges) exchanges=${2:?--exchanges needs a number}; shift 2 ;;
    --batch-records) batch_records=${2:?--batch-records needs a number}; shift 2 ;;
    --nagle) nagle=1; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,18p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
use_jobs bench.sh

scripts/setup-deps.sh bench
build=build-bench
cmake -S . -B "$build" -DTARVIK_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target md5_bench exchange_bench tls_bench connect_bench >/dev/null
cmake --build "$build" --target tarvik-sms bare_window start_bench log_bench >/dev/null
cmake --build "$build" --target cli_bench tarvik-sms-send tarvik-gateway-demo >/dev/null
cmake --build "$build" --target reply_memory_bench cookie_bench >/dev/null
md5=$build/bench/md5_bench
exchange=$build/bench/exchange_bench
tls=$build/bench/tls_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-bench.XXXXXX")
server_pid=
xvfb_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== MD5: ours against OpenSSL =="
"$md5" | tee "$work/md5.txt" | grep -v '^md5 ratio' || true

echo "== one PostForm exchange: ours against libcurl =="
"$exchange" --exchanges "$exchanges" | tee "$work/exchange.txt" | grep -v '^exchange ratio' || true

echo "== one https PostForm exchange: ours against libcurl; one https send as a process against curl =="
"$tls" --exchanges "$((exchanges / 3 > 0 ? exchanges / 3 : 1))" --sender "$build/cli/tarvik-sms-send" | tee "$work/tls.txt" | grep -v '^https ratio' || true

echo "== a name whose first address is black-holed: ours against libcurl's happy eyeballs =="
"$build/bench/connect_bench" | tee "$work/connect.txt" | grep -v '^connect ratio' || true

if ((nagle)); then
  echo "== request in two pieces: socket options (raw clients, same bytes as ours) =="
  "$exchange" --nagle --exchanges "$exchanges"
fi

# System calls of one exchange: a server in its own process, so that strace
# sees the client alone; each count is the set-up and warm-up run (--one
# none) subtracted from the same run plus one exchange, the least of three.
echo "== system calls of one exchange (strace -f -c) =="
mkfifo "$work/server-in"
"$exchange" --serve <"$work/server-in" >"$work/port" &
server_pid=$!
exec 3>"$work/server-in"  # the server runs until this closes
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -1 "$work/port")
[[ $port =~ ^[0-9]+$ ]] || { echo "bench.sh: the loopback server did not start" >&2; exit 1; }

count_calls() {  # mode -> total system calls of the run
  local best= n
  for _ in 1 2 3; do
    strace -f -qq -c -U calls,name -o "$work/strace.txt" "$exchange" --one "$1" --port "$port"
    n=$(awk '$2 == "total" { print $1 }' "$work/strace.txt")
    [[ -z $best || $n -lt $best ]] && best=$n
  done
  echo "$best"
}
base=$(count_calls none)
ours=$(( $(count_calls ours) - base ))
curl=$(( $(count_calls curl) - base ))
echo "set-up and warm-up alone: $base system calls"
for mode in ours curl; do
  echo "-- one exchange, $mode:"
  strace -f -qq -e trace='!futex' -o "$work/trace-$mode.txt" "$exchange" --one "$mode" --port "$port"
  # The last exchange's calls: from its socket() to the close() of that socket.
  sed -E 's/^[0-9]+ +//' "$work/trace-$mode.txt" | awk '
    /^socket\(AF_INET/ { n = NR; fd = $NF }
    { line[NR] = $0 }
    END { for (i = n; i <= NR; i++) { print "   " line[i]; if (line[i] ~ "^close\\(" fd "\\)") break } }' | cut -c1-110
done
exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=

# The window: start to mapped on an X server of our own (no window manager,
# so that the map is seen on the root window), and the log's append cost.
echo "== window: start to mapped against a bare Qt window (Xvfb) =="
display=99
while [[ -e /tmp/.X$display-lock || -e /tmp/.X11-unix/X$display ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
: >"$work/empty.conf"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work" \
  "$build/bench/start_bench" --program "$build/app/tarvik-sms" --bare "$build/bench/bare_window" \
  -- --config "$work/empty.conf" | tee "$work/start.txt" | grep -v '^start .*ratio' || true
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=
echo "== window: one reply line appended to a short and a long log (offscreen) =="
"$build/bench/log_bench" 2>/dev/null | tee "$work/log.txt" | grep -v '^log append ratio' || true

# The command-line sender as a process against the curl command line.
echo "== tarvik-sms-send: a large message against curl posting the same body =="
"$build/bench/cli_bench" large --sender "$build/cli/tarvik-sms-send" |
  tee "$work/large.txt" | grep -v '^large message ratio' || true
echo "== tarvik-sms-send --batch, journal on disk: --parallel 1, 8 and 32 against curl, with flushes a record =="
: >"$work/journal.txt"
for run in "1 10000 3" "8 10000 3" "8 100000 2" "32 10000 3" "32 100000 2"; do
  read -r parallel records runs <<<"$run"
  "$build/bench/cli_bench" journal --sender "$build/cli/tarvik-sms-send" \
    --gateway-demo "$build/demo-gateway/tarvik-gateway-demo" --parallel "$parallel" --records "$records" \
    --runs "$runs" 2>/dev/null | tee -a "$work/journal.txt" | grep -v '^journal ratio' || true
done
echo "== tarvik-sms-send --batch: $batch_records records at --parallel 8 against curl --parallel =="
"$build/bench/cli_bench" batch --sender "$build/cli/tarvik-sms-send" \
  --gateway-demo "$build/demo-gateway/tarvik-gateway-demo" --records "$batch_records" 2>/dev/null |
  tee "$work/batch.txt" | grep -v '^batch ratio' || true
echo "== tarvik-sms-send --batch: 1 and 10 records at --parallel 8 against our single send and curl =="
"$build/bench/cli_bench" small-batch --sender "$build/cli/tarvik-sms-send" \
  --gateway-demo "$build/demo-gateway/tarvik-gateway-demo" 2>/dev/null |
  tee "$work/small-batch.txt" | grep -v '^small batch ratio' || true
echo "== tarvik-sms-send --batch: a rerun of a completed batch against md5sum of its files =="
for records in 10000 100000; do
  "$build/bench/cli_bench" rerun --sender "$build/cli/tarvik-sms-send" --records "$records" 2>/dev/null
done | tee "$work/rerun.txt" | grep -v '^rerun ratio' || true
echo "== the sender's peak memory for a 1 GiB reply; a 16 MiB reply against curl (max_reply_bytes raised to fit) =="
"$build/bench/reply_memory_bench" | tee "$work/reply.txt" | grep -v '^reply memory ratio' || true
echo "== cookies: distinct ones stored, the oldest dropped past the limits =="
"$build/bench/cookie_bench" | tee "$work/cookie.txt" | grep -v '^cookie ratio' || true

echo "== ratios =="
grep '^md5 ratio' "$work/md5.txt"
grep '^exchange ratio' "$work/exchange.txt"
grep '^https ratio' "$work/tls.txt"
grep '^connect ratio' "$work/connect.txt"
echo "syscalls per exchange: ours $ours, libcurl $curl"
grep '^start .*ratio' "$work/start.txt"
grep '^log append ratio' "$work/log.txt"
grep '^large message ratio' "$work/large.txt"
grep '^journal ratio' "$work/journal.txt"
grep '^batch ratio' "$work/batch.txt"
grep '^small batch ratio' "$work/small-batch.txt"
grep '^rerun ratio' "$work/rerun.txt"
grep '^reply memory ratio' "$work/reply.txt"
grep '^cookie ratio' "$work/cookie.txt"
