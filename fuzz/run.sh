#!/usr/bin/env bash
# make fuzz: one afl-fuzz per target, all at once, for FUZZ_SECONDS each.
#
# Each target starts from its seeds (fuzz/corpus/<target>), its kept
# regressions (fuzz/regressions/<target>) and what earlier runs found
# ($BUILD_FUZZ/corpus/<target>), with its dictionary. Its run lives in
# $BUILD_FUZZ/afl-out/<target> (afl.log, and AFL++'s own out/ folder).
# At the end: new inputs join $BUILD_FUZZ/corpus/<target>, every crash is
# copied to $BUILD_FUZZ/crashes/<target>/ (replay one with
# $BUILD_FUZZ/fuzz/fuzz_<target> FILE), and a table gives per target the
# executions, the edges reached, the crashes and hangs. The status is not
# zero when a target crashed or afl-fuzz failed.
#
# Environment: BUILD_FUZZ (absolute), FUZZ_SECONDS, FUZZ_TARGETS. AFL++'s
# own variables pass through; on a machine shared with other work, set
# AFL_NO_AFFINITY=1 and confine the run with taskset.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_FUZZ:?BUILD_FUZZ names the fuzz build folder}"
seconds="${FUZZ_SECONDS:-60}"
read -r -a targets <<<"${FUZZ_TARGETS:-json ass clean body wire wav project updates media bridge}"

# Standard settings for unattended runs: no screen, no CPU frequency check,
# bind to a free core when there is one and run unbound otherwise. A
# core_pattern that pipes crashes to a helper delays AFL++'s crash
# detection, and it refuses to start unless told that this is known.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1
export AFL_TRY_AFFINITY="${AFL_TRY_AFFINITY:-1}"
if [ "$(head -c 1 /proc/sys/kernel/core_pattern 2>/dev/null)" = "|" ]; then
  export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
fi

declare -A pids
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="$build/afl-out/$t"
  rm -rf "$work"
  mkdir -p "$work/in" "$build/corpus/$t"
  for dir in "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" "$build/corpus/$t"; do
    [ -d "$dir" ] || continue
    for f in "$dir"/*; do [ -f "$f" ] && cp "$f" "$work/in/$(basename "$dir")-$(basename "$f")"; done
  done
  "$bin" --dictionary="$work/dict" || exit 1
  afl-fuzz -i "$work/in" -o "$work/out" -x "$work/dict" -V "$seconds" -- "$bin" >"$work/afl.log" 2>&1 &
  pids[$t]=$!
done
echo "fuzz: ${#targets[@]} targets for ${seconds} s each (logs in $build/afl-out/<target>/afl.log)"

# Copies AFL++'s id:* files from $1 to $2, each named by its content.
keep() {
  mkdir -p "$2"
  find "$1" -maxdepth 1 -type f -name 'id:*' -print0 | xargs -0 -r sha1sum |
    while read -r sum file; do cp -n "$file" "$2/${sum:0:16}"; done
}

failed=()
printf '%-10s %12s %10s %12s %8s %8s %7s\n' target execs execs/s edges/map coverage crashes hangs
for t in "${targets[@]}"; do
  wait "${pids[$t]}"
  status=$?
  work="$build/afl-out/$t"
  stats="$work/out/default/fuzzer_stats"
  if [ "$status" -ne 0 ] || [ ! -f "$stats" ]; then
    printf '%-10s afl-fuzz failed (status %d):\n' "$t" "$status"
    tail -n 15 "$work/afl.log" | sed 's/^/    /'
    failed+=("$t")
    continue
  fi
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  crashes="$(get saved_crashes)"
  printf '%-10s %12s %10s %12s %8s %8s %7s\n' "$t" "$(get execs_done)" "$(get execs_per_sec)" \
    "$(get edges_found)/$(get total_edges)" "$(get bitmap_cvg)" "$crashes" "$(get saved_hangs)"
  # New inputs, named by their content so that runs never collide.
  keep "$work/out/default/queue" "$build/corpus/$t"
  if [ "${crashes:-0}" -gt 0 ]; then
    keep "$work/out/default/crashes" "$build/crashes/$t"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  for t in "${failed[@]}"; do
    [ -d "$build/crashes/$t" ] && echo "  replay: $build/fuzz/fuzz_$t $build/crashes/$t"
  done
  exit 1
fi
echo "fuzz: no crashes"
