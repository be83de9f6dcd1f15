#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The window as a screen reader and a dock see it, on an X server and a
# session bus of its own: the AT-SPI tree as a screen reader walks it (the
# window a frame, no second window inside it, each field named for what it
# is and not for what it holds), and the X11 WM_CLASS against the desktop
# entry's StartupWMClass, by which docks group the window with its launcher.
#   desktop_view.sh PROGRAM DESKTOP_FILE
# Exits 77 (skipped) when a tool is missing; scripts/setup-deps.sh test
# installs them all.
set -euo pipefail
program=${1:?usage: desktop_view.sh PROGRAM DESKTOP_FILE}
desktop=${2:?usage: desktop_view.sh PROGRAM DESKTOP_FILE}
python=/usr/bin/python3  # the system's, which has the GObject bindings

for tool in Xvfb dbus-daemon xprop xwininfo "$python"; do
  command -v "$tool" >/dev/null || { echo "desktop_view: $tool is missing" >&2; exit 77; }
done
"$python" -c "import gi; gi.require_version('Atspi', '2.0')" 2>/dev/null ||
  { echo "desktop_view: the AT-SPI bindings (gir1.2-atspi-2.0, python3-gi) are missing" >&2; exit 77; }
[[ -x /usr/libexec/at-spi-bus-launcher ]] || { echo "desktop_view: at-spi2-core is missing" >&2; exit 77; }

work=$(mktemp -d)
chmod 700 "$work"
xvfb_pid= bus_pid= app_pid=
cleanup() {
  # The accessibility bus and its registry end with the session bus.
  for pid in $app_pid $bus_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "desktop_view: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"

dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/dbus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [[ -S $work/bus ]] && break; sleep 0.1; done
[[ -S $work/bus ]] || { echo "desktop_view: dbus-daemon did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
# Everything the buses and the program keep stays in the work folder.
export HOME=$work XDG_RUNTIME_DIR=$work XDG_CONFIG_HOME=$work
unset NO_AT_BRIDGE WAYLAND_DISPLAY

# In a sanitizer build: libxkbcommon-x11 hands strndup a counted buffer with
# no NUL, which is correct but what strict_string_checks reports.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$program" --config /dev/null >"$work/app.log" 2>&1 &
app_pid=$!

fail=0
# --------------------------------------------------------- screen reader
"$python" - "$app_pid" <<'EOF' || fail=1
import sys, time
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

pid = int(sys.argv[1])
problems = []

def find_application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid and app.get_child_count() > 0:
            return app
    return None

app = None
for _ in range(150):
    app = find_application()
    if app is not None:
        break
    time.sleep(0.1)
if app is None:
    print("desktop_view: the program never showed up on the accessibility bus", file=sys.stderr)
    sys.exit(1)

def descendants(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)

windows = [app.get_child_at_index(i) for i in range(app.get_child_count())]
if len(windows) != 1:
    problems.append(f"{len(windows)} top-level objects, not the one window")
window = windows[0]
if window.get_role_name() != "frame":
    problems.append(f"the window reads as a {window.get_role_name()!r}, not a frame")
if window.get_name() != "TarvikHTTP通讯协议_demo":
    problems.append(f"the window is called {window.get_name()!r}")

inside = list(descendants(window))
for node in inside:
    if node.get_role_name() in ("frame", "window", "dialog"):
        problems.append(f"a {node.get_role_name()} {node.get_name()!r} inside the window reads as a second window")

# Each field by its name; none named for its content.
expected = {"用户名": "text", "密码": "password text", "收信号码": "text", "短信正文": "text",
            "回复记录": "text", "发送短信[L]": "push button"}
named = {node.get_name(): node for node in inside if node.get_name()}
for name, role in expected.items():
    node = named.get(name)
    if node is None:
        problems.append(f"no control is called {name!r}")
    elif node.get_role_name() != role:
        problems.append(f"{name!r} reads as a {node.get_role_name()!r}, not a {role!r}")
for node in inside:
    if node.get_role_name() != "text":
        continue
    content = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    if node.get_name() and node.get_name().strip() == content.strip():
        problems.append(f"the field called {node.get_name()!r} holds its own name: it is read twice")

# The strip around the button: no landmark of its own unless it is named.
button = named.get("发送短信[L]")
if button is not None:
    strip = button.get_parent()
    if strip.get_role_name() not in ("panel", "filler") and not strip.get_name():
        problems.append(f"the button's strip is an unnamed {strip.get_role_name()!r}")

for problem in problems:
    print("desktop_view:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# --------------------------------------------------------- dock
window_id=
for _ in $(seq 100); do
  window_id=$(xwininfo -root -children | awk '/"TarvikHTTP/ { print $1; exit }')
  [[ -n $window_id ]] && break
  sleep 0.1
done
if [[ -z $window_id ]]; then
  echo "desktop_view: no window mapped" >&2
  cat "$work/app.log" >&2
  exit 1
fi
# WM_CLASS(STRING) = "instance", "class"
wm_class=$(xprop -id "$window_id" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
if [[ -z $wm_class || $wm_class != "$startup_class" ]]; then
  echo "desktop_view: the window's WM_CLASS class is '$wm_class', the desktop entry's StartupWMClass '$startup_class'" >&2
  fail=1
fi

# The icon, set after the first showing, reaches the window in every size.
icons=
for _ in $(seq 50); do
  icons=$(xprop -id "$window_id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ' || true)
  [[ -n $icons ]] && break
  sleep 0.1
done
for size in 16 32 48 64; do
  if [[ $icons != *"Icon ($size x $size)"* ]]; then
    echo "desktop_view: the window's _NET_WM_ICON lacks the $size-pixel icon (it has: ${icons:-none})" >&2
    fail=1
  fi
done

((fail == 0)) && echo "desktop_view: the window reads as a frame, its fields by their names; WM_CLASS $wm_class"
exit "$fail"
