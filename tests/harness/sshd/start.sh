#!/usr/bin/env bash
# Starts three OpenSSH servers on loopback for the integration tests and writes <dir>/sshd.env, which tells
# the tests where they run and which users, passwords and keys to use:
#   main:      ed25519, ecdsa and rsa host keys; password and public-key login for the test user
#   rsa:       only an RSA host key (algorithm "ssh-rsa")
#   refusing:  like main (ed25519 host key only) but it refuses every forwarding: direct-tcpip opens
#              (PermitOpen none) and server listeners, "tcpip-forward" (AllowTcpForwarding local)
# Each uses its own configuration, port, pid file and DEBUG2 log (the client's KEXINIT lists are logged).
# Besides the test user (no sudo) it logs in two users for the administrator save: one who may run anything
# through sudo with their password, and one who may run only /usr/bin/python3 without one. The users, their
# sudoers file and the fixture's state in /var/lib are there while any checkout's fixture runs and removed
# by the stop of the last one (system_state.sh).
# What the test users reach (the keys they log in with, the listings, the tests' scratch folders) is kept
# in a folder of this run's own under /tmp, SSHD_DIR, which only they (their group) and root may enter: <dir>
# may lie in a folder they cannot enter, such as a home (0700 on Debian). <dir>/sshd links to it, and
# stop.sh, or a start that fails or is interrupted, removes it. SSHD_FILES=SSHD_DIR/files holds
# directories for the SFTP listing tests (mixed entry kinds, 2000 and 2001 entries).
# Never touches the system's sshd service or its configuration. Needs root for the test user and for
# password login; without root it starts nothing and the integration tests skip.
set -euo pipefail

out=$(realpath -m "${1:?usage: start.sh <dir>}")
user=tolvane-test

if [ "$(id -u)" -ne 0 ]; then
  echo "sshd fixture: not root, not started (the SSH integration tests will skip)" >&2
  exit 0
fi

here=$(dirname "$(realpath "$0")")
"$here/stop.sh" "$out" >/dev/null 2>&1 || true
rm -rf "$out/sshd" "$out/sshd.env"
mkdir -p "$out"
# /tmp itself rather than $TMPDIR, which may name a private folder too. The harness's own test gives a
# parent of its own, to see all that its runs leave.
dir=$(mktemp -d "${TOLVANE_FIXTURE_RUNS:-/tmp}/tolvane-sshd.XXXXXXXX")
ln -s "$dir" "$out/sshd"
started=0
trap '[ "$started" = 1 ] || "$here/stop.sh" "$out" >/dev/null 2>&1' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Each server's port lies below the kernel's ephemeral range (tests/support/ports.py says why); one that
# another process takes before sshd binds it is met by start_server, which tries another.
server_port() { python3 "$here/../../support/ports.py"; }

sudo_user=tolvane-sudo
nopw_user=tolvane-nopw

# Host keys.
ssh-keygen -q -N '' -t ed25519 -f "$dir/host_ed25519"
ssh-keygen -q -N '' -t ecdsa -b 256 -f "$dir/host_ecdsa"
ssh-keygen -q -N '' -t rsa -b 3072 -f "$dir/host_rsa"

# Client keys: plain ed25519, ecdsa and rsa, a passphrase-protected ed25519 and an RSA key in PEM form.
passphrase=$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')
ssh-keygen -q -N '' -t ed25519 -f "$dir/id_ed25519" -C tolvane-plain
ssh-keygen -q -N '' -t ecdsa -b 256 -f "$dir/id_ecdsa" -C tolvane-ecdsa
ssh-keygen -q -N '' -t rsa -b 3072 -f "$dir/id_rsa" -C tolvane-rsa
ssh-keygen -q -N "$passphrase" -a 16 -t ed25519 -f "$dir/id_ed25519_locked" -C tolvane-locked
ssh-keygen -q -N '' -m PEM -t rsa -b 2048 -f "$dir/id_rsa_pem" -C tolvane-pem
cat "$dir"/id_*.pub > "$dir/authorized_keys"
chmod 644 "$dir/authorized_keys"
# The tests run as root but read the keys as files; keep them private anyway.
chmod 600 "$dir"/id_*[!b]

# Directories for listing and path resolution, readable by the test user: every kind of entry, names
# for the listing order, and the two sides of the 2000-entry bound.
files="$dir/files"
mkdir -p "$files/mixed/z" "$files/mixed/Alpha" "$files/empty" "$files/2000" "$files/2001"
for name in B a C ss 'ß' 'ΟΔΟΣ' 'οδοσ' ' lead' '...' '.hidden'; do : > "$files/mixed/$name"; done
printf 'twelve bytes' > "$files/mixed/a"
ln -s z "$files/mixed/link-to-z"
mkfifo "$files/mixed/p"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$files/mixed/s"
(cd "$files/2000" && seq -f 'f%04g' 1 2000 | xargs touch)
(cd "$files/2001" && seq -f 'f%04g' 1 2001 | xargs touch)
: > "$files/regular.txt"
ln -s mixed "$files/link-to-mixed"
chmod -R a+rX "$files"

