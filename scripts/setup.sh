#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, and runs one job:
#   scripts/setup.sh run    build the engine, the tools and the plug-in formats, and run the main job
#   scripts/setup.sh test   build and run every test, then the engine once more under ASan + UBSan
#                           and TSan, the processor's and the services' tests under ASan + UBSan and
#                           their threads under TSan, and processBlock under RealtimeSanitizer
set -euo pipefail

job=${1:-run}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# Build trees that compile a file with the same flags share it through ccache (the engine in the
# sanitizer trees): paths relative to the tree, and the tree's own folder left out of the hash.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build_packages=(g++ cmake ninja-build pkg-config ccache libcjson-dev libfftw3-dev libgtest-dev
                libbenchmark-dev juce-modules-source fonts-manrope fonts-dejavu-core libsndfile1-dev libglib2.0-dev
                libpng-dev libjpeg-dev)
test_packages=(python3-numpy python3-scipy python3-soundfile praat aubio-tools sox espeak-ng
               clang-14 libclang-rt-14-dev clang-22 libclang-rt-22-dev lv2-dev lilv-utils sordi curl
               xvfb xauth xdotool imagemagick python3-pil trash-cli xclip strace)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

configure_and_build() {  # build-dir, extra cmake args…
    local dir=$1
    shift
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    cmake --build "$root/$dir" -j "$jobs"
}

configure_and_build_target() {  # build-dir, "target [target…]", extra cmake args…
    local dir=$1 targets=$2
    shift 2
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    # shellcheck disable=SC2086  # one word per target
    cmake --build "$root/$dir" -j "$jobs" --target $targets
}

case "$job" in
run)
    install_missing "${build_packages[@]}"
    # Only what the main job and a musician need: the engine, the tools and the plug-in formats
    # (the tests and benchmarks are built by the test job).
    configure_and_build_target build \
        "lumora-selfcheck lumora-render lumora-analyze lumora-preset lumora-svc lumora-fft-wisdom Lumora_All" \
        -DCMAKE_BUILD_TYPE=Release
    "$root/build/tools/selfcheck/lumora-selfcheck"
    # The demo vocal (a sung phrase 20 to 40 cents off its notes) through the plug-in's processor
    # with the starter preset "Hard Tune" (key C, major): prints the latency and the detected
    # pitch before and after, by the engine's own detector and, where Praat is installed, by
    # Praat's independent pitch tracker.
    demo_in="$root/resources/demo/demo_vocal.wav"
    demo_out="$root/build/demo_vocal_hard_tune.wav"
    echo "rendering resources/demo/demo_vocal.wav through the plug-in with \"Hard Tune\" (key C, major):"
    "$root/build/tools/lumora-render/lumora-render" "$demo_in" "$demo_out" \
        --preset "Hard Tune" --key C --scale major --pitch-summary
    if command -v praat >/dev/null; then
        echo "pitch (Praat's pitch tracker, independent of the engine): before" \
            "$(praat --run "$root/scripts/pitch_off_notes.praat" "$demo_in");" \
            "after $(praat --run "$root/scripts/pitch_off_notes.praat" "$demo_out")"
    else
        echo "for an independent figure install praat, or run the Praat-checked correction test:" \
            "ctest --test-dir build -R render_correction_check"
    fi
    ;;
