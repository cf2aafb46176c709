#!/bin/sh
# Fails when a committed file the page's contract is generated into (api/commands.ts from the command table,
# api/records.ts from the field lists of every reply) is not what the tool prints, or when the page's own
# types (api/types.ts) declare a name of the records: a hand copy of a reply beside the printed one.
tool=$1
api=$2
status=0
for what in commands records; do
  if ! "$tool" "$what" | diff -u "$api/$what.ts" -; then
    echo "page-contract: $api/$what.ts differs from the core; regenerate it with" >&2
    echo "  $tool $what > $api/$what.ts" >&2
    status=1
  fi
done
declared() {
  sed -n 's/^export \(interface\|type\) \([A-Za-z0-9_]*\).*/\2/p' "$1" | sort -u
}
tmp=$(mktemp)
declared "$api/types.ts" >"$tmp"
both=$(declared "$api/records.ts" | comm -12 - "$tmp")
rm -f "$tmp"
if [ -n "$both" ]; then
  echo "page-contract: $api/types.ts declares what the core's records already do:" $both >&2
  status=1
fi
exit $status
