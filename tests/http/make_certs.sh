#!/usr/bin/env bash
# Makes the test PKI in DIR with openssl, for loopback servers:
#   ca.crt                     the test CA (ca.key its key)
#   server.crt, server.key     for IP 127.0.0.1 and ::1, TLS server use, by the CA
#   client.crt, client.key     TLS client use, by the CA
#   stranger.crt, stranger.key a client certificate by another CA (other-ca.crt)
# and, with a password given, users.yml: "prometheus: <bcrypt hash of it>"
# (cost 5, from crypt(3) through /usr/bin/python3).
#   make_certs.sh DIR [PASSWORD]
set -euo pipefail
dir=$1
password=${2:-}
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj /CN=mexpo-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=other-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
# sign NAME CA SUBJECT EXTENSIONS
sign() {
    openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
    printf '%s\n' "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
sign server ca /CN=127.0.0.1 $'subjectAltName=IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth'
sign client ca /CN=prometheus $'extendedKeyUsage=clientAuth'
sign stranger other-ca /CN=stranger $'extendedKeyUsage=clientAuth'
if [ -n "$password" ]; then
    hash=$(MEXPO_PASSWORD="$password" /usr/bin/python3 -W ignore -c '
import crypt, os
print(crypt.crypt(os.environ["MEXPO_PASSWORD"], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=32)))')
    case "$hash" in '$2'*) ;; *) echo "make_certs: no bcrypt hash from crypt(3)" >&2; exit 1;; esac
    printf 'basic_auth_users:\n  prometheus: %s\n' "$hash" > users.yml
fi
