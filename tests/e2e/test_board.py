"""The board example, examples/demo-board.fatdef: an SD card for QEMU's Arm
virt machine with U-Boot at 8 KiB, the FAT boot partition at 1 MiB that
holds extlinux/extlinux.conf, Debian's arm64 kernel and an initrd, and an
ext4 root partition after it. The tables, both file systems and the blob
are judged on the image; then U-Boot, taken from the image's own bytes at
8 KiB, boots it: its distro boot reads the configuration and loads the
kernel, and the kernel mounts partition 2 as its root and runs the script
there, which prints its marker and powers the machine off."""

import os
import re
import shutil
import subprocess
import unittest

import test_uboot
from harness import BOUND, EXAMPLES, ROOT, ToolTest

# Debian's arm64 kernel and static busybox, unpacked by ./dev.sh
KERNEL_ARM64 = os.environ.get("MKFATIMG_KERNEL_ARM64_DIR", os.path.join(ROOT, "build/cache/kernel-arm64"))
BUSYBOX_ARM64 = os.environ.get("MKFATIMG_BUSYBOX_ARM64_DIR", os.path.join(ROOT, "build/cache/busybox-arm64"))
BLOB_OFFSET = 8 * 1024
BOOT_START = 2048
MiB = 1024 * 1024
# what the root partition's /sbin/init prints, and the file it shows
MARKER = "mkfatimg demo board: root /dev/vda2 ext4\nmkfatimg demo board root file system\n"
# the road of the boot, in its order: U-Boot reads the configuration and
# loads both files from the FAT volume, the kernel mounts the ext4 partition
BOOT_STEPS = [
    "Scanning virtio 0:1...\nFound /extlinux/extlinux.conf\nRetrieving file: /extlinux/extlinux.conf\n",
    "Retrieving file: /initrd.img\nRetrieving file: /Image\n",
    "append: root=/dev/vda2 rootfstype=ext4 rootwait ro console=ttyAMA0 quiet panic=-1\n",
    "Starting kernel ...\n",
    MARKER,
]


class DemoBoard(ToolTest):
    def build_board(self):
        """examples/demo-board.img, built in the scratch directory from a
        copy of examples/ as ./dev.sh example builds it."""
        for name in os.listdir(EXAMPLES):
            if os.path.isfile(os.path.join(EXAMPLES, name)) and not name.endswith((".img", ".efi")):
                shutil.copy(os.path.join(EXAMPLES, name), self.dir)
        shutil.copytree(os.path.join(EXAMPLES, "board"), self.path("board"), symlinks=True,
                        ignore=shutil.ignore_patterns("Image", "initrd.img", "root.ext4", "u-boot.bin"))
        self.build_bootcode()
        subprocess.run([self.path("board/build.sh"), KERNEL_ARM64, BUSYBOX_ARM64], check=True, timeout=BOUND)
        run = self.run_tool("demo-board.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        return self.path("demo-board.img")

    def test_the_board_boots_from_its_image(self):
        image = self.build_board()

        # the tables: an MBR of two partitions, the FAT volume at 1 MiB as
        # type 0x0C, the ext4 image on the next 1 MiB boundary after it
        proc = subprocess.run(["sfdisk", "--verify", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BOUND)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode())
        table = self.sfdisk(image)
        self.assertEqual(table["label"], "dos")
        boot, root = table["partitions"]
        self.assertEqual((boot["start"], boot["type"]), (BOOT_START, "c"))
        self.assertEqual(root["type"], "83")
        self.assertEqual(root["start"] % (MiB // 512), 0)
        self.assertGreaterEqual(root["start"], boot["start"] + boot["size"])
        self.assertLess(root["start"] - (boot["start"] + boot["size"]), MiB // 512)
        self.assertEqual(root["size"] * 512, os.path.getsize(self.path("board/root.ext4")))
        self.assertGreaterEqual(os.path.getsize(image), (root["start"] + root["size"]) * 512)
        for number, (kind, label) in enumerate((("vfat", "BOOT"), ("ext4", "root")), 1):
            with self.subTest(partition=number):
                start, length = self.partitions(image)[number - 1]
                proc = subprocess.run(["blkid", "-p", "-O", str(start), "-S", str(length), "-o", "export", image],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
                found = dict(line.split("=", 1) for line in proc.stdout.decode().splitlines())
                self.assertEqual((found.get("TYPE"), found.get("LABEL")), (kind, label), found)

        # the blob at 8 KiB, byte for byte, before the first partition
        with open(self.path("board/u-boot.bin"), "rb") as f:
            blob = f.read()
        self.assertLessEqual(BLOB_OFFSET + len(blob), BOOT_START * 512)
        self.assertTrue(self.read("demo-board.img", BLOB_OFFSET, len(blob)) == blob,
                        "the blob at 8 KiB is not U-Boot's bytes")

        # both file systems, each cut out of the image
        self.assert_fsck_clean(image)
        self.assert_ext4_clean(image, 2)
        for name, host in (("extlinux/extlinux.conf", "board/extlinux.conf"), ("Image", "board/Image"),
                           ("initrd.img", "board/initrd.img")):
            proc = subprocess.run(["mtype", "-i", f"{image}@@{BOOT_START * 512}", "::/" + name],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.mtools_env(),
                                  timeout=BOUND)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode("latin-1"))
            with open(self.path(host), "rb") as f:
                self.assertTrue(proc.stdout == f.read(), name)

        # U-Boot as the board's loader would run it: the image's own bytes
        firmware = self.write("firmware.bin", self.read("demo-board.img", BLOB_OFFSET, len(blob)))
        log = test_uboot.UBootReads.boot(self, image, bios=firmware, script=False)
        at = 0
        for step in BOOT_STEPS:
            found = log.find(step, at)
            self.assertGreaterEqual(found, 0, f"{step!r} after offset {at} of:\n{log[-4000:]}")
            at = found + len(step)
        # the kernel is quiet but for errors, and ext4 reported none
        self.assertEqual(re.findall(r"EXT4-fs.*", log), [])


if __name__ == "__main__":
    unittest.main()
