#!/usr/bin/env bash
# Builds the preset loader's libFuzzer target with clang-14 (ASan + UBSan) and runs it.
#   scripts/fuzz-presets.sh [SECONDS] [more libFuzzer options...]
# The engine is built as a whole by its own CMake target (every source the library globs), with
# clang and the fuzzer's coverage instrumentation; the target links that library, so a loader that
# starts to call another module never breaks this build.
# New inputs collect in build-fuzz/corpus; the committed seeds are tests/presets/corpus and the
# round-trip corpus. To keep new finds, minimise them into the committed corpus:
#   build-fuzz/preset_fuzz -merge=1 tests/presets/corpus build-fuzz/corpus
# The presets tests replay tests/presets/corpus through the same entry point (PresetFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
out=${LUMORA_FUZZ_DIR:-$root/build-fuzz}
jobs=${LUMORA_FUZZ_JOBS:-8}
sanitizers=fuzzer-no-link,address,undefined
mkdir -p "$out/corpus"
cd "$root"

# -O1 without NDEBUG: the engine's assertions stay on while fuzzing.
cmake -S . -B "$out/engine" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DLUMORA_ENGINE_ONLY=ON -DLUMORA_TESTS=OFF -DLUMORA_BENCH=OFF \
    -DLUMORA_SANITIZE="$sanitizers" >/dev/null
cmake --build "$out/engine" --target lumora_engine -j "$jobs"

clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DLUMORA_FUZZING -I vocoder/src tests/presets/preset_fuzz_target.cpp \
    "$out/engine/vocoder/liblumora_engine.a" \
    -lcjson $(pkg-config --libs fftw3f) -lm -lpthread -o "$out/preset_fuzz"

# Dictionary: every key the schema tables and the readers name, and the JSON punctuation.
{
    grep -ohE '"[A-Za-z0-9_]+"' vocoder/src/vocoder/preset_io.cpp vocoder/src/vocoder/preset_structs.cpp \
        | sort -u | sed 's/^"\(.*\)"$/"\\"\1\\""/'
    printf '%s\n' '"{"' '"}"' '"["' '"]"' '":"' '","' '"42000"' '"1e999"' '"-0.0"' '"null"' '"true"'
} > "$out/preset.dict"

exec "$out/preset_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -dict="$out/preset.dict" -print_final_stats=1 "$@" \
    "$out/corpus" tests/presets/corpus tests/presets/roundtrip
