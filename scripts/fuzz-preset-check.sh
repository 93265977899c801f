#!/usr/bin/env bash
# Builds the preset check's differential libFuzzer target with clang-14 (ASan + UBSan) and runs it:
# a text the check accepts must load into the engine, one it refuses must not, and chain
# resolution must never crash (see tests/plugin_presets/preset_check_fuzz_target.cpp).
#   scripts/fuzz-preset-check.sh [SECONDS] [more libFuzzer options...]
# JUCE's core module is compiled along (the check and the catalogue use juce::String and
# juce::JSON); the embedded JSON resources are generated with JUCE's juceaide. New inputs collect
# in build-fuzz-check/corpus. To keep new finds, merge them into a copy of every replayed seed
# folder and commit only the files the merge added (those bring coverage the seeds lack):
#   mkdir m && cp tests/presets/corpus/* tests/presets/roundtrip/* resources/presets/* tests/plugin_presets/corpus/* m/
#   build-fuzz-check/preset_check_fuzz -merge=1 m build-fuzz-check/corpus
# The presets tests replay the committed corpus (PresetCheckFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
out=${LUMORA_FUZZ_DIR:-$root/build-fuzz-check}
juceaide=/usr/lib/x86_64-linux-gnu/juce/juceaide
juce_modules=/usr/share/juce/modules
mkdir -p "$out/corpus" "$out/binarydata"
cd "$root"

# The catalogue and the effect presets, as the plug-in embeds them.
ls "$root"/resources/factory_catalog.json "$root"/resources/presets/*.json > "$out/binarydata/inputs"
"$juceaide" binarydata LumoraBinaryData LumoraBinaryData.h "$out/binarydata" "$out/binarydata/inputs" >/dev/null

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -DLUMORA_FUZZING
       -DJUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 -DJUCE_STANDALONE_APPLICATION=1 -DJUCE_USE_CURL=0
       -DJUCE_WEB_BROWSER=0 -DJUCE_MODULE_AVAILABLE_juce_core=1 -DNDEBUG=1
       -I "$juce_modules" -I "$out/binarydata" -I plugin -I vocoder/src)

# juce_core changes only with the package: build it once.
if [ ! -f "$out/juce_core.o" ]; then
    clang++-14 "${flags[@]}" -fsanitize=fuzzer-no-link -w -c "$juce_modules/juce_core/juce_core.cpp" -o "$out/juce_core.o"
fi

sources=(
    plugin/PresetCheck.cpp
    plugin/JsonGuard.cpp
    plugin/FactoryCatalog.cpp
    plugin/LumoraBinary.cpp
    "$out"/binarydata/BinaryData*.cpp
    tests/plugin_presets/preset_check_fuzz_target.cpp
)
# The loader pushes presets into a whole engine, so the fuzzer links all of it.
sources+=(vocoder/src/vocoder/*.cpp vocoder/src/fx/*.cpp vocoder/src/kit/*.cpp)
shopt -s nullglob
sources+=(vocoder/src/synths/*.cpp)
shopt -u nullglob
clang++-14 "${flags[@]}" "${sources[@]}" "$out/juce_core.o" -lcjson $(pkg-config --libs fftw3f) -lz -lpthread -ldl -lrt -o "$out/preset_check_fuzz"

# Dictionary: the keys the engine's schema tables and the check name, and the JSON punctuation.
{
    grep -ohE '"[A-Za-z0-9_]+"' vocoder/src/vocoder/preset_io.cpp vocoder/src/vocoder/preset_structs.cpp \
        plugin/PresetCheck.cpp plugin/FactoryCatalog.cpp | sort -u | sed 's/^"\(.*\)"$/"\\"\1\\""/'
    printf '%s\n' '"{"' '"}"' '"["' '"]"' '":"' '","' '"42000"' '"1e999"' '"-0.0"' '"null"' '"\\""' "\"'\"" '"-\\""'
} > "$out/preset.dict"

exec "$out/preset_check_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -dict="$out/preset.dict" -print_final_stats=1 "$@" \
    "$out/corpus" tests/plugin_presets/corpus tests/presets/corpus tests/presets/roundtrip resources/presets
