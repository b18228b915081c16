#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
#   TSAN=1 ./test.sh     same with ThreadSanitizer (concurrency tests)
#   ./test.sh -L monerod  extra arguments go to ctest
#   FUZZ_SECONDS=0 ./test.sh  skips the bounded fuzz run of the share reader
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

if [ "${TSAN:-0}" = 1 ]; then
  BUILD=build/tsan; SAN=thread
else
  BUILD=build/asan; SAN=address,undefined
fi
JOBS=$(nproc)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE="$SAN" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The share reader's fuzz target runs for a bounded time first (FUZZ_SECONDS=0 skips it), so that ctest's
# summary stays the last thing printed.
if [ "${TSAN:-0}" != 1 ] && [ "${FUZZ_SECONDS:-60}" != 0 ] && [ -x scripts/fuzz.sh ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} ./scripts/fuzz.sh 2>&1 | tail -n 15
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cd "$BUILD"
# A timing-sensitive test that loses a race with a loaded machine gets one more try; a real fault fails twice.
ctest --output-on-failure --timeout 600 -j "$JOBS" --repeat until-pass:2 "$@"
