#!/bin/sh
# The runner on a fresh data directory, as the interface would drive it: one reply line per call.
set -eu
runner=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pass='correct horse battery'
secret='s3cret-pw-7f1c'

calls() {
    printf '%s\n' \
        '{"cmd":"startup_status","args":{}}' \
        '{"cmd":"vault_snapshot","args":{}}' \
        "{\"cmd\":\"vault_create\",\"args\":{\"password\":\"$pass\"}}" \
        "{\"cmd\":\"vault_save_host\",\"args\":{\"host\":{\"id\":\"\",\"version\":0,\"label\":\"web\",\"address\":\"10.0.0.5\",\"port\":null,\"username\":\"deploy\",\"identityId\":null,\"groupId\":null,\"tags\":[],\"notes\":\"\"},\"credential\":{\"kind\":\"password\",\"secret\":\"$secret\",\"passphrase\":\"\"}}}" \
        '{"cmd":"vault_lock","args":{}}' \
        "{\"cmd\":\"vault_unlock\",\"args\":{\"secret\":\"$pass\",\"recovery\":false}}" \
        '{"cmd":"vault_unlock","args":{"secret":1,"recovery":false}}' \
        '{"cmd":"nope","args":{}}'
}
calls | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"

line() { sed -n "$1p" "$dir/out"; }
expect() {
    if [ "$(line "$1")" != "$2" ]; then
        echo "line $1: got '$(line "$1")', expected '$2'" >&2
        exit 1
    fi
}
expect 1 '{"ok":{"vaultExists":false,"locked":true,"fixtureMode":false,"fixtureKind":null}}'
expect 2 '{"err":"Vault is locked"}'
line 3 | grep -Eq '^\{"ok":\{"recovery":"recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}","snapshot":\{"hosts":\[\],"groups":\[\],"identities":\[\],"snippets":\[\],"layouts":\[\],"revision":1\}\}\}$'
line 4 | grep -q '"version":1,"label":"web"'
line 4 | grep -q '"name":"web","kind":"password","syncSecret":false'
expect 5 '{"ok":null}'
[ "$(line 6 | sed 's/^{"ok"://; s/}$//')" = "$(line 4 | sed 's/^{"ok"://; s/}$//')" ]
expect 7 '{"err":"invalid args `secret` for command `vault_unlock`: invalid type: integer `1`, expected a string"}'
expect 8 '{"err":"Command nope not found"}'
[ "$(wc -l <"$dir/out")" -eq 8 ]
grep -q '{"event":"vault-locked"}' "$dir/err"
if grep -q "$secret" "$dir/out" "$dir/user-vault.json"; then
    echo "the typed secret leaked" >&2
    exit 1
fi

# A second start on the same directory: the recovery key opens the same document; stale edits are refused;
# preferences are written byte for byte, owner-only.
recovery=$(line 3 | grep -Eo 'recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}')
document=$(line 4 | sed 's/^{"ok"://; s/}$//')
host_id=$(line 4 | grep -Eo '"hosts":\[\{"id":"[0-9a-f]{32}"' | grep -Eo '[0-9a-f]{32}')
layout='{"id":"","label":"work","tabs":[{"hostId":"'$host_id'","title":"t"}],"activeTab":0,"panes":null,"orientation":"columns","ratio":50}'
printf '%s\n' \
    '{"cmd":"startup_status","args":{}}' \
    "{\"cmd\":\"vault_unlock\",\"args\":{\"secret\":\"$recovery\",\"recovery\":true}}" \
    "{\"cmd\":\"vault_save_layout\",\"args\":{\"layout\":$layout,\"revision\":1}}" \
    "{\"cmd\":\"vault_delete_host\",\"args\":{\"id\":\"$host_id\",\"version\":2}}" \
    '{"cmd":"workspace_save_preferences","args":{"preferences":{"autoLockMinutes":null,"disconnectOnLock":true}}}' \
    '{"cmd":"workspace_preferences","args":{}}' |
    "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"
expect 1 '{"ok":{"vaultExists":true,"locked":true,"fixtureMode":false,"fixtureKind":null}}'
[ "$(line 2 | sed 's/^{"ok"://; s/}$//')" = "$document" ]
expect 3 '{"err":"Vault changed; reopen the editor or preview before saving"}'
expect 4 '{"err":"Host changed; reload before deleting"}'
expect 5 '{"ok":null}'
expect 6 '{"ok":{"autoLockMinutes":null,"disconnectOnLock":true}}'
[ "$(cat "$dir/preferences.json")" = '{"autoLockMinutes":null,"disconnectOnLock":true}' ]
[ "$(wc -c <"$dir/preferences.json")" -eq 48 ] # no line break
[ "$(stat -c %a "$dir/preferences.json")" = 600 ]
[ -z "$(find "$dir" -name '.tmp*')" ]

# Recovery key files through the scripted dialogs: saving needs an open vault (asked after the dialog); a
# cancelled open dialog changes nothing; a copy of the key with a byte order mark and a line end opens the
# same document; the saved file is exactly the key text, owner-only.
printf '\357\273\277%s\n' "$recovery" >"$dir/key-copy.txt"
printf '%s\n' \
    "{\"cmd\":\"vault_save_recovery_key\",\"args\":{\"key\":\"$recovery\"}}" \
    '{"cmd":"vault_use_recovery_file","args":{}}' \
    '{"cmd":"vault_use_recovery_file","args":{"backup":null}}' \
    "{\"cmd\":\"vault_save_recovery_key\",\"args\":{\"key\":\"$recovery\"}}" |
    "$runner" --data-dir "$dir" --dialog-answer "$dir/key.txt" --dialog-cancel --dialog-answer "$dir/key-copy.txt" \
        --dialog-answer "$dir/key.txt" >"$dir/out" 2>"$dir/err"
expect 1 '{"err":"Unlock your vault before saving its recovery key"}'
expect 2 '{"ok":null}'
[ "$(line 3 | sed 's/^{"ok"://; s/}$//')" = "$document" ]
expect 4 "{\"ok\":\"$dir/key.txt\"}"
[ "$(cat "$dir/key.txt")" = "$recovery" ]
[ "$(wc -c <"$dir/key.txt")" -eq 109 ]
[ "$(stat -c %a "$dir/key.txt")" = 600 ]
[ "$(grep -c '{"dialog":"Save recovery key"}' "$dir/err")" -eq 2 ]
[ "$(grep -c '{"dialog":"Choose recovery file"}' "$dir/err")" -eq 2 ]
[ -z "$(find "$dir" -name '.tmp*')" ]

# A preferences file that breaks the rules stops start-up with the reader's sentence.
printf '{"autoLockMinutes":10,"disconnectOnLock":false}' >"$dir/preferences.json"
if echo '{"cmd":"startup_status","args":{}}' | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"; then
    echo "a bad preferences file was accepted" >&2
    exit 1
fi
grep -q 'Choose a supported auto-lock interval' "$dir/err"
echo ok
