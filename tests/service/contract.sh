#!/usr/bin/env bash
# Runs the speech client's contract suite against a real tavrel-service
# serving HTTPS on 127.0.0.1 with a test CA made here.
#   contract.sh TAVREL_SERVICE SPEECH_TESTS
set -euo pipefail
service="$1"
suite="$2"
dir="$(mktemp -d "${TMPDIR:-/tmp}/tavrel-contract.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 1 \
  -subj "/CN=Tavrel Contract CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/ext.cnf"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/server.pem" -days 1 -extfile "$dir/ext.cnf" 2>/dev/null

printf 'contract password\n' | "$service" add-user --users "$dir/users.json" --username contract
"$service" serve --users "$dir/users.json" --port 0 --port-file "$dir/port" --tmp "$dir" \
  --cert "$dir/server.pem" --key "$dir/server.key" >"$dir/service.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$dir/port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/service.log"; exit 1; }
  sleep 0.1
done
[ -s "$dir/port" ] || { echo "contract: the service reported no port" >&2; exit 1; }

out="$dir/suite.out"
status=0
TAVREL_SPEECH_PEER="https://127.0.0.1:$(cat "$dir/port")" TAVREL_SPEECH_PEER_CA="$dir/ca.pem" \
  TAVREL_SPEECH_PEER_LOGIN="contract:contract password" \
  "$suite" --gtest_filter='ServiceContract.*' >"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "--- service log" && cat "$dir/service.log"
  exit "$status"
fi
# A filter that matched nothing would pass silently.
grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$out" || { echo "contract: no contract test ran" >&2; exit 1; }
