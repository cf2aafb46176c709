#!/bin/sh
# Bad numbers on the probe's command line are refused with a clear sentence and exit status 2 before any
# connection is tried; none of them may abort or be cut down to another port.
set -eu
probe=$1
fail=0

refused() { # expected-message, argument...
    expected=$1
    shift
    status=0
    message=$(PROBE_PW=x "$probe" --address 127.0.0.1 --user nobody --password-env PROBE_PW "$@" 2>&1 >/dev/null) ||
        status=$?
    if [ "$status" -ne 2 ] || ! printf '%s' "$message" | grep -qF -e "$expected"; then
        echo "FAIL: $* gave status $status: $message"
        fail=1
    fi
}

for port in abc 0 65536 65558 4294967318 -1 +22 ' 22' 22x '' 99999999999; do
    refused "--port needs a number from 1 to 65535, not \"$port\"" --port "$port"
done
for ms in abc 0 -5 1.5; do
    refused "--timeout-ms needs a number of milliseconds" --port 22 --timeout-ms "$ms"
done
refused '\x in --input needs two hexadecimal digits' --port 22 --input 'a\xZZ'
refused '\x in --input needs two hexadecimal digits' --port 22 --input 'a\x4'
refused '--output is json or raw' --port 22 --output text
exit $fail
