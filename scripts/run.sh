#!/usr/bin/env bash
# make run: builds everything, starts the reference speech service on
# loopback with a fresh demo account, then starts Tavrel (a dev build)
# pointed at it: a window where there is a display, headless otherwise.
# The service stops when Tavrel exits. Arguments are passed to Tavrel.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

make -C "$root" --no-print-directory build BUILD="$build"

service="$build/service/tavrel-service"
app="$build/bin/tavrel"
for exe in "$service" "$app"; do
  [ -x "$exe" ] || { echo "run: $exe was not built" >&2; exit 1; }
done

# The demo account lives only as long as this run: its users file (a salted
# hash, never the password) is in a private folder removed at exit.
state="$(mktemp -d "${TMPDIR:-/tmp}/tavrel-run.XXXXXX")"
chmod 700 "$state"
mkdir -p "$build/run"
log="$build/run/service.log"
service_pid=""

cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

password="$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" | "$service" add-user --users "$state/users.json" --username demo 2>/dev/null

"$service" serve --users "$state/users.json" --listen 127.0.0.1 --port 0 \
  --port-file "$state/port" --tmp "$state" >"$log" 2>&1 &
service_pid=$!

# Wait for the port (loading the speech model takes a moment).
for _ in $(seq 1 600); do
  [ -s "$state/port" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: tavrel-service did not start; its log ($log):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$state/port" ] || { echo "run: tavrel-service did not report its port" >&2; exit 1; }
origin="http://127.0.0.1:$(cat "$state/port")"

mode=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mode=(--headless)
fi

cat <<MSG
Speech service: $origin (log: $log)
Demo account for this run (shown once, stored only as a hash):
  user name: demo
  password:  $password
Starting Tavrel${mode:+ headless; the log says where its entry URL is written}.
MSG

# Tavrel runs as a child so that a signal to this script reaches it too:
# it quits, and the service is stopped on the way out.
TAVREL_SERVICE_ORIGIN="$origin" "$app" "${mode[@]}" "$@" &
app_pid=$!
trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$app_pid" && status=0 || status=$?
  kill -0 "$app_pid" 2>/dev/null || break  # the wait was cut short by a signal
done
exit "$status"
