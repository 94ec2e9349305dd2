#!/usr/bin/env bash
# Makes a test root and a loopback server certificate it signed, for test
# builds that trust the root (cmake -DTEZ_TEST_EXTRA_ROOT=DIR/root.pem) and
# tests that read TEZ_TEST_TLS_DIR=DIR. Never configure a shipped build so.
# Usage: tests/support/make-test-tls.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-tls.sh DIR}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=TEZ Helper test root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout root.key -out root.pem >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile server.ext \
  -out server.pem >/dev/null 2>&1
rm -f server.csr server.ext root.srl
