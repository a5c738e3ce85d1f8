"""The images boot: the example boot chain under QEMU, judged by what the
boot manager prints on the serial port."""

import os
import re
import struct
import subprocess
import threading
import unittest

from harness import BOUND, ToolTest, ended, pattern

QEMU_EXIT_OK = 33  # isa-debug-exit: (0x10 << 1) | 1

# The demo volume in directory order: each entry's depth below the root, its
# 8.3 name (the alias where it has a long name), the name the long-name
# records carry (None for a plain 8.3 entry), and its host file in the
# scratch copy of examples/ (None for a directory).
DEMO_TREE = [
    (0, "BOOTMGR.BIN", None, "boot/bootmgr.bin"),
    (0, "DOCS", "docs", None),
    (1, "README.TXT", "readme.txt", "readme.txt"),
    (0, "README~1.TXT", "ReadMe First.txt", "ReadMe First.txt"),
    (0, "SYS", "sys", None),
    (1, "KERNEL.BIN", "kernel.bin", "kernel.bin"),
    (1, "CONF", "conf", None),
    (2, "CONFIG.INI", "config.ini", "config.ini"),
    (0, "BOOT", "boot", None),
    (1, "VMLINU~1.0-A", "vmlinuz-6.1.0-amd64", "kernel.bin"),
    (0, "LOADER", "loader", None),
    (1, "ENTRIES", "entries", None),
    (2, "DEBIAN~1.CON", "debian.conf", "debian.conf"),
    (2, "DEBIAN~2.CON", "debian-rescue.conf", "debian-rescue.conf"),
    (0, "DATA", "data", None),
    (1, "TABLE.DAT", "table.dat", "table.dat"),
    (1, "EMPTY.DAT", "empty.dat", "empty.dat"),
    (0, "EFI", None, None),
    (1, "BOOT", None, None),
    (2, "BOOTX64.EFI", None, "bootx64.efi"),
    (2, "BOOTAA64.EFI", None, "bootaa64.efi"),
    (2, "BOOTIA32.EFI", None, "bootia32.efi"),
]


def listing(test, rows, longnames):
    """The tree as both example boot programs print it: `rows` as in
    DEMO_TREE, with the long names where `longnames` and the reader shows
    them."""
    text = "root directory:\n"
    for depth, short, long, host in rows:
        name = long if longnames and long is not None else short
        kind = "<DIR>" if host is None else os.path.getsize(test.path(host))
        text += "  " * (depth + 1) + f"{name} {kind}\n"
    return text


