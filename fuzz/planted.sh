#!/usr/bin/env bash
# The engine's own test: afl-fuzz, on the JSON target built with a planted
# writer fault (fuzz_json_planted, TAVREL_FUZZ_PLANTED_FAULT), must find an
# input that breaks the round trip within FUZZ_SECONDS, from the JSON seeds
# and dictionary alone. What it finds must fail the planted build's replay
# and pass the real target's, so that the find is the planted fault and the
# crash file replays. Prints the time AFL++ took to find it.
#
# A fixed RNG seed (-s) keeps the run close to the same every time.
# Environment: BUILD_FUZZ (absolute), FUZZ_SECONDS.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_FUZZ:?BUILD_FUZZ names the fuzz build folder}"
seconds="${FUZZ_SECONDS:-60}"
planted="$build/fuzz/fuzz_json_planted"
real="$build/fuzz/fuzz_json"
work="$build/afl-out/planted"

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_BENCH_UNTIL_CRASH=1
export AFL_TRY_AFFINITY="${AFL_TRY_AFFINITY:-1}"
if [ "$(head -c 1 /proc/sys/kernel/core_pattern 2>/dev/null)" = "|" ]; then
  export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
fi

rm -rf "$work"
mkdir -p "$work/in"
for dir in "$root/fuzz/corpus/json" "$root/fuzz/regressions/json"; do
  for f in "$dir"/*; do cp "$f" "$work/in/$(basename "$dir")-$(basename "$f")"; done
done
"$planted" --dictionary="$work/dict" || exit 1
fail() {
  echo "fuzz: planted fault: $1 (log: $work/afl.log)"
  tail -n 15 "$work/afl.log" | sed 's/^/    /'
  exit 1
}
afl-fuzz -s "${FUZZ_PLANTED_SEED:-1}" -i "$work/in" -o "$work/out" -x "$work/dict" -V "$seconds" -- "$planted" \
  >"$work/afl.log" 2>&1 || fail "afl-fuzz failed"

crash="$(ls "$work/out/default/crashes"/id:* 2>/dev/null | head -n 1)"
[ -n "$crash" ] || fail "not found in ${seconds} s"
# AFL++ names a crash after the milliseconds of fuzzing that found it.
ms="$(basename "$crash" | sed -n 's/.*,time:\([0-9]*\),.*/\1/p')"
# (In a group, so that the shell's own "Aborted" goes to the log too.)
{ "$planted" "$crash"; } >"$work/replay.log" 2>&1 && fail "the found input passes the planted build's replay"
grep -q 'property failed' "$work/replay.log" || fail "the found input failed the replay otherwise: $(head -n 3 "$work/replay.log")"
"$real" "$crash" >/dev/null 2>&1 || fail "the found input also fails the real target: a real fault, replay $real $crash"
echo "fuzz: planted fault found by AFL++ in ${ms} ms ($(basename "$crash")):"
head -n 1 "$work/replay.log" | cut -c 1-160 | tr -c '[:print:]\n' '?'
