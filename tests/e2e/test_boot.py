"""The images boot: the example boot chain under QEMU, judged by what the
boot manager prints on the serial port."""

import os
import re
import struct
import subprocess
import unittest

from harness import ToolTest

QEMU_EXIT_OK = 33  # isa-debug-exit: (0x10 << 1) | 1


class Boot(ToolTest):
    def boot(self, image):
        log = self.path("serial.log")
        proc = subprocess.run(
            ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-vga", "std", "-no-reboot", "-m", "32",
             "-net", "none", "-monitor", "none", "-serial", f"file:{log}",
             "-drive", f"file={image},format=raw,if=ide",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        print(text)  # kept in the test log
        self.assertEqual(proc.returncode, QEMU_EXIT_OK, text + proc.stdout.decode("latin-1"))
        return text

    def test_the_demo_image_boots_and_lists_its_tree(self):
        """The boot manager lists the root and three levels below it: the
        UEFI application in EFI/BOOT as well."""
        log = self.boot(self.build_demo())

        self.assertIn("mkfatimg demo boot manager\n", log)
        self.assertIn(f"loaded whole: {os.path.getsize(self.path('boot/bootmgr.bin'))} bytes\n", log)
        self.assertIn(self.demo_listing(), log)
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertIn(f"DOCS/README.TXT: {first_line}\n", log)
        self.assertTrue(log.endswith("boot manager done\n"))

    def test_a_boot_manager_beyond_cluster_65536(self):
        """A root of two million entries comes first, so the boot manager's
        chain starts past cluster 65,536 and its DIR_FstClusHI is 1."""
        self.build_bootcode()
        self.write("readme.txt", b"first line of the readme\nsecond\n")
        lines = ['r "boot/mbr.bin"\n', 'b "boot/vbr.bin"\n', 'o "big.img"\n', "s 128\n",
                 'm "boot/bootmgr.bin"\n', 'f "readme.txt" "docs"\n']
        lines += [f'f "{path}" ""\n' for path in self.aliases(1 << 21)]
        run = self.run_tool("big.fatdef", definition="".join(lines), defname="big.fatdef")
        self.assertEqual(run.rc, 0, run.out[-500:])

        first_data = int(re.search(r"FirstDataSector = 0x([0-9A-F]+)", run.out).group(1), 16)
        entry = self.read("big.img", first_data * 512, 32)
        self.assertEqual(entry[:11], b"BOOTBOOTBIN")
        cluster = struct.unpack_from("<H", entry, 20)[0] << 16 | struct.unpack_from("<H", entry, 26)[0]
        self.assertGreater(cluster, 65536)

        log = self.boot(self.path("big.img"))
        self.assertIn("mkfatimg demo boot manager\n", log)
        self.assertIn("loaded whole: 5000 bytes\n", log)
        self.assertIn("  DOCS <DIR>\n    README.TXT 32\n  0000000E 0\n", log)
        self.assertIn("DOCS/README.TXT: first line of the readme\n", log)
        self.assertTrue(log.endswith("boot manager done\n"))


if __name__ == "__main__":
    unittest.main()
