#!/usr/bin/env bash
# Builds the libFuzzer target of the share reader with clang-14 (fuzzer + AddressSanitizer) into build/fuzz and
# runs it for a bounded time.
#   scripts/fuzz.sh            60 seconds
#   FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
OUT=build/fuzz
mkdir -p "$OUT/obj" "$OUT/corpus/pool_block"

CXX=${CXX_FUZZ:-clang++-14}
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address -DRAPIDJSON_HAS_STDSTRING=1 -Isrc)

# Compile each source once, in parallel; a source is compiled again when it or any header is newer than its object.
# Through the compiler cache when there is one: the sources are named relative to the checkout, so a fresh clone
# reuses the objects of an earlier one.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
LAUNCHER=$(command -v ccache || true)
export CXX LAUNCHER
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
  printf '%s\n' "${STALE[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    '$LAUNCHER $CXX $FLAGS_TEXT -c "$1" -o "'"$OUT"'/obj/$(basename "$1" .cpp).o"' _ {}
fi

"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer,address fuzz/pool_block.cpp "${OBJS[@]}" -o "$OUT/pool_block" \
  $(pkg-config --libs libuv libcurl libzmq) -lrandomx -lpthread

# librandomx keeps one small allocation of its cache object for good; it is not ours to report.
echo "leak:randomx_alloc_cache" > "$OUT/lsan.supp"

# The target writes valid shares of its side chain into the corpus as seeds when it starts.
FUZZ_SEED_DIR="$OUT/corpus/pool_block" ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$OUT/lsan.supp" \
  "$OUT/pool_block" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=4096 -max_len=131068 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/corpus/pool_block"
