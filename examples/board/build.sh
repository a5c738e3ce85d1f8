#!/bin/sh
# Builds the board example's inputs beside this script, from Debian's arm64
# kernel and static busybox, each unpacked (not installed) in a folder:
#   Image       the kernel
#   initrd.img  busybox, the modules for the virtio disk and ext4, and init
#   root.ext4   the root file system: busybox and sbin/init, by mke2fs -d
#   u-boot.bin  U-Boot for QEMU's Arm virt machine, the blob at 8 KiB
# usage: build.sh KERNELDIR BUSYBOXDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kernel=$1 busybox=$2/bin/busybox
vmlinuz=$(ls "$kernel"/boot/vmlinuz-* | tail -n 1)
moddir=$kernel/lib/modules/${vmlinuz##*/vmlinuz-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# every stamp and ID from here on is fixed, so that the same inputs give the
# same bytes
export E2FSPROGS_FAKE_TIME=1796126400 SOURCE_DATE_EPOCH=1796126400

cp "$vmlinuz" "$here/Image"
cp /usr/lib/u-boot/qemu_arm64/u-boot.bin "$here/u-boot.bin"

# modules NAME...: the paths of the modules NAME and of what they need,
# dependencies first, each once
modules() {
    for name in "$@"; do
        line=$(grep -E "(^|/)$name\.ko:" "$moddir/modules.dep")
        needs=$(echo "${line#*:}" | tr ' ' '\n' | tac)
        for need in $needs; do echo "$need"; done
        echo "${line%%:*}"
    done | awk '!seen[$0]++'
}
mkdir -p "$stage/initrd/bin" "$stage/initrd/modules" "$stage/initrd/proc" "$stage/initrd/sys" \
         "$stage/initrd/dev"
cp "$busybox" "$stage/initrd/bin/busybox"
cp "$here/init" "$stage/initrd/init"
# ext4 asks the crypto API for crc32c, which only a module gives here
for path in $(modules virtio_pci virtio_blk crc32c_generic ext4); do
    cp "$moddir/$path" "$stage/initrd/modules/"
    echo "${path##*/}" >> "$stage/initrd/modules.order"
done
find "$stage/initrd" -exec touch -h -d @"$SOURCE_DATE_EPOCH" {} +
(cd "$stage/initrd" && find . | LC_ALL=C sort |
     cpio -o -H newc --quiet --reproducible -R 0:0) > "$here/initrd.img"

cp -R "$here/root" "$stage/root"
mkdir -p "$stage/root/bin" "$stage/root/dev" "$stage/root/proc"
cp "$busybox" "$stage/root/bin/busybox"
for applet in sh mount awk tail cat poweroff; do ln -s busybox "$stage/root/bin/$applet"; done
find "$stage/root" -exec touch -h -d @"$SOURCE_DATE_EPOCH" {} +
rm -f "$here/root.ext4"
mke2fs -q -t ext4 -L root -U 6d6b6661-7469-6d67-2062-6f6172642021 -E hash_seed=6d6b6661-7469-6d67-2062-6f6172642021,root_owner=0:0 \
       -d "$stage/root" "$here/root.ext4" 16M >/dev/null
