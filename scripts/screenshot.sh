#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Takes a screenshot of the tarvik-sms window under Xvfb with a window
# manager, so that the title bar shows, and prints the window's real title
# as X holds it.  Builds nothing: run it on a finished build.
#
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT.png] [-- extra tarvik-sms options]
#
# Installs what it needs (scripts/setup-deps.sh screenshot): Xvfb, xdotool, xprop and xwininfo (x11-utils), import (ImageMagick),
# and xfwm4 with dbus-daemon (it honours the window's "no maximise button"
# hint) or else openbox (which shows a maximise button regardless).
# SCREENSHOT_WM=openbox or SCREENSHOT_WM=xfwm4 picks one.
# SCREENSHOT_SEND=1 then presses Alt+L against a port that refuses the
# connection and takes a second screenshot, OUTPUT-report.png, of the error
# report's box.
set -eu

build=${1:-build}
out=${2:-$build/screenshot.png}
[ $# -ge 2 ] && shift 2 || shift $#
[ "${1:-}" = "--" ] && shift

program=$build/app/tarvik-sms
[ -x "$program" ] || { echo "screenshot.sh: no $program; build the tarvik-sms target first" >&2; exit 1; }
"$(dirname "$0")/setup-deps.sh" screenshot
for tool in Xvfb xdotool xprop xwininfo import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid= bus_pid= wm_pid= app_pid=
cleanup() {
  for pid in $app_pid $wm_pid $bus_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A free display: the first number without a lock file or socket.
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
i=0
until xprop -root >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -le 50 ] || { echo "screenshot.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done

wm=${SCREENSHOT_WM:-}
if [ -z "$wm" ]; then
  if command -v xfwm4 >/dev/null && command -v dbus-daemon >/dev/null; then wm=xfwm4; else wm=openbox; fi
fi
if [ "$wm" = xfwm4 ]; then
  # xfwm4 keeps its settings in xfconfd, reached over a session bus of our
  # own; xfconfd ends with the bus.
  dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/dbus.log" 2>&1 &
  bus_pid=$!
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  export NO_AT_BRIDGE=1
  i=0
  until [ -S "$work/bus" ]; do
    i=$((i + 1)); [ $i -le 50 ] || { echo "screenshot.sh: dbus-daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  xfwm4 --compositor=off --sm-client-disable >"$work/wm.log" 2>&1 &
elif [ "$wm" = openbox ] && command -v openbox >/dev/null; then
  openbox >"$work/wm.log" 2>&1 &
else
  echo "screenshot.sh: window manager $wm is not available (xfwm4 or openbox)" >&2; exit 1
fi
wm_pid=$!
i=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  i=$((i + 1)); [ $i -le 50 ] || { echo "screenshot.sh: $wm did not start" >&2; exit 1; }
  sleep 0.1
done

# Start values as a user would configure them.  Port 9 (discard) has no
# listener here, so a send fails with "Connection refused".
cat >"$work/tarvik-sms.conf" <<'EOF'
[gateway]
address = 127.0.0.1:9
[start]
user = demo
password = secret
tel = 13800000000
EOF
chmod 600 "$work/tarvik-sms.conf"

QT_QPA_PLATFORM=xcb "$program" --config "$work/tarvik-sms.conf" "$@" >"$work/app.log" 2>&1 &
app_pid=$!

wid=
i=0
while [ -z "$wid" ]; do
  i=$((i + 1)); [ $i -le 100 ] || { echo "screenshot.sh: no window appeared" >&2; cat "$work/app.log" >&2; exit 1; }
  sleep 0.1
  # By title: a minimised window is not visible, and Qt has hidden helper windows.
  wid=$(xdotool search --pid "$app_pid" --name '^TarvikHTTP' 2>/dev/null | head -n 1 || true)
done
sleep 1  # let the window manager frame it and the program paint

import -window root "$out"
echo "screenshot: $out (window manager: $wm)"
echo "window id: $wid"
xprop -id "$wid" _NET_WM_NAME WM_NAME WM_CLASS _MOTIF_WM_HINTS _NET_WM_ALLOWED_ACTIONS _NET_WM_STATE
xwininfo -id "$wid" | grep -E 'Absolute|Width|Height' || true

if [ "${SCREENSHOT_SEND:-}" = 1 ]; then
  xdotool windowactivate --sync "$wid" 2>/dev/null || true
  xdotool key --window "$wid" alt+l
  box=
  i=0
  while [ -z "$box" ]; do
    i=$((i + 1)); [ $i -le 100 ] || { echo "screenshot.sh: no error report appeared" >&2; exit 1; }
    sleep 0.1
    box=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -v "^$wid\$" | head -n 1 || true)
  done
  sleep 1
  report=${out%.png}-report.png
  import -window root "$report"
  echo "screenshot: $report"
  xprop -id "$box" _NET_WM_NAME WM_NAME _NET_WM_WINDOW_TYPE WM_TRANSIENT_FOR
fi
