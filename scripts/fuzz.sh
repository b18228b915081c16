#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ (one file each) with clang-14 (fuzzer + AddressSanitizer) into build/fuzz
# and runs them, as many at once as there are cores, sharing a bounded time.
#   scripts/fuzz.sh            60 seconds in all
#   scripts/fuzz.sh p2p_message  one target only, for the whole time
#   FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
OUT=build/fuzz
mkdir -p "$OUT/obj"

CXX=${CXX_FUZZ:-clang++-14}
# Line tables are all a crash report needs (file and line of every frame); full debug information was an eighth of
# the compile time.
FLAGS=(-std=c++17 -O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address -DRAPIDJSON_HAS_STDSTRING=1 -Isrc)

# Compile each source once, in parallel; a source is compiled again when it or any header is newer than its object.
# Through the compiler cache when there is one: the sources are named relative to the checkout, so a fresh clone
# reuses the objects of an earlier one.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
LAUNCHER=$(command -v ccache || true)
export CXX LAUNCHER
# The compilers' heaps on transparent huge pages where the kernel offers them on request (less processor time).
COMPILE_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
export FLAGS_TEXT="${FLAGS[*]}"
OBJS=()
STALE=()
for src in src/*.cpp; do
  [ "$src" = src/main.cpp ] && continue
  obj="$OUT/obj/$(basename "${src%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src -name '*.h' -newer "$obj" -print -quit)" ]; then
    STALE+=("$src")
  fi
  OBJS+=("$obj")
done
if [ ${#STALE[@]} -gt 0 ]; then
  echo "compiling ${#STALE[@]} sources for the fuzz build"
  printf '%s\n' "${STALE[@]}" | GLIBC_TUNABLES=$COMPILE_TUNABLES xargs -P "$(nproc)" -I{} sh -c \
    '$LAUNCHER $CXX $FLAGS_TEXT -c "$1" -o "'"$OUT"'/obj/$(basename "$1" .cpp).o"' _ {}
fi

# librandomx keeps one small allocation of its cache object for good; it is not ours to report.
echo "leak:randomx_alloc_cache" > "$OUT/lsan.supp"

# One target per file in fuzz/ unless named; the time is shared among them (at least 10 seconds each).
TARGETS=()
if [ $# -gt 0 ]; then
  for t in "$@"; do
    [ -f "fuzz/$t.cpp" ] || { echo "no fuzz target fuzz/$t.cpp" >&2; exit 1; }
    TARGETS+=("$t")
  done
else
  for f in fuzz/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi
PER_TARGET=$(( SECONDS_TO_RUN / ${#TARGETS[@]} ))
[ "$PER_TARGET" -lt 10 ] && PER_TARGET=10

echo "fuzz: building ${#TARGETS[@]} targets"
export OBJS_TEXT="${OBJS[*]}" LIBS_TEXT="$(pkg-config --libs libuv libcurl libzmq) -lrandomx -lresolv -lpthread" OUT
printf '%s\n' "${TARGETS[@]}" | GLIBC_TUNABLES=$COMPILE_TUNABLES xargs -P "$(nproc)" -I{} sh -c \
  '$CXX $FLAGS_TEXT -fsanitize=fuzzer,address "fuzz/$1.cpp" $OBJS_TEXT -o "$OUT/$1" $LIBS_TEXT' _ {}
for t in "${TARGETS[@]}"; do mkdir -p "$OUT/corpus/$t"; done

# Seeds: the share target writes valid shares of its side chain when it starts; the daemon-reply readers start
# from real daemon replies.
for f in tests/data/monerod/get_block_header_by_height_*.json; do
  [ -f "$f" ] && [ -d "$OUT/corpus/block_header_reply" ] && cp "$f" "$OUT/corpus/block_header_reply/"
done
for f in tests/data/monerod/get_miner_data*.json; do
  [ -f "$f" ] && [ -d "$OUT/corpus/miner_data_reply" ] && cp "$f" "$OUT/corpus/miner_data_reply/"
done

# An input that runs over a minute fails its target (libFuzzer's own bound is 20 minutes, and max_total_time is only
# checked between inputs): a hang is a fault to see, not a wait for the run to sit out.
# One line as each target starts and one at the end; libFuzzer's own output goes to build/fuzz/TARGET.log and is
# shown only for a target that failed. Every target runs even when one failed. As many targets run at once as there
# are cores: each keeps its own time, and the whole run takes a fraction of it on a two-core machine.
run_target() {
  local t=$1
  # A P2P read-path input is three control bytes and up to a few full receive buffers.
  local max_len=131068
  [ "$t" = p2p_message ] && max_len=400000
  [ "$t" = p2p_handlers ] && max_len=400000
  if FUZZ_SEED_DIR="$OUT/corpus/$t" ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$OUT/lsan.supp" \
    "$OUT/$t" -max_total_time="$PER_TARGET" -timeout=60 -rss_limit_mb=4096 -max_len="$max_len" \
    -artifact_prefix="$OUT/$t-" -print_final_stats=1 "$OUT/corpus/$t" >"$OUT/$t.log" 2>&1; then
    echo 0 >"$OUT/$t.status"
  else
    echo $? >"$OUT/$t.status"
  fi
}

FAILED=()
TOTAL_RUNS=0
start=$SECONDS
JOBS=$(nproc)
n=0
for t in "${TARGETS[@]}"; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "fuzz: $t ($n of ${#TARGETS[@]}, $PER_TARGET s)"
  rm -f "$OUT/$t.status"
  run_target "$t" &
done
wait
for t in "${TARGETS[@]}"; do
  if [ "$(cat "$OUT/$t.status" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$t.log" | tail -n 1)
    TOTAL_RUNS=$((TOTAL_RUNS + ${runs:-0}))
  else
    FAILED+=("$t")
    tail -n 40 "$OUT/$t.log"
    echo "fuzz: $t FAILED (whole output in $OUT/$t.log, the input that failed in $OUT/$t-*)"
  fi
done
if [ ${#FAILED[@]} -eq 0 ]; then
  echo "fuzz: ${#TARGETS[@]} targets, $TOTAL_RUNS inputs in $((SECONDS - start)) s, no failure"
else
  echo "fuzz: ${#FAILED[@]} of ${#TARGETS[@]} targets failed: ${FAILED[*]}"
  exit 1
fi
