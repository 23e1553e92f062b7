#!/usr/bin/env bash
# The module interface holds: the program exports every name of the list
# and no other name of its own (what the toolchain adds for the C and C++
# runtimes, outside namespace tavrel, is not the program's to choose), and
# every name of the program a module binds to (a function it calls, an
# object it must share: undefined, unique or weak in the module) is
# exported.
#
#   module_interface_test.sh LIST PROGRAM MODULE...
set -euo pipefail
list=$1 program=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The quoted names of the list.
sed -n 's/^[[:space:]]*"\(.*\)";[[:space:]]*$/\1/p' "$list" | sort -u >"$work/listed"
# The program's exported names of its own.
nm -D --defined-only "$program" | awk '{print $3}' | c++filt | grep 'tavrel' | sort -u >"$work/exported"

status=0
if ! diff -u "$work/listed" "$work/exported" >"$work/diff"; then
  echo "the program's exports differ from $list (- listed only, + exported only):"
  cat "$work/diff"
  status=1
fi
for m in "$@"; do
  { nm -D --undefined-only "$m" | awk '{print $2}'
    nm -D --defined-only "$m" | awk '$2 == "u" || $2 == "V" {print $3}'; } |
    sed 's/@.*//' | c++filt | grep 'tavrel' | grep -v '^tavrel_' | sort -u >"$work/needs"
  # Names the module defines and keeps to itself need no partner: the
  # program's own definition of them is all that counts.
  nm --defined-only "$program" | awk '{print $3}' | c++filt | sort -u >"$work/defined"
  comm -12 "$work/needs" "$work/defined" >"$work/binds"
  missing=$(comm -23 "$work/binds" "$work/exported")
  if [ -n "$missing" ]; then
    echo "$(basename "$m") binds to names of the program that it does not export:"
    echo "$missing"
    status=1
  fi
  if [ ! -s "$work/binds" ]; then
    echo "$(basename "$m") binds to nothing of the program: the check reads nothing"
    status=1
  fi
done
[ $status = 0 ] && echo "module interface: $(wc -l <"$work/listed") names, $# modules"
exit $status
