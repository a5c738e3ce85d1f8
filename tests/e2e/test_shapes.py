"""Every shape of volume the shape's lines give, judged by programs that no
one here wrote: FAT12, FAT16 and FAT32; clusters from 512 bytes to 32 KiB;
512- and 4096-byte sectors; an MBR, a GPT and no partition table; the
standard floppy sizes; a volume past 4 GiB; a data area on a boundary an
align line asks for, and a volume off every boundary. fsck.fat, mtools,
7-Zip, sleuthkit's fls and GRUB read each, and Linux's vfat driver under
QEMU mounts each, on a disk with 4 KiB logical sectors where the image has
them. Every data area but a standard floppy's starts on a multiple of its
cluster size and of 4 KiB in the disk."""

import hashlib
import json
import os
import re
import subprocess
import unittest

from harness import BOUND, ToolTest, bootsector_bytes, pattern
import test_linux

# name: (definition lines, partition table, sector size, FAT type)
SHAPES = {
    "fat12-floppy-1440k": ("nopartition\nfat 12\nvolume 1440K\ncluster 512\nrootentries 224\n", "none", 512, 12),
    "fat12-floppy-360k": ("nopartition\nfat 12\nvolume 360K\nrootentries 112\n", "none", 512, 12),
    "fat12-floppy-2880k": ("nopartition\nfat 12\nvolume 2880K\nrootentries 240\n", "none", 512, 12),
    "fat12-mbr-2mb": ("fat 12\nsize 2\n", "mbr", 512, 12),
    "fat16-mbr-512b-clusters": ("fat 16\ncluster 512\nsize 16\n", "mbr", 512, 16),
    "fat16-gpt-esp-8mb": ("gpt\nfat 16\nvolume 8M\n", "gpt", 512, 16),
    "fat16-mbr-16k-clusters": ("fat 16\ncluster 16384\nvolume 256M\n", "mbr", 512, 16),
    "fat32-mbr-4k-clusters": ("cluster 4096\nsize 300\n", "mbr", 512, 32),
    "fat32-gpt-32k-clusters": ("gpt\ncluster 32768\nvolume 3G\n", "gpt", 512, 32),
    "fat32-superfloppy": ("nopartition\nvolume 100M\n", "none", 512, 32),
    "fat32-4kn-mbr": ("sector 4096\nsize 300\n", "mbr", 4096, 32),
    "fat32-4kn-gpt-8k-clusters": ("sector 4096\ncluster 8192\ngpt\nvolume 1G\n", "gpt", 4096, 32),
    "fat16-4kn-gpt": ("sector 4096\nfat 16\nvolume 64M\ngpt\n", "gpt", 4096, 16),
    "fat12-4kn-nopartition": ("nopartition\nsector 4096\nfat 12\nvolume 4M\n", "none", 4096, 12),
    "fat32-gpt-past-4gib": ("gpt\ncluster 16384\nvolume 5G\n", "gpt", 512, 32),
    "fat32-mbr-align-4m": ("cluster 4096\nalign 4M\nsize 100\n", "mbr", 512, 32),
    "fat32-mbr-from-sector-63": ("partstart 63\ncluster 2048\nsize 140\n", "mbr", 512, 32),
    "fat16-gpt-from-sector-2047-align-64k": ("gpt\npartstart 2047\nfat 16\nalign 64K\nvolume 40M\n", "gpt", 512, 16),
    "fat12-floppy-1440k-aligned": ("nopartition\nfat 12\nvolume 1440K\ncluster 512\nrootentries 224\nalign 4K\n",
                                   "none", 512, 12),
    # FAT16 of 1 GiB without a cluster line: 16 KiB clusters, the smallest that keep its count below 65,525
    "fat16-mbr-1g-own-cluster": ("fat 16\nvolume 1G\n", "mbr", 512, 16),
    # fixed roots of counts that fill no whole sectors, built as whole ones
    "fat12-floppy-rootentries-17": ("nopartition\nfat 12\nvolume 1440K\ncluster 512\nrootentries 17\n", "none", 512,
                                    12),
    "fat16-mbr-rootentries-65535": ("fat 16\ncluster 512\nsize 16\nrootentries 65535\n", "mbr", 512, 16),
    "fat16-4kn-gpt-rootentries-504": ("sector 4096\nfat 16\nvolume 64M\ngpt\nrootentries 504\n", "gpt", 4096, 16),
    "fat12-4kn-rootentries-65535": ("nopartition\nsector 4096\nfat 12\nvolume 8M\nrootentries 65535\n", "none", 4096,
                                    12),
}
# what those counts are built as: the whole sectors they reach, or the most
# that BPB_RootEntCnt's 16 bits hold in whole sectors
ROOT_ENTRIES = {"fat12-floppy-rootentries-17": 32, "fat16-mbr-rootentries-65535": 65520,
                "fat16-4kn-gpt-rootentries-504": 512, "fat12-4kn-rootentries-65535": 65408}

