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

. "$(dirname "$0")/../support/expect_lines.sh"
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

# Host export and import: the export is pretty JSON without a final line break, and reads back into a fresh
# vault as the same row with its effective port; an OpenSSH configuration previews row by row.
printf '%s\n' \
    "{\"cmd\":\"vault_unlock\",\"args\":{\"secret\":\"$pass\",\"recovery\":false}}" \
    '{"cmd":"vault_export_hosts","args":{}}' |
    "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"
exported=$(line 2 | sed 's/^{"ok"://; s/}$//')
printf '%s' "$exported" | python3 -c 'import json, sys; sys.stdout.write(json.load(sys.stdin))' >"$dir/hosts.json"
python3 -m json.tool "$dir/hosts.json" >/dev/null
[ "$(tail -c 2 "$dir/hosts.json")" = "$(printf '\n}')" ]
fresh=$(mktemp -d)
trap 'rm -rf "$dir" "$fresh"' EXIT
ssh_config=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
    "$(dirname "$0")/../../libs/vault/tests/fixtures/ssh_config")
printf '%s\n' \
    "{\"cmd\":\"vault_create\",\"args\":{\"password\":\"$pass\"}}" \
    "{\"cmd\":\"vault_preview_import\",\"args\":{\"source\":$exported,\"format\":\"json\"}}" \
    "{\"cmd\":\"vault_import_hosts\",\"args\":{\"source\":$exported,\"format\":\"json\",\"selected\":[0],\"revision\":1}}" \
    "{\"cmd\":\"vault_import_hosts\",\"args\":{\"source\":$exported,\"format\":\"json\",\"selected\":[0],\"revision\":1}}" \
    "{\"cmd\":\"vault_import_hosts\",\"args\":{\"source\":$exported,\"format\":\"json\",\"selected\":[],\"revision\":2}}" \
    "{\"cmd\":\"vault_preview_import\",\"args\":{\"source\":$ssh_config,\"format\":\"openssh\"}}" |
    "$runner" --data-dir "$fresh" >"$dir/out" 2>"$dir/err"
row='"label":"web","address":"10.0.0.5","port":22,"username":"deploy","identityId":null,"groupId":null,"tags":[],"notes":""'
expect 2 "{\"ok\":{\"revision\":1,\"entries\":[{\"host\":{\"id\":\"00000000000000000000000000000000\",\"version\":0,$row},\"warnings\":[],\"blocked\":null}]}}"
line 3 | grep -Fq "{\"ok\":{\"hosts\":[{\"id\":\"$(line 3 | grep -Eo '[0-9a-f]{32}' | head -n 1)\",\"version\":1,$row}],"
line 3 | grep -q '"revision":2}}$'
if line 3 | grep -q '"id":"00000000000000000000000000000000"'; then
    echo "a preview row id reached the vault" >&2
    exit 1
fi
expect 4 '{"err":"Vault changed; reopen the editor or preview before saving"}'
expect 5 '{"err":"Select 1–2000 hosts"}'
line 6 | grep -q '"label":"bastion".*"blocked":"Line 12: unsupported directive proxyjump; this host cannot be imported safely"'
line 6 | grep -q '"label":"legacy","address":"legacy","port":null,.*"blocked":"Port must be 1–65535"'

# A preferences file that breaks the rules stops start-up with the reader's sentence.
printf '{"autoLockMinutes":10,"disconnectOnLock":false}' >"$dir/preferences.json"
if echo '{"cmd":"startup_status","args":{}}' | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"; then
    echo "a bad preferences file was accepted" >&2
    exit 1
fi
grep -q 'Choose a supported auto-lock interval' "$dir/err"
echo ok
