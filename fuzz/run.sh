#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets as libFuzzer binaries with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on, the whole project instrumented) in
# build-fuzz/, and runs each for SECONDS (default 30) from its corpus. New
# inputs go to build-fuzz/fuzz/new/NAME, never into the repository's corpus.
# (clang 14 cannot emit UBSan's function check in a coroutine's code with
# coverage on, "Cannot represent a difference across sections": that one
# check is left out.)
# Fails on the first finding; its input is left in build-fuzz/fuzz/findings/.
# The seed is fixed (FUZZ_SEED, default 1) so that a run can be repeated.
# An input may take minutes of virtual time (tivoxcom's conversation waits
# out its longest time limit, 480 s at 9600 Bd, before the connection comes
# back), over a minute of real time with the sanitizers on a busy machine:
# the time limit for one input (FUZZ_TIMEOUT, default 300 s) lies above that,
# so that only a real hang is reported as one.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
shift || true
cxx=${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
    echo "fuzz/run.sh: clang++ not found" >&2
    exit 2
fi
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DTIVOX_SANITIZE=OFF -DTIVOX_FUZZ=ON -DTIVOX_TESTS=OFF -DTIVOX_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function \
-fno-sanitize-recover=undefined -fno-omit-frame-pointer \
-fsanitize-coverage-ignorelist=$PWD/fuzz/coverage_ignore.txt" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
jobs=${JOBS:-8}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(ls fuzz/corpus)
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"
# Known open faults (fuzz/known_faults): their bait is left out.
# (None open is fine: grep then finds nothing.)
TIVOX_FUZZ_SKIP=$({ grep -v '^#' fuzz/known_faults 2>/dev/null || true; } | awk 'NF {print $1}' | paste -sd, -)
export TIVOX_FUZZ_SKIP
if [ -n "$TIVOX_FUZZ_SKIP" ]; then echo "known open faults, bait left out: $TIVOX_FUZZ_SKIP"; fi
status=0
top=$PWD
for t in "${targets[@]}"; do
    # Absolute paths: the targets change their working directory.
    new="$top/$build/fuzz/new/$t"
    findings="$top/$build/fuzz/findings/$t"
    log="$top/$build/fuzz/findings/$t.log"
    mkdir -p "$new" "$findings"
    echo "== $t: $secs s"
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$top/$build/fuzz/fuzz_$t" -seed="${FUZZ_SEED:-1}" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-300}" -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$new" "$top/fuzz/corpus/$t" 2>"$log"; then
        echo "fuzz/run.sh: finding in $t (input in $findings, log in $log)" >&2
        grep -E "fuzz invariant|ERROR|SUMMARY|Test unit written" "$log" >&2 || tail -n 40 "$log" >&2
        status=1
        break
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
done
exit $status
