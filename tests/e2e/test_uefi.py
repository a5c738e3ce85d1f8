"""The demo image boots under UEFI on three kinds of machine: the firmware
finds the example UEFI application built for it at EFI/BOOT/BOOTX64.EFI,
BOOTAA64.EFI or BOOTIA32.EFI, and what the application prints on the
console (mirrored to the serial port) shows the firmware's own FAT driver
reading the volume. U-Boot, whose FAT driver is its own, starts BOOTAA64.EFI
through its UEFI loader as well."""

import os
import shutil
import struct
import subprocess
import unittest
import uuid

from harness import BOUND, ToolTest, pattern
from test_boot import DEMO_TREE, listing

ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")

# The example images every firmware boots, each built from the definition
# of its name in examples/ (demo.img from demo.fatdef).
DEMO_IMAGES = ["demo.img", "demo-gpt.img"]

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"


class Firmware:
    """One machine with its firmware: the QEMU command line without the
    disk, the variables file the firmware writes (copied for each run),
    the disk's interface, and what the firmware prints after the
    application has asked to power off."""

    def __init__(self, name, command, variables, drive, tail=""):
        self.name, self.command, self.variables, self.drive, self.tail = name, command, variables, drive, tail


def edk2(qemu, machine, code, variables, drive, *options):
    # No wait for a key before the boot (QEMU hands edk2 a wait only with
    # the menu on: splash-time=0 makes it none). No one presses a key, and
    # the Arm build would wait five seconds idle on its timer. Under TCG,
    # QEMU at times misses the deadline of a timer the guest sets while its
    # main loop sleeps, and with the serial port going into a file nothing
    # else wakes that loop: the firmware would sleep at its banner for good.
    return Firmware(f"edk2 under {qemu}", [qemu, "-machine", machine, *options, "-boot", "menu=on,splash-time=0",
                                          "-drive", f"if=pflash,format=raw,readonly=on,file={code}"],
                    variables, drive)


FIRMWARES = [
    edk2("qemu-system-x86_64", "q35", OVMF_CODE, OVMF_VARS, "ide"),
    # Debian's AAVMF, the edk2 build for QEMU's Arm virtual machine
    edk2("qemu-system-aarch64", "virt", "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd",
         "virtio", "-cpu", "cortex-a57"),
    # the 32-bit OVMF comes as a Secure Boot build only, which needs SMM and
    # a flash only SMM code may write; its empty variables leave Secure Boot
    # off, so the unsigned application runs
    edk2("qemu-system-i386", "q35,smm=on", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
         "/usr/share/OVMF/OVMF32_VARS_4M.fd", "ide", "-global", "driver=cfi.pflash01,property=secure,value=on"),
    # U-Boot's distro boot finds no script or extlinux.conf on the demo
    # volume and starts EFI/BOOT/BOOTAA64.EFI; the application's reset
    # request becomes U-Boot's poweroff
    Firmware("U-Boot under qemu-system-aarch64",
             ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-bios",
              "/usr/lib/u-boot/qemu_arm64/u-boot.bin"], None, "virtio", tail="poweroff ...\n"),
]


def disk_4k(image):
    """`image` as a virtio disk of 4 KiB logical sectors."""
    return ["-drive", f"file={image},format=raw,if=none,id=disk",
            "-device", "virtio-blk-pci,drive=disk,logical_block_size=4096,physical_block_size=4096"]


def usb_stick(image):
    """`image` as a removable USB stick behind an XHCI controller."""
    return ["-drive", f"file={image},format=raw,if=none,id=disk", "-device", "qemu-xhci",
            "-device", "usb-storage,drive=disk,removable=on"]


