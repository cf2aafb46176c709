#!/usr/bin/env bash
# The application among the desktop's other windows, on a real X server: its icon at the usual sizes in
# _NET_WM_ICON and its window class as the desktop entry names it; one instance per user and vault (without a
# session bus a second launch says so, on standard error and in a dialog, and ends; on one, under
# dbus-run-session, it raises the running window and ends with 0; with the bus name held by another program, a
# launch says so and starts without it); its sizes within the work area of a small screen at 200 % scale (in an
# X server of its own).
# Usage: desktop_integration.sh TOLVANE_SSH_BINARY DESKTOP_ENTRY NAME_SQUATTER (inside an X server)
set -uo pipefail
app=$1
entry=$2
# The desktop entry is named after the application identifier, which is also the session bus name.
bus_name=$(basename "$entry" .desktop)
squatter=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }

# The mapped top-level windows of a process: "ID NAME TYPE" (the _NET_WM_WINDOW_TYPE atom).
windows_of() {
  xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ {print $1}' | while read -r id; do
    [[ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null)" == *" = $1" ]] || continue
    xwininfo -id "$id" 2>/dev/null | grep -q IsViewable || continue
    echo "$id $(xprop -id "$id" -notype WM_NAME | sed 's/^WM_NAME = //') $(xprop -id "$id" -notype _NET_WM_WINDOW_TYPE | sed 's/.* = //')"
  done
}
# The mapped top-level windows, top to bottom as xwininfo lists them ("ID NAME"), and the ids of those titled "Tolvane SSH".
stacking() {
  xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ && /\(has no name\)/ == 0 {print $1, $2}' |
    while read -r id name; do
      xwininfo -id "$id" 2>/dev/null | grep -q IsViewable && echo "$id $name"
    done
}
app_windows() { stacking | awk '$2 == "\"Tolvane" {print $1}'; }
wait_until() { # seconds, command...: true once the command succeeds
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_window() { [ -n "$(app_windows)" ]; }
start_app() { # folder: the application on folders of its own, in the background ($started)
  mkdir -p "$1"
  XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" "$app" >"$1/out" 2>"$1/err" &
  started=$!
  pids+=("$started")
}
second_launch() { # folder of the running one: status in $rc
  timeout 30 env XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$work/second/config" \
    XDG_CACHE_HOME="$work/second/cache" "$app" >"$work/second.out" 2>"$work/second.err"
  rc=$?
}

case "${TOLVANE_DESKTOP_PART:-}" in
"")
  # No session bus: an address where none listens. Unset, it would let GLib start one over X11 (dbus-x11,
  # which a desktop such as MATE brings along).
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
  start_app "$work/one"
  wait_until 30 has_window || { fail "no window: $(cat "$work/one/err")"; exit 1; }
  id=$(app_windows | sed -n 1p)
  sizes=$(xprop -id "$id" -notype _NET_WM_ICON | grep -oE 'Icon \([0-9]+ x [0-9]+\)' | tr -d 'Icon() ' | tr '\n' ' ')
  # GTK leaves out the sizes that no longer fit into the X server's largest request (256 on some servers).
  [[ "$sizes" == "16x16 24x24 32x32 48x48 64x64 128x128 "* ]] && ok "icon sizes $sizes" ||
    fail "_NET_WM_ICON sizes: '$sizes'"
  # The icons are the artwork, decoded: in the 48 × 48 one a transparent corner and, above the prompt, the
  # graphite tile (#171b23, opaque).
  pixels=$(xprop -id "$id" -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*= //' | tr -d ' ' | awk -F, '
    { for (i = 1; i < NF; i += 2 + $i * $(i + 1)) if ($i == 48 && $(i + 1) == 48)
        printf "%08x %08x", $(i + 2), $(i + 2 + 8 * 48 + 24) }')
  [ "$pixels" = "00000000 ff171b23" ] && ok "the 48x48 icon is the artwork" ||
    fail "48x48 icon: corner and tile pixels '$pixels'"
  class=$(xprop -id "$id" WM_CLASS)
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  [ -n "$wm_class" ] && [[ "$class" == *"\"$wm_class\""* ]] && ok "window class: $class" ||
    fail "window class $class, desktop entry StartupWMClass=$wm_class"

  # The second launch says so on standard error and in a small dialog of its own, until that is closed
  # (here: the launch asked to end, as closing it by hand ends it too).
  XDG_DATA_HOME="$work/one/data" XDG_CONFIG_HOME="$work/second/config" XDG_CACHE_HOME="$work/second/cache" \
    "$app" >"$work/second.out" 2>"$work/second.err" &
  second=$!
  pids+=("$second")
  has_notice() { [[ "$(windows_of "$second")" == *' "Tolvane SSH" _NET_WM_WINDOW_TYPE_DIALOG' ]]; }
  wait_until 30 has_notice && ok "second launch without a session bus: a dialog" ||
    fail "second launch without a session bus: no dialog, windows '$(windows_of "$second")', stderr $(cat "$work/second.err")"
  notice=$(windows_of "$second" | cut -d' ' -f1)
  width="" height=""
  # (xwininfo without a window waits for a click on one)
  [ -n "$notice" ] && read -r width height < <(xwininfo -id "$notice" 2>/dev/null |
    awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  [ "${width:-0}" -gt 0 ] && [ "$width" -le 700 ] && [ "$height" -le 400 ] && ok "the dialog is small: ${width}x${height}" ||
    fail "the dialog's size: ${width:-?}x${height:-?}"
  kill -TERM "$second"
  wait "$second"
  rc=$?
  [ "$rc" = 1 ] && [ "$(cat "$work/second.err")" = \
    "Tolvane SSH is already running on this vault; switch to its window." ] && [ "$(app_windows | wc -l)" = 1 ] &&
    ok "second launch without a session bus: said so and ended" ||
    fail "second launch without a session bus: status $rc, stderr $(cat "$work/second.err"), $(app_windows | wc -l) windows"
  # Another vault is another instance.
  start_app "$work/other"
  two_windows() { [ "$(app_windows | wc -l)" = 2 ]; }
  wait_until 30 two_windows &&
    ok "a second vault opens its own window" || fail "a second vault: $(cat "$work/other/err")"
  kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  pids=()

  TOLVANE_DESKTOP_PART=bus dbus-run-session -- bash "$0" "$app" "$entry" "$squatter" || failed=1
  TOLVANE_DESKTOP_PART=sizes "$root/tests/harness/xvfb/with_display.sh" -s "-screen 0 1600x1000x24" \
    bash "$0" "$app" "$entry" "$squatter" || failed=1
  ;;
bus)
  start_app "$work/one"
  wait_until 30 has_window || { fail "no window on a session bus: $(cat "$work/one/err")"; exit 1; }
  id=$(app_windows | sed -n 1p)
  xmessage -geometry 400x300+0+0 "a window above" &
  pids+=($!)
  above() { [[ "$(stacking | sed -n 1p)" == *'"xmessage"'* ]]; }
  wait_until 10 above || fail "the other window did not map above: $(stacking | tr '\n' ' ')"
  second_launch "$work/one"
  top() { [ "$(stacking | sed -n '1s/ .*//p')" = "$id" ]; }
  [ "$rc" = 0 ] && wait_until 10 top && [ "$(app_windows | wc -l)" = 1 ] &&
    ok "second launch on a session bus raised the running window" ||
    fail "second launch on a session bus: status $rc, stderr $(cat "$work/second.err"), stacking $(stacking | tr '\n' ' ')"
  kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  pids=()

  # Another program takes the name first: no instance holds this data folder's lock, so the launch says so
  # and runs without the name.
  "$squatter" "$bus_name" >"$work/squatter.out" 2>&1 &
  pids+=($!)
  holding() { grep -qx holding "$work/squatter.out"; }
  wait_until 10 holding || fail "the squatter did not take the name: $(cat "$work/squatter.out")"
  start_app "$work/squatted"
  squatted=$started
  if wait_until 30 has_window && kill -0 "$squatted" 2>/dev/null &&
     grep -qxF "Another program holds the session bus name $bus_name; Tolvane SSH starts without it, so a later launch cannot bring this window forward." "$work/squatted/err"; then
    ok "with its bus name held by another program the application starts without it"
  else
    fail "with its bus name held: $(app_windows | wc -l) windows, stderr $(cat "$work/squatted/err")"
  fi
  ;;
sizes)
  # 200 % on 1600 × 1000 pixels: 800 × 500 points, less than the window's 1320 × 840 and the minimum's 520.
  GDK_SCALE=2 start_app "$work/sizes"
  wait_until 30 has_window || { fail "sizes: no window: $(cat "$work/sizes/err")"; exit 1; }
  sleep 1
  id=$(app_windows | sed -n 1p)
  read -r width height < <(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  read -r min_w min_h < <(xprop -id "$id" WM_NORMAL_HINTS | awk '/minimum size/ {print $5, $7}')
  if [ "$width" -le 1600 ] && [ "$height" -le 1000 ] && [ "${min_w:-0}" -gt 0 ] && [ "${min_w:-0}" -le 1600 ] &&
     [ "${min_h:-0}" -le 1000 ]; then
    ok "sizes at 200 %: ${width}x${height}, minimum ${min_w}x${min_h} on 1600x1000"
  else
    fail "sizes at 200 %: ${width}x${height}, minimum ${min_w:-?}x${min_h:-?} on 1600x1000"
  fi
  ;;
esac
exit $failed