def fat12_entry(fat, cluster):
    """The FAT12 entry of `cluster`: 12 bits at 1.5 bytes a cluster, the
    high ones of its bytes for an odd cluster."""
    value = fat[cluster * 3 // 2] | fat[cluster * 3 // 2 + 1] << 8
    return value >> 4 if cluster & 1 else value & 0xFFF


def set_fat12_entry(fat, cluster, value):
    at = cluster * 3 // 2
    if cluster & 1:
        fat[at] = fat[at] & 0x0F | value << 4 & 0xF0
        fat[at + 1] = value >> 4
    else:
        fat[at] = value & 0xFF
        fat[at + 1] = fat[at + 1] & 0xF0 | value >> 8


# A 1.44 MB floppy as the standard formats it: 512-byte sectors and
# clusters, one reserved sector, two FATs of 9 sectors, 224 root entries.
FLOPPY = ('b "boot/vbr12.bin"\no "floppy.img"\nnopartition\nfat 12\nvolume 1440K\ncluster 512\n'
          'rootentries 224\nm "boot/bootmgr.bin"\n')
FLOPPY_FAT, FLOPPY_FAT_SECTORS, FLOPPY_DATA = 512, 9, 33 * 512
# the cluster whose FAT12 entry takes the FAT's first sector's last byte and
# the next sector's first: 341 * 1.5 = 511.5
STRADDLING = 341


class Boot(ToolTest):
    def boot(self, image, drive="ide"):
        log = self.path("serial.log")
        proc = subprocess.run(
            ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-vga", "std", "-no-reboot", "-m", "32",
             "-net", "none", "-monitor", "none", "-serial", f"file:{log}",
             "-drive", f"file={image},format=raw,if={drive}",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1").replace("\r", "")
        print(text)  # kept in the test log
        self.assertEqual(proc.returncode, QEMU_EXIT_OK, text + proc.stdout.decode("latin-1"))
        return text

    def test_the_demo_image_boots_and_lists_its_tree(self):
        """The boot manager lists the root and three levels below it by
        their 8.3 names, the UEFI application in EFI/BOOT as well: the
        volume label, "." and ".." and the long-name records stay out."""
        log = self.boot(self.build_demo())

        self.assertIn("mkfatimg demo boot manager\n", log)
        self.assertIn(f"loaded whole: {os.path.getsize(self.path('boot/bootmgr.bin'))} bytes\n", log)
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertTrue(log.endswith(listing(self, DEMO_TREE, longnames=False) +
                                     f"DOCS/README.TXT: {first_line}\nboot manager done\n"), log)

    def test_the_gpt_demo_image_boots_through_the_gpt(self):
        """examples/demo-gpt.img: the protective MBR has no active entry,
        so the MBR code finds the boot sector only through the GPT entry
        with the legacy-BIOS-bootable attribute, and the boot manager lists
        the same tree as on demo.img."""
        image = self.build_demo("demo-gpt.fatdef")
        with open(image, "rb") as f:
            sector0 = f.read(512)
            f.seek(2 * 512 + 48)
            attributes = struct.unpack("<Q", f.read(8))[0]
        self.assertEqual((sector0[446], sector0[450]), (0x00, 0xEE), "a protective entry, not active")
        self.assertEqual(attributes, 1 << 2)
        log = self.boot(image)
        self.assertIn("mkfatimg demo boot manager\n", log)
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertTrue(log.endswith(listing(self, DEMO_TREE, longnames=False) +
                                     f"DOCS/README.TXT: {first_line}\nboot manager done\n"), log)

        # without the attribute the MBR code finds no partition to boot
        with open(image, "r+b") as f:
            for lba in (2, os.path.getsize(image) // 512 - 33):
                f.seek(lba * 512 + 48)
                f.write(bytes(8))
        log = self.boot_fails(image, "MBR: no bootable GPT entry")
        self.assertEqual(log.strip(), "MBR: no bootable GPT entry")

    def test_the_floppy_example_boots_from_the_floppy_drive(self):
        """examples/floppy.fatdef: a 1.44 MB FAT12 floppy with no partition
        table, the demo's tree on it. SeaBIOS reads its drive through CHS
        alone: the FAT12 boot sector finds the disk's geometry in the
        parameter block, loads the boot manager, which reads the same way
        and lists the fixed root and the directories below it."""
        image = self.build_demo("floppy.fatdef")
        self.assertEqual(os.path.getsize(image), 1440 * 1024)
        with open(image, "rb") as f:
            bpb = f.read(62)
        # the media byte, sectors per track and heads of a 1.44 MB floppy
        self.assertEqual((bpb[21], struct.unpack_from("<HH", bpb, 24), bpb[54:62]), (0xF0, (18, 2), b"FAT12   "))
        log = self.boot(image, drive="floppy")
        self.assertIn(f"mkfatimg demo boot manager\nloaded whole: {os.path.getsize(self.path('boot/bootmgr.bin'))}"
                      " bytes\n", log)
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        self.assertTrue(log.endswith(listing(self, DEMO_TREE, longnames=False) +
                                     f"DOCS/README.TXT: {first_line}\nboot manager done\n"), log)

    def test_fat12_entries_that_straddle_two_fat_sectors(self):
        """Cluster 341's FAT12 entry begins in the FAT's first sector and
        ends in its second. The boot manager follows a directory of 40
        entries over clusters 340 to 342 through it; and the boot sector
        follows the boot manager's own chain through it, once that chain
        has been moved (both FATs and the root entry rewritten, fsck.fat's
        checks passed) to clusters 336 to 345."""
        self.build_bootcode()
        # 10 clusters of boot manager, 328 of filler: MANY starts at 340
        self.write("filler.bin", pattern(328 * 512, 1))
        lines = [FLOPPY, 'f "filler.bin" ""\n']
        rows = [(0, "BOOTBOOT.BIN", None, "boot/bootmgr.bin"), (0, "FILLER.BIN", None, "filler.bin"),
                (0, "MANY", None, None)]
        for i in range(40):
            self.write(f"e{i}.txt", pattern(i * 37, 10 + i))
            lines.append(f'f "e{i}.txt" "many"\n')
            rows.append((1, f"E{i}.TXT", None, f"e{i}.txt"))
        run = self.run_tool("d", definition="".join(lines), defname="d")
        self.assertEqual(run.rc, 0, run.out)
        image = self.path("floppy.img")
        chain = self.mtools("mshowfat", "::/MANY", image=image, offset=0).decode()
        self.assertEqual(chain, "::/MANY <340-342>\n")
        log = self.boot(image, drive="floppy")
        self.assertTrue(log.endswith(listing(self, rows, longnames=False) +
                                     "DOCS/README.TXT not found\nboot manager done\n"), log)

        # the boot manager's chain moved over the straddling entry
        self.write("readme.txt", b"read through the entry over two sectors\n")
        run = self.run_tool("d", definition=FLOPPY + 'f "readme.txt" "docs"\n', defname="d")
        self.assertEqual(run.rc, 0, run.out)
        with open(image, "r+b") as f:
            disk = bytearray(f.read())
            fat = disk[FLOPPY_FAT:FLOPPY_FAT + FLOPPY_FAT_SECTORS * 512]
            root = 19 * 512
            old = [struct.unpack_from("<H", disk, root + 26)[0]]
            while fat12_entry(fat, old[-1]) < 0xFF8:
                old.append(fat12_entry(fat, old[-1]))
            self.assertEqual(old, list(range(2, 12)))
            new = list(range(336, 346))
            self.assertIn(STRADDLING, new[:-1])
            for was, now in zip(old, new):
                to, at = FLOPPY_DATA + (now - 2) * 512, FLOPPY_DATA + (was - 2) * 512
                disk[to:to + 512] = disk[at:at + 512]
                set_fat12_entry(fat, was, 0)
            for now, following in zip(new, new[1:] + [0xFFF]):
                set_fat12_entry(fat, now, following)
            struct.pack_into("<H", disk, root + 26, new[0])
            for copy in range(2):
                at = FLOPPY_FAT + copy * len(fat)
                disk[at:at + len(fat)] = fat
            f.seek(0)
            f.write(disk)
        self.assertEqual(self.mtools("mshowfat", "::/BOOTBOOT.BIN", image=image, offset=0).decode(),
                         "::/BOOTBOOT.BIN <336-345>\n")
        self.assert_fsck_clean(image, offset=0)
        log = self.boot(image, drive="floppy")
        self.assertIn("loaded whole: 5000 bytes\n", log)
        self.assertTrue(log.endswith("  BOOTBOOT.BIN 5000\n  DOCS <DIR>\n    README.TXT 40\n"
                                     "DOCS/README.TXT: read through the entry over two sectors\n"
                                     "boot manager done\n"), log)

        # a chain that ends, in the straddling entry, before the file does
        set_fat12_entry(fat, STRADDLING, 0xFFF)
        with open(image, "r+b") as f:
            f.seek(FLOPPY_FAT)
            f.write(fat)
        log = self.boot_fails(image, "VBR: bad chain", drive="floppy")
        self.assertEqual(log.strip(), "VBR: bad chain")

    # A boot sector for the test alone: it loads ten sectors from the LBA
    # that the test writes at its byte LOADER_LBA (where the boot manager's
    # clusters lie, in a row) to 0000:8000 and jumps there, whatever the
    # volume's type.
    LOADER = """
        bits 16
        org 0x7C00
        jmp short start
        nop
        times 62 - ($ - $$) db 0
start:  xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        mov si, dap
        mov ah, 0x42
        int 0x13
        jmp 0:0x8000
dap:    db 0x10, 0
        dw 10
        dw 0x8000, 0
lba:    dd 0, 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
"""

    def test_the_boot_manager_lists_fat16_and_fat12(self):
        """On FAT16 and FAT12 volumes in an MBR table, read with the
        extended read: a fixed root of 60 entries over several clusters'
        worth of sectors and a directory of 40 entries over two clusters,
        chained through 16- and 12-bit FAT entries."""
        self.build_bootcode()
        self.write("loader.asm", self.LOADER.encode())
        subprocess.run(["nasm", "-f", "bin", "-l", self.path("loader.lst"), "-o", self.path("loader.bin"),
                        self.path("loader.asm")], check=True, timeout=BOUND)
        with open(self.path("loader.lst")) as f:
            lba_at = int(re.search(r"^\s*\d+ ([0-9A-F]{8}) 0{16}\s+lba:", f.read(), re.M).group(1), 16)
        self.write("readme.txt", b"read from a fixed root\n")
        lines = ['r "boot/mbr.bin"\n', 'b "loader.bin"\n', 'o "small.img"\n', 'm "boot/bootmgr.bin"\n',
                 'f "readme.txt" "docs"\n']
        rows = [(0, "BOOTBOOT.BIN", None, "boot/bootmgr.bin"), (0, "DOCS", None, None),
                (1, "README.TXT", None, "readme.txt")]
        for i in range(58):
            self.write(f"r{i}.txt", pattern(i * 3, 100 + i))
            lines.append(f'f "r{i}.txt" ""\n')
            rows.append((0, f"R{i}.TXT", None, f"r{i}.txt"))
        rows.append((0, "MANY", None, None))
        for i in range(40):
            self.write(f"e{i}.txt", pattern(i * 37, 10 + i))
            lines.append(f'f "e{i}.txt" "many"\n')
            rows.append((1, f"E{i}.TXT", None, f"e{i}.txt"))
        for shape, clusters in (("fat 16\nvolume 16M\n", 2), ("fat 12\nvolume 2M\n", 2)):
            with self.subTest(shape=shape):
                run = self.run_tool("d", definition="".join(lines) + shape, defname="d")
                self.assertEqual(run.rc, 0, run.out)
                image = self.path("small.img")
                chain = self.mtools("mshowfat", "::/MANY", image=image).decode()
                self.assertRegex(chain, r"^::/MANY <\d+-\d+>\n$")
                first, last = map(int, re.findall(r"\d+", chain))
                self.assertEqual(last - first + 1, clusters)
                # the boot manager's clusters in a row, where the loader reads
                loader = re.fullmatch(r"::/BOOTBOOT.BIN <(\d+)-(\d+)>\n",
                                      self.mtools("mshowfat", "::/BOOTBOOT.BIN", image=image).decode())
                self.assertIsNotNone(loader)
                first_data = int(re.search(r"FirstDataSector = 0x([0-9A-F]+)", run.out).group(1), 16)
                with open(image, "r+b") as f:
                    f.seek(128 * 512 + 13)
                    per_cluster = f.read(1)[0]
                    f.seek(128 * 512 + lba_at)
                    f.write(struct.pack("<I", first_data + (int(loader.group(1)) - 2) * per_cluster))
                log = self.boot(image)
                self.assertIn("loaded whole: 5000 bytes\n", log)
                self.assertTrue(log.endswith(listing(self, rows, longnames=False) +
                                             "DOCS/README.TXT: read from a fixed root\nboot manager done\n"), log)

    def test_the_demo_images_boot_from_sector_2048_beside_more_partitions(self):
        """The volume at sector 2048, a blob before it, two more partitions
        after it, and under an MBR two logical ones after those: the MBR
        code finds it through the MBR entry and through the GPT, and the
        boot sector through its BPB_HiddSec."""
        logical = "partition - linux 1M\npartition - 0x0c 2M\n"
        for definition, more, partitions in (("demo.fatdef", "", 3), ("demo-gpt.fatdef", "", 3),
                                             ("demo.fatdef", logical, 6)):
            with self.subTest(definition, more=more):
                image = self.build_demo_moved(definition, more)
                self.assertIn("No errors detected.", subprocess.run(
                    ["sfdisk", "--verify", image], stdout=subprocess.PIPE, timeout=BOUND).stdout.decode())
                table = self.sfdisk(image)["partitions"]
                self.assertEqual(len(table), partitions)
                if more:
                    self.assertEqual([p["type"] for p in table[3:]], ["f", "83", "c"])
                log = self.boot(image)
                with open(self.path("readme.txt")) as f:
                    first_line = f.readline().rstrip("\n")
                self.assertTrue(log.endswith(listing(self, DEMO_TREE, longnames=False) +
                                             f"DOCS/README.TXT: {first_line}\nboot manager done\n"), log)

    def boot_fails(self, image, message, drive="ide"):
        """A boot that prints `message` and halts: QEMU is stopped as soon
        as the serial port has shown it (or after BOUND, the bound on a boot
        that shows nothing). Returns what the port showed."""
        proc = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-vga", "std", "-no-reboot", "-m", "32",
             "-net", "none", "-monitor", "none", "-serial", "stdio",
             "-drive", f"file={image},format=raw,if={drive}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        bound = threading.Timer(BOUND, proc.kill)
        bound.start()
        text = b""
        try:
            while message.encode() not in text:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    break
                text += chunk
        finally:
            bound.cancel()
            proc.kill()
            ended(proc)
        text = text.decode("latin-1").replace("\r", "")
        print(text)  # kept in the test log
        return text

    def test_lookups_pass_over_labels_and_long_name_records(self):
        """DOCS/README.TXT is found as a directory entry, not as a record
        that shares its first 11 bytes: a volume label DOCS, or long-name
        records whose ordinal and first units spell "DOCS       " and
        "README  TXT"."""
        self.build_bootcode()
        self.write("readme.txt", b"the right readme\n")
        self.write("decoy.bin", b"the wrong file\n")
        # LDIR_Ord 0x44 ('D'): the 4th and last record holds units 40 to 44
        docs = "a" * 39 + "\u434f\u2053\u2020\u2020\u2020"
        # LDIR_Ord 0x52 ('R'): the 18th and last record holds units 222 to 226
        readme = "b" * 221 + "\u4145\u4d44\u2045\u5420\u5458"
        cases = [
            ("a label", ['label "DOCS"\n'], b"DOCS       \x08", []),
            ("long-name records", [f'put "decoy.bin" "{docs}"\n', f'put "decoy.bin" "DOCS/{readme}"\n'],
             b"DOCS       \x0f", [(0, "AAAAAA~1", docs, "decoy.bin"), (1, "BBBBBB~1", readme, "decoy.bin")]),
        ]
        for what, lines, decoy, decoys in cases:
            with self.subTest(what):
                self.write("d.fatdef", "".join(['r "boot/mbr.bin"\n', 'b "boot/vbr.bin"\n', 'o "decoy.img"\n',
                                                "longnames\n", 'm "boot/bootmgr.bin"\n', *lines,
                                                'put "readme.txt" "DOCS/README.TXT"\n']).encode("utf-8"))
                run = self.run_tool("d.fatdef")
                self.assertEqual(run.rc, 0, run.out)
                first_data = int(re.search(r"FirstDataSector = 0x([0-9A-F]+)", run.out).group(1), 16)
                self.assertEqual(self.read("decoy.img", first_data * 512 + 32, 12), decoy,
                                 "the root's record after the boot manager spells DOCS")

                log = self.boot(self.path("decoy.img"))
                rows = [(0, "BOOTMGR.BIN", None, "boot/bootmgr.bin")] + decoys[:1] + [(0, "DOCS", None, None)]
                rows += decoys[1:] + [(1, "README.TXT", None, "readme.txt")]
                self.assertTrue(log.endswith(listing(self, rows, longnames=False) +
                                             "DOCS/README.TXT: the right readme\nboot manager done\n"), log)

    def test_a_directory_and_a_file_beyond_cluster_65536(self):
        """A file of 64 MiB comes first, so DOCS and its README.TXT start past
        cluster 65,536 and their DIR_FstClusHI is 1: the boot manager lists
        DOCS and reads the file through it. (The boot manager itself always
        starts below: a root holds at most 65,536 records, 2,048 clusters.)"""
        self.build_bootcode()
        self.write("readme.txt", b"first line of the readme\nsecond\n")
        with open(self.path("big.bin"), "wb") as f:  # a hole but for its last byte
            f.seek((64 << 20) - 1)
            f.write(b"\x01")
        lines = ['r "boot/mbr.bin"\n', 'b "boot/vbr.bin"\n', 'o "big.img"\n', "s 128\n",
                 'm "boot/bootmgr.bin"\n', 'f "big.bin" ""\n', 'f "readme.txt" "docs"\n']
        run = self.run_tool("big.fatdef", definition="".join(lines), defname="big.fatdef")
        self.assertEqual(run.rc, 0, run.out[-500:])

        first_data = int(re.search(r"FirstDataSector = 0x([0-9A-F]+)", run.out).group(1), 16)
        root = self.read("big.img", first_data * 512, 96)
        self.assertEqual([root[i:i + 11] for i in (0, 32, 64)], [b"BOOTBOOTBIN", b"BIG     BIN", b"DOCS       "])
        cluster = struct.unpack_from("<H", root, 64 + 20)[0] << 16 | struct.unpack_from("<H", root, 64 + 26)[0]
        self.assertGreater(cluster, 65536)

        log = self.boot(self.path("big.img"))
        self.assertIn("mkfatimg demo boot manager\n", log)
        self.assertIn("loaded whole: 5000 bytes\n", log)
        self.assertIn("  BIG.BIN 67108864\n  DOCS <DIR>\n    README.TXT 32\n", log)
        self.assertIn("DOCS/README.TXT: first line of the readme\n", log)
        self.assertTrue(log.endswith("boot manager done\n"))

if __name__ == "__main__":
    unittest.main()
