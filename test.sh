#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan) and runs the
# tests through CTest. Every test must pass on its first try: there is no retry.
#   ./test.sh                  every test, after a bounded fuzz run of every target in fuzz/ (60 s shared, at least
#                              10 s each: some minutes in all)
#   ./test.sh -L unit          extra arguments go to ctest and choose the tests; no fuzz run unless FUZZ_SECONDS is set
#   ./test.sh -R side_chain    (a suite is one test, by its executable's name; the mining suites are a test per test)
#   GTEST_FILTER='SideChainAdd.*' ./test.sh -R side_chain_add   tests within a suite
#                              (labels: unit, monerod = starts a regtest monerod, slow, dataset, mining = the
#                              mining suites, which take turns)
#   ./test.sh -L dataset       the tests that build RandomX's full 2 GiB dataset (not in a plain run)
#   TSAN=1 ./test.sh           ThreadSanitizer build (build/tsan) instead; never fuzzes
#   FUZZ_SECONDS=N ./test.sh   fuzz for N seconds first; 0 skips the fuzz run
#   QUORIX_BUILD_ONLY=1 ./test.sh  builds, and neither fuzzes nor tests
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

# The benchmarks are built in the AddressSanitizer tree only: once is enough to keep them compiling.
if [ "${TSAN:-0}" = 1 ]; then
  BUILD=build/tsan; SAN=thread; BENCH=OFF
else
  BUILD=build/asan; SAN=address,undefined; BENCH=ON
fi
JOBS=$(nproc)

# Paths relative to the checkout, so that a clone in another folder reuses the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The suites' precompiled headers: ccache caches what uses them only with these allowances.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE="$SAN" -DQUORIX_BENCH="$BENCH" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
start=$SECONDS
# The compilers' heaps on transparent huge pages where the kernel offers them on request: some 7% less processor
# time for a cold build (fewer page faults and TLB misses), nothing else changes.
GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 cmake --build "$BUILD" -j "$JOBS"
echo "test.sh: $BUILD built in $((SECONDS - start)) s" >&2
# QUORIX_BUILD_ONLY=1: the build alone (.ci/run builds ahead of the tests that run beside it).
if [ "${QUORIX_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

# The fuzz targets run for a bounded time first, so that ctest's summary stays the last thing printed: on a full
# run, and when tests were chosen only when asked for. fuzz.sh prints a line per target and a summary.
if [ $# -eq 0 ]; then FUZZ=${FUZZ_SECONDS:-60}; else FUZZ=${FUZZ_SECONDS:-0}; fi
if [ "${TSAN:-0}" != 1 ] && [ "$FUZZ" != 0 ]; then
  start=$SECONDS
  FUZZ_SECONDS=$FUZZ ./scripts/fuzz.sh
  echo "test.sh: fuzz build and run took $((SECONDS - start)) s" >&2
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cd "$BUILD"
# The full-dataset tests take 2.6 GiB and most of a minute each; a plain run leaves them out.
if [ $# -eq 0 ]; then set -- -LE dataset; fi
exec ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
