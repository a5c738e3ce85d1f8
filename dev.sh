#!/usr/bin/env bash
# Set-up and everyday commands for mkfatimg.
#   ./dev.sh example   installs what is missing, builds the tool and the example
#                      boot code, and builds examples/demo.img
#   ./dev.sh test      installs what is missing, builds, and runs every test: in a
#                      normal build, in a sanitizer build, and the fuzz targets
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages for building the tool and for judging its images.
packages=(build-essential cmake libboost-dev libgtest-dev python3 nasm
          dosfstools mtools fdisk sleuthkit xxd qemu-system-x86 man-db
          linux-image-amd64 busybox-static cpio clang libclang-rt-14-dev)

setup() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "missing Debian packages: ${missing[*]}"
        echo "install them with: sudo apt-get install ${missing[*]}"
        exit 1
    fi
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build DIR [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}

case "${1:-}" in
example)
    setup
    build build
    make -s -C examples/boot
    (cd examples && ../build/mkfatimg demo.fatdef)
    echo "built examples/demo.img; boot it with:"
    echo "  qemu-system-x86_64 -drive file=examples/demo.img,format=raw"
    ;;
test)
    setup
    build build
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    build build-asan -DMKFATIMG_SANITIZE=ON
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
    build build-fuzz -DMKFATIMG_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
    ctest --test-dir build-fuzz --output-on-failure -j 2
    # every run above passed, or this line is never reached
    total=0
    for dir in build build-asan build-fuzz; do
        total=$((total + $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')))
    done
    echo "total: $total passed, 0 failed"
    ;;
*)
    echo "usage: ./dev.sh example | test"
    exit 2
    ;;
esac
