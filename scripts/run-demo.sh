#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tries tarvik-sms on this machine: installs the Debian packages that are
# missing, builds the three programs (in build-demo/), starts the demo
# gateway on loopback with a throwaway account and opens the window on it.
# Closing the window stops the gateway.  Without a display ($DISPLAY and
# $WAYLAND_DISPLAY unset) it makes the same send with tarvik-sms-send.
# With --tls the gateway serves HTTPS with a throwaway CA and certificate,
# and the client verifies it against that CA.  With --serve it only runs
# the gateway, until Ctrl-C.  While the gateway runs, the command printed
# sends through it from a second terminal, with the run's settings file.
#   scripts/run-demo.sh [--tls] [--serve] [--jobs N]
# --jobs: build jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.bash

say() { printf 'run-demo: %s\n' "$*"; }
die() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

tls=
serve=
while (($#)); do
  case "$1" in
    --tls) tls=yes; shift ;;
    --serve) serve=yes; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -h|--help) sed -n '3,14p' "$0"; exit 0 ;;
    *) printf "run-demo: unknown option '%s'\n" "$1" >&2; sed -n '3,14p' "$0" >&2; exit 2 ;;
  esac
done
use_jobs run-demo.sh

scripts/setup-deps.sh run

# A build of its own: no tests (their libraries are not needed to try the
# programs), optimised.
build=build-demo
mkdir -p "$build"
log=$build/build.log
say "building in $build/ (log: $log)"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$build" --target tarvik-sms tarvik-sms-send tarvik-gateway-demo; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  die "the build failed; the whole log is in $log"
fi

program() {
  local found
  found=$(find "$build" -type f -name "$1" -perm -u+x -print -quit)
  [[ -n $found ]] || die "built no $1 in $build/"
  printf '%s\n' "$found"
}
window=$(program tarvik-sms)
sender=$(program tarvik-sms-send)
gateway=$(program tarvik-gateway-demo)

# The Chinese texts need a UTF-8 locale; C.UTF-8 is always there.
if [[ $(locale charmap 2>/dev/null) != UTF-8 ]]; then
  export LC_ALL=C.UTF-8
fi

# Everything secret lives in a private folder that goes away on exit.
umask 077
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-demo.XXXXXXXX")
chmod 700 "$tmp"
gateway_pid=
cleanup() {
  if [[ -n $gateway_pid ]] && kill -0 "$gateway_pid" 2>/dev/null; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
    say "demo gateway stopped"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

user=demo
tel=13800000000
# 12 random bytes: 16 base64 characters, made alphanumeric.
password=$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')
printf '%s\n' "$password" >"$tmp/password"

# A CA that lives as long as this run, and a certificate from it for
# 127.0.0.1; the CA's key never leaves the private folder.
tls_args=()
if [[ -n $tls ]]; then
  say "making a throwaway CA and a certificate for 127.0.0.1"
  if ! {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj '/CN=tarvik-sms demo CA' -keyout "$tmp/ca.key" -out "$tmp/ca.crt" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' \
      -keyout "$tmp/server.key" -out "$tmp/server.csr" &&
    printf '%s\n' 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
      'extendedKeyUsage=serverAuth' 'subjectAltName=IP:127.0.0.1' >"$tmp/server.ext" &&
    openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" -days 1 \
      -extfile "$tmp/server.ext" -out "$tmp/server.crt"
  } >"$tmp/openssl.log" 2>&1; then
    cat "$tmp/openssl.log" >&2
    die "openssl could not make the certificates"
  fi
  tls_args=(--tls-cert "$tmp/server.crt" --tls-key "$tmp/server.key")
fi

# Starts the gateway on the port given, its standard output to the file
# given or, without one, to ours; true once it listens.
start_gateway() {
  local port=$1 out=${2:-}
  local args=(--listen "127.0.0.1:$port" --user "$user" --password-file "$tmp/password" "${tls_args[@]}")
  : >"$tmp/gateway.log"
  if [[ -n $out ]]; then
    "$gateway" "${args[@]}" >"$out" 2>"$tmp/gateway.log" &
  else
    "$gateway" "${args[@]}" 2>"$tmp/gateway.log" &
  fi
  gateway_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$tmp/gateway.log" && return 0
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=
  return 1
}

if [[ -n $serve || -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  gateway_out=  # accepted messages show in this terminal
else
  gateway_out=$tmp/accepted
fi
# 8080 when it is free, else whatever port the system picks.
if ! start_gateway 8080 "$gateway_out"; then
  grep -q 'cannot listen' "$tmp/gateway.log" || { cat "$tmp/gateway.log" >&2; die "the demo gateway did not start"; }
  say "port 8080 is taken; letting the system pick another"
  start_gateway 0 "$gateway_out" || { cat "$tmp/gateway.log" >&2; die "the demo gateway did not start"; }
fi
url=$(sed -n 's|.*listening on \(https\{0,1\}://[^/]*\)/sdk/send.*|\1|p' "$tmp/gateway.log" | head -n 1)
[[ -n $url ]] || die "cannot tell where the demo gateway listens"
# The plain address keeps the settings' traditional HOST:PORT form.
if [[ -n $tls ]]; then address=$url; else address=${url#http://}; fi

settings=$tmp/tarvik-sms.conf
{
  printf '%s\n' '[gateway]' "address = $address" 'codepage = UTF-8' 'success_reply = 0'
  [[ -z $tls ]] || printf '%s\n' "cafile = $tmp/ca.crt"
} >"$settings"
cat >>"$settings" <<EOF
[start]
user = $user
password = "$password"
tel = $tel
EOF

say "demo gateway on $url/sdk/send, account '$user' with a fresh password"
[[ -z $tls ]] || say "the client trusts the throwaway CA through 'cafile' in its settings and verifies the certificate"
# The settings file holds the address, the account, its password and the
# recipient, so that a send needs nothing else; it lasts as long as the run.
say_second_terminal() {
  say "to send through it from a second terminal while it runs:"
  printf "  %q --config %q --message '你好'\n" "$(realpath "$sender")" "$(realpath "$settings")"
}
if [[ -n $serve ]]; then
  say_second_terminal
  say "accepted messages show here; Ctrl-C stops the gateway"
  status=0
  wait "$gateway_pid" || status=$?
  gateway_pid=
  # Ctrl-C reaches the gateway too: ended by a signal, it was stopped.
  ((status == 0 || status > 128)) || die "the demo gateway ended with exit status $status"
  say "demo gateway stopped"
elif [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  say_second_terminal
  say "opening the window: type a message and press 发送短信 (Alt+L); close the window to stop"
  "$window" --config "$settings"
else
  say "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): sending the same message with tarvik-sms-send"
  if [[ -z $tls ]]; then
    say "\$ tarvik-sms-send --config <settings> --message '你好，世界'"
    "$sender" --config "$settings" --message '你好，世界'
  else
    # Of the trace, only the line on the TLS session (and any error): the
    # request and reply lines are left out.
    say "\$ tarvik-sms-send --config <settings> --message '你好，世界' --trace   (TLS line shown)"
    status=0
    "$sender" --config "$settings" --message '你好，世界' --trace 2>"$tmp/trace" || status=$?
    grep -v '^[<>] ' "$tmp/trace" >&2 || true
    ((status == 0)) || die "the send failed (exit status $status)"
  fi
  say "the demo gateway printed:"
  cat "$tmp/accepted"
  [[ -s $tmp/accepted ]] || die "the demo gateway accepted no message"
fi
