#!/bin/sh
# Editor recovery drafts through the runner: stored in the vault, or sealed in memory when the set cannot be
# stored, surviving a lock and holding back the exit until a smaller set is saved.
set -eu
runner=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pass='correct horse battery'
draft() { # key, text
    printf '{"key":"%s","hostId":null,"hostLabel":"web","address":"10.0.0.5","port":22,"username":"deploy","path":"/srv/a b/%s.txt","text":"%s","baseText":"","revision":""}' "$1" "$1" "$2"
}
big=$(python3 -c 'print("x" * 1048576, end="")')

{
    printf '%s\n' "{\"cmd\":\"vault_create\",\"args\":{\"password\":\"$pass\"}}" \
        '{"cmd":"editor_drafts_list","args":{}}' \
        "{\"cmd\":\"editor_draft_put\",\"args\":{\"draft\":$(draft one 'tab\there')}}" \
        '{"cmd":"editor_drafts_list","args":{}}' \
        '{"cmd":"vault_snapshot","args":{}}'
    printf '{"cmd":"editor_drafts_replace","args":{"drafts":[%s]}}\n' "$(draft one "$big")"
    printf '%s\n' '{"cmd":"editor_drafts_list","args":{}}' \
        '{"cmd":"app_exit","args":{}}' \
        '{"cmd":"vault_lock","args":{}}' \
        '{"cmd":"editor_drafts_list","args":{}}' \
        "{\"cmd\":\"vault_unlock\",\"args\":{\"secret\":\"$pass\",\"recovery\":false}}" \
        '{"cmd":"editor_drafts_list","args":{}}' \
        '{"cmd":"editor_draft_remove","args":{"key":"one"}}' \
        '{"cmd":"editor_drafts_list","args":{}}' \
        "{\"cmd\":\"editor_draft_put\",\"args\":{\"draft\":$(draft two 'kept')}}" \
        '{"cmd":"app_exit","args":{}}'
} | "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"

. "$(dirname "$0")/../support/expect_lines.sh"
expect 2 '{"ok":{"drafts":[],"durable":true}}'
expect 3 '{"ok":null}'
expect 4 "{\"ok\":{\"drafts\":[$(draft one 'tab\there')],\"durable\":true}}"
line 5 | grep -q '"revision":2}}$'
expect 6 '{"err":"Draft recovery could not be saved to disk: Saved editor drafts exceed 1 MiB. Encrypted recovery remains available until this app exits."}'
expect 7 "{\"ok\":{\"drafts\":[$(draft one "$big")],\"durable\":false}}"
expect 8 '{"err":"Editor recovery has not been saved to disk. Unlock the vault, then save or discard the recovered edits before quitting."}'
expect 9 '{"ok":null}'
expect 10 '{"err":"Vault is locked"}'
expect 12 "{\"ok\":{\"drafts\":[$(draft one "$big")],\"durable\":false}}"
expect 13 '{"ok":null}'
expect 14 '{"ok":{"drafts":[],"durable":true}}'
expect 15 '{"ok":null}'
expect 16 '{"ok":null}'
[ "$(wc -l <"$dir/out")" -eq 16 ]
if grep -q 'kept' "$dir/user-vault.json"; then
    echo "a draft text reached the vault file in the clear" >&2
    exit 1
fi

# The stored set is in the vault file: a new process offers it again.
printf '%s\n' "{\"cmd\":\"vault_unlock\",\"args\":{\"secret\":\"$pass\",\"recovery\":false}}" \
    '{"cmd":"editor_drafts_list","args":{}}' |
    "$runner" --data-dir "$dir" >"$dir/out" 2>"$dir/err"
expect 2 "{\"ok\":{\"drafts\":[$(draft two 'kept')],\"durable\":true}}"
echo ok
