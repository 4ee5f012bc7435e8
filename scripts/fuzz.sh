#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of tests/fuzz (clang 16, address and undefined-behaviour
# sanitizers) in build/fuzz. Not part of scripts/test.sh or CI.
#
#   scripts/fuzz.sh build                 install clang if missing, build every target
#   scripts/fuzz.sh list                  the target names
#   scripts/fuzz.sh run TARGET SECONDS    fuzz one target, then merge what it found into its corpus
#   scripts/fuzz.sh all SECONDS           every target for SECONDS each, FUZZ_JOBS at once (default 4, at most 6)
#   scripts/fuzz.sh check [TARGET...]     run each corpus once (no fuzzing): a quick regression check
#   scripts/fuzz.sh merge [TARGET...]     minimise corpora again
#
# Corpora live in tests/fuzz/corpus/<target>/, minimised by a merge after each run (tests/fuzz/seeds.py
# writes the hand-made seeds they started from). A finding stops the run: the input is left in
# build/fuzz/artifacts/<target>/ and the report in build/fuzz/logs/<target>.log; reproduce it with
# build/fuzz/fuzz_<target> FILE.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=build/fuzz
corpora=tests/fuzz/corpus
clang=clang++-16

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Leaks count as findings; a sanitizer report stops the run with a stack trace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:print_stacktrace=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

targets() {
  for f in tests/fuzz/*.cpp; do basename "$f" .cpp; done
}

install_toolchain() {
  local packages=(clang-16 libclang-rt-16-dev libfuzzer-16-dev) missing=() p
  bash scripts/setup.sh || return 1
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  local as_root=()
  ((EUID == 0)) || as_root=(sudo)
  echo "fuzz.sh: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=300 update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=300 install -y \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# The build's output goes to build/fuzz/logs/build.log and is shown only when it fails.
do_build() {
  install_toolchain || return 1
  mkdir -p "$build/logs"
  local log=$build/logs/build.log
  if ! { cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" --log-level=WARNING &&
    cmake --build "$build" -- -j "${FUZZ_BUILD_JOBS:-6}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz.sh: build failed" >&2
    return 1
  fi
}

known_target() {
  [[ -f tests/fuzz/$1.cpp ]] || { echo "fuzz.sh: no target '$1' (scripts/fuzz.sh list)" >&2; return 1; }
}

# Options every run uses: inputs up to 8 KiB, an input slower than 10 s or a process above 2 GiB is a
# finding too.
common_options() {
  local target=$1
  echo "-max_len=8192 -timeout=10 -rss_limit_mb=2048"
  [[ -f tests/fuzz/$target.dict ]] && echo "-dict=tests/fuzz/$target.dict"
}

# Replaces the corpus of $1 by the smallest set of its files and of the folders after it that keeps
# their coverage, counting edges only (no hit counts): -set_cover_merge=1 is -merge=1 with a better
# minimisation. Inputs named crash-* (findings since fixed) are kept whatever they cover.
merge_corpus() {
  local target=$1
  shift
  local merged=$build/merged/$target
  rm -rf "$merged" && mkdir -p "$merged"
  # shellcheck disable=SC2046
  if ! "$build/fuzz_$target" $(common_options "$target") -set_cover_merge=1 -use_counters=0 "$merged" \
    "$corpora/$target" "$@" >"$build/logs/$target.merge.log" 2>&1; then
    echo "fuzz.sh: merging the corpus of $target failed (see $build/logs/$target.merge.log); corpus left as it was" >&2
    return 1
  fi
  find "$corpora/$target" -maxdepth 1 -type f -name 'crash-*' -exec cp {} "$merged/" \;
  rm -rf "${corpora:?}/$target" && mv "$merged" "$corpora/$target"
}

# Fuzzes one target for $2 seconds. New inputs go to a scratch folder, merged into the corpus
# afterwards (merge_corpus). Prints one summary line; returns non-zero on a finding.
run_one() {
  local target=$1 seconds=$2
  local binary=$build/fuzz_$target log=$build/logs/$target.log scratch=$build/work/$target
  local artifacts=$build/artifacts/$target/
  mkdir -p "$corpora/$target" "$build/logs" "$artifacts"
  rm -rf "$scratch" && mkdir -p "$scratch"
  # shellcheck disable=SC2046
  "$binary" $(common_options "$target") -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$scratch" "$corpora/$target" >"$log" 2>&1
  local rc=$?

  merge_corpus "$target" "$scratch"

  local runs execs done_line files
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+' "$log" | tail -1)
  files=$(find "$corpora/$target" -type f | wc -l)
  local cov ft
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  if ((rc == 0)); then
    printf '%-14s %6ss  runs %-11s exec/s %-7s cov %-6s ft %-6s corpus %-4s files  no finding\n' \
      "$target" "$seconds" "${runs:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$files"
  else
    printf '%-14s FINDING (exit %s) after %s runs: see %s and %s\n' "$target" "$rc" "${runs:-?}" "$log" "$artifacts"
    grep -E 'ERROR: |runtime error|check failed|SUMMARY' "$log" | head -5 | sed 's/^/    /'
  fi
  return "$rc"
}

check_corpora() {
  local target failed=0
  for target in "$@"; do
    known_target "$target" || return 1
    # shellcheck disable=SC2046
    if "$build/fuzz_$target" $(common_options "$target") -runs=0 "$corpora/$target" >"$build/logs/$target.check.log" 2>&1; then
      echo "$target: $(find "$corpora/$target" -type f | wc -l) inputs, no finding"
    else
      echo "$target: FINDING, see $build/logs/$target.check.log"
      failed=1
    fi
  done
  return "$failed"
}

command=${1:-}
case "$command" in
  build)
    do_build
    ;;
  list)
    targets
    ;;
  run)
    [[ $# -eq 3 ]] || { echo "usage: scripts/fuzz.sh run TARGET SECONDS" >&2; exit 2; }
    known_target "$2" || exit 2
    do_build || exit 1
    run_one "$2" "$3"
    ;;
  all)
    [[ $# -eq 2 ]] || { echo "usage: scripts/fuzz.sh all SECONDS" >&2; exit 2; }
    do_build || exit 1
    jobs=${FUZZ_JOBS:-4}
    ((jobs > 6)) && jobs=6
    mkdir -p "$build/logs"
    failed=0
    pids=()
    for target in $(targets); do
      while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
      run_one "$target" "$2" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    exit "$failed"
    ;;
  merge)
    shift
    do_build || exit 1
    mkdir -p "$build/logs"
    if (($# == 0)); then set -- $(targets); fi
    for target in "$@"; do
      known_target "$target" || exit 2
      merge_corpus "$target" && echo "$target: $(find "$corpora/$target" -type f | wc -l) inputs"
    done
    ;;
  check)
    shift
    do_build || exit 1
    mkdir -p "$build/logs"
    if (($# == 0)); then set -- $(targets); fi
    check_corpora "$@"
    ;;
  *)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    [[ -z $command || $command == help || $command == -h ]] && exit 0
    exit 2
    ;;
esac