test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    # The interface tests open windows: they run on a virtual X display.
    (cd "$root/build" && ctest --output-on-failure -j "$jobs" -LE ui)
    # The generated tables' checks once more with ATLAS and OpenBLAS as the BLAS.
    "$root/scripts/generator-checks-blas.sh" "$root/build"
    (cd "$root/build" && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" -L ui)
    # The Standalone's window on a virtual display: its first run and its Factory list.
    "$root/scripts/ui-standalone-shot.sh" "$root/build"
    # Here the benchmarks only show that they run; figures come from longer runs by hand.
    "$root/build/bench/lumora_bench" --benchmark_min_time=0.01
    "$root/build/bench/ui_paint" --benchmark_min_time=0.01
    # The sanitizer trees build only what they run, at -O1 with line tables only, which halves
    # the compile time; the engine-only and the plug-in tree of one sanitizer compile the engine
    # with the same flags, so the second takes it from ccache.
    sanitized_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG"
                     "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" -DLUMORA_BENCH=OFF)
    asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
    # The engine and its tests once more under ASan + UBSan; any report fails the run.
    configure_and_build build-asan "${sanitized_flags[@]}" -DLUMORA_ENGINE_ONLY=ON \
        -DLUMORA_SANITIZE=address,undefined
    (cd "$root/build-asan" && env "${asan_env[@]}" ctest --output-on-failure -j "$jobs")
    # The plug-in's shared code under ASan + UBSan (JUCE compiled with them too): the preset
    # hand-over's stress tests and the whole of the processor's tests (a use-after-free in a posted
    # call or a hand-over fails there), the services' tests (hostile files, answers and peers), and
    # the window's tests of popups, tips and panels deleted by posted calls and of a window closed
    # with all of them present.
    configure_and_build_target build-asan-plugin \
        "processor_stress_tests processor_tests services_tests lumora-svc ui_window_tests" \
        "${sanitized_flags[@]}" -DLUMORA_SANITIZE=address,undefined
    (cd "$root" && env "${asan_env[@]}" "$root/build-asan-plugin/tests/processor_stress_tests" --gtest_filter='*Stress*' &&
        env "${asan_env[@]}" "$root/build-asan-plugin/tests/processor_tests" &&
        env "${asan_env[@]}" "$root/build-asan-plugin/tests/services_tests" &&
        env "${asan_env[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
            "$root/build-asan-plugin/tests/ui_window_tests")
    # Code that crosses threads once more under TSan: the engine's tests named …Concurrent…,
    # …Thread… or …Stress… (the whole suite would take too long under TSan on two cores), built
    # from only the files that hold them.
    configure_and_build_target build-tsan engine_thread_tests "${sanitized_flags[@]}" \
        -DLUMORA_ENGINE_ONLY=ON -DLUMORA_SANITIZE=thread
    (cd "$root" && TSAN_OPTIONS=halt_on_error=1 \
        "$root/build-tsan/tests/engine_thread_tests" --gtest_filter='*Concurrent*:*Thread*:*Stress*')
    # The preset hand-over's stress tests, and the services' threads (account, sign-in receiver,
    # analytics, update check, the cloud client's cancels) under TSan. The 10 s silent-server case
    # waits on one thread only and is left out here.
    configure_and_build_target build-tsan-plugin "processor_stress_tests services_tests lumora-svc" \
        "${sanitized_flags[@]}" -DLUMORA_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan-plugin/tests/processor_stress_tests" --gtest_filter='*Stress*'
    TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan-plugin/tests/services_tests" \
        --gtest_filter='-CloudClient.SilentServer*'
    # processBlock under RealtimeSanitizer (clang-22): any allocation, free, lock or blocking call
    # on the audio thread ends the run. Only the harness and the shared code it links are built;
    # JUCE 7.0.5's headers need delayed template parsing under this compiler.
    configure_and_build_target build-rtsan "processor_rtsan_harness controls_rtsan_harness" "${sanitized_flags[@]}" \
        -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 \
        "-DCMAKE_CXX_FLAGS=-fdelayed-template-parsing -Wno-delayed-template-parsing-in-cxx20" \
        -DLUMORA_SANITIZE=realtime
    symbolizer=$(command -v llvm-symbolizer-22 || command -v llvm-symbolizer || true)
    RTSAN_OPTIONS="halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}" \
        "$root/build-rtsan/tests/processor_rtsan_harness"
    # The window's controls open meanwhile: their parameter listeners on the audio thread.
    RTSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/ui/rtsan/controls_rtsan.supp${symbolizer:+:external_symbolizer_path=$symbolizer}" \
        "$root/build-rtsan/tests/controls_rtsan_harness"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