# The standard floppies, whose layout is DOS's: one reserved sector
FLOPPIES = {"fat12-floppy-1440k", "fat12-floppy-360k", "fat12-floppy-2880k", "fat12-floppy-rootentries-17"}


def volume_offset(table, name=None):
    """The byte where the volume starts: 0 without a partition table; a
    partstart line's sector, else 65,536 whatever the sector size."""
    if table == "none":
        return 0
    start = re.search(r"^partstart (\d+)$", SHAPES[name][0], re.M) if name else None
    return int(start.group(1)) * SHAPES[name][2] if start else 65536


class ShapeBuilder:
    """Builds the image of a shape of SHAPES in a ToolTest's scratch directory."""

    def payload(self):
        """A boot manager, nested directories, a directory of 40 entries
        (two clusters of 1 KiB) and files from 0 bytes to many clusters:
        small enough for a 360K floppy. Returns the definition lines and
        the image path of every file with its host file."""
        lines = ['m "loader.sys"\n']
        expected = {"LOADER.SYS": self.write("loader.sys", pattern(3000, 1))}
        files = {"empty.dat": ("", 0), "one.dat": ("sys", 1), "k1025.bin": ("sys/drivers", 1025),
                 "k4097.bin": ("sys/drivers/net", 4097), "big.img": ("data", 150_000 + 7)}
        for i, (name, (dest, size)) in enumerate(files.items()):
            lines.append(f'f "{name}" "{dest}"\n')
            expected[(dest.upper() + "/" if dest else "") + name.upper()] = self.write(name, pattern(size, i + 2))
        for i in range(40):
            lines.append(f'f "e{i}.txt" "many"\n')
            expected[f"MANY/E{i}.TXT"] = self.write(f"e{i}.txt", pattern(i * 37, 100 + i))
        return "".join(lines), expected

    def build(self, name):
        lines, table, sectorbytes, bits = SHAPES[name]
        self.standard_inputs()
        payload, expected = self.payload()
        header = ('r "mbr.bin"\n' if table != "none" else "") + 'b "boot.bin"\n' + f'o "{name}.img"\n'
        run = self.run_tool("--map", f"{name}.map", "d", definition=header + lines + payload, defname="d")
        self.assertEqual(run.rc, 0, run.out)
        with open(self.path(f"{name}.map")) as f:
            run.map = json.load(f)
        return self.path(f"{name}.img"), run, expected


