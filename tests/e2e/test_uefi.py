"""The demo image boots under UEFI: OVMF finds the example UEFI application
at EFI/BOOT/BOOTX64.EFI, and what it prints on the console (mirrored to the
serial port) shows the firmware's own FAT driver reading the volume."""

import os
import shutil
import subprocess
import unittest

from harness import ToolTest, pattern
from test_boot import DEMO_TREE, listing

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"


class UefiBoot(ToolTest):
    def boot(self, image):
        log = self.path("serial.log")
        variables = self.path("OVMF_VARS_4M.fd")
        shutil.copy(OVMF_VARS, variables)  # the firmware writes its variables here
        proc = subprocess.run(
            ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", "256", "-display", "none",
             "-no-reboot", "-net", "none", "-monitor", "none", "-serial", f"file:{log}",
             "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
             "-drive", f"if=pflash,format=raw,file={variables}",
             "-drive", f"file={image},format=raw"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        print(text)  # kept in the test log
        # the application powers the machine off, so QEMU ends on its own
        self.assertEqual(proc.returncode, 0, text + proc.stdout.decode("latin-1"))
        return text

    def test_the_demo_image_starts_the_uefi_application(self):
        """The firmware's FAT driver lists the demo's long and mixed-case
        names as the long-name records spell them, the plain 8.3 entries
        (the boot manager, EFI/BOOT/BOOTX64.EFI) by their 8.3 names, with
        the host files' sizes, and no volume label; and it opens
        \\DOCS\\README.TXT, whose entries are spelt docs and readme.txt."""
        log = self.boot(self.build_demo())

        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertTrue(log.endswith("mkfatimg demo UEFI application\n" + listing(self, DEMO_TREE, longnames=True) +
                                     f"DOCS/README.TXT: {first_line}\nUEFI application done\n"), log[-2000:])

    def test_the_gpt_demo_image_starts_the_uefi_application(self):
        """examples/demo-gpt.img: the firmware finds the EFI system
        partition through the GPT and lists the same tree as on demo.img."""
        log = self.boot(self.build_demo("demo-gpt.fatdef"))
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertTrue(log.endswith("mkfatimg demo UEFI application\n" + listing(self, DEMO_TREE, longnames=True) +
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
