#!/usr/bin/env bash
# Starts the sync service double (HTTPS on 127.0.0.1, the test CA of make-ca.sh) and the CONNECT proxy,
# and writes <dir>/sync-service.env, which tells the tests where they listen and which account to use:
#   SYNC_SERVICE_URL, SYNC_SERVICE_PORT    the double's origin and port
#   SYNC_SERVICE_TARPIT_PORT               a port that accepts TCP and never completes TLS
#   SYNC_SERVICE_CA_DIR                    the certificates (ca.pem, other-ca.pem, leaf-only.pem, ...)
#   SYNC_SERVICE_PROXY_PORT, _PROXY_LOG    the CONNECT proxy and its log of targets
#   SYNC_SERVICE_ACCOUNT, _PASSWORD, _TOTP_SECRET, _RECOVERY_CODE   a test account
# Each process writes its own pid file; stop.sh stops only those.
set -euo pipefail

out=$(realpath -m "${1:?usage: start.sh <dir>}")
dir="$out/sync-service"
here=$(dirname "$(realpath "$0")")
python=/usr/bin/python3

"$here/stop.sh" "$out" >/dev/null 2>&1 || true
rm -rf "$dir" "$out/sync-service.env"
mkdir -p "$dir"
"$here/make-ca.sh" "$dir/ca"

account=alice
password=$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')
totp_secret=$($python -c 'import base64, os; print(base64.b32encode(os.urandom(20)).decode())')
recovery=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')

start_daemon() { # name args...
    local name=$1
    shift
    setsid "$python" "$@" >"$dir/$name.log" 2>&1 < /dev/null &
    echo $! > "$dir/$name.pid"
}

start_daemon service "$here/sync_service.py" --cert "$dir/ca/leaf.pem" --key "$dir/ca/leaf.key" \
    --port-file "$dir/service.port" --tarpit-port-file "$dir/tarpit.port" \
    --account "$account:$password:$totp_secret" --recovery "$account:$recovery"
start_daemon proxy "$here/connect_proxy.py" --port-file "$dir/proxy.port" --log "$dir/proxy-targets.log"

for _ in $(seq 100); do
    [ -s "$dir/service.port" ] && [ -s "$dir/tarpit.port" ] && [ -s "$dir/proxy.port" ] && break
    sleep 0.05
done
if ! [ -s "$dir/service.port" ] || ! [ -s "$dir/proxy.port" ]; then
    echo "sync-service fixture: did not start; see $dir/service.log and $dir/proxy.log" >&2
    exit 1
fi
port=$(cat "$dir/service.port")
touch "$dir/proxy-targets.log"

cat > "$out/sync-service.env.tmp" <<ENV
SYNC_SERVICE_DIR=$dir
SYNC_SERVICE_URL=https://127.0.0.1:$port
SYNC_SERVICE_PORT=$port
SYNC_SERVICE_TARPIT_PORT=$(cat "$dir/tarpit.port")
SYNC_SERVICE_CA_DIR=$dir/ca
SYNC_SERVICE_PROXY_PORT=$(cat "$dir/proxy.port")
SYNC_SERVICE_PROXY_LOG=$dir/proxy-targets.log
SYNC_SERVICE_ACCOUNT=$account
SYNC_SERVICE_PASSWORD=$password
SYNC_SERVICE_TOTP_SECRET=$totp_secret
SYNC_SERVICE_RECOVERY_CODE=$recovery
ENV
chmod 600 "$out/sync-service.env.tmp"
mv "$out/sync-service.env.tmp" "$out/sync-service.env"
echo "sync-service fixture: double on https://127.0.0.1:$port, proxy on 127.0.0.1:$(cat "$dir/proxy.port") ($out/sync-service.env)"
