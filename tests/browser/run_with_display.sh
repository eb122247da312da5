#!/usr/bin/env bash
# Runs a test program on a virtual X server of its own, on a free display number;
# with HALVORN_TEST_WINDOW_MANAGER set, under that window manager.
set -euo pipefail
# Listing a test program's cases needs no display.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
# Root runs the test as nobody's uid, as users run the browser: with its sandbox, which the
# engine cannot start for root. A caller who sets QTWEBENGINE_DISABLE_SANDBOX keeps root.
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX+set}" ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  if ! why=$("${as_user[@]}" unshare --user --pid --net --fork true 2>&1); then
    echo "run_with_display.sh: SKIPPED: uid 65534 may not make namespaces for the browser's sandbox: ${why##*$'\n'}" >&2
    exit 77
  fi
  exec "${as_user[@]}" "$0" "$@"
fi
work=$(mktemp -d)
xvfb=
wm=
cleanup() {
  if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
if [ -n "${HALVORN_TEST_WINDOW_MANAGER:-}" ]; then
  "$HALVORN_TEST_WINDOW_MANAGER" >"$work/wm.log" 2>&1 &
  wm=$!
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi
mkdir -m 700 "$work/runtime" "$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
# A home of its own, so that a test can see what was written there; no shader caches.
export HOME="$work/home"
unset XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
export QT_DISABLE_SHADER_DISK_CACHE=1 MESA_SHADER_CACHE_DISABLE=true MESA_GLSL_CACHE_DISABLE=true
"$@"
