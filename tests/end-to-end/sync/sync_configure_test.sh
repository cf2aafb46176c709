#!/bin/sh
# Setting up sync through the runner: the local-only view, the refusals of bad settings (none of which
# stores anything), a new sync vault, the refusal of a second set-up, and a device joining a vault.
set -eu
runner=$1
make_ca=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pass='correct horse battery'
# The sync service fixture's certificates when it runs, otherwise certificates of our own.
ca_dir=$dir/ca
if [ -f "${TOLVANE_FIXTURES:-/nonexistent}/sync-service.env" ]; then
    ca_dir=$(sed -n 's/^SYNC_SERVICE_CA_DIR=//p' "$TOLVANE_FIXTURES/sync-service.env")
else
    "$make_ca" "$ca_dir" >/dev/null
fi
pem() { python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$ca_dir/$1"; }
configure() { # server, caPem as JSON, accountName, extra keys
    printf '{"cmd":"sync_configure","args":{"configuration":{"server":"%s","caPem":%s,"accountName":"%s"%s}}}\n' \
        "$1" "$2" "$3" "${4:-}"
}
origin='https://127.0.0.1:8443/'
vault_id=0123456789abcdef0123456789abcdef
root=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff

{
    printf '%s\n' '{"cmd":"sync_status","args":{}}' \
        "{\"cmd\":\"vault_create\",\"args\":{\"password\":\"$pass\"}}" \
        '{"cmd":"sync_status","args":{}}'
    configure 'http://127.0.0.1:8443/' '""' alice
    configure "$origin" "$(pem ca17.pem)" alice
    configure "$origin" "$(pem leaf-only.pem)" alice
    configure "$origin" '""' ab
    configure "$origin" '""' "$(python3 -c 'print("é" * 33, end="")')" # 33 characters but 66 bytes
    configure "$origin" '""' alice ",\"vaultId\":\"$vault_id\""
    configure "$origin" '""' alice ',"server2":1'
    printf '%s\n' '{"cmd":"sync_status","args":{}}'
    # Three characters, six bytes; a new sync vault ignores an authorization key given with it.
    configure "$origin" "$(pem ca.pem)" 'ééé' ",\"rootPublicKey\":\"$root\""
    configure "$origin" '""' alice
    printf '%s\n' '{"cmd":"sync_status","args":{}}' '{"cmd":"vault_lock","args":{}}' '{"cmd":"sync_status","args":{}}'
    configure "$origin" '""' alice
} | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"

. "$(dirname "$0")/../../support/expect_lines.sh"
local_only='{"ok":{"configured":false,"server":"","accountName":"","deviceId":"","vaultId":"","rootPublicKey":"","signedIn":false,"stage":"Local only","paused":true,"automatic":false,"keyEpoch":1,"revision":0,"enrollmentFingerprint":null,"conflicts":[]}}'
expect 1 '{"err":"Vault is locked"}'
expect 3 "$local_only"
expect 4 '{"err":"Use an HTTPS service origin without a path or credentials"}'
expect 5 '{"err":"Provide one to sixteen CA certificates"}'
expect 6 '{"err":"Invalid trusted CA certificate"}'
expect 7 '{"err":"Invalid service account name"}'
expect 8 '{"err":"Invalid service account name"}'
expect 9 '{"err":"Compare the authorization fingerprint on your trusted device"}'
line 10 | grep -q '^{"err":"invalid args `configuration` for command `sync_configure`: unknown field `server2`'
expect 11 "$local_only"
configured=$(line 12)
printf '%s\n' "$configured" | grep -Eq '^\{"ok":\{"configured":true,"server":"https://127.0.0.1:8443/","accountName":"ééé","deviceId":"[0-9a-f]{32}","vaultId":"[0-9a-f]{32}","rootPublicKey":"[0-9a-f]{64}","signedIn":false,"stage":"Sign in","paused":false,"automatic":false,"keyEpoch":1,"revision":0,"enrollmentFingerprint":null,"conflicts":\[\]\}\}$'
if printf '%s\n' "$configured" | grep -q "$root"; then
    echo "a new sync vault took the given authorization key" >&2
    exit 1
fi
expect 13 '{"err":"Sync is already configured for this vault"}'
expect 14 "$configured"
expect 15 '{"ok":null}'
expect 16 '{"err":"Vault is locked"}'
expect 17 '{"err":"Vault is locked"}'
[ "$(wc -l <"$dir/out")" -eq 17 ]

# A device joining an existing vault keeps the vault id and authorization key it was given, both lowercase
# hex of their exact sizes.
rm -f "$dir/user-vault.json"
{
    printf '%s\n' "{\"cmd\":\"vault_create\",\"args\":{\"password\":\"$pass\"}}"
    configure "$origin" '""' alice ",\"vaultId\":\"$(echo $vault_id | tr a-f A-F)\",\"rootPublicKey\":\"$root\""
    configure "$origin" '""' alice ",\"vaultId\":\"$vault_id\",\"rootPublicKey\":\"${root}0\""
    printf '%s\n' '{"cmd":"sync_status","args":{}}'
    configure "$origin" '""' alice ",\"vaultId\":\"$vault_id\",\"rootPublicKey\":\"$root\""
} | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"
expect 2 '{"err":"Invalid remote vault id"}'
expect 3 '{"err":"Invalid vault authorization key"}'
expect 4 "$local_only"
line 5 | grep -Eq "^\{\"ok\":\{\"configured\":true,\"server\":\"$origin\",\"accountName\":\"alice\",\"deviceId\":\"[0-9a-f]{32}\",\"vaultId\":\"$vault_id\",\"rootPublicKey\":\"$root\",\"signedIn\":false,\"stage\":\"Sign in\""