class UefiBoot(ToolTest):
    def boot(self, image, firmware=FIRMWARES[0], disk=None):
        """Boots `image` on `firmware`'s machine, as its usual disk or with
        the QEMU options `disk(image)` gives; returns the serial log."""
        log = self.path("serial.log")
        command = firmware.command + ["-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot", "-net", "none",
                                      "-monitor", "none", "-serial", f"file:{log}"]
        if firmware.variables:
            variables = self.path(os.path.basename(firmware.variables))
            shutil.copy(firmware.variables, variables)  # the firmware writes its variables here
            command += ["-drive", f"if=pflash,format=raw,file={variables}"]
        command += disk(image) if disk else ["-drive", f"file={image},format=raw,if={firmware.drive}"]
        # a bound for a boot that hangs, far above what one takes
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        print(text)  # kept in the test log
        # the application powers the machine off, so QEMU ends on its own
        self.assertEqual(proc.returncode, 0, text + proc.stdout.decode("latin-1"))
        return text

    def test_the_demo_images_start_the_uefi_application(self):
        """On each machine the firmware's FAT driver lists the demo's long
        and mixed-case names as the long-name records spell them, the
        plain 8.3 entries (the boot manager, the three applications in
        EFI/BOOT) by their 8.3 names, with the host files' sizes, and no
        volume label; and it opens \\DOCS\\README.TXT, whose entries are
        spelt docs and readme.txt."""
        for name in DEMO_IMAGES:
            image = self.build_demo(name.removesuffix(".img") + ".fatdef")
            with open(self.path("readme.txt")) as f:
                first_line = f.readline().rstrip("\n")
            expected = ("mkfatimg demo UEFI application\n" + listing(self, DEMO_TREE, longnames=True) +
                        f"DOCS/README.TXT: {first_line}\nUEFI application done\n")
            for firmware in FIRMWARES:
                with self.subTest(image=name, firmware=firmware.name):
                    log = self.boot(image, firmware)
                    self.assertTrue(log.endswith(expected + firmware.tail), log[-2000:])
                    if firmware.variables is None:
                        # U-Boot's own loader, not a boot option in variables
                        self.assertIn("Found EFI removable media binary efi/boot/bootaa64.efi\n", log)

    def test_the_demo_images_from_sector_2048_beside_more_partitions(self):
        """OVMF finds the volume at sector 2048 through the MBR and through
        the GPT, with a blob before it and two partitions after it."""
        for definition in ("demo.fatdef", "demo-gpt.fatdef"):
            with self.subTest(definition):
                image = self.build_demo_moved(definition)
                with open(self.path("readme.txt")) as f:
                    first_line = f.readline().rstrip("\n")
                log = self.boot(image)
                self.assertTrue(log.endswith("mkfatimg demo UEFI application\n" +
                                             listing(self, DEMO_TREE, longnames=True) +
                                             f"DOCS/README.TXT: {first_line}\nUEFI application done\n"), log[-2000:])

    def test_mbr_images_of_the_efi_and_lba_types_start_it(self):
        """An MBR image whose one partition is of type 0xEF, and one of
        type 0x0C, boot as the default 0x0B does; sfdisk shows the type."""
        self.build_efiapp()
        self.write("readme.txt", b"typed partition\n")
        for parttype, shown in (("0xEF", "ef"), ("0x0C", "c")):
            with self.subTest(parttype=parttype):
                self.standard_inputs()
                lines = ['r "mbr.bin"\n', 'b "boot.bin"\n', 'o "typed.img"\n', f"parttype {parttype}\n",
                         'f "readme.txt" "docs"\n', 'put "bootx64.efi" "EFI/BOOT/BOOTX64.EFI"\n']
                run = self.run_tool("t.fatdef", definition="".join(lines), defname="t.fatdef")
                self.assertEqual(run.rc, 0, run.out)
                self.assertIn(f"parttype: {parttype}\n", run.out)
                table = self.sfdisk(self.path("typed.img"))
                self.assertEqual((table["label"], table["partitions"][0]["type"]), ("dos", shown))
                log = self.boot(self.path("typed.img"))
                self.assertIn("mkfatimg demo UEFI application\nroot directory:\n  DOCS <DIR>\n    README.TXT 16\n", log)
                self.assertTrue(log.endswith("DOCS/README.TXT: typed partition\nUEFI application done\n"), log[-2000:])

    def test_the_firmware_reads_deep_and_long_directories(self):
        """Five levels below the root and a directory of 40 entries over two
        clusters, listed by the firmware's FAT driver in directory order."""
        self.build_efiapp()
        files = [("readme.txt", "docs", b"a readme\r\nits second line\r\n"),
                 ("deep.bin", "a/b/c/d", pattern(3000, 1)),
                 ("side.dat", "a/b", pattern(1025, 2)),
                 ("top.dat", "", b""),
                 ("five.txt", "a/b/c/d/e", pattern(1, 3))]
        files += [(f"e{i}.txt", "many", pattern(i * 37, 10 + i)) for i in range(40)]
        files.append(("bootx64.efi", "EFI/BOOT", None))
        self.standard_inputs()
        lines = ['r "mbr.bin"\n', 'b "boot.bin"\n', 'o "deep.img"\n', "s 64\n"]
        tree = {}
        for name, dest, data in files:
            host = self.path(name) if data is None else self.write(name, data)
            lines.append(f'f "{name}" "{dest}"\n')
            node = tree
            for part in filter(None, dest.upper().split("/")):
                node = node.setdefault(part, {})
            node[name.upper()] = os.path.getsize(host)
        run = self.run_tool("deep.fatdef", definition="".join(lines), defname="deep.fatdef")
        self.assertEqual(run.rc, 0, run.out)

        def listing(node, depth):
            text = ""
            for name, value in node.items():
                if isinstance(value, dict):
                    text += "  " * depth + f"{name} <DIR>\n" + listing(value, depth + 1)
                else:
                    text += "  " * depth + f"{name} {value}\n"
            return text

        log = self.boot(self.path("deep.img"))
        self.assertIn("mkfatimg demo UEFI application\nroot directory:\n" + listing(tree, 1) +
                      "DOCS/README.TXT: a readme\nUEFI application done\n", log)

    # The volumes that are not the default FAT32 of 512-byte sectors: the
    # definition's shape lines, the firmware with the disk each boots it
    # from, and what the image must show in its bytes: the volume's first
    # byte, and (offset, bytes) there.
    SHAPES = [
        ("a FAT16 ESP of 8 MB in a GPT", 'r "mbr.bin"\ngpt\nfat 16\nvolume 8M\n', [(FIRMWARES[0], None)],
         128 * 512, [(54, b"FAT16   "), (11, b"\x00\x02"), (19, struct.pack("<H", 8 << 11))]),
        ("FAT12 on a USB stick without a partition table", "nopartition\nfat 12\nvolume 2M\n",
         [(FIRMWARES[0], usb_stick)], 0, [(54, b"FAT12   "), (19, struct.pack("<H", 2 << 11))]),
        ("FAT32 in a GPT of 4 KiB sectors", 'r "mbr.bin"\ngpt\nsector 4096\n',
         [(FIRMWARES[0], disk_4k), (FIRMWARES[1], disk_4k)], 16 * 4096, [(82, b"FAT32   "), (11, b"\x00\x10")]),
    ]

    def test_small_volumes_and_4k_sectors_start_it(self):
        """OVMF starts the application from a small FAT16 ESP and from a
        FAT12 stick without a partition table; OVMF and edk2 for AArch64
        start it from a GPT disk whose sectors are 4 KiB, the GPT's header
        in the disk's sector 1 (its byte 4096) and the volume at sector 16."""
        self.standard_inputs()
        self.write("readme.txt", b"a volume of another shape\n")
        apps = {arch: self.build_efiapp(arch) for arch in ("x86_64", "aarch64")}
        for what, shape, boots, start, fields in self.SHAPES:
            with self.subTest(what):
                run = self.run_tool("s.fatdef", defname="s.fatdef", definition=(
                    'b "boot.bin"\no "shape.img"\n' + shape + 'f "readme.txt" "docs"\n'
                    'put "bootx64.efi" "EFI/BOOT/BOOTX64.EFI"\nput "bootaa64.efi" "EFI/BOOT/BOOTAA64.EFI"\n'))
                self.assertEqual(run.rc, 0, run.out)
                image = self.path("shape.img")
                for offset, data in fields:
                    self.assertEqual(self.read("shape.img", start + offset, len(data)), data, (what, offset))
                if "gpt" in shape:
                    # the header in sector 1, the first entry in sector 2:
                    # an ESP that holds the volume, all counted in sectors
                    sector = 4096 if "sector 4096" in shape else 512
                    self.assertEqual(self.read("shape.img", sector, 8), b"EFI PART")
                    entry = self.read("shape.img", 2 * sector, 48)
                    self.assertEqual(entry[:16], ESP_TYPE.bytes_le)
                    first, last = struct.unpack_from("<QQ", entry, 32)
                    total16, total32 = (struct.unpack("<H", self.read("shape.img", start + 19, 2))[0],
                                        struct.unpack("<I", self.read("shape.img", start + 32, 4))[0])
                    self.assertEqual((first * sector, (last - first + 1)), (start, total16 or total32))
                expected = ("mkfatimg demo UEFI application\nroot directory:\n  DOCS <DIR>\n"
                            "    README.TXT 26\n  EFI <DIR>\n    BOOT <DIR>\n"
                            f"      BOOTX64.EFI {os.path.getsize(apps['x86_64'])}\n"
                            f"      BOOTAA64.EFI {os.path.getsize(apps['aarch64'])}\n"
                            "DOCS/README.TXT: a volume of another shape\nUEFI application done\n")
                for firmware, disk in boots:
                    with self.subTest(what, firmware=firmware.name):
                        log = self.boot(image, firmware, disk)
                        self.assertTrue(log.endswith(expected), log[-2000:])

    def test_the_floppy_example_starts_it_as_a_usb_stick(self):
        """examples/floppy.img, a FAT12 volume without a partition table,
        on a USB stick: OVMF starts the application from it and lists the
        demo's tree as on the other example images."""
        image = self.build_demo("floppy.fatdef")
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        log = self.boot(image, disk=usb_stick)
        self.assertTrue(log.endswith("mkfatimg demo UEFI application\n" + listing(self, DEMO_TREE, longnames=True) +
                                     f"DOCS/README.TXT: {first_line}\nUEFI application done\n"), log[-2000:])


if __name__ == "__main__":
    unittest.main()
