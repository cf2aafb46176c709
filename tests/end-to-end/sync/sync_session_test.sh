#!/bin/sh
# The service session through the runner against the sync service double: sign-in with password and
# authenticator code, refresh, pause and the automatic switch, sign-out, and the refusals that must send
# nothing. Skips (77) when the double is not running.
set -eu
runner=$1
env_file=${TOLVANE_FIXTURES:-/nonexistent}/sync-service.env
[ -f "$env_file" ] || exit 77
url=$(sed -n 's/^SYNC_SERVICE_URL=//p' "$env_file")
ca_dir=$(sed -n 's/^SYNC_SERVICE_CA_DIR=//p' "$env_file")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

control() { # path [json body]
    if [ $# -gt 1 ]; then
        curl -sS --noproxy '*' --cacert "$ca_dir/ca.pem" -d "$2" "$url$1"
    else
        curl -sS --noproxy '*' --cacert "$ca_dir/ca.pem" "$url$1"
    fi
}
account=runner-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
password=pw-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
control /__test/account "{\"name\":\"$account\",\"password\":\"$password\",\"totp\":\"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP\"}" >/dev/null
pem=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$ca_dir/ca.pem")
action() { printf '{"cmd":"sync_action","args":{"action":%s}}\n' "$1"; }
# How often the double saw this account's name in a request body.
mentions() { control /__test/log | python3 -c 'import json, sys; print(sum(1 for e in json.load(sys.stdin) if isinstance(e.get("body"), dict) and e["body"].get("accountName") == sys.argv[1]))' "$account"; }

{
    printf '%s\n' '{"cmd":"vault_create","args":{"password":"correct horse battery"}}'
    printf '{"cmd":"sync_configure","args":{"configuration":{"server":"%s","caPem":%s,"accountName":"%s"}}}\n' \
        "$url" "$pem" "$account"
    action '{"kind":"password","password":"elevenbytes"}'
    action "{\"kind\":\"password\",\"password\":\"$password\"}"
    action '{"kind":"mfa","method":"totp","proof":"123456"}'
    code=$(control "/__test/totp/$account" | python3 -c 'import json, sys; print(json.load(sys.stdin)["code"])')
    action "{\"kind\":\"mfa\",\"method\":\"TOTP\",\"proof\":\"$code\"}"
    action '{"kind":"refresh"}'
    action '{"kind":"pause","paused":true}'
    action '{"kind":"pause","paused":false}'
    action '{"kind":"automatic","enabled":true}'
    action '{"kind":"logout"}'
    action '{"kind":"Pause","paused":true}'
    action '{"kind":"pause","pausedFlag":true}'
    action '{"kind":"mfa","method":"TOTP"}'
    action '{"kind":"pause","paused":"hunter2-not-a-flag"}'
    action '{"kind":"logout","extra":1}'
    printf '%s\n' '{"cmd":"sync_status","args":{}}'
} | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"

. "$(dirname "$0")/../../support/expect_lines.sh"
stage() { line "$1" | python3 -c 'import json, sys; v = json.load(sys.stdin)["ok"]; v = v[0] if isinstance(v, list) else v; print(v["stage"], v["signedIn"], v["paused"], v["automatic"])'; }
expect_stage() {
    if [ "$(stage "$1")" != "$2" ]; then
        echo "line $1: got '$(line "$1" | cut -c1-300)', expected stage, signedIn, paused, automatic '$2'" >&2
        exit 1
    fi
}
expect 3 '{"err":"Invalid service password length"}'
expect_stage 4 'Enter authenticator code False False False'
expect 5 '{"err":"Invalid MFA method"}'
expect_stage 6 'Signed in True False False'
expect_stage 7 'Signed in True False False'
expect_stage 8 'Paused True True False'
expect_stage 9 'Ready to sync True False False'
expect_stage 10 'Ready to sync True False True'
expect_stage 11 'Sign in False False True'
line 12 | grep -q '^{"err":"invalid args `action` for command `sync_action`: unknown variant `Pause`, expected one of'
line 13 | grep -q '^{"err":"invalid args `action` for command `sync_action`: unknown field `pausedFlag`'
line 14 | grep -q '^{"err":"invalid args `action` for command `sync_action`: missing field `proof`'
line 15 | grep -q '^{"err":"invalid args `action` for command `sync_action`: invalid type: string, expected a boolean'
expect_stage 16 'Sign in False False True'
expect_stage 17 'Sign in False False True'
[ "$(wc -l <"$dir/out")" -eq 17 ]
if grep -q hunter2 "$dir/out"; then
    echo "a reader error quoted the payload" >&2
    exit 1
fi
# The reply is [view, snapshot].
line 7 | python3 -c 'import json, sys; v = json.load(sys.stdin)["ok"]; assert len(v) == 2 and "revision" in v[1], v[1].keys()'
# Only the password of the right length reached the service.
[ "$(mentions)" -eq 1 ]
