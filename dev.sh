#!/usr/bin/env bash
# Set-up and everyday commands for mkfatimg.
#   ./dev.sh example   installs what is missing, builds the tool, the example
#                      boot code and the UEFI application for x86-64, ia32
#                      and AArch64, examples/demo.img,
#                      examples/demo-gpt.img and examples/floppy.img, and
#                      the SD-card image examples/demo-board.img from
#                      Debian's arm64 kernel and busybox
#   ./dev.sh package   installs what is missing, builds the tool and its
#                      Debian package, build/mkfatimg_VERSION_ARCH.deb
#   ./dev.sh test      installs what is missing, unpacks the kernels the tests
#                      boot, busybox and gnu-efi for arm64, builds, and runs every
#                      test: in a normal build, in a sanitizer build, the
#                      fuzz targets, and the builds for Windows, s390x and
#                      the portable POSIX backend
#   ./dev.sh packages  names every Debian package ./dev.sh test installs, one
#                      a line
# Run as root in a clone that another user owns, it leaves what it made to
# that user, who can then run, rebuild and install the tool without root.
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages for building the tool and its manual pages (lowdown);
build_packages=(build-essential cmake libboost-dev lowdown)
# for the example boot code, the UEFI application for its three targets and
# the board example (kmod's depmod for the kernel's modules), and for every
# command the README shows: QEMU with each firmware it boots the examples
# under, mtools, make and ninja, bmaptool and man;
example_packages=("${build_packages[@]}" nasm gnu-efi gcc-aarch64-linux-gnu
                  qemu-system-x86 ovmf ovmf-ia32 qemu-system-arm qemu-efi-aarch64 u-boot-qemu mtools
                  e2fsprogs cpio kmod make ninja-build bmap-tools man-db)
# for the Debian package: cpack reads the tool's kind with file;
package_packages=("${build_packages[@]}" file)
# and for the tests, the programs that judge the images and the package, and
# mmdebstrap for the fresh root CI makes.
test_packages=(libgtest-dev python3 dosfstools fdisk gdisk sleuthkit xxd 7zip
               grub-common man-db busybox-static cpio clang libclang-rt-14-dev util-linux mount strace
               g++-mingw-w64-x86-64 wine64 g++-s390x-linux-gnu qemu-user unicode-data u-boot-tools
               fatattr faketime git tmux genimage lintian mmdebstrap parted)

# The kernel the tests boot under QEMU is unpacked here, never installed.
kerneldir=build/cache/kernel
# Debian's gnu-efi for arm64, for the AArch64 UEFI application: unpacked here
# too, as the amd64 one cannot be installed beside it. The ia32 application
# needs none: the amd64 package holds gnu-efi's ia32 build as well.
gnuefi_arm64=build/cache/gnu-efi-arm64
# Debian's arm64 kernel and static busybox for the board example, unpacked
# the same way
board_kernel=build/cache/kernel-arm64
board_busybox=build/cache/busybox-arm64

