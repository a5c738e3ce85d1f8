"""A whole disk: further partitions from host files and of a size alone, the
volume's first sector, raw blobs at byte offsets and the GPT entries moved.
Judged by util-linux's sfdisk, fdisk and blkid, gdisk's sgdisk, cmp, and
the file system's own map of the image's data."""

import os
import re
import subprocess
import unittest
import uuid

from harness import BOUND, ToolTest, data_extents, pattern

SECTOR = 512
MIB = 1 << 20
NAMESPACE = uuid.UUID("835886AC-3B31-4C20-AD21-280C7811B853")
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
ROOT_ARM64 = "B921B045-1DF0-41C3-AF44-4C6F280D3FAE"
ROOT_X86_64 = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"
SWAP = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
# a type no name stands for: Linux LVM
LVM = "E6D6D379-F507-44C2-A23C-238F2A3DF928"


def align(sector, boundary):
    return -(-sector // boundary) * boundary


class Parts(ToolTest):
    def setUp(self):
        super().setUp()
        self.standard_inputs()
        self.write("k.bin", pattern(70000, 2))
        # an ext4 image made without root from a small tree
        self.write("rootfs/etc/hostname", b"board\n")
        self.write("rootfs/usr/lib/big.bin", pattern(1536 * 1024, 3))
        os.symlink("usr/lib", self.path("rootfs/lib"))
        self.judge("mke2fs", "-q", "-t", "ext4", "-E", "root_owner=0:0", "-d", self.path("rootfs"),
                   self.path("root.ext4"), "16M")
        # a source with holes: data at its start, in its middle and at its end
        with open(self.path("sparse.bin"), "wb") as f:
            f.truncate(8 * MIB + 100)
            for at, seed in ((0, 4), (3 * MIB, 5), (8 * MIB, 6)):
                f.seek(at)
                f.write(pattern(100000 if at < 8 * MIB else 100, seed))
        self.write("spl.bin", pattern(30000, 7))
        self.write("idb.bin", pattern(5000, 8))

    def judge(self, *args):
        proc = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        text = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, text)
        return text

    def build(self, lines, out="disk.img", mbr=True):
        definition = (('r "mbr.bin"\n' if mbr else "") + f'b "boot.bin"\no "{out}"\ns 64\n' + lines +
                      'f "k.bin" "sys"\n')
        run = self.run_tool("d", defname="d", definition=definition)
        self.assertEqual(run.rc, 0, run.out)
        return self.path(out), run.out

    def partitions(self, image):
        """The image's partitions on a read-only loop device, added by partx:
        blkid's view of each, by number."""
        dev = self.loop_device(image, "--read-only")
        self.judge("partx", "--add", dev)
        self.addCleanup(subprocess.run, ["partx", "--delete", dev], timeout=BOUND)
        found = {}
        for line in self.judge("partx", "--show", "--noheadings", "--output", "NR", dev).split():
            text = self.judge("blkid", "--probe", "--output", "export", f"{dev}p{line}")
            found[int(line)] = dict(entry.split("=", 1) for entry in text.splitlines() if "=" in entry)
            # the name unescaped, as blkid gives a single value
            found[int(line)]["PART_ENTRY_NAME"] = subprocess.run(
                ["blkid", "--probe", "--output", "value", "--match-tag", "PART_ENTRY_NAME", f"{dev}p{line}"],
                stdout=subprocess.PIPE, timeout=BOUND).stdout.decode("utf-8").rstrip("\n")
        return found

    def assert_bytes_at(self, image, offset, source):
        """The source's bytes at `offset` of the image, as cmp compares them."""
        size = os.path.getsize(self.path(source))
        self.judge("cmp", "-n", str(size), "-i", f"0:{offset}", self.path(source), image)

    def assert_holes_kept(self, image, offset, source):
        """The image holds data, within the source's stretch at `offset`, only
        where the source does (a file system may turn unwritten blocks of the
        source into data of zeros later, never the other way)."""
        size = os.path.getsize(self.path(source))
        source_data = [(offset + a, offset + min(b, size)) for a, b in data_extents(self.path(source))]
        image_data = [(max(a, offset), min(b, offset + size)) for a, b in data_extents(image)
                      if a < offset + size and b > offset]
        self.assertTrue(image_data, "no data copied")
        for begin, end in image_data:
            self.assertTrue(any(a <= begin and end <= b for a, b in source_data),
                            f"data at {begin}..{end} where the source has a hole: {source_data}")

    def test_an_mbr_disk_with_three_more_partitions_and_a_blob(self):
        image, out = self.build('partstart 2048\nraw "spl.bin" 512\npartition "root.ext4" 0x83\n'
                                'partition - swap 4M\npartition "sparse.bin" 0x0c\n')
        self.assertIn("partstart: 2048\nraw: spl.bin\npartition: root.ext4\npartition: -\npartition: sparse.bin\n",
                      out)
        print(self.judge("sfdisk", "--verify", image))
        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image))
        table = self.sfdisk(image)
        volume_end = 2048 + 132226
        p2 = align(volume_end, 2048)
        p3 = align(p2 + 16 * MIB // SECTOR, 2048)
        p4 = align(p3 + 4 * MIB // SECTOR, 2048)
        sparse_sectors = -(-os.path.getsize(self.path("sparse.bin")) // SECTOR)
        self.assertEqual([(p["start"], p["size"], p["type"], p.get("bootable", False)) for p in table["partitions"]],
                         [(2048, 132226, "b", True), (p2, 16 * MIB // SECTOR, "83", False),
                          (p3, 4 * MIB // SECTOR, "82", False), (p4, sparse_sectors, "c", False)])
        self.assertEqual(os.path.getsize(image), (p4 + sparse_sectors) * SECTOR)

        listing = self.judge("fdisk", "-l", image)
        print(listing)
        for number, start, kind in ((2, p2, "Linux"), (3, p3, "Linux swap / Solaris"), (4, p4, "W95 FAT32 \\(LBA\\)")):
            self.assertRegex(listing, rf"\n{re.escape(image)}{number} +{start} +\d+ +\d+ +[\d.]+[KMG] +[0-9a-f]+ {kind}\n")

        found = self.partitions(image)
        print(found)
        self.assertEqual(sorted(found), [1, 2, 3, 4])
        self.assertEqual((found[1]["TYPE"], found[1]["PART_ENTRY_TYPE"]), ("vfat", "0xb"))
        self.assertEqual((found[2]["TYPE"], found[2]["PART_ENTRY_TYPE"], found[2]["PART_ENTRY_OFFSET"]),
                         ("ext4", "0x83", str(p2)))
        self.assertEqual((found[3]["PART_ENTRY_TYPE"], found[3]["PART_ENTRY_SIZE"]), ("0x82", str(4 * MIB // SECTOR)))
        self.assertNotIn("TYPE", found[3], "an empty partition holds nothing")
        self.assertEqual(found[4]["PART_ENTRY_TYPE"], "0xc")

        self.assert_bytes_at(image, 512, "spl.bin")
        self.assert_bytes_at(image, p2 * SECTOR, "root.ext4")
        self.assert_bytes_at(image, p4 * SECTOR, "sparse.bin")
        self.assert_fsck_clean(image)
        self.judge("e2fsck", "-fn", self.path("root.ext4"))

    def test_an_mbr_file_up_to_the_volumes_start_is_kept_whole(self):
        # boot code that fills the gap after the MBR: 64 KiB, the whole room
        # before the volume's default start
        self.write("mbr64k.bin", pattern(65536, 9))
        run = self.run_tool("d", defname="d", definition='r "mbr64k.bin"\nb "boot.bin"\no "disk.img"\ns 64\n'
                            'partition - linux 1M\nf "k.bin" "sys"\n')
        self.assertEqual(run.rc, 0, run.out)
        image = self.path("disk.img")
        with open(self.path("mbr64k.bin"), "rb") as f:
            mbr = f.read()
        with open(image, "rb") as f:
            head = f.read(65536)
        # only the four records and the signature are the table's
        self.assertEqual(head[:446], mbr[:446])
        self.assertEqual(head[512:], mbr[512:])
        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image))
        self.assert_fsck_clean(image)

    def test_a_gpt_disk_with_names_guids_a_moved_entry_array_and_blobs(self):
        name = "Grüße Ελληνικά"
        image, out = self.build(
            f'gpt\ngptentries 2048\npartstart 4096\npartalign 4M\nraw "spl.bin" 8K\nraw "idb.bin" 40K\n'
            f'partition "root.ext4" root-arm64 "rootfs"\npartition - linux 1M "data"\n'
            f'partition "sparse.bin" "{LVM.lower()}" "{name}"\n'.encode("utf-8").decode("latin-1"))
        self.assertIn("gptentries: 2048\npartstart: 4096\npartalign: 4M\n", out)
        verify = self.judge("sgdisk", "-v", image)
        print(verify)
        self.assertIn("No problems found.", verify)
        self.assertNotRegex(verify, r"(?i)problem:|corrupt|invalid|mismatch")
        print(self.judge("sgdisk", "-p", image))
        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image).splitlines())

        table = self.sfdisk(image)
        disk = uuid.UUID(table["id"])
        self.assertEqual(disk, uuid.uuid5(NAMESPACE, f"DEADBEEF|NO NAME    |4096|132226"))
        self.assertEqual(table["firstlba"], 2048 + 32)
        p2 = align(4096 + 132226, 8192)
        p3 = align(p2 + 16 * MIB // SECTOR, 8192)
        p4 = align(p3 + MIB // SECTOR, 8192)
        sparse_sectors = -(-os.path.getsize(self.path("sparse.bin")) // SECTOR)
        expected = [(4096, 132226, ESP, "EFI system partition"), (p2, 16 * MIB // SECTOR, ROOT_ARM64, "rootfs"),
                    (p3, MIB // SECTOR, LINUX, "data"), (p4, sparse_sectors, LVM, name)]
        self.assertEqual([(p["start"], p["size"], p["type"], p["name"]) for p in table["partitions"]], expected)
        for number, entry in enumerate(table["partitions"], 1):
            self.assertEqual(entry["uuid"], str(uuid.uuid5(disk, str(number))).upper(), number)
            info = self.judge("sgdisk", "-i", str(number), image)
            self.assertIn(f"Partition GUID code: {expected[number - 1][2]}", info)
            self.assertIn(f"Partition unique GUID: {entry['uuid']}", info)
            self.assertIn(f"Partition name: '{expected[number - 1][3]}'", info)
        self.assertEqual(os.path.getsize(image), (p4 + sparse_sectors + 33) * SECTOR)

        listing = self.judge("fdisk", "-l", image)
        print(listing)
        self.assertIn("Disklabel type: gpt\n", listing)
        for number, start, kind in ((2, p2, "Linux root \\(ARM-64\\)"), (3, p3, "Linux filesystem"),
                                    (4, p4, "Linux LVM")):
            self.assertRegex(listing, rf"\n{re.escape(image)}{number} +{start} +\d+ +\d+ +[\d.]+[KMG] {kind}\n")

        found = self.partitions(image)
        print(found)
        for number, (start, size, kind, label) in enumerate(expected, 1):
            entry = found[number]
            self.assertEqual((entry["PART_ENTRY_SCHEME"], entry["PART_ENTRY_OFFSET"], entry["PART_ENTRY_SIZE"],
                              entry["PART_ENTRY_TYPE"], entry["PART_ENTRY_UUID"], entry["PART_ENTRY_NAME"]),
                             ("gpt", str(start), str(size), kind.lower(), str(uuid.uuid5(disk, str(number))),
                              label))
        self.assertEqual(found[1]["TYPE"], "vfat")
        self.assertEqual(found[2]["TYPE"], "ext4")

        # the blobs where the entries used to be, and the tables around them whole
        self.assert_bytes_at(image, 8192, "spl.bin")
        self.assert_bytes_at(image, 40960, "idb.bin")
        self.assert_bytes_at(image, p2 * SECTOR, "root.ext4")
        self.assert_bytes_at(image, p4 * SECTOR, "sparse.bin")
        self.assert_fsck_clean(image)

    def test_a_sources_holes_stay_holes_in_the_image(self):
        """The image has data only where a partition's source has it, and
        none in an empty partition, and it keeps its full length."""
        image, _ = self.build('partition "root.ext4" linux\npartition - swap 4M\npartition "sparse.bin" linux\n')
        p2, p3, p4 = (entry["start"] for entry in self.sfdisk(image)["partitions"][1:])
        self.assert_holes_kept(image, p2 * SECTOR, "root.ext4")
        self.assert_holes_kept(image, p4 * SECTOR, "sparse.bin")
        self.assertEqual([e for e in data_extents(image) if e[0] < (p3 + 8192) * SECTOR and e[1] > p3 * SECTOR], [],
                         "the empty partition is a hole")
        self.assertEqual(os.path.getsize(image), (p4 * SECTOR + os.path.getsize(self.path("sparse.bin")) + 511)
                         // SECTOR * SECTOR)
        self.assert_bytes_at(image, p4 * SECTOR, "sparse.bin")

    def test_4kib_sectors_count_every_place_in_them(self):
        """With 4 KiB sectors partstart, gptentries and the partitions' LBAs
        count 4 KiB sectors: the judges read the image on a loop device of
        that sector size, and each source is at its byte place."""
        for table in ("", "gpt\ngptentries 64\n"):
            with self.subTest(table=table):
                image, _ = self.build(f"sector 4096\n{table}partstart 512\nraw \"spl.bin\" 8K\n"
                                      'partition "root.ext4" linux\npartition - swap 1M\n')
                dev = self.loop_device(image, "--read-only", "--sector-size", "4096")
                self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", dev))
                if table:
                    self.assertIn("No problems found.", self.judge("sgdisk", "-v", dev))
                entries = self.sfdisk(dev)["partitions"]
                self.assertEqual(entries[0]["start"], 512)
                volume_end = entries[0]["start"] + entries[0]["size"]
                self.assertEqual(entries[1]["start"], align(volume_end, 256))
                self.assertEqual(entries[1]["size"], 16 * MIB // 4096)
                self.assertEqual(entries[2]["start"], align(entries[1]["start"] + 4096, 256))
                self.assert_bytes_at(image, entries[1]["start"] * 4096, "root.ext4")
                self.assert_bytes_at(image, 8192, "spl.bin")
                self.assert_fsck_clean(image, offset=512 * 4096)

    def test_every_named_type(self):
        names = {"linux": ("8300", "83"), "swap": ("8200", "82"), "esp": ("EF00", "ef"),
                 "basic-data": ("0700", "7"), "root-x86-64": ("8304", "83"), "root-arm64": ("8305", "83")}
        lines = "".join(f"partition - {n} 1M\n" for n in names)
        image, _ = self.build("gpt\n" + lines)
        listing = self.judge("sgdisk", "-p", image)
        codes = re.findall(r"^ +\d+ +\d+ +\d+ +[\d.]+ \S+ +([0-9A-F]{4})", listing, re.M)
        self.assertEqual(codes, ["EF00"] + [code for code, _ in names.values()], listing)
        # the MBR's bytes, three names at a time beside the volume
        for chunk in (list(names)[:3], list(names)[3:]):
            image, _ = self.build("".join(f"partition - {n} 1M\n" for n in chunk), out="mbr.img")
            types = [p["type"] for p in self.sfdisk(image)["partitions"]]
            self.assertEqual(types, ["b"] + [names[n][1] for n in chunk])

    def test_a_disk_written_in_place_keeps_the_bytes_between_and_after(self):
        """Only what the definition describes is written: the table, the
        volume, each partition whole (zeros over its source's holes) and
        each blob; the gaps and what follows the last partition keep their
        bytes."""
        lines = 'raw "spl.bin" 512\npartition "sparse.bin" 0x83\npartition - linux 1M\n'
        reference, _ = self.build(lines, out="new.img")
        length = os.path.getsize(reference)
        old = pattern(length + 3 * MIB, 9)
        self.write("disk.img", old)
        image, _ = self.build(lines, mbr=False)
        self.assertEqual(os.path.getsize(image), len(old), "a longer file keeps its length")
        table = self.sfdisk(image)["partitions"]
        data = self.read("disk.img")
        new = self.read("new.img")
        p2, p3 = table[1]["start"] * SECTOR, table[2]["start"] * SECTOR
        spans = [(512, 512 + 30000), (p2, p2 + table[1]["size"] * SECTOR), (p3, p3 + MIB)]
        for begin, end in spans:
            self.assertTrue(data[begin:end] == new[begin:end], (begin, end))
        self.assertEqual(data[p3:p3 + MIB], bytes(MIB), "the empty partition reads as zeros")
        volume_end = (128 + 132226) * SECTOR
        kept = [(512 + 30000, 64 * 1024), (volume_end, p2), (p2 + table[1]["size"] * SECTOR, p3),
                (p3 + MIB, len(old))]
        for begin, end in kept:
            self.assertTrue(data[begin:end] == old[begin:end], (begin, end))

    def test_blobs_at_the_disks_end_and_an_empty_one(self):
        """Written in place into an empty file: a blob past the volume ends
        the image on a whole sector, the GPT's backup comes after it, in
        the disk's last sector, and an empty blob takes no byte and is no
        refusal: the image is the one without it."""
        self.write("b.bin", pattern(1000, 9))
        self.write("empty.bin", b"")
        blob = 80 * MIB
        cases = [
            # lines, the image's length
            ('raw "b.bin" 80M\n', blob + 1024),  # its 1,000 bytes end in a sector of their own
            ('gpt\nraw "b.bin" 80M\n', blob + 1024 + 33 * SECTOR),
            ('raw "empty.bin" 100\n', None),
        ]
        for lines, length in cases:
            with self.subTest(lines=lines):
                self.write("disk.img", b"")
                image, _ = self.build(lines, mbr=False)
                if length is None:
                    self.write("plain.img", b"")
                    plain, _ = self.build("", out="plain.img", mbr=False)
                    self.assertTrue(self.read("disk.img") == self.read("plain.img"), "the empty blob wrote")
                    continue
                self.assertEqual(os.path.getsize(image), length)
                self.assertTrue(self.read("disk.img", blob, 1000) == self.read("b.bin"), "the blob")
                self.assertEqual(self.read("disk.img", blob + 1000, 24), bytes(24), "the blob's last sector")
                if lines.startswith("gpt"):
                    self.assertEqual(self.read("disk.img", length - SECTOR, 8), b"EFI PART")
                    verify = self.judge("sgdisk", "-v", image)
                    self.assertIn("No problems found", verify)
                else:
                    self.judge("sfdisk", "--verify", image)
                self.assert_fsck_clean(image)

    def test_the_sources_are_in_the_dependency_file(self):
        self.build('raw "spl.bin" 512\npartition "root.ext4" linux\n')
        run = self.run_tool("--depfile", "disk.d", "d")
        self.assertEqual(run.rc, 0, run.out)
        rule = self.read("disk.d").decode()
        for name in ("spl.bin", "root.ext4", "k.bin", "boot.bin"):
            self.assertRegex(rule, rf"(^|[ /]){re.escape(name)}( |\\\n|\n|$)", name)


if __name__ == "__main__":
    unittest.main()
