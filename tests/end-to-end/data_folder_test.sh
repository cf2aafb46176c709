#!/bin/sh
# The runner refuses a data folder other accounts can change, one below a folder they can change, and a link
# as the data folder, writing nothing; a missing one is made with its missing ancestors, each owner-only,
# even under umask 000.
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

# Below a folder others can change (with a 0777 parent, another user can move the data folder away and put
# a link to ~/.ssh in its place), and as such a link: refused, nothing written on either side.
refused() { # data folder, expected sentence, folder that must stay empty
  status=0
  printf '%s\n' "$create" | "$runner" --data-dir "$1" >"$base/out" 2>"$base/err" || status=$?
  [ "$status" -eq 101 ] || fail "$1 was used (exit $status)"
  grep -qxF "Failed to setup app: error encountered during setup hook: $2" "$base/err" ||
      fail "refusal of $1: $(cat "$base/err")"
  [ -z "$(ls -A "$3")" ] || fail "written into $3: $(ls -A "$3")"
}
shared="$base/shared"
mkdir -p "$shared/user/app"
chmod 0700 "$shared/user/app"
chmod 0777 "$shared"
refused "$shared/user/app" "The data folder $shared/user/app lies inside $shared, which other users can change; use a folder whose parent folders only you or root can change." "$shared/user/app"
dot_ssh="$base/dot-ssh"
mkdir -m 0700 "$dot_ssh"
ln -s "$dot_ssh" "$base/linked"
refused "$base/linked" "The data folder $base/linked is a link; use the folder itself, or another folder." "$dot_ssh"
# A sticky folder open to all, as /tmp is, passes.
sticky="$base/sticky"
mkdir -p "$sticky/app"
chmod 0700 "$sticky/app"
chmod 1777 "$sticky"
printf '%s\n' "$create" | "$runner" --data-dir "$sticky/app" >"$base/out" 2>"$base/err"
grep -q '^{"ok":{"recovery"' "$base/out" || fail "below a sticky folder: $(cat "$base/out" "$base/err")"

deep="$base/home/.local/share/app.tolvane.ssh"
(umask 000 && printf '%s\n' "$create" | "$runner" --data-dir "$deep" >"$base/out" 2>"$base/err")
grep -q '^{"ok":{"recovery"' "$base/out" || fail "vault_create: $(cat "$base/out" "$base/err")"
for made in "$base/home" "$base/home/.local" "$base/home/.local/share" "$deep"; do
    [ "$(stat -c %a "$made")" = 700 ] || fail "$made is $(stat -c %a "$made")"
done
[ "$(stat -c %a "$deep/user-vault.json")" = 600 ] || fail "vault file mode"
echo "data folder: refused open, below an open folder and a link; made owner-only"
