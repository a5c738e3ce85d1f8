"""The demo image boots under UEFI on three kinds of machine: the firmware
finds the example UEFI application built for it at EFI/BOOT/BOOTX64.EFI,
BOOTAA64.EFI or BOOTIA32.EFI, and what the application prints on the
console (mirrored to the serial port) shows the firmware's own FAT driver
reading the volume. U-Boot, whose FAT driver is its own, starts BOOTAA64.EFI
through its UEFI loader as well."""

import os
import shutil
import subprocess
import unittest

from harness import BOUND, ToolTest, pattern
from test_boot import DEMO_TREE, listing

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


class UefiBoot(ToolTest):
    def boot(self, image, firmware=FIRMWARES[0]):
        log = self.path("serial.log")
        command = firmware.command + ["-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot", "-net", "none",
                                      "-monitor", "none", "-serial", f"file:{log}"]
        if firmware.variables:
            variables = self.path(os.path.basename(firmware.variables))
            shutil.copy(firmware.variables, variables)  # the firmware writes its variables here
            command += ["-drive", f"if=pflash,format=raw,file={variables}"]
        command += ["-drive", f"file={image},format=raw,if={firmware.drive}"]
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


if __name__ == "__main__":
    unittest.main()
