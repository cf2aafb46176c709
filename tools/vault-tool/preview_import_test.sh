#!/bin/sh
# preview-import reads its source as text: rows come out as JSON lines, and a source that is not UTF-8 is
# refused with the JSON reader's sentence instead of being copied into the output.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

check() { # name, expected status, expected output
    if [ "$status" != "$2" ] || [ "$(cat "$dir/out")" != "$3" ]; then
        echo "$1: status $status, output '$(cut -c1-300 "$dir/out")'; expected $2, '$3'" >&2
        exit 1
    fi
}

status=0
printf 'Host web\n  HostName caf\303\251.example\n  User deploy\n' | "$tool" preview-import openssh >"$dir/out" || status=$?
check "UTF-8 source" 0 '{"host":{"id":"00000000000000000000000000000000","version":0,"label":"web","address":"café.example","port":22,"username":"deploy","identityId":null,"groupId":null,"tags":[],"notes":""},"warnings":[],"blocked":null}'

for format in openssh json; do
    status=0
    printf 'Host web\n  HostName caf\351.example\n' | "$tool" preview-import "$format" >"$dir/out" || status=$?
    check "Latin-1 byte ($format)" 1 'invalid unicode code point at line 2 column 15'
done

status=0
printf 'Host web\n  User \355\240\200x\n' | "$tool" preview-import openssh >"$dir/out" || status=$?
check "encoded surrogate" 1 'invalid unicode code point at line 2 column 8'
