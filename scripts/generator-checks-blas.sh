#!/usr/bin/env bash
# The generated tables' checks under the reference BLAS, ATLAS and OpenBLAS: a musician's machine may
# have either of the others as its BLAS (Debian's ardour pulls in ATLAS), and the generators fit their
# tables through it. The two are unpacked into the build tree, not installed, so the system keeps its
# own BLAS for everything else.
#   scripts/generator-checks-blas.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
unpacked="$build/blas"
checks='^(PitchDetection\.SpectralKernelTable|LfModelTables\.MatchTheGenerator|SynthesisWriter\.HannResponseTableIsGenerated|eq_reference_check)$'

unpack() {  # package
    local pkg=$1
    [ -d "$unpacked/$pkg" ] && return 0
    mkdir -p "$unpacked"
    (cd "$unpacked" && { apt-get download -qq "$pkg" 2>/dev/null || { apt-get update -qq && apt-get download -qq "$pkg"; }; } &&
        dpkg -x "$pkg"_*.deb "$pkg.tmp" && mv "$pkg.tmp" "$pkg" && rm -f "$pkg"_*.deb)
}

unpack libatlas3-base
unpack libopenblas0-pthread
lib="usr/lib/$arch"
for blas in "reference:" \
            "ATLAS:$unpacked/libatlas3-base/$lib/atlas:$unpacked/libatlas3-base/$lib" \
            "OpenBLAS:$unpacked/libopenblas0-pthread/$lib/openblas-pthread"; do
    name=${blas%%:*}
    echo "generator checks with the $name BLAS"
    (cd "$build" && LD_LIBRARY_PATH=${blas#*:} ctest --output-on-failure -R "$checks")
done
