# The start that the shell tests which count their failures share: a scratch folder of the test's own,
# $work, removed when it exits; `fail MESSAGE` reports a failure and the test goes on; `finish WHAT` ends
# the test, saying "ok   WHAT" when nothing failed, with the number of failures as its status.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  [ "$failures" = 0 ] && echo "ok   $*"
  exit "$failures"
}
