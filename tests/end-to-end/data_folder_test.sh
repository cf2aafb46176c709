#!/bin/sh
# The runner refuses a data folder other accounts can change, writing nothing; a missing one is made with
# its missing ancestors, each owner-only, even under umask 000.
set -eu
runner=$1
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
create='{"cmd":"vault_create","args":{"password":"correct horse battery"}}'

open="$base/open"
mkdir "$open"
chmod 0777 "$open"
status=0
printf '%s\n' '{"cmd":"startup_status","args":{}}' "$create" | "$runner" --data-dir "$open" >"$base/out" 2>"$base/err" || status=$?
[ "$status" -eq 101 ] || fail "an open data folder was used (exit $status)"
grep -qxF "Failed to setup app: error encountered during setup hook: The data folder $open can be changed by other users; make it owner-only (chmod 700 $open)." "$base/err" ||
    fail "refusal: $(cat "$base/err")"
[ -z "$(ls -A "$open")" ] || fail "written into the open folder: $(ls -A "$open")"
[ "$(stat -c %a "$open")" = 777 ] || fail "the folder's permissions were changed"

deep="$base/home/.local/share/app.tolvane.ssh"
(umask 000 && printf '%s\n' "$create" | "$runner" --data-dir "$deep" >"$base/out" 2>"$base/err")
grep -q '^{"ok":{"recovery"' "$base/out" || fail "vault_create: $(cat "$base/out" "$base/err")"
for made in "$base/home" "$base/home/.local" "$base/home/.local/share" "$deep"; do
    [ "$(stat -c %a "$made")" = 700 ] || fail "$made is $(stat -c %a "$made")"
done
[ "$(stat -c %a "$deep/user-vault.json")" = 600 ] || fail "vault file mode"
echo "data folder: refused open, made owner-only"
