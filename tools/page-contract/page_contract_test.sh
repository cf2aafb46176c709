#!/bin/sh
# Fails when a committed file the page's contract is generated into (api/commands.ts from the command table,
# api/records.ts from the field lists) is not what the tool prints.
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
exit $status