# setup PACKAGE...
setup() {
    local missing=()
    for p in "$@"; do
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

# unpackdeb PACKAGE DIR: downloads Debian's PACKAGE and unpacks it into DIR,
# made afresh
unpackdeb() {
    local pkg=$1 dir=$2
    rm -rf "$dir"
    mkdir -p "$dir"
    # the lists may name a version the mirror no longer has: refresh once
    (cd "$dir" && apt-get download -qq -o APT::Sandbox::User=root "$pkg" ||
        { apt-get update -qq && apt-get download -qq -o APT::Sandbox::User=root "$pkg"; })
    dpkg-deb -x "$dir"/*.deb "$dir"
    rm "$dir"/*.deb
}

# fetchkernel META DIR: unpacks the kernel package that the package META
# (linux-image-amd64, linux-image-arm64:arm64) depends on into DIR (vmlinuz
# in DIR/boot, modules in DIR/lib/modules), once.
fetchkernel() {
    local meta=$1 dir=$2 pkg
    compgen -G "$dir/boot/vmlinuz-*" >/dev/null && return 0
    pkg=$(apt-cache depends "$meta" | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    if [ -z "$pkg" ]; then
        echo "could not resolve the kernel package of $meta"
        exit 1
    fi
    echo "unpacking $pkg into $dir"
    unpackdeb "$pkg" "$dir.tmp"
    local version
    version=$(basename "$dir.tmp"/boot/vmlinuz-*)
    # the package leaves modules.dep to its install script
    PATH="$PATH:/usr/sbin:/sbin" depmod -b "$dir.tmp" "${version#vmlinuz-}"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
}

# addarch ARCH: lets apt fetch packages of the dpkg architecture ARCH, here
# only to unpack them
addarch() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing dpkg architecture $1"
        echo "add it with: sudo dpkg --add-architecture $1 && sudo apt-get update"
        exit 1
    fi
    echo "adding dpkg architecture $1"
    dpkg --add-architecture "$1"
    apt-get update -qq
}

# fetchdeb PACKAGE DIR: unpacks Debian's PACKAGE into DIR, once.
fetchdeb() {
    local pkg=$1 dir=$2
    [ -d "$dir/usr" ] && return 0
    echo "unpacking $pkg into $dir"
    unpackdeb "$pkg" "$dir.tmp"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
}

# build DIR [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}

# handover PATH...: run as root in a clone another user owns, what this
# script made under PATH becomes that user's
handover() {
    local owner
    owner=$(stat -c %u:%g .)
    [ "$(id -u)" -eq 0 ] && [ "$owner" != 0:0 ] || return 0
    chown -R --from=0:0 "$owner" "$@"
}

case "${1:-}" in
example)
    addarch arm64
    setup "${example_packages[@]}"
    fetchdeb gnu-efi:arm64 "$gnuefi_arm64"
    build build -DBUILD_TESTING=OFF
    make -s -C examples/boot
    make -s -C examples/efi
    make -s -C examples/efi ARCH=ia32
    make -s -C examples/efi ARCH=aarch64 EFIROOT="$PWD/$gnuefi_arm64"
    fetchkernel linux-image-arm64:arm64 "$board_kernel"
    fetchdeb busybox-static:arm64 "$board_busybox"
    examples/board/build.sh "$board_kernel" "$board_busybox"
    (cd examples && ../build/mkfatimg demo.fatdef && ../build/mkfatimg demo-gpt.fatdef &&
         ../build/mkfatimg floppy.fatdef && ../build/mkfatimg demo-board.fatdef)
    handover build examples
    echo "built build/mkfatimg, examples/demo.img, examples/demo-gpt.img, examples/floppy.img and" \
         "examples/demo-board.img; README.md shows how to boot them"
    ;;
package)
    setup "${package_packages[@]}"
    # a build folder of its own keeps its tests; a new one needs none
    if [ -f build/CMakeCache.txt ]; then
        build build
    else
        build build -DBUILD_TESTING=OFF
    fi
    deb=$(cd build && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
    handover build
    echo "built ${deb#"$PWD/"}"
    ;;
packages)
    printf '%s\n' "${example_packages[@]}" "${package_packages[@]}" "${test_packages[@]}" | sort -u
    ;;
test)
    addarch arm64
    setup "${example_packages[@]}" "${package_packages[@]}" "${test_packages[@]}"
    fetchkernel linux-image-amd64 "$kerneldir"
    fetchdeb gnu-efi:arm64 "$gnuefi_arm64"
    fetchkernel linux-image-arm64:arm64 "$board_kernel"
    fetchdeb busybox-static:arm64 "$board_busybox"
    build build -DBUILD_TESTING=ON
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    build build-asan -DMKFATIMG_SANITIZE=ON
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
    build build-fuzz -DMKFATIMG_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
    ctest --test-dir build-fuzz --output-on-failure -j 2
    # Windows under Wine, s390x under QEMU, and the portable POSIX backend
    tests/cross/run.sh
    # every run above passed, or this line is never reached
    total=0
    for dir in build build-asan build-fuzz; do
        total=$((total + $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')))
    done
    echo "total: $total passed, 0 failed"
    ;;
*)
    echo "usage: ./dev.sh example | package | test | packages"
    exit 2
    ;;
esac
