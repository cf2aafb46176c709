#!/usr/bin/env bash
# Writes the test certificates of the sync service double into DIR, with the openssl tool:
#   ca.pem, ca.key          the test CA (CA:TRUE, keyCertSign)
#   leaf.pem, leaf.key      the server certificate for IP:127.0.0.1 and localhost, signed by the test CA
#   other-ca.pem            an unrelated CA (a client trusting only it must refuse the server)
#   leaf-only.pem           a certificate that is no CA (CA:FALSE), self-signed
#   ca17.pem, ca16.pem      bundles of 17 and 16 CA certificates (ca.pem first)
#   capdir/                 ca.pem under its OpenSSL hash name, for the system-store leak checks
# Existing files are replaced.
set -euo pipefail

dir=${1:?usage: make-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
rm -rf capdir extra
umask 077

make_ca() { # name subject
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$1.key" -out "$1.pem" 2>/dev/null
}

make_ca ca "Tolvane test sync CA"
make_ca other-ca "Tolvane unrelated test CA"

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout leaf.key -out leaf.csr 2>/dev/null
cat > leaf.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext \
    -out leaf.pem 2>/dev/null
rm -f leaf.csr leaf.ext ca.srl

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=not a CA" \
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
    -keyout leaf-only.key -out leaf-only.pem 2>/dev/null

mkdir -p extra
cp ca.pem ca16.pem
for i in $(seq 2 16); do
    (cd extra && make_ca "ca$i" "Tolvane extra test CA $i")
    cat "extra/ca$i.pem" >> ca16.pem
done
(cd extra && make_ca ca17 "Tolvane extra test CA 17")
cat ca16.pem extra/ca17.pem > ca17.pem
rm -rf extra

mkdir capdir
cp ca.pem capdir/
openssl rehash capdir 2>/dev/null || c_rehash capdir >/dev/null
chmod 644 ./*.pem
chmod 755 capdir
chmod 644 capdir/*
