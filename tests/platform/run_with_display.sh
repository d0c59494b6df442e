#!/bin/sh
# Runs a test program with an X server (Xvfb) and a D-Bus session bus of its
# own, so that windows can open and the single-instance guard has a bus.
# Exits 77 (skipped) when Xvfb or dbus-run-session is missing.
set -u

# Listing tests needs neither.
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done

if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "Xvfb or dbus-run-session missing: skipped" >&2
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-display.XXXXXX") || exit 1
# The server picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
n=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$n" -ge 200 ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.05
  n=$((n + 1))
done
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
# Keep accessibility and GVfs helpers from starting for a throw-away session.
export NO_AT_BRIDGE=1 GIO_USE_VFS=local GTK_A11Y=none

dbus-run-session -- "$@"
rc=$?

kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit "$rc"
