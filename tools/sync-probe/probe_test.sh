#!/bin/sh
# sync-probe against the sync service double: what the transport sends, and every refusal a user can meet
# from the shell. Skips (77) when the double is not running.
set -eu
probe=$1
env_file=${TOLVANE_FIXTURES:-/nonexistent}/sync-service.env
if [ ! -f "$env_file" ]; then
    echo "sync service double not running (tests/harness/sync-service/start.sh); skipped"
    exit 77
fi
. "$env_file"
ca=$SYNC_SERVICE_CA_DIR
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
route() { echo "/v1/probe/$1-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"; }

# The double's control routes, which the transport itself refuses to reach.
control() { # path json
    /usr/bin/python3 - "$SYNC_SERVICE_URL$1" "$2" "$ca/ca.pem" <<'PY'
import ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[3])
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST")
urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context)).open(request).read()
PY
}

fail() { echo "$*" >&2; exit 1; }
# expect_error SENTENCE probe-arguments...: the probe fails with exactly that sentence.
expect_error() {
    sentence=$1
    shift
    if "$probe" "$@" >"$dir/out" 2>"$dir/err"; then fail "succeeded, expected '$sentence': $*"; fi
    [ "$(cat "$dir/err")" = "$sentence" ] || fail "got '$(cat "$dir/err")', expected '$sentence': $*"
}
has_header() { /usr/bin/python3 -c 'import json,sys; sys.exit(0 if sys.argv[1] in json.load(open(sys.argv[2])) else 1)' "$1" "$2"; }
header() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[2])).get(sys.argv[1], ""))' "$1" "$2"; }

server="--server $SYNC_SERVICE_URL/"

# A body-less POST carries no content type and no Expect; a raw PUT is an octet stream.
"$probe" $server --ca "$ca/ca.pem" POST "$(route echo)" >"$dir/echo"
! has_header content-type "$dir/echo" || fail "content type sent without a body"
! has_header expect "$dir/echo" || fail "Expect sent"
"$probe" $server --ca "$ca/ca.pem" --token t-1 PUT "$(route put)" --raw "$ca/ca.pem" >"$dir/put"
[ "$(header content-type "$dir/put")" = application/octet-stream ] || fail "PUT content type"
[ "$(header authorization "$dir/put")" = "Bearer t-1" ] || fail "bearer token"

# Status failures and the error-code rule.
r=$(route stale)
control /__test/fault "{\"path\":\"$r\",\"mode\":\"reply\",\"status\":409,\"body\":\"{\\\"error\\\":{\\\"code\\\":\\\"STALE_REVISION\\\"}}\"}"
expect_error "Sync service: STALE_REVISION (409)" $server --ca "$ca/ca.pem" POST "$r"
r=$(route lower)
control /__test/fault "{\"path\":\"$r\",\"mode\":\"reply\",\"status\":409,\"body\":\"{\\\"error\\\":{\\\"code\\\":\\\"stale\\\"}}\"}"
expect_error "Sync service: REQUEST_REJECTED (409)" $server --ca "$ca/ca.pem" POST "$r"

# Caps: exactly 8 MiB passes, one byte more does not; an error body of 16 KiB + 1 does not either.
r=$(route limit)
control /__test/fault "{\"path\":\"$r\",\"mode\":\"reply\",\"status\":200,\"bodySize\":8388608}"
[ "$("$probe" $server --ca "$ca/ca.pem" GET "$r" | wc -c)" -eq 8388608 ] || fail "8 MiB reply"
r=$(route over)
control /__test/fault "{\"path\":\"$r\",\"mode\":\"reply\",\"status\":200,\"bodySize\":8388609,\"chunked\":true}"
expect_error "Sync response exceeds its limit" $server --ca "$ca/ca.pem" GET "$r"
r=$(route error-over)
control /__test/fault "{\"path\":\"$r\",\"mode\":\"reply\",\"status\":500,\"bodySize\":16385}"
expect_error "Sync response exceeds its limit" $server --ca "$ca/ca.pem" GET "$r"

# Configuration refusals.
expect_error "Use an HTTPS service origin without a path or credentials" \
    --server "http://127.0.0.1:$SYNC_SERVICE_PORT/" GET "$(route http)"
expect_error "Provide one to sixteen CA certificates" $server --ca "$ca/ca17.pem" GET "$(route ca17)"
expect_error "Invalid trusted CA certificate" $server --ca "$ca/leaf-only.pem" GET "$(route leaf-only)"
expect_error "Invalid sync route" $server --ca "$ca/ca.pem" GET /__test/log

# Trust: a wrong CA, and the system store variables, which must not widen trust.
expect_error "Cannot reach the sync service with verified HTTPS" $server --ca "$ca/other-ca.pem" GET "$(route wrong-ca)"
SSL_CERT_FILE=$ca/ca.pem SSL_CERT_DIR=$ca/capdir \
    expect_error "Cannot reach the sync service with verified HTTPS" $server GET "$(route leak)"

# libcurl's compiled-in CA directory (/etc/ssl/certs) would trust whatever lands there. Show it inside a
# private mount namespace: the test CA over /etc/ssl/certs is trusted by a plain libcurl client, and not by
# the transport. Needs root and unshare; skipped otherwise.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --mount true 2>/dev/null; then
    unshare --mount sh -c '
        mount --bind "$1/capdir" /etc/ssl/certs || exit 3
        if command -v curl >/dev/null; then
            curl -s --noproxy "*" --cacert "$1/other-ca.pem" "$2/v1/probe/capath-control" >/dev/null || exit 4
        fi
        ! "$3" --server "$2" --ca "$1/other-ca.pem" GET /v1/probe/capath 2>/dev/null || exit 5
    ' sh "$ca" "$SYNC_SERVICE_URL" "$probe" || fail "CA directory check failed ($?)"
fi

# A proxy from the environment is used: the proxy's log shows the tunnel.
before=$(grep -c "^CONNECT 127.0.0.1:$SYNC_SERVICE_PORT\$" "$SYNC_SERVICE_PROXY_LOG" || true)
HTTPS_PROXY=http://127.0.0.1:$SYNC_SERVICE_PROXY_PORT "$probe" $server --ca "$ca/ca.pem" GET "$(route proxied)" >/dev/null
after=$(grep -c "^CONNECT 127.0.0.1:$SYNC_SERVICE_PORT\$" "$SYNC_SERVICE_PROXY_LOG" || true)
[ "$after" -gt "$before" ] || fail "the proxy saw no tunnel"

# Bad usage.
if "$probe" GET /v1/x 2>/dev/null; then fail "usage accepted"; else [ $? -eq 2 ] || fail "usage status"; fi
echo "sync-probe: all checks passed"