write_config() { # name hostkey...: start_server sets the port
  local name=$1
  shift
  {
    echo "Port 0"
    echo "ListenAddress 127.0.0.1"
    for key in "$@"; do echo "HostKey $dir/$key"; done
    cat <<CONF
PidFile $dir/$name.pid
LogLevel DEBUG2
UsePAM no
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin no
AllowUsers $user $sudo_user $nopw_user
PrintMotd no
PrintLastLog no
AllowTcpForwarding yes
GatewayPorts clientspecified
Subsystem sftp /usr/lib/openssh/sftp-server
MaxSessions 32
MaxStartups 100:30:200
MaxAuthTries 6
LoginGraceTime 150
CONF
  } > "$dir/$name.conf"
}

# Starts a server on a free port, written into its configuration's Port line. sshd binds only after it
# has gone into the background, so a port another process took meanwhile shows in its log alone; the
# server is then started again on another. TOLVANE_SSHD_TRY_FIRST (the harness's own test) names a port
# the main server tries first, without asking whether it is free.
start_server() { # name
  local name=$1 port attempt
  for attempt in $(seq 10); do
    if [ "$attempt" = 1 ] && [ "$name" = main ] && [ -n "${TOLVANE_SSHD_TRY_FIRST:-}" ]; then
      port=$TOLVANE_SSHD_TRY_FIRST
    else
      port=$(server_port)
    fi
    sed -i "s/^Port .*/Port $port/" "$dir/$name.conf"
    rm -f "$dir/$name.pid" "$dir/$name.log"
    /usr/sbin/sshd -t -f "$dir/$name.conf"
    /usr/sbin/sshd -f "$dir/$name.conf" -E "$dir/$name.log"
    case $(await_server "$name" "$port") in
      listening) return 0 ;;
      taken) echo "sshd fixture: port $port was taken before $name bound it; trying another" >&2 ;;
      *)
        echo "sshd fixture: $name server did not start; see $dir/$name.log" >&2
        return 1
        ;;
    esac
  done
  echo "sshd fixture: $name server found no free port; see $dir/$name.log" >&2
  return 1
}

await_server() { # name port: says listening, taken (another process has the port) or failed
  local name=$1 port=$2
  for _ in $(seq 100); do
    if grep -q "Address already in use" "$dir/$name.log" 2>/dev/null; then
      echo taken
      return
    fi
    if [ -s "$dir/$name.pid" ] && grep -qF "Server listening on 127.0.0.1 port $port." "$dir/$name.log"; then
      echo listening
      return
    fi
    sleep 0.05
  done
  echo failed
}

port_of() { awk '/^Port /{print $2}' "$dir/$1.conf"; }

mkdir -p /run/sshd
chmod 755 /run/sshd
write_config main host_ed25519 host_ecdsa host_rsa
write_config rsa host_rsa
write_config refusing host_ed25519
# sshd takes the first value of a keyword, so the forwarding lines are replaced rather than added.
sed -i -e 's/^AllowTcpForwarding yes$/AllowTcpForwarding local\nPermitOpen none/' -e '/^GatewayPorts /d' \
  "$dir/refusing.conf"
start_server main
start_server rsa
start_server refusing
port=$(port_of main)
rsa_port=$(port_of rsa)
refusing_port=$(port_of refusing)

# The test users and their sudo rules, shared with other checkouts' fixtures, and $dir opened to the
# users' group (system_state.sh).
"$here/system_state.sh" install "$dir"
password=$("$here/system_state.sh" password "$user")
sudo_password=$("$here/system_state.sh" password "$sudo_user")
nopw_password=$("$here/system_state.sh" password "$nopw_user")

fingerprint() { ssh-keygen -l -E sha256 -f "$1" | awk '{print $2}'; }

cat > "$out/sshd.env.tmp" <<ENV
SSHD_DIR=$dir
SSHD_HOST=127.0.0.1
SSHD_PORT=$port
SSHD_LOG=$dir/main.log
SSHD_PID_FILE=$dir/main.pid
SSHD_FILES=$files
SSHD_RSA_PORT=$rsa_port
SSHD_RSA_LOG=$dir/rsa.log
SSHD_REFUSING_PORT=$refusing_port
SSHD_REFUSING_LOG=$dir/refusing.log
SSHD_USER=$user
SSHD_PASSWORD=$password
SSHD_SUDO_USER=$sudo_user
SSHD_SUDO_PASSWORD=$sudo_password
SSHD_NOPW_USER=$nopw_user
SSHD_NOPW_PASSWORD=$nopw_password
SSHD_NOSUDO_USER=$user
SSHD_KEY_ED25519=$dir/id_ed25519
SSHD_KEY_ECDSA=$dir/id_ecdsa
SSHD_KEY_RSA=$dir/id_rsa
SSHD_KEY_LOCKED=$dir/id_ed25519_locked
SSHD_KEY_PASSPHRASE=$passphrase
SSHD_KEY_PEM=$dir/id_rsa_pem
SSHD_HOST_FP_ED25519=$(fingerprint "$dir/host_ed25519.pub")
SSHD_HOST_FP_ECDSA=$(fingerprint "$dir/host_ecdsa.pub")
SSHD_HOST_FP_RSA=$(fingerprint "$dir/host_rsa.pub")
ENV
chmod 600 "$out/sshd.env.tmp"
mv "$out/sshd.env.tmp" "$out/sshd.env"
started=1
echo "sshd fixture: main on 127.0.0.1:$port, rsa-only on 127.0.0.1:$rsa_port," \
  "forwarding-refusing on 127.0.0.1:$refusing_port ($out/sshd.env)"
