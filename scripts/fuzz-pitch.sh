#!/usr/bin/env bash
# Builds the ".pitch" sidecar loader's libFuzzer target with clang-14 (ASan + UBSan) and runs it
# (see tests/engine/pitch_trajectory_fuzz_target.cpp for what every input must keep).
#   scripts/fuzz-pitch.sh [SECONDS] [more libFuzzer options...]
# Only the loader's two sources are compiled along. New inputs collect in build-fuzz-pitch/corpus;
# keep new finds by minimising them into the committed corpus:
#   build-fuzz-pitch/pitch_fuzz -merge=1 tests/engine/pitch_corpus build-fuzz-pitch/corpus
# The engine tests replay the committed corpus (PitchTrajectoryFuzzCorpus).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
out=${LUMORA_FUZZ_DIR:-$root/build-fuzz-pitch}
jobs=${LUMORA_FUZZ_JOBS:-1}   # more than 1: parallel workers, each logging to fuzz-N.log in $out
mkdir -p "$out/corpus"
cd "$root"

# -O1 without NDEBUG: assertions stay on while fuzzing.
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DLUMORA_FUZZING -I vocoder/src \
    vocoder/src/vocoder/pitch_trajectory.cpp vocoder/src/vocoder/pitch_viterbi.cpp \
    tests/engine/pitch_trajectory_fuzz_target.cpp -o "$out/pitch_fuzz"

# Dictionary: the magic and the header values that matter.
printf '%s\n' '"PTRJ"' '"\x02\x00\x00\x00"' '"\x80\xbb\x00\x00"' '"\x44\xac\x00\x00"' '"\xe0\x01\x00\x00"' \
    '"\x00\x00\x00\x20"' '"\xff\xff\xff\xff"' '"\x00\x00\x80\xbf"' '"\x00\x00\xc8\x42"' '"\x00\x00\xc0\x7f"' \
    > "$out/pitch.dict"

parallel=()
if [ "$jobs" -gt 1 ]; then
    parallel=(-jobs="$jobs" -workers="$jobs")
    cd "$out"
    set -- "$@" "$out/corpus" "$root/tests/engine/pitch_corpus"
else
    set -- "$@" "$out/corpus" tests/engine/pitch_corpus
fi
exec "$out/pitch_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    "${parallel[@]}" -dict="$out/pitch.dict" -print_final_stats=1 "$@"
