#!/usr/bin/env bash
# Builds the preset loader's libFuzzer target with clang-14 (ASan + UBSan) and runs it.
#   scripts/fuzz-presets.sh [SECONDS] [more libFuzzer options...]
# New inputs collect in build-fuzz/corpus; the committed seeds are tests/presets/corpus and the
# round-trip corpus. To keep new finds, minimise them into the committed corpus:
#   build-fuzz/preset_fuzz -merge=1 tests/presets/corpus build-fuzz/corpus
# The presets tests replay tests/presets/corpus through the same entry point (PresetFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
out=${LUMORA_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out/corpus"

cd "$root"
# The loader pushes presets into a whole engine, so the fuzzer links all of it.
sources=(vocoder/src/vocoder/*.cpp vocoder/src/fx/*.cpp vocoder/src/kit/*.cpp tests/presets/preset_fuzz_target.cpp)
shopt -s nullglob
sources+=(vocoder/src/synths/*.cpp)
shopt -u nullglob
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DLUMORA_FUZZING -I vocoder/src "${sources[@]}" -lcjson $(pkg-config --libs fftw3f) -lpthread -o "$out/preset_fuzz"

# Dictionary: every key the schema tables and the readers name, and the JSON punctuation.
{
    grep -ohE '"[A-Za-z0-9_]+"' vocoder/src/vocoder/preset_io.cpp vocoder/src/vocoder/preset_structs.cpp \
        | sort -u | sed 's/^"\(.*\)"$/"\\"\1\\""/'
    printf '%s\n' '"{"' '"}"' '"["' '"]"' '":"' '","' '"42000"' '"1e999"' '"-0.0"' '"null"' '"true"'
} > "$out/preset.dict"

exec "$out/preset_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -dict="$out/preset.dict" -print_final_stats=1 "$@" \
    "$out/corpus" tests/presets/corpus tests/presets/roundtrip
