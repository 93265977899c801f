#!/usr/bin/env bash
# Builds one of the services' libFuzzer targets with clang-14 (ASan + UBSan) and runs it (see the
# target's source in tests/services/fuzz/ for what every input must keep).
#   scripts/fuzz-services.sh TARGET [SECONDS] [more libFuzzer options...]
#   targets: response (an answer's body as JSON), form (the sign-in receiver's request reading and
#            form decoding), store (the session store's content), jwt (a cloud token's payload),
#            update (the update document's validation), config (remote-configuration entries),
#            lists (cloud list answers and the list cache they make), list_cache (a list cache
#            file), data_cache (a preset data cache file, and the bytes as a preset id), cover (a
#            cover's image header and its PNG, JPEG or GIF decoding), settings (a settings file),
#            copy (a preset text laid out for a copy in My Presets), trash_info (a Trash info file)
# Only JUCE's core module is compiled along (and for covers the system's PNG and JPEG libraries).
# New inputs collect in build-fuzz-services/TARGET/corpus;
# keep new finds by minimising them into the committed corpus:
#   build-fuzz-services/TARGET/fuzz -merge=1 tests/services/fuzz/corpus/TARGET build-fuzz-services/TARGET/corpus
# The services tests replay the committed corpora (ServicesFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: $0 TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
base=${LUMORA_FUZZ_DIR:-$root/build-fuzz-services}
out=$base/$target
juce_modules=/usr/share/juce/modules
cd "$root"

# The address policy (and with it libcurl and the deployment settings) for the targets that check links.
policy=(services/CloudClient.cpp services/CloudEnvironment.cpp services/Platform.cpp services/ResponseJson.cpp
        services/JsonNumbers.cpp services/TextCoding.cpp plugin/JsonGuard.cpp)

# The sources each target needs besides its own file and juce_core.
case "$target" in
response) sources=(services/ResponseJson.cpp services/JsonNumbers.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
form) sources=(services/LoopbackReceiver.cpp services/TextCoding.cpp) ;;
store) sources=(services/StoredForm.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
jwt) sources=(services/TokenPayload.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
update) sources=(services/UpdateDocument.cpp "${policy[@]}") ;;
config) sources=(services/RemoteConfig.cpp "${policy[@]}") ;;
lists) sources=(services/CloudPresetFormat.cpp services/ResponseJson.cpp services/JsonNumbers.cpp services/TextCoding.cpp
               plugin/JsonGuard.cpp) ;;
list_cache | data_cache) sources=(services/CloudPresetFormat.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
cover) sources=(services/CloudPresetFormat.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
settings) sources=(services/SettingsFile.cpp services/TextCoding.cpp) ;;
copy) sources=(services/JsonNumbers.cpp services/TextCoding.cpp plugin/JsonGuard.cpp) ;;
trash_info) sources=(services/Trash.cpp services/FileWrite.cpp "${policy[@]}") ;;
*) echo "unknown target: $target" >&2; exit 2 ;;
esac
# The cloud formats decode covers through the system's PNG and JPEG libraries, from a C file.
c_sources=()
libraries=()
if [[ " ${sources[*]} " == *" services/CloudPresetFormat.cpp "* ]]; then
    c_sources=(services/CoverDecode.c)
    libraries=(-lpng16 -ljpeg)
fi

mkdir -p "$out/corpus" "$base/gen"
# The deployment header with the defaults of cmake/LumoraDeployment.cmake.
cp services/LumoraDeployment.h.in "$base/gen/LumoraDeployment.h"
sed -n 's/^set(\(LUMORA_[A-Z_]*\) "\([^"]*\)" CACHE.*/\1 \2/p' cmake/LumoraDeployment.cmake | while read -r name value; do
    sed -i "s|@$name@|$value|" "$base/gen/LumoraDeployment.h"
done
sed -i 's|@LUMORA_[A-Z_]*@||g' "$base/gen/LumoraDeployment.h"
version=$(sed -n 's/^project(Lumora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -DLUMORA_FUZZING "-DJucePlugin_VersionString=\"$version\""
       -DJUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 -DJUCE_STANDALONE_APPLICATION=1 -DJUCE_USE_CURL=0
       -DJUCE_WEB_BROWSER=0 -DJUCE_MODULE_AVAILABLE_juce_core=1 -DNDEBUG=1
       -I "$juce_modules" -I plugin -I services -I tests/services/fuzz -I "$base/gen")

# juce_core changes only with the package: build it once for all targets.
if [ ! -f "$base/juce_core.o" ]; then
    clang++-14 "${flags[@]}" -fsanitize=fuzzer-no-link -w -c "$juce_modules/juce_core/juce_core.cpp" -o "$base/juce_core.o"
fi
objects=()
for c in "${c_sources[@]}"; do
    clang-14 -std=c11 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined \
        -fno-sanitize-recover=undefined -c "$c" -o "$out/$(basename "$c" .c).o"
    objects+=("$out/$(basename "$c" .c).o")
done
clang++-14 "${flags[@]}" "${sources[@]}" "tests/services/fuzz/${target}_fuzz_target.cpp" "${objects[@]}" \
    "$base/juce_core.o" "${libraries[@]}" -lcurl -lz -lpthread -ldl -lrt -o "$out/fuzz"

# Dictionary: JSON punctuation and the words the services' answers carry.
{
    printf '%s\n' '"{"' '"}"' '"["' '"]"' '":"' '","' '"null"' '"true"' '"false"' '"\\u0000"' '"\\ud800"' '"1e999"' \
        '"\"token\""' '"\"entries\""' '"\"buildNum\""' '"\"exp\""' '"\"state\""' '"&"' '"="' '"%2B"' '"+"' \
        '"\"data\""' '"\"preset\""' '"\"user_id\""' '"\"images\""' '"\"200\""' '"\"created_at\""' \
        '"\"content_version\""' '"IHDR"' '"IDAT"' '"PLTE"' '"tRNS"' '"IEND"' '"\xff\xc0"' '"\xff\xc2"' \
        '"\xff\xc4"' '"\xff\xda"' '"\xff\xdb"' '"\xff\xd9"' '"GIF89a"' '".."' '"<PROPERTIES>"' '"<VALUE"' '"&quot;"' \
        '"&#x1F3B5;"' '"12345678901234567890123"'
} > "$out/dict"

exec "$out/fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -dict="$out/dict" -print_final_stats=1 "$@" "$out/corpus" "tests/services/fuzz/corpus/$target"
