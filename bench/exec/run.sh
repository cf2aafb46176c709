#!/usr/bin/env bash
# Sequential commands on one open SSH connection: exec-probe (one session, one exec channel per command)
# beside OpenSSH's client multiplexing over one master connection (one session channel per command).
# Both log in once; the per-command cost is (time for N+1 commands - time for 1 command) / N.
#   bench/exec/run.sh [BUILD_DIR] [N]      (needs the sshd fixture in BUILD_DIR/fixtures)
set -euo pipefail
build=$(realpath "${1:-build}")
n=${2:-200}
. "$build/fixtures/sshd.env"
export SSHD_PASSWORD
probe="$build/tools/exec-probe/exec-probe"
work=$(mktemp -d)
trap 'ssh -S "$work/ctl" -O exit x 2>/dev/null || true; rm -rf "$work"' EXIT

now() { date +%s.%N; }
probe_run() { # commands
  "$probe" --address "$SSHD_HOST" --port "$SSHD_PORT" --user "$SSHD_USER" --password-env SSHD_PASSWORD \
    --trust "$SSHD_HOST_FP_ED25519" "$@" > /dev/null
}
many=()
for _ in $(seq "$n"); do many+=(true); done

t0=$(now); probe_run true; t1=$(now); probe_run true "${many[@]}"; t2=$(now)
ours=$(python3 -c "print(((($t2)-($t1))-(($t1)-($t0)))/$n*1000)")

ssh_opts=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
          -i "$SSHD_KEY_ED25519" -p "$SSHD_PORT" -o ControlPath="$work/ctl"
          -c chacha20-poly1305@openssh.com -o KexAlgorithms=curve25519-sha256)
ssh "${ssh_opts[@]}" -o ControlMaster=yes -o ControlPersist=yes -fN "$SSHD_USER@$SSHD_HOST"
t0=$(now)
for _ in $(seq "$n"); do ssh "${ssh_opts[@]}" "$SSHD_USER@$SSHD_HOST" true; done
t1=$(now)
theirs=$(python3 -c "print((($t1)-($t0))/$n*1000)")

printf 'per command on one connection (%d runs): exec-probe %.2f ms, ssh multiplexed %.2f ms, ratio %.2f\n' \
  "$n" "$ours" "$theirs" "$(python3 -c "print($ours/$theirs)")"
