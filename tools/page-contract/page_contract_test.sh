#!/bin/sh
# Fails when the page's committed command list (commands.ts) is not what the command table prints.
tool=$1
committed=$2
if "$tool" | diff -u "$committed" -; then
  exit 0
fi
echo "page-contract: $committed differs from the command table; regenerate it with" >&2
echo "  $tool > $committed" >&2
exit 1
