#!/usr/bin/env bash
# Builds the saved-state reader's libFuzzer target with clang-14 (ASan + UBSan) and runs it (see
# tests/processor/state_fuzz_target.cpp for what every input must keep).
#   scripts/fuzz-state.sh [SECONDS] [more libFuzzer options...]
# Only JUCE's core module is compiled along. New inputs collect in build-fuzz-state/corpus; keep
# new finds by minimising them into the committed corpus:
#   build-fuzz-state/state_fuzz -merge=1 tests/processor/state_corpus build-fuzz-state/corpus
# The processor tests replay the committed corpus (SavedStateFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
out=${LUMORA_FUZZ_DIR:-$root/build-fuzz-state}
juce_modules=/usr/share/juce/modules
mkdir -p "$out/corpus"
cd "$root"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -DLUMORA_FUZZING
       -DJUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 -DJUCE_STANDALONE_APPLICATION=1 -DJUCE_USE_CURL=0
       -DJUCE_WEB_BROWSER=0 -DJUCE_MODULE_AVAILABLE_juce_core=1 -DNDEBUG=1
       -I "$juce_modules" -I plugin -I services)

# juce_core changes only with the package: build it once.
if [ ! -f "$out/juce_core.o" ]; then
    clang++-14 "${flags[@]}" -fsanitize=fuzzer-no-link -w -c "$juce_modules/juce_core/juce_core.cpp" -o "$out/juce_core.o"
fi
clang++-14 "${flags[@]}" plugin/PresetState.cpp plugin/JsonGuard.cpp services/StorageFolders.cpp tests/processor/state_fuzz_target.cpp \
    "$out/juce_core.o" -lz -lpthread -ldl -lrt -o "$out/state_fuzz"

# Dictionary: the state's keys and values, and the JSON punctuation.
{
    printf '%s\n' '"\"lumora_state\""' '"\"preset\""' '"\"params\""' '"\"data\""' '"\"source\""' '"\"id\""' \
        '"\"file_path\""' '"\"share_url\""' '"\"author_url\""' '"\"artwork_url\""' '"\"file/\""' '"\"opened/\""' \
        '"\"community\""' '"\"mine\""' '"https://"' '"{"' '"}"' '"["' '"]"' '":"' '","' '"null"' '"\\u0000"'
} > "$out/state.dict"

exec "$out/state_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=4096 \
    -dict="$out/state.dict" -print_final_stats=1 "$@" "$out/corpus" tests/processor/state_corpus
