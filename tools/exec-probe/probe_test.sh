#!/bin/sh
# exec-probe against the sshd fixture: completed with a status, a killed shell, a refused command, and a
# cancelled run that keeps its output. Skips (77) without the fixture.
probe=$1
env_file="${TOLVANE_FIXTURES:-}/sshd.env"
[ -f "$env_file" ] || { echo "no sshd fixture"; exit 77; }
. "$env_file"
export SSHD_PASSWORD
out=$("$probe" --address "$SSHD_HOST" --port "$SSHD_PORT" --user "$SSHD_USER" --password-env SSHD_PASSWORD \
  --trust "$SSHD_HOST_FP_ED25519" --cancel-after-ms 1500 'exit 3' 'kill -9 $$' ' ' 'echo hi; sleep 30')
expected='{"state":"completed","stdout":"","stderr":"","exitStatus":3,"truncated":false}
{"state":"unknown","stdout":"","stderr":"","exitStatus":null,"truncated":false}
{"error":"Invalid command"}
{"state":"unknown","stdout":"hi\n","stderr":"","exitStatus":null,"truncated":false}'
if [ "$out" != "$expected" ]; then
  printf 'unexpected output:\n%s\n' "$out"
  exit 1
fi