class Shapes(ShapeBuilder, ToolTest):
    def check_boot_sector(self, image, name, run):
        """The BPB says what the shape asked for, and the printed lines
        describe the volume as built."""
        lines, table, sectorbytes, bits = SHAPES[name]
        offset = volume_offset(table, name)
        boot = self.read(f"{name}.img", offset, 512)
        self.assertEqual(int.from_bytes(boot[11:13], "little"), sectorbytes)
        self.assertEqual(boot[510:512], b"\x55\xaa")
        fat32 = bits == 32
        self.assertEqual(boot[82:90] if fat32 else boot[54:62], f"FAT{bits}   ".encode())
        self.assertEqual(int.from_bytes(boot[28:32], "little"), offset // sectorbytes)  # BPB_HiddSec
        first = int(re.search(r"^FirstDataSector = 0x([0-9A-F]+)$", run.out, re.M).group(1), 16)
        shown = re.search(rf"^FirstDataSector \* {sectorbytes} = ([0-9A-F]{{8,}})$", run.out, re.M)
        self.assertIsNotNone(shown, run.out)
        self.assertEqual(int(shown.group(1), 16), first * sectorbytes)
        # the root (FAT32's first cluster; FAT12's and FAT16's fixed region
        # after the FATs) begins with the boot manager
        reserved = int.from_bytes(boot[14:16], "little")
        fatsz = int.from_bytes(boot[22:24], "little") or int.from_bytes(boot[36:40], "little")
        rootpos = first * sectorbytes if fat32 else offset + (reserved + 2 * fatsz) * sectorbytes
        self.assertEqual(self.read(f"{name}.img", rootpos, 11), b"LOADER  SYS")
        # the count each reader takes the type from
        clusters = int(re.search(r"^dataclus = 0x([0-9A-F]+)$", run.out, re.M).group(1), 16)
        self.assertTrue({12: clusters < 4085, 16: 4085 <= clusters < 65525, 32: clusters >= 65525}[bits], clusters)
        # the map's data area, in the disk's bytes, on its cluster size, 4
        # KiB and the align line's boundary; a standard floppy's after
        # DOS's one reserved sector
        volume = run.map["volume"]
        self.assertEqual((volume["start"], volume["firstdatasector"], volume["reservedsectors"]),
                         (offset // sectorbytes, first, reserved))
        clusterbytes = boot[13] * sectorbytes
        if name in FLOPPIES:
            self.assertEqual(reserved, 1)
        else:
            align = re.search(r"^align (\d+)([KM]?)$", lines, re.M)
            alignbytes = int(align.group(1)) << {"": 0, "K": 10, "M": 20}[align.group(2)] if align else 0
            self.assertEqual(first * sectorbytes % max(clusterbytes, 4096, alignbytes), 0, (first, clusterbytes))
        return boot

    def assert_7z_of_table(self, image, name, expected):
        """7-Zip finds a 4 KiB-sector MBR's volume (it tries the sector
        sizes), but takes a 4 KiB-sector GPT disk for one of 512-byte
        sectors: it lists the protective MBR's entry as a partition and
        finds no GPT and no FAT volume. Its own listing says so, and 7-Zip
        on the volume alone takes its place."""
        lines, table, sectorbytes, bits = SHAPES[name]
        if sectorbytes == 512 or table != "gpt":
            self.assert_7z_reads(image, expected)
            return
        proc = subprocess.run(["7zz", "l", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        listing = proc.stdout.decode("latin-1")
        self.assertNotIn("LOADER.SYS", listing)
        self.assertRegex(listing, r"Type = MBR\nPhysical Size = \d+\nSector Size = 512\n")
        part = self.partition_copy(image, volume_offset(table, name))
        try:
            self.assert_7z_reads(part, expected)
        finally:
            os.remove(part)

    # What grub-fstest says where it reads a 4 KiB-sector MBR in 512-byte
    # sectors, as it reads every disk image file: it finds no FAT volume
    # where the entry points.
    GRUB_4K_MBR = "error: cannot open `(loop0,msdos1)/LOADER.SYS': unknown filesystem."

    def assert_grub_of_table(self, image, name, expected):
        """GRUB reads every file through the partition table (it finds a
        GPT header at 4 KiB too), or, where an MBR counts 4 KiB sectors,
        which GRUB takes an image file's never to be (its own words say
        so), from the volume alone."""
        lines, table, sectorbytes, bits = SHAPES[name]
        partition = {"mbr": "msdos1", "gpt": "gpt1", "none": None}[table]
        if sectorbytes == 512 or table != "mbr":
            self.assert_grub_reads(image, expected, partition=partition)
            return
        proc = subprocess.run(["grub-fstest", image, "cmp", f"(loop0,{partition})/LOADER.SYS",
                               expected["LOADER.SYS"]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BOUND)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(self.GRUB_4K_MBR, proc.stdout.decode("latin-1"))
        part = self.partition_copy(image, volume_offset(table, name))
        try:
            self.assert_grub_reads(part, expected, partition=None)
        finally:
            os.remove(part)

    def test_every_shape_reads_back_everywhere(self):
        for name, (lines, table, sectorbytes, bits) in SHAPES.items():
            with self.subTest(name):
                image, run, expected = self.build(name)
                self.check_boot_sector(image, name, run)
                offset = volume_offset(table, name)
                self.assert_fsck_clean(image, offset=offset)
                self.assert_mtools_reads(image, expected, offset=offset)
                self.assert_7z_of_table(image, name, expected)
                rows = self.fls(image, sector=offset // sectorbytes, sectorbytes=sectorbytes)
                self.assertEqual(rows[0], (0, "r", "LOADER.SYS"))
                nonempty = {name.rsplit("/", 1)[-1] for name, host in expected.items() if os.path.getsize(host)}
                self.assertEqual({row[2] for row in rows if row[1] == "r"}, nonempty)
                self.assert_grub_of_table(image, name, expected)
                if table != "none":
                    self.assert_table(image, table, sectorbytes, offset)
                os.remove(image)

    def assert_table(self, image, table, sectorbytes, offset):
        """The partition table's LBAs count the image's sectors: read on a
        loop device of that sector size, sfdisk (and sgdisk for a GPT)
        find the volume at byte 65,536 and nothing wrong."""
        dev = self.loop_device(image, "--read-only", "--sector-size", str(sectorbytes))
        found = subprocess.run(["sfdisk", "-J", dev], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                               timeout=BOUND).stdout
        import json
        parts = json.loads(found)["partitiontable"]
        self.assertEqual(parts["label"], "dos" if table == "mbr" else "gpt")
        self.assertEqual(parts["sectorsize"], sectorbytes)
        self.assertEqual(parts["partitions"][0]["start"] * sectorbytes, offset)
        if table == "gpt":
            proc = subprocess.run(["sgdisk", "-v", dev], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=BOUND)
            self.assertIn(b"No problems found.", proc.stdout, proc.stdout.decode("latin-1"))
        self.detach_loop(dev)

    def test_a_fixed_root_fills_whole_sectors(self):
        """A rootentries count that leaves part of a sector is built as
        the whole sectors it reaches, and said so once after the definition's
        lines; BPB_RootEntCnt holds the count as built, which
        every reader of test_every_shape_reads_back_everywhere takes."""
        for name, built in ROOT_ENTRIES.items():
            with self.subTest(name):
                lines, table, sectorbytes, bits = SHAPES[name]
                image, run, expected = self.build(name)
                asked = re.search(r"^rootentries (\d+)$", lines, re.M).group(1)
                self.assertIn(f"\nrootentries: {asked}\n", run.out)
                self.assertEqual(run.out.count("rootentries = "), 1, run.out)
                self.assertRegex(run.out, rf"\nrootentries = {built}\n(.*\n)*mintotalclus = ")
                boot = self.read(os.path.basename(image), volume_offset(table), 512)
                self.assertEqual(int.from_bytes(boot[17:19], "little"), built)
                self.assertEqual(built * 32 % sectorbytes, 0)
                os.remove(image)

    def test_a_volume_without_a_cluster_line_gets_one_that_fits_its_type(self):
        """FAT16's 65,524 clusters of 1 KiB stop at 64 MiB: a volume line's
        1 GiB takes 16 KiB clusters, says so once, and every reader of
        test_every_shape_reads_back_everywhere reads it."""
        image, run, expected = self.build("fat16-mbr-1g-own-cluster")
        self.assertEqual(run.out.count("cluster = "), 1, run.out)
        self.assertIn("\nfile: e39.txt\ncluster = 16384\nmintotalclus = ", run.out)
        boot = self.read(os.path.basename(image), 65536, 512)
        self.assertEqual(boot[13] * int.from_bytes(boot[11:13], "little"), 16384)

    def test_volumes_filled_to_their_last_cluster(self):
        """One file that fills a FAT12 or FAT16 volume of 512-byte clusters
        to its last cluster, written in place into an empty file: each FAT
        numbers every cluster, rounded up to whole sectors, and chains the
        last of them; BPB_TotSec16 holds 65,535 sectors; and a FAT16 count
        of 65,525 is FAT32's, refused with nothing written."""
        self.standard_inputs(mbr=None)
        cases = [
            # the lines, the file's bytes, BPB_FATSz16, BPB_TotSec16, BPB_TotSec32; None: refused with the line.
            # The reserved sectors (one, the boot sector file's) grow to put the data area on 4 KiB.
            ("fat 12", 348_672, (3, 2 + 2 * 3 + 32 + 681, 0)),  # 681 clusters, 683 entries: 1,025 bytes
            ("fat 16", 33_548_288, (256, 0, 8 + 2 * 256 + 32 + 65_524)),  # FAT16's most clusters
            ("fat 16", 33_275_392, (254, 65_535, 0)),  # 64,991 clusters: 4 + 2 * 254 + 32 + 64,991 sectors
            ("fat 16", 33_548_800, "too many clusters for FAT16: 65525\n"),
        ]
        for lines, size, expected in cases:
            with self.subTest(lines=lines, size=size):
                self.write("f.bin", pattern(size, 5))
                self.write("o.img", b"")
                definition = f'b "boot.bin"\no "o.img"\n{lines}\ncluster 512\nf "f.bin" ""\n'
                if isinstance(expected, str):
                    self.write("d", definition.encode())
                    self.assert_run_refused("d", line=expected)
                    continue
                run = self.run_tool("d", definition=definition, defname="d")
                self.assertEqual(run.rc, 0, run.out)
                boot = self.read("o.img", 65536, 512)
                fields = (int.from_bytes(boot[22:24], "little"), int.from_bytes(boot[19:21], "little"),
                          int.from_bytes(boot[32:36], "little"))
                self.assertEqual(fields, expected)
                self.assert_fsck_clean(self.path("o.img"))
                self.assert_mtools_reads(self.path("o.img"), {"F.BIN": self.path("f.bin")})

    def test_floppies_get_their_media_byte_and_geometry(self):
        for name, size, media, sectors_per_track in [("fat12-floppy-360k", 360, 0xFD, 9),
                                                     ("fat12-floppy-1440k", 1440, 0xF0, 18),
                                                     ("fat12-floppy-2880k", 2880, 0xF0, 36)]:
            with self.subTest(name):
                image, run, expected = self.build(name)
                self.assertEqual(os.path.getsize(image), size * 1024)
                boot = self.read(os.path.basename(image), 0, 62)
                self.assertEqual(boot[21], media)  # BPB_Media
                self.assertEqual(int.from_bytes(boot[24:26], "little"), sectors_per_track)
                self.assertEqual(int.from_bytes(boot[26:28], "little"), 2)  # heads
                self.assertEqual(boot[36], 0x00)  # BS_DrvNum: the first floppy drive
                self.assertEqual(boot[38], 0x29)  # BS_BootSig
                self.assertEqual(int.from_bytes(boot[19:21], "little"), size * 2)  # BPB_TotSec16
                # the FAT's first byte is the media byte too
                reserved = int.from_bytes(boot[14:16], "little")
                self.assertEqual(self.read(os.path.basename(image), reserved * 512, 3), bytes([media, 0xFF, 0xFF]))
        # a disk of that size behind a partition table is no floppy
        image, run, expected = self.build("fat12-mbr-2mb")
        self.assertEqual(self.read(os.path.basename(image), 65536 + 21, 1), b"\xf8")
        self.assertEqual(self.read(os.path.basename(image), 65536 + 36, 1), b"\x80")

    def test_a_run_without_a_partition_table_replaces_the_output(self):
        """As with an MBR file: a new file takes the old one's place, and
        nothing of the old image is left past the volume."""
        old = self.write("fat12-floppy-1440k.img", pattern(3 << 20, 7))
        inode = os.stat(old).st_ino
        image, run, expected = self.build("fat12-floppy-1440k")
        self.assertEqual(os.path.getsize(image), 1440 * 1024)
        self.assertNotEqual(os.stat(image).st_ino, inode)
        self.assert_fsck_clean(image, offset=0)

    def test_the_boot_sector_file_keeps_its_room(self):
        """The sectors that align the data area are no room for the boot
        sector file: the most it may fill is what it was without them, and
        a byte more is refused before anything is written."""
        cases = [("cluster 4096\nsize 300\n", 65536, True), ("cluster 4096\nsize 300\n", 65537, False),
                 ("cluster 32768\nalign 4M\nsize 300\n", 65536, True),
                 ("cluster 32768\nalign 4M\nsize 300\n", 65537, False),
                 ("fat 16\nvolume 64M\ncluster 8192\n", 1500, True)]
        self.standard_inputs()
        for lines, size, fits in cases:
            with self.subTest(lines=lines, size=size):
                self.write("boot.bin", bootsector_bytes(size))
                definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n' + lines
                if not fits:
                    self.assert_refused(definition, "file too large boot.bin\n")
                    continue
                run = self.run_tool("d", definition=definition, defname="d")
                self.assertEqual(run.rc, 0, run.out)
                # its code after the parameter block, and after FSInfo to its last byte
                image, code = self.read("disk.img", 65536, size), bootsector_bytes(size)
                self.assertEqual((image[90:510], image[1024:]), (code[90:510], code[1024:]))
                boot = self.read("disk.img", 65536, 512)
                first = int(re.search(r"^FirstDataSector = 0x([0-9A-F]+)$", run.out, re.M).group(1), 16)
                self.assertEqual(first * 512 % (boot[13] * 512), 0)
                self.assert_fsck_clean(self.path("disk.img"), backup_differs=size > 3 * 512)

    def test_volume_wins_over_size(self):
        for order in ("size 100\nvolume 8M\n", "volume 8M\nsize 100\n"):
            with self.subTest(order):
                self.standard_inputs()
                run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\nfat 16\n' + order,
                                    defname="d")
                self.assertEqual(run.rc, 0, run.out)
                self.assertIn("size: 100 mb\nvolume: 8M\n" if order.startswith("size") else
                              "volume: 8M\nsize: 100 mb\n", run.out)
                self.assertIn("dataclus = 0x1FCC\n", run.out)  # the data area at sector 232, 4 KiB-aligned
                self.assertEqual(os.path.getsize(self.path("disk.img")), 65536 + (8 << 20))
                self.assert_fsck_clean(self.path("disk.img"))

    def test_the_partition_type_is_the_fat_types(self):
        """Without a parttype line the MBR entry has the FAT type's own; a
        parttype line may name any of them (0x0E, FAT16 read by LBA), and
        sfdisk and blkid see the type and the volume it stands for."""
        cases = [("fat 12\nsize 2\n", "1", "FAT12"), ("fat 16\nvolume 16M\n", "4", "FAT16"),
                 ("fat 16\nvolume 64M\n", "6", "FAT16"), ("fat 16\nvolume 64M\nparttype 0x0E\n", "e", "FAT16"),
                 ("fat 12\nsize 2\nparttype 0xef\n", "ef", "FAT12"), ("size 64\nparttype 0x0C\n", "c", "FAT32")]
        self.standard_inputs()
        for lines, parttype, version in cases:
            with self.subTest(lines):
                run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\n' + lines, defname="d")
                self.assertEqual(run.rc, 0, run.out)
                table = subprocess.run(["sfdisk", "-d", self.path("disk.img")], stdout=subprocess.PIPE,
                                       check=True, timeout=BOUND).stdout.decode()
                self.assertRegex(table, rf"disk.img1 : start= +128, size= +\d+, type={parttype}, bootable\n")
                probe = subprocess.run(["blkid", "-p", "-O", "65536", self.path("disk.img")], stdout=subprocess.PIPE,
                                       timeout=BOUND).stdout.decode()
                self.assertIn(f'VERSION="{version}"', probe)
                self.assert_fsck_clean(self.path("disk.img"))

    def test_a_volume_past_4_gib_is_sparse_and_64_bit(self):
        image, run, expected = self.build("fat32-gpt-past-4gib")
        length = os.path.getsize(image)
        self.assertEqual(length, 65536 + (5 << 30) + 33 * 512)
        self.assertLess(os.stat(image).st_blocks * 512, 4 << 20)
        # the backup GPT header in the last sector, written past 5 GiB
        self.assertEqual(self.read(os.path.basename(image), length - 512, 8), b"EFI PART")


class ShapesUnderLinux(ShapeBuilder, ToolTest):
    # the Linux test's initramfs, which boots into an init of our own
    initramfs = test_linux.LinuxReads.initramfs
    libraries = staticmethod(test_linux.LinuxReads.libraries)
    boot_linux = test_linux.LinuxReads.boot_linux

    def test_the_vfat_driver_reads_every_shape(self):
        """One boot, one drive for each shape: Linux mounts each with its
        vfat driver (a 4 KiB-sector image on a virtio disk of 4 KiB logical
        blocks) and reads every file back."""
        drives, reports, images = [], [], {}
        for n, (name, (lines, table, sectorbytes, bits)) in enumerate(SHAPES.items()):
            image, run, expected = self.build(name)
            images[name] = expected
            letter = chr(ord("a") + n)
            device = f"/dev/vd{letter}" + ("" if table == "none" else "1")
            reports.append(f"report {name} {device} ro\n")
            drives += ["-drive", f"file={image},format=raw,if=none,readonly=on,id=d{n}",
                       "-device", f"virtio-blk-pci,drive=d{n},logical_block_size={sectorbytes},"
                                  f"physical_block_size={sectorbytes}"]
        init = test_linux.INIT.split("report short ")[0] + "".join(reports) + \
            'echo "@@KERNEL"\ndmesg | grep -i "FAT-fs"\necho "@@END"\npoweroff -f\n'
        text = self.boot_linux(drives, init, memory="512")
        kernel_lines = text.split("@@KERNEL\n")[1].split("@@END\n")[0].strip()
        self.assertEqual(kernel_lines, "", "the kernel complained about a volume")
        for name, expected in images.items():
            with self.subTest(name):
                self.assertIn(f"@@MOUNTED {name}\n", text)
                got = {}
                for line in test_linux.section(text, "SUMS", name):
                    digest, path = line.split("  ", 1)
                    got[path[2:]] = digest
                self.assertEqual(sorted(got), sorted(expected))
                for path, host in expected.items():
                    with open(host, "rb") as f:
                        self.assertEqual(got[path], hashlib.sha256(f.read()).hexdigest(), path)


if __name__ == "__main__":
    unittest.main()
