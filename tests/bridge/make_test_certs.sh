#!/usr/bin/env bash
# Makes the certificates the bridge's TLS tests use, in DIR (made fresh for each test run):
#   ca.crt/ca.key          a private CA
#   server.crt/server.key  for localhost and 127.0.0.1, signed by the CA
#   client.crt/client.key  for client.example, signed by the CA
#   other.crt/other.key    self-signed, trusted by nobody
# Keys are P-256, valid two days.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -subj /CN=cpci-test-ca -days 2 \
    2>/dev/null
sign() {  # name CN SAN
    openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" \
        -days 2 -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
sign server localhost "DNS:localhost,IP:127.0.0.1"
sign client client.example "DNS:client.example"
openssl req -x509 "${ec[@]}" -keyout other.key -out other.crt -subj /CN=other -days 2 \
    -addext "subjectAltName=DNS:client.example" 2>/dev/null
