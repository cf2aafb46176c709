#!/usr/bin/env bash
# Stops the processes that start.sh started for <dir> (default: build/fixtures of this checkout). Only
# processes named by the fixture's own pid files, and running its own scripts, are touched.
set -uo pipefail

here=$(dirname "$(realpath "$0")")
out=$(realpath -m "${1:-$here/../../../build/fixtures}")
dir="$out/sync-service"

stop_daemon() { # name script
    local pid_file="$dir/$1.pid" pid
    [ -s "$pid_file" ] || return 0
    pid=$(cat "$pid_file")
    if tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$here/$2"; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
    fi
    rm -f "$pid_file"
}

stop_daemon service sync_service.py
stop_daemon proxy connect_proxy.py
rm -f "$out/sync-service.env"
exit 0
