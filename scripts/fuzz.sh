#!/usr/bin/env bash
# Builds one libFuzzer target of fuzz/ with clang-14 (fuzzer + AddressSanitizer) into build/fuzz and runs it for a
# bounded time.
#   scripts/fuzz.sh                          the share reader, 60 seconds
#   scripts/fuzz.sh p2p_message              the peer-to-peer read path
#   FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

TARGET=${1:-pool_block}
[ -f "fuzz/$TARGET.cpp" ] || { echo "no fuzz target fuzz/$TARGET.cpp" >&2; exit 1; }
SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
OUT=build/fuzz
mkdir -p "$OUT/obj" "$OUT/corpus/$TARGET"

CXX=${CXX_FUZZ:-clang++-14}
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address -DRAPIDJSON_HAS_STDSTRING=1 -Isrc)

# Compile each source once, in parallel; a source is compiled again when it or any header is newer than its object.
export CXX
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
    '$CXX $FLAGS_TEXT -c "$1" -o "'"$OUT"'/obj/$(basename "$1" .cpp).o"' _ {}
fi

"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer,address "fuzz/$TARGET.cpp" "${OBJS[@]}" -o "$OUT/$TARGET" \
  $(pkg-config --libs libuv libcurl libzmq) -lrandomx -lpthread

# librandomx keeps one small allocation of its cache object for good; it is not ours to report.
echo "leak:randomx_alloc_cache" > "$OUT/lsan.supp"

# The target writes valid shares of its side chain into the corpus as seeds when it starts.
# A P2P read path input is three control bytes and up to a few full receive buffers.
MAX_LEN=131068
[ "$TARGET" = p2p_message ] && MAX_LEN=400000
FUZZ_SEED_DIR="$OUT/corpus/$TARGET" ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$OUT/lsan.supp" \
  "$OUT/$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=4096 -max_len="$MAX_LEN" \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/corpus/$TARGET"
