# Sourced by the set-up, build and test scripts. Each step prints one line saying what it does, and its whole
# output goes to one log file; a step that fails says which step failed, why, and where its output is.
# Set step_prefix (the line's first word, e.g. "setup") before sourcing. The log is $TOLVANE_LOG: the first
# script of a command starts it (build-logs/<prefix>.log), the scripts it calls add to it.
if [ -z "${TOLVANE_LOG:-}" ]; then
  TOLVANE_LOG=$PWD/build-logs/$step_prefix.log
  mkdir -p "${TOLVANE_LOG%/*}"
  : >"$TOLVANE_LOG"
fi
export TOLVANE_LOG
# npm's advice to update npm itself (globally, with sudo) is not ours to give.
export NPM_CONFIG_UPDATE_NOTIFIER=false NPM_CONFIG_FUND=false NPM_CONFIG_AUDIT=false

say() { echo "$step_prefix: $*"; }

# step NAME LINE COMMAND...: says LINE (when not empty) and runs COMMAND with its output in the log. Lines the
# command writes in our own form ("setup: ..." and the like) are shown as well. Ends the script when it fails.
step() {
  local name=$1 line=$2 status shown errexit=0
  shift 2
  [[ $- == *e* ]] && errexit=1
  [ -z "$line" ] || say "$line"
  printf '\n== %s: %s (%s)\n' "$step_prefix" "$name" "$(date '+%F %T')" >>"$TOLVANE_LOG"
  local first=$(($(wc -l <"$TOLVANE_LOG") + 1))
  shown=$(mktemp)
  set +e
  "$@" 2>&1 | tee -a "$TOLVANE_LOG" | grep --line-buffered -E '^(setup|build|run|test): ' | tee "$shown"
  status=${PIPESTATUS[0]}
  [ "$errexit" = 0 ] || set -e
  if [ "$status" -ne 0 ]; then
    local why
    # The command's own last sentence, when it said one, was just shown; else the first error its output names.
    if [ -s "$shown" ]; then why="see the line above"; else why=$(step_reason "$first"); fi
    rm -f "$shown"
    echo "$step_prefix: $name failed ($why); the full output is in $TOLVANE_LOG" >&2
    exit 1
  fi
  rm -f "$shown"
}

# The reason in a step's output from line FIRST of the log on: a line naming the system's error (EACCES,
# "Permission denied", ...), which says why where the tool's own words may not; else its first error, else
# its last line. A header line ("error during build:", "CMake Error at ...:") says nothing by itself: the
# line after it is taken with it.
step_reason() {
  local output why
  output=$(tail -n "+$1" "$TOLVANE_LOG" | grep -v -e '^[[:space:]]*$' -e 'complete log of this run' || true)
  why=$(first_line "$system_errors" <<<"$output")
  # A line that starts with its error's name (Node.js's "TypeError: …", npm's "npm error", a compiler's
  # "error:") says more than a source line quoted above it that merely holds the word; ninja's "FAILED:"
  # line names only the target.
  [ -n "$why" ] || why=$(first_line '^([A-Za-z]*Error: |npm (error|ERR!) |error: |fatal: |E: |CMake Error)' <<<"$output")
  [ -n "$why" ] || why=$(first_line ': (error|fatal error): ' <<<"$output")
  [ -n "$why" ] || why=$(grep -v '^FAILED: ' <<<"$output" | first_line '[Ee][Rr][Rr][Oo][Rr]|[Ff][Aa][Tt][Aa][Ll]')
  [ -n "$why" ] || why=$(first_line '^E: |FAILED|cannot|could not|not found|denied' <<<"$output")
  [ -n "$why" ] || why=$(tail -n 1 <<<"$output")
  [ -n "$why" ] || why="it wrote nothing"
  printf '%s' "${why:0:300}"
}
system_errors='(^|[^A-Z_])(EACCES|EPERM|ENOENT|EEXIST|ENOTDIR|EISDIR|ENOTEMPTY|ENOSPC|EROFS|EBUSY|ETXTBSY|EMFILE|ENFILE|ELOOP|ENAMETOOLONG|EXDEV|EIO|ENOMEM|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENOTFOUND|EAI_AGAIN)([^A-Z_]|$)|Permission denied|No such file or directory|No space left on device|Read-only file system|Operation not permitted|Text file busy|Directory not empty'

# first_line PATTERN: the first line of standard input that matches; a header (ending in ":") with the
# line after it.
first_line() {
  awk -v pattern="$1" '
    header != "" { sub(/^[[:space:]]+/, ""); print header " " $0; header = ""; exit }
    $0 ~ pattern { if ($0 ~ /:[[:space:]]*$/) { header = $0; next } print; exit }
    END { if (header != "") print header }'
}
