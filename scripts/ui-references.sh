#!/usr/bin/env bash
# Remakes every reviewed interface picture in tests/ui/reference from the current code: builds the
# ui tests (all four programs) and runs them with LUMORA_UI_UPDATE_REFERENCES=1, so that each snapshot
# comparison writes its picture as the new reference (under xvfb-run when there is no display). Look at every
# picture it lists before committing them.
#   scripts/ui-references.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target ui_tests ui_window_tests ui_cloud_tests ui_nocloud_tests

# The test programs: the components', the whole window's, the one against the services' stand-in
# cloud and the one without any cloud.
run=(env LUMORA_UI_UPDATE_REFERENCES=1 bash -c \
     'status=0; for program; do "$program" --gtest_brief=1 || status=1; done; exit $status'
     run "$build/tests/ui_tests" "$build/tests/ui_window_tests" "$build/tests/ui_cloud_tests"
     "$build/tests/ui_nocloud_tests")
if [ -z "${DISPLAY:-}" ]; then
    run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}")
fi
"${run[@]}"

echo "references (changed ones first):"
git -C "$root" status --short -- tests/ui/reference
ls "$root/tests/ui/reference"
