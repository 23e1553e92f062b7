#!/usr/bin/env bash
# tavrel.exe --headless under Wine, asked from Linux over its bridge:
#
#   headless_test.sh TAVREL_EXE WINE_RUN PREFIX INDEX_HTML
#
# The program runs in the Wine prefix PREFIX, its own: the known folders
# (so the data and instance folders) are the prefix's, and every process
# of the prefix is this test's, so its wineserver may be waited for and,
# after a failure, ended. The prefix is made on first use and kept; the
# program's folders in it are removed before each run.
#
# Checked: the entry URL file appears; the entry URL sets the cookie and
# redirects; the cookie gets the page (INDEX_HTML, byte for byte); a
# request without the token and one with a foreign Host are refused (403);
# a bound call answers; a second start over the same data folder ends with
# status 2 and one line naming the running pid, and the first goes on;
# the page's close call ends the program (status 0, its entry URL file
# removed), and so does Ctrl+C at a later start; no process of the prefix
# is left.
set -uo pipefail
[ $# -eq 4 ] || { echo "usage: headless_test.sh TAVREL_EXE WINE_RUN PREFIX INDEX_HTML" >&2; exit 2; }
EXE=$1 WINE_RUN=$2 PREFIX=$3 INDEX=$4
WINESERVER=${TAVREL_WINESERVER:-/usr/lib/wine/wineserver}
export TAVREL_WINEPREFIX=$PREFIX

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check_eq() {  # WHAT GOT WANT
  [ "$2" == "$3" ] || fail "$1: got '$2', want '$3'"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-winprog-XXXXXX")
first=""
cleanup() {
  # Whatever is still running belongs to this prefix alone.
  if [ -n "$first" ] && kill -0 "$first" 2>/dev/null; then
    WINEPREFIX=$PREFIX "$WINESERVER" -k 2>/dev/null
    wait "$first" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The prefix's processes, from their environment (only this test's
# processes carry it).
prefix_processes() {
  local p env
  for p in /proc/[0-9]*; do
    env=$( { tr '\0' '\n' <"$p/environ"; } 2>/dev/null) || continue
    if grep -qxF "WINEPREFIX=$PREFIX" <<<"$env"; then echo "${p#/proc/} $( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)"; fi
  done
}

# FNV-1a (32 bits) of "main.SERVICE.METHOD": a bound method's call ID.
method_id() {
  local s="main.$1.$2" h=2166136261 i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(( ((h ^ c) * 16777619) & 0xFFFFFFFF ))
  done
  echo "$h"
}

# A program of an earlier run that was cut short, then a clean data folder.
mkdir -p "$(dirname "$PREFIX")"
[ -d "$PREFIX" ] && WINEPREFIX=$PREFIX "$WINESERVER" -k 2>/dev/null
rm -rf "$PREFIX"/drive_c/users/*/AppData/Roaming/tavrel "$PREFIX"/drive_c/users/*/AppData/Local/tavrel

# Makes the prefix on first use, and the program starts at all.
version=$("$WINE_RUN" "$EXE" --version 2>"$WORK/version.err") || { cat "$WORK/version.err" >&2; fail "--version failed"; exit 1; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "--version printed '$version'"

# Z: is the Linux root in every prefix.
url_file=$WORK/entry-url
"$WINE_RUN" "$EXE" --headless --url-file "Z:$url_file" >"$WORK/first.log" 2>&1 &
first=$!
for ((i = 0; i < 600; i++)); do
  [ -s "$url_file" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$url_file" ]; then
  cat "$WORK/first.log" >&2
  fail "no entry URL file at $url_file"
  exit 1
fi
url=$(head -n1 "$url_file" | tr -d '\r')
[[ "$url" =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+):([0-9]+)/\?token=([0-9a-f]{64})$ ]] || { fail "entry URL '$url'"; exit 1; }
addr=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]} token=${BASH_REMATCH[3]}
[[ "$addr" == 127.0.* ]] && fail "bridge address $addr is in 127.0.0.0/16"
base="http://$addr:$port"
grep -q 'msg="shell: entry URL written"' "$WORK/first.log" || fail "no log line for the entry URL"
grep -qF "$token" "$WORK/first.log" && fail "the token reached the log"

# status CURL-ARGS...: the answer's status; head in $WORK/head, body in $WORK/body.
status() {
  curl -sS --max-time 20 -o "$WORK/body" -D "$WORK/head" -w '%{http_code}' "$@"
}
header() {  # NAME: its value in $WORK/head
  grep -i "^$1:" "$WORK/head" | head -n1 | sed 's/^[^:]*: *//' | tr -d '\r'
}

# The entry URL: the cookie, and back to the page.
check_eq "entry URL status" "$(status "$url")" 303
check_eq "entry URL Location" "$(header Location)" "/"
check_eq "entry URL cookie" "$(header Set-Cookie)" "tavrel_token_$port=$token; Path=/; HttpOnly; SameSite=Strict"
cookie="tavrel_token_$port=$token"

# The page with that cookie.
check_eq "page status" "$(status -H "Cookie: $cookie" "$base/")" 200
check_eq "page type" "$(header Content-Type)" "text/html; charset=utf-8"
check_eq "page X-Frame-Options" "$(header X-Frame-Options)" "DENY"
cmp -s "$WORK/body" "$INDEX" || fail "the page is not $INDEX ($(wc -c <"$WORK/body") bytes)"

# Refusals: no token; the token with a foreign Host.
check_eq "no token" "$(status "$base/")" 403
check_eq "foreign Host" "$(status -H "Host: evil.example:$port" -H "X-Tavrel-Token: $token" "$base/")" 403
check_eq "foreign Host body" "$(cat "$WORK/body")" "forbidden"

# A bound call.
call() {  # SERVICE METHOD: POST its call with no arguments
  status -X POST -H "Cookie: $cookie" -H "Content-Type: application/json" -H "Origin: $base" \
    --data '[]' "$base/api/call/$(method_id "$1" "$2")"
}
check_eq "Platform call" "$(call SystemService Platform)" 200
check_eq "Platform" "$(cat "$WORK/body")" '"windows"'

# A second start over the same data folder: status 2, one line on standard
# error naming the running pid, no entry URL of its own.
"$WINE_RUN" "$EXE" --headless --url-file "Z:$WORK/second-url" >"$WORK/second.out" 2>"$WORK/second.err"
check_eq "second start status" "$?" 2
second_err=$(tr -d '\r' <"$WORK/second.err")
[[ "$second_err" =~ ^tavrel:\ already\ running\ as\ pid\ [1-9][0-9]*\ for\ .*tavrel\;\ not\ starting\ another$ ]] ||
  fail "second start said '$second_err'"
[ -e "$WORK/second-url" ] && fail "the second start wrote an entry URL"
kill -0 "$first" 2>/dev/null || fail "the first program ended with the second"
check_eq "Platform call after the second start" "$(call SystemService Platform)" 200

# The page's close ends the program.
check_eq "Close call" "$(call SystemService Close)" 200
rc=""
for ((i = 0; i < 300; i++)); do
  if ! kill -0 "$first" 2>/dev/null; then
    wait "$first"
    rc=$?
    break
  fi
  sleep 0.1
done
if [ -z "$rc" ]; then
  fail "the program did not end within 30 s of the close call"
else
  first=""
  check_eq "exit status" "$rc" 0
fi
grep -q 'msg="app: starting"' "$WORK/first.log" || fail "no start-up line in the log"
[ -e "$url_file" ] && fail "the entry URL file outlived the program"

# Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT) quits as the
# close does.
"$WINE_RUN" "$EXE" --headless --url-file "Z:$url_file" >"$WORK/third.log" 2>&1 &
first=$!
for ((i = 0; i < 300; i++)); do
  [ -s "$url_file" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$url_file" ]; then
  program=$(ps -o pid= --ppid "$first" | head -n1 | tr -d ' ')
  [ -n "$program" ] && kill -INT "$program"
  rc=""
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$first" 2>/dev/null; then
      wait "$first"
      rc=$?
      break
    fi
    sleep 0.1
  done
  if [ -z "$rc" ]; then
    fail "the program did not end within 30 s of Ctrl+C"
  else
    first=""
    check_eq "exit status after Ctrl+C" "$rc" 0
  fi
  grep -q 'msg="shell: quit signal received"' "$WORK/third.log" || fail "no log line for Ctrl+C"
  [ -e "$url_file" ] && fail "the entry URL file outlived the program after Ctrl+C"
else
  fail "no entry URL file at the start after the close"
fi

# Nothing of the prefix is left: its server ends once its last process
# has, and no process carries the prefix.
if ! timeout 30 env WINEPREFIX="$PREFIX" "$WINESERVER" -w; then
  fail "the prefix's wineserver still runs 30 s later"
fi
left=$(prefix_processes)
[ -z "$left" ] || fail "processes left: $left"

if [ "$failures" -gt 0 ]; then
  for log in first third; do
    [ -f "$WORK/$log.log" ] && { echo "--- $log program's log" >&2; cat "$WORK/$log.log" >&2; }
  done
  exit 1
fi
echo "windows_headless: all checks passed"
