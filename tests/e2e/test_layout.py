"""Where every byte of the image comes from: MBR file, partition entry, boot
sector file, boot records, and what stays untouched."""

import os
import re
import shutil
import struct
import subprocess
import unittest

from harness import BOUND, FAULTY, TOOL, ToolTest, pattern, mbr_bytes, bootsector_bytes, data_extents


SECTOR = 512
SIGNATURE = b"\x55\xaa"
FSINFO = b"RRaA" + bytes(480) + b"rrAa" + b"\xff" * 8 + bytes(12) + b"\0\0\x55\xaa"
BACKUP_END = 6 * SECTOR  # a boot sector file up to here leaves room for the backup


class Layout(ToolTest):
    def build(self, mbr=512, boot=512, extra="", out="disk.img", with_mbr=True, size="s 64\n"):
        self.standard_inputs(mbr=mbr if with_mbr else None, boot=boot)
        mbrline = 'r "mbr.bin"\n' if with_mbr else ""
        run = self.run_tool("d", definition=f'{mbrline}b "boot.bin"\no "{out}"\n{size}{extra}', defname="d")
        self.assertEqual(run.rc, 0, run.out)
        return self.read(out)

    def sector(self, image, n, count=1):
        return image[n * SECTOR:(n + count) * SECTOR]

    def test_boot_sector_keeps_its_code_and_gets_the_bpb(self):
        image = self.build()
        boot = bootsector_bytes(512)
        s128 = self.sector(image, 128)
        self.assertEqual(s128[:3], boot[:3])
        self.assertEqual(s128[90:], boot[90:])
        self.assertEqual(s128[510:], SIGNATURE)
        (oem, bps, spc, rsvd, nfats, rootent, tot16, media, fatsz16, spt, heads, hidd, tot32, fatsz32, flags, ver,
         rootclus, fsinfo, bkboot) = struct.unpack_from("<8sHBHBHHBHHHIIIHHIHH", s128, 3)
        self.assertEqual((oem, bps, spc, rsvd, nfats, rootent, tot16, media, fatsz16, spt, heads),
                         (b"MSWIN4.1", 512, 2, 128, 2, 0, 0, 0xF8, 0, 63, 255))
        self.assertEqual((hidd, tot32, fatsz32, flags, ver, rootclus, fsinfo, bkboot),
                         (128, 132226, 513, 0, 0, 2, 1, 6))
        self.assertEqual(s128[52:64], bytes(12))
        self.assertEqual(s128[64:90], b"\x80\x00\x29\xef\xbe\xad\xdeNO NAME    FAT32   ")
        # the backup at BPB_BkBootSec: the boot sector, FSInfo and the sector after them
        self.assertEqual(self.sector(image, 128 + bkboot, 3), self.sector(image, 128, 3))

    def test_boot_sector_files_of_every_length(self):
        bpb = None
        for length in (0, 89, 512, 1536, 3072, 3073, 4096, 65536):
            with self.subTest(length=length):
                image = self.build(boot=length)
                boot = bootsector_bytes(length)
                if bpb is None:
                    bpb = image[128 * SECTOR + 3:128 * SECTOR + 90]
                # the reserved area: the file, the BPB over bytes 3 to 89, the
                # signature, FSInfo, and the backup where the file leaves room
                want = bytearray(boot.ljust(128 * SECTOR, b"\0"))
                want[3:90] = bpb
                want[510:512] = SIGNATURE
                want[SECTOR:2 * SECTOR] = FSINFO
                if length <= BACKUP_END:
                    want[BACKUP_END:BACKUP_END + 3 * SECTOR] = want[:3 * SECTOR]
                self.assertTrue(self.sector(image, 128, 128) == bytes(want))
                self.assert_fsck_clean(self.path("disk.img"), backup_differs=length > BACKUP_END)

    def test_a_short_mbr_file(self):
        image = self.build(mbr=100)
        self.assertEqual(image[:100], mbr_bytes(100))
        self.assertEqual(image[100:446], bytes(346))
        self.assertEqual(image[446:462], bytes.fromhex("80010100 0bfeffff 80000000 82040200"))
        self.assertEqual(image[462:512], bytes(48) + SIGNATURE)
        proc = subprocess.run(["sfdisk", "--verify", self.path("disk.img")], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BOUND)
        # it ends with 0 even where it finds no partition table, and says so
        self.assertEqual((proc.returncode, proc.stdout.decode("latin-1").splitlines()[-1]),
                         (0, "No errors detected."))
        self.assertEqual(self.sfdisk(self.path("disk.img"))["partitions"][0]["start"], 128)

    def test_both_boot_signatures_are_always_there(self):
        unsigned = bytearray(mbr_bytes(512))
        unsigned[510:512] = b"\xaa\x55"
        cases = [
            # MBR file (None: no mbr line, over an existing file of zeros), boot sector file
            (mbr_bytes(100), bootsector_bytes(512)),
            (bytes(unsigned), bootsector_bytes(512)),
            (None, bootsector_bytes(512)),
            (mbr_bytes(512), bootsector_bytes(100)),
        ]
        for mbr, boot in cases:
            with self.subTest(mbr=mbr and len(mbr), boot=len(boot)):
                if mbr is None:
                    self.write("disk.img", bytes(1 << 20))
                else:
                    self.write("mbr.bin", mbr)
                self.write("boot.bin", boot)
                mbrline = 'r "mbr.bin"\n' if mbr is not None else ""
                run = self.run_tool("d", definition=f'{mbrline}b "boot.bin"\no "disk.img"\n', defname="d")
                self.assertEqual(run.rc, 0, run.out)
                image = self.read("disk.img", 0, 129 * SECTOR)
                self.assertEqual(image[510:512], SIGNATURE)
                self.assertEqual(image[128 * SECTOR + 510:129 * SECTOR], SIGNATURE)
                if mbr is not None:
                    self.assertEqual(image[:min(len(mbr), 446)], mbr[:446])
                self.assert_fsck_clean(self.path("disk.img"))

    def test_the_mbr_files_other_entries_stay_as_they_are(self):
        """Without gpt, sector 0 gets the one entry at byte 446 and keeps
        the MBR file's entries 2 to 4 as they are, even one that reaches past
        the image's end; with gpt, the protective MBR has its one entry and
        three zero ones."""
        mbr = bytearray(mbr_bytes())
        entries = bytes.fromhex("00000000 83000000 00000800 00000100"  # Linux, 64 MiB from sector 524288
                                "80000000 07000000 40000000 00100000"
                                "00000000 0c000000 00000000 ffffffff")  # ends far past any image
        mbr[462:510] = entries
        for gpt, kept in ((False, entries), (True, bytes(48))):
            with self.subTest(gpt=gpt):
                self.write("mbr.bin", bytes(mbr))
                self.write("boot.bin", bootsector_bytes())
                run = self.run_tool("d", defname="d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\n' +
                                                                  ("gpt\n" if gpt else ""))
                self.assertEqual(run.rc, 0, run.out)
                image = self.read("disk.img", 0, SECTOR)
                self.assertEqual(image[:446], bytes(mbr[:446]))
                self.assertEqual(image[446], 0x00 if gpt else 0x80)
                self.assertEqual(image[462:510], kept)
                self.assertEqual(image[510:], SIGNATURE)

    def test_a_volume_without_a_size_line(self):
        """FAT32's fewest clusters, 65,525: readers take the volume for
        FAT32 by that count alone."""
        self.write("k.bin", pattern(5000, 3))
        self.write("l.bin", pattern(1, 4))
        image = self.build(size="", extra='f "k.bin" "sys"\nf "l.bin" ""\n')
        (tot32, fatsz32) = struct.unpack_from("<II", image, 128 * SECTOR + 32)
        self.assertEqual((tot32, fatsz32), (128 + 2 * 512 + 2 * 65525, 512))
        self.assertEqual(len(image), SECTOR * (128 + tot32))
        self.assertEqual(image[446:462], bytes.fromhex("80010100 0bfeffff 80000000") + struct.pack("<I", tot32))
        path = self.path("disk.img")
        self.assert_fsck_clean(path)
        self.assert_mtools_reads(path, {"SYS/K.BIN": self.path("k.bin"), "L.BIN": self.path("l.bin")})
        self.assertEqual(self.fls(path), [(0, "d", "SYS"), (1, "r", "K.BIN"), (0, "r", "L.BIN")])
        # sleuthkit tells the FAT type from the cluster count
        stat = subprocess.run(["fsstat", "-o", "128", path], stdout=subprocess.PIPE, check=True, timeout=BOUND).stdout
        self.assertIn(b"File System Type: FAT32\n", stat)

    def test_an_existing_outfile_is_written_in_place(self):
        old = b"\xa5" * (2 * 1024 * 1024)
        self.write("disk.img", old)
        self.write("k.bin", pattern(1500, 3))
        image = self.build(with_mbr=False, extra='f "k.bin" "d"\n')
        self.assertEqual(len(image), 67765248)
        # untouched: sector 0 but the entry and the signature, sectors 1 to
        # 127, the reserved area's rest around the backup
        self.assertEqual(image[:446], old[:446])
        self.assertEqual(image[462:510], old[462:510])
        self.assertEqual(image[510:512], SIGNATURE)
        self.assertEqual(image[SECTOR:128 * SECTOR], old[SECTOR:128 * SECTOR])
        self.assertEqual(self.sector(image, 131, 3), old[:3 * SECTOR])
        self.assertEqual(self.sector(image, 134, 3), self.sector(image, 128, 3))
        self.assertEqual(self.sector(image, 137, 119), old[:119 * SECTOR])
        # the FATs and directories read as their own, whatever was there
        self.assert_fsck_clean(self.path("disk.img"))
        self.assert_mtools_reads(self.path("disk.img"), {"D/K.BIN": self.path("k.bin")})
        fat = self.sector(image, 256, 513)
        self.assertEqual(struct.unpack_from("<6I", fat), (0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF8, 0x0FFFFFF8,
                                                           5, 0x0FFFFFF8))
        self.assertEqual(fat[24:], bytes(len(fat) - 24))
        # the directory D at cluster 3 ends with zeros to its cluster's end
        first_data = 256 + 2 * 513
        d = image[first_data * SECTOR + 1024:first_data * SECTOR + 2048]
        self.assertEqual(d[:11], b".          ")
        self.assertEqual(d[96:], bytes(1024 - 96))
        # file slack keeps the old bytes
        k = image[(first_data + 4) * SECTOR:(first_data + 8) * SECTOR]
        self.assertEqual(k[:1500], pattern(1500, 3))
        self.assertEqual(k[1500:], old[:2048 - 1500])

    def test_a_longer_outfile_keeps_its_length(self):
        self.write("disk.img", bytes(70 * 1024 * 1024))
        image = self.build(with_mbr=False)
        self.assertEqual(len(image), 70 * 1024 * 1024)

    def test_a_new_image_gets_blocks_where_it_writes_and_nowhere_else(self):
        # the blocks asked for ahead of the writes, as strace sees the calls;
        # the test build under its seam (no fault) asks for none
        self.write("a.bin", pattern(70000, 5))
        self.write("b.bin", pattern(5000, 6))
        self.write("c.bin", b"")
        files = 'f "a.bin" "x/y"\nf "b.bin" "x"\nf "c.bin" ""\n'
        for mbr, boot in ((512, 512), (3000, 5000)):
            with self.subTest(mbr=mbr, boot=boot):
                self.standard_inputs(mbr=mbr, boot=boot)
                self.write("d", f'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\n{files}'.encode())
                images = {}
                for tool, fault in ((TOOL, None), (FAULTY, "write:0")):
                    env = {k: v for k, v in os.environ.items() if k != "MKFATIMG_FAULT"}
                    if fault:
                        env["MKFATIMG_FAULT"] = fault
                    # a leak checker cannot work under a tracer
                    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
                    trace = self.path("trace")
                    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fallocate", "-o", trace, tool, "d"],
                                          cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=BOUND)
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout)
                    with open(trace) as f:
                        calls = re.findall(r"fallocate\(\d+, FALLOC_FL_KEEP_SIZE, (\d+), (\d+)\)", f.read())
                    image = self.path("disk.img")
                    images[fault] = (self.read("disk.img"), os.stat(image).st_blocks, data_extents(image),
                                     sorted((int(pos), int(pos) + int(n)) for pos, n in calls))
                data, blocks, extents, reserved = images[None]
                # where the image's own records say it writes
                start = struct.unpack_from("<I", data, 446 + 8)[0] * SECTOR
                rsvd, nfats, fatsz = (struct.unpack_from("<H", data, start + 14)[0], data[start + 16],
                                      struct.unpack_from("<I", data, start + 36)[0])
                fats = [start + (rsvd + i * fatsz) * SECTOR for i in range(nfats)]
                entries = struct.unpack_from(f"<{fatsz * SECTOR // 4}I", data, fats[0])
                used = next(c for c in range(2, len(entries)) if entries[c] == 0) - 2
                first_data = fats[-1] + fatsz * SECTOR
                expected = sorted([
                    (0, mbr),                                        # the MBR file, its sector at least
                    (start, start + max(boot, BACKUP_END + 3 * SECTOR)),  # boot sectors, FSInfo, backups
                    *((fat, fat + 4 * (2 + used)) for fat in fats),  # the used part of each FAT
                    (first_data, first_data + used * 1024),          # every directory's and file's clusters
                    (len(data) - 1, len(data)),                      # the last byte, which gives the length
                ])
                self.assertEqual(reserved, expected)
                self.assertEqual(images["write:0"][3], [])
                # nothing else holds data: each stretch lies in blocks of a range above
                blocks_of = lambda lo, hi: (lo // 4096 * 4096, -(-hi // 4096) * 4096)
                covering = [blocks_of(lo, hi) for lo, hi in expected]
                for lo, hi in extents:
                    self.assertTrue(all(any(b <= p < e for b, e in covering) for p in range(lo, hi, 512)),
                                    (lo, hi, covering))
                # the same bytes and the same blocks as without asking ahead
                self.assertTrue(data == images["write:0"][0])
                self.assertEqual(blocks, images["write:0"][1])
                self.assertEqual(extents, images["write:0"][2])

    def test_two_runs_give_identical_images(self):
        self.write("a.bin", pattern(70000, 5))
        first = self.build(extra='f "a.bin" "x/y"\n')
        second = self.build(extra='f "a.bin" "x/y"\n')
        self.assertTrue(first == second)


class Limits(ToolTest):
    """Sizes at the edges of what a field, a block or a cluster holds."""

    def build(self, files, size="", old=None):
        """Builds a volume of `files` (name: (directory, host bytes)), over
        `old` in place when it is given."""
        self.standard_inputs()
        lines = []
        for name, (dest, data) in files.items():
            if data is not None:  # None: made by the test
                self.write(name, data)
            lines.append(f'f "{name}" "{dest}"\n')
        if old is not None:
            self.write("disk.img", old)
        mbrline = 'r "mbr.bin"\n' if old is None else ""
        run = self.run_tool("d", definition=f'{mbrline}b "boot.bin"\no "disk.img"\n{size}' + "".join(lines),
                            defname="d")
        self.assertEqual(run.rc, 0, run.out)
        return self.path("disk.img"), run

    def root_entry(self, image, index=0):
        """(first cluster, size) of the root's entry `index`, and the byte
        offset of cluster 2."""
        with open(image, "rb") as f:
            f.seek(128 * SECTOR + 36)
            (fatsz,) = struct.unpack("<I", f.read(4))
            data = (256 + 2 * fatsz) * SECTOR
            f.seek(data + 32 * index)
            entry = f.read(32)
        hi, lo, size = struct.unpack_from("<H", entry, 20)[0], struct.unpack_from("<H", entry, 26)[0], \
            struct.unpack_from("<I", entry, 28)[0]
        return hi << 16 | lo, size, data

    def test_a_file_of_16_mib_and_one_byte(self):
        # the size's top byte is not zero: a reader must load all 32 bits
        image, _ = self.build({"big.bin": ("", pattern((16 << 20) + 1, 6))})
        cluster, size, _ = self.root_entry(image)
        self.assertEqual((cluster, size), (3, 0x01000001))
        self.assert_fsck_clean(image)
        self.assert_mtools_reads(image, {"BIG.BIN": self.path("big.bin")})

    def test_a_file_past_2_gib(self):
        length = (2 << 30) + 1024
        # the image holds the file whole, its hole written as zeros, and
        # fsck.fat reads a copy of the partition beside it: a file system
        # without room for both fails here, for that reason, and nowhere else
        needed = 2 * length + (64 << 20)
        free = shutil.disk_usage(self.dir).free
        if free < needed:
            self.fail(f"needs {needed >> 20} MiB free in {self.dir}, has {free >> 20} MiB")
        with open(self.path("big.bin"), "wb") as f:  # a hole between its first and last KiB
            f.write(pattern(1024, 7))
            f.seek(length - 1024)
            f.write(pattern(1024, 8))
        image, run = self.build({"big.bin": ("", None)})
        self.assertIn("mintotalclus = 0x200002\n", run.out)
        cluster, size, data = self.root_entry(image)
        self.assertEqual((cluster, size), (3, length))
        with open(image, "rb") as f:
            f.seek(data + 1024)
            self.assertEqual(f.read(1024), pattern(1024, 7))
            f.seek(data + 1024 + length - 1024)
            self.assertEqual(f.read(1024), pattern(1024, 8))
        self.assert_fsck_clean(image)

    def test_a_fat_whose_used_part_meets_a_4_kib_block(self):
        # entries 0 and 1, the root at 2, then the file: 1,021 clusters fill
        # the FAT's first 4 KiB exactly, 1,022 take one entry of the next
        for clusters in (1021, 1022):
            with self.subTest(clusters=clusters):
                image, _ = self.build({"f.bin": ("", pattern(clusters * 1024 - 5, clusters))},
                                      old=b"\xa5" * (1 << 20))
                with open(image, "rb") as f:
                    for copy in range(2):
                        f.seek((256 + copy * 512) * SECTOR)
                        fat = f.read(512 * SECTOR)
                        entries = struct.unpack_from(f"<{clusters + 4}I", fat)
                        self.assertEqual(entries[2:4], (0x0FFFFFF8, 4))
                        self.assertEqual(entries[clusters + 2:], (0x0FFFFFF8, 0))
                        self.assertEqual(fat[4 * (clusters + 3):], bytes(len(fat) - 4 * (clusters + 3)))
                self.assert_fsck_clean(image)
                self.assert_mtools_reads(image, {"F.BIN": self.path("f.bin")})

    def test_a_subdirectory_at_32_entries(self):
        # with "." and "..", 30 files fill one cluster of 32 records, 31 need two
        for count, clusters in ((30, 2), (31, 3)):
            with self.subTest(count=count):
                files = {f"e{i}": ("sub", b"") for i in range(count)}
                image, run = self.build(files)
                self.assertIn(f"mintotalclus = 0x{clusters:X}\n", run.out)
                self.assert_fsck_clean(image)
                listing = self.mtools("mdir", "-b", "::/SUB", image=image).decode("latin-1").split()
                self.assertEqual(len(listing), count)

    def test_the_last_file_fills_the_volume_to_its_last_byte(self):
        # no size line: the root and the file make the volume, exactly
        for clusters, dataclus in ((65524, 0xFFF5), (65525, 0xFFF6)):
            with self.subTest(clusters=clusters):
                data = pattern(clusters * 1024, 9)
                image, run = self.build({"f.bin": ("", data)})
                self.assertIn(f"mintotalclus = 0x{dataclus:X}\ndataclus = 0x{dataclus:X}\n", run.out)
                _, _, start = self.root_entry(image)
                self.assertEqual(os.path.getsize(image), start + dataclus * 1024)
                with open(image, "rb") as f:
                    f.seek(-1024, os.SEEK_END)
                    self.assertEqual(f.read(), data[-1024:])
                self.assert_fsck_clean(image)
                self.assert_mtools_reads(image, {"F.BIN": self.path("f.bin")})


class DirectoryLimit(ToolTest):
    """A directory holds at most 65,536 records: its entries, long-name
    records, "." and "..", the label and the boot manager. One shared empty
    source makes every file, so each costs only its record."""

    MAX = 65536

    @staticmethod
    def names(records, longnames):
        """Names whose entries take exactly `records` records: with long
        names, 255-character ones (21 records) and then short lower-case
        ones (2), an upper-case 8.3 name (1) for an odd rest."""
        if not longnames:
            return [f"F{n:05d}" for n in range(records)]
        out = [f"{n:05d}" + "x" * 250 for n in range(records // 21)]
        rest = records % 21
        out += [f"s{n}.txt" for n in range(rest // 2)]
        if rest % 2:
            out.append("P.TXT")
        return out

    def definition(self, longnames, over=None):
        """The boot manager, the label, a subdirectory and files fill the
        root to the limit; the subdirectory's files with "." and ".." fill
        it likewise. `over`, "root" or "sub", fills only that one, and with
        one record more."""
        sub = "Long Directory" if longnames else "SUB"
        subrecords = 3 if longnames else 1  # two long-name records and its entry
        lines = ['r "mbr.bin"\nb "boot.bin"\no "disk.img"\nm "m.bin"\nlabel "LIMIT"\n']
        if longnames:
            lines.append("longnames\n")
        rootnames = self.names(self.MAX - 2 - subrecords, longnames) if over != "sub" else ["R"]
        subnames = self.names(self.MAX - 2, longnames) if over != "root" else ["S"]
        if over == "root":
            rootnames.append("X")
        if over == "sub":
            subnames.append("X")
        lines += [f'put "e" "{sub}/{name}"\n' for name in subnames]
        lines += [f'put "e" "{name}"\n' for name in rootnames]
        return "".join(lines), sub, rootnames, subnames

    def setUp(self):
        super().setUp()
        self.standard_inputs()
        self.write("m.bin", pattern(700, 3))
        self.write("e", b"")

    def test_a_full_directory_builds_and_reads_back(self):
        for longnames in (False, True):
            with self.subTest(longnames=longnames):
                definition, sub, rootnames, subnames = self.definition(longnames)
                run = self.run_tool("d", definition=definition, defname="d")
                self.assertEqual(run.rc, 0, run.out[-300:])
                image = self.path("disk.img")
                self.assert_fsck_clean(image)
                # mtools and 7-Zip list every name, the label's and "." and ".." aside
                listing = self.mtools("mdir", "-/", "-b", "-a", "::/", image=image).decode("utf-8").splitlines()
                want = ["::/M.BIN", f"::/{sub}/"] + [f"::/{sub}/{n}" for n in subnames] + \
                       [f"::/{n}" for n in rootnames]
                self.assertEqual(sorted(listing), sorted(want))
                proc = subprocess.run(["7zz", "l", "-slt", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      timeout=BOUND)
                self.assertEqual(proc.returncode, 0, proc.stdout[-2000:])
                paths = re.findall(r"^Path = (.*)$", proc.stdout.decode("utf-8"), re.M)
                self.assertEqual(paths[:3], [image, "0.fat", "0.fat"])  # the image, its partition
                self.assertEqual(sorted(paths[3:]), sorted(["M.BIN", sub] + [f"{sub}/{n}" for n in subnames] +
                                                           rootnames))
                os.remove(image)

    def test_one_record_more_is_refused_before_anything_is_written(self):
        old = pattern(4096, 4)
        for longnames in (False, True):
            # the root's refusal in place, the subdirectory's with a new image
            for over, inplace in (("root", True), ("sub", False)):
                with self.subTest(longnames=longnames, over=over):
                    definition, sub, _, _ = self.definition(longnames, over)
                    if inplace:
                        definition = definition.replace('r "mbr.bin"\n', "")
                    self.write("disk.img", old)
                    self.write("d", definition.encode("utf-8"))
                    inputs = {n: self.read(n) for n in ("d", "e", "m.bin", "mbr.bin", "boot.bin")}
                    run = self.run_tool("d")
                    self.assertEqual(run.rc, 255, run.out[-300:])
                    where = "/" if over == "root" else "/" + sub
                    self.assertTrue(run.out.endswith(f"put: e\ndirectory too large {where}\n"), run.out[-300:])
                    self.assertEqual(self.read("disk.img"), old)
                    self.assertEqual({n: self.read(n) for n in inputs}, inputs)
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(list(inputs) + ["disk.img"]))

if __name__ == "__main__":
    unittest.main()
