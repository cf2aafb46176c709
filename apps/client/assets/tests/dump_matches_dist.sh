#!/usr/bin/env bash
# The embedded table holds exactly the files of the interface's build output, each byte-identical after
# decompression, and the page policy lists one hash per script file, sorted.
set -euo pipefail
dump=$1
dist=$2
export LC_ALL=C

expected=$(if [ -d "$dist" ]; then cd "$dist" && find . -type f | sed 's|^\.||' | sort; fi)
actual=$("$dump" list)
if [ "$expected" != "$actual" ]; then
  echo "asset-dump list differs from the files of $dist" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

while IFS= read -r path; do
  [ -n "$path" ] || continue
  "$dump" print "$path" | cmp -s - "$dist$path" || { echo "$path differs after decompression" >&2; exit 1; }
done <<<"$actual"

policy=$("$dump" policy)
python3 - "$dist" "$policy" <<'PY'
import base64, hashlib, os, sys
dist, policy = sys.argv[1], sys.argv[2]
expected = []
for root, _, files in os.walk(dist):
    for name in files:
        if name.endswith((".js", ".mjs")):
            with open(os.path.join(root, name), "rb") as f:
                digest = hashlib.sha256(f.read()).digest()
            expected.append("'sha256-" + base64.b64encode(digest).decode() + "'")
expected.sort()
directives = policy.split("; ")
script_src = next(d for d in directives if d.startswith("script-src "))
sources = script_src.split(" ")[1:]
assert sources[0] == "'self'", script_src
hashes = sources[1:]
assert hashes == expected, f"script-src hashes {hashes} != {expected}"
assert all(len(h) == 53 for h in hashes)
rest = [d for d in directives if not d.startswith("script-src ")]
assert rest == ["default-src 'self'", "style-src 'self' 'unsafe-inline'", "font-src 'self'", "connect-src ipc:"], rest
assert "http:" not in policy and "http://" not in policy
PY
echo "asset table matches $dist: $(echo "$actual" | grep -c . || true) files"
