#!/usr/bin/env bash
# Tries tarvik-sms on this machine: installs the Debian packages that are
# missing, builds the three programs (in build-demo/), starts the demo
# gateway on loopback with a throwaway account and opens the window on it.
# Closing the window stops the gateway.  Without a display ($DISPLAY and
# $WAYLAND_DISPLAY unset) it makes the same send with tarvik-sms-send.
#   scripts/run-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'run-demo: %s\n' "$*"; }
die() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

case "${1:-}" in
  '') ;;
  -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
  *) sed -n '2,7p' "$0" >&2; exit 2 ;;
esac

scripts/setup-deps.sh run

# A build of its own: no tests (their libraries are not needed to try the
# programs), optimised.
build=build-demo
mkdir -p "$build"
log=$build/build.log
say "building in $build/ (log: $log)"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$build" -j"$(nproc)" --target tarvik-sms tarvik-sms-send tarvik-gateway-demo; } >"$log" 2>&1; then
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

# Starts the gateway on the port given, its standard output to the file
# given or, without one, to ours; true once it listens.
start_gateway() {
  local port=$1 out=${2:-}
  local args=(--listen "127.0.0.1:$port" --user "$user" --password-file "$tmp/password")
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

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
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
address=$(sed -n 's|.*listening on http://\([^/]*\)/sdk/send.*|\1|p' "$tmp/gateway.log" | head -n 1)
[[ -n $address ]] || die "cannot tell where the demo gateway listens"

settings=$tmp/tarvik-sms.conf
cat >"$settings" <<EOF
[gateway]
address = $address
codepage = UTF-8
[start]
user = $user
password = "$password"
tel = $tel
EOF

say "demo gateway on http://$address/sdk/send, account '$user' with a fresh password"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  say "opening the window: type a message and press 发送短信 (Alt+L); close the window to stop"
  "$window" --config "$settings"
else
  say "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): sending the same message with tarvik-sms-send"
  say "\$ tarvik-sms-send --config <settings> --message '你好，世界'"
  "$sender" --config "$settings" --message '你好，世界'
  say "the demo gateway printed:"
  cat "$tmp/accepted"
  [[ -s $tmp/accepted ]] || die "the demo gateway accepted no message"
fi
