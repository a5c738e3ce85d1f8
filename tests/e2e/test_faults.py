"""Bad input and faults: every failure is one line on standard output, exit
status 255, nothing on standard error, no harm to any input file, and the
output as it was before the run."""

import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import unittest

from harness import BOUND, FAULTY, TOOL, ToolTest, bootsector_bytes, default_signals, ended, pattern

FAILED = 255
FULL_LENGTH = 67765248  # size 64
SIZING = "mintotalclus = 0xF\ndataclus = 0x10000\n"  # the standard inputs below
BOOT_LINES = "FirstDataSector = 0x502\nFirstDataSector * 512 = 000A0400\n"
BOOT_LINES_UNSIZED = "FirstDataSector = 0x500\nFirstDataSector * 512 = 000A0000\n"  # the FAT32 minimum

BASE = ('r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64\nm "loader.sys"\n'
        'f "a.bin" "x"\nf "b.bin" "x/y"\n')
BASE_LINES = ("mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nsize: 64 mb\nbootmgr: loader.sys\n"
              "file: a.bin\nfile: b.bin\n")
# The same run written in place: a repeated outfile line takes the mbr
# line's place, so that every line keeps its number.
INPLACE = BASE.replace('r "mbr.bin"\n', 'o "disk.img"\n')
INPLACE_LINES = BASE_LINES.replace("mbr: mbr.bin\n", "outfile: disk.img\n")
# Without a partition table: a new image replaces the output, as with an
# MBR file. The line goes last, so that every other line keeps its number.
NOPARTITION = INPLACE + "nopartition\n"
MODES = {"mbr": BASE, "inplace": INPLACE, "nopartition": NOPARTITION}
# A GUID partition table: more writes, at both ends of the image.
GPT = BASE.replace("s 64\n", "s 64\ngpt\n")

# A tool built with the sanitizers, whose runtime has needs of its own.
with open(TOOL, "rb") as tool:
    SANITIZED = b"__asan_init" in tool.read()

# The image a run finds at the output path.
OLD_IMAGE = pattern(100000, 42)
OLD_MODE = 0o600
OLD_MTIME_NS = 1_000_000_000 * 10**9

FAILURE_LINE = re.compile(r"could not (open|read|write) \S+|could not copy 'mbr\.bin' to 'disk\.img'")


class Faults(ToolTest):
    def setUp(self):
        super().setUp()
        self.standard_inputs()
        self.write("loader.sys", pattern(3000, 1))
        self.write("a.bin", pattern(5000, 2))
        self.write("b.bin", pattern(2, 3))
        self.write("p.bin", pattern(70000, 9))
        self.write("spl.bin", pattern(3000, 10))
        self.write("empty.bin", b"")
        os.mkdir(self.path("adir"))
        os.mkfifo(self.path("fifo"))
        # what releases a held run, out of the way of the files the run sees
        os.mkdir(self.path("ctl"))
        self.release = self.path("ctl/go")

    def snapshot(self):
        sums = {}
        for name in os.listdir(self.dir):
            full = self.path(name)
            if os.path.isfile(full) and not name.startswith("disk.img"):
                st = os.stat(full)
                if st.st_size > 64 * 1024 * 1024:  # the sparse files: their length and time stamp
                    sums[name] = (st.st_size, st.st_mtime_ns)
                    continue
                with open(full, "rb") as f:
                    sums[name] = hashlib.sha256(f.read()).hexdigest()
        return sums

    def run_case(self, definition, fault=None, tool=None):
        """Runs one definition, checking that no input changes and that no
        file but the output appears."""
        self.write("d", definition.encode("latin-1"))
        before = self.snapshot()
        names = set(os.listdir(self.dir))
        env = dict(os.environ)
        if fault:
            env["MKFATIMG_FAULT"] = fault
        proc = subprocess.run([tool or FAULTY, "d"], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=BOUND)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.snapshot(), before, "an input file changed")
        self.assertEqual(set(os.listdir(self.dir)) - {"disk.img"}, names - {"disk.img"}, "a stray file")
        return proc.returncode, proc.stdout.decode("latin-1")

    def old_image(self):
        image = self.write("disk.img", OLD_IMAGE)
        os.chmod(image, OLD_MODE)
        os.utime(image, ns=(OLD_MTIME_NS, OLD_MTIME_NS))

    def output_state(self):
        image = self.path("disk.img")
        if not os.path.exists(image):
            return "absent"
        st = os.stat(image)
        if (st.st_size, st.st_mode & 0o7777, st.st_mtime_ns) == (len(OLD_IMAGE), OLD_MODE, OLD_MTIME_NS) \
                and self.read("disk.img") == OLD_IMAGE:
            return "old"
        # behind the partition table, or from sector 0 without one
        for length, fat in ((FULL_LENGTH, 256 * 512), (FULL_LENGTH - 65536, 128 * 512)):
            with open(image, "rb") as f:
                f.seek(fat)
                if st.st_size == length and f.read(4) == b"\xf8\xff\xff\x0f":
                    return "complete"
        return "partial"

    def test_every_failure_line(self):
        self.write("huge.bin", b"")
        os.truncate(self.path("huge.bin"), 1 << 32)
        self.write("boot65537.bin", bootsector_bytes(65537))
        self.write("boot100g.bin", b"")
        os.truncate(self.path("boot100g.bin"), 100 * 10**9)
        self.write("mbr513.bin", pattern(513, 5))
        self.write("mbr32k.bin", pattern(32768, 6))
        self.write("mbr100k.bin", pattern(102400, 7))
        os.symlink("mbr.bin", self.path("mlink"))
        os.symlink("boot.bin", self.path("blink"))
        os.symlink("a.bin", self.path("alink"))
        os.symlink("loader.sys", self.path("llink"))
        both, mbr, inplace = ("mbr", "inplace"), ("mbr",), ("inplace",)
        every, nopartition = ("mbr", "inplace", "nopartition"), ("nopartition",)
        puts = "".join(f'put "a.bin" "r{n}.bin"\n' for n in range(15))
        cases = [
            # the volume's shape: each bad value, and shapes that cannot be
            (every, ("s 64", "s 64\nfat 13"), None, "error bad fat type 13 line 5\n"),
            (every, ("s 64", "s 64\ncluster 3000"), None, "error bad cluster size 3000 line 5\n"),
            (every, ("s 64", "s 64\ncluster 65536"), None, "error bad cluster size 65536 line 5\n"),
            (every, ("s 64", "s 64\nsector 1024"), None, "error bad sector size 1024 line 5\n"),
            (every, ("s 64", "s 64\nvolume 10X"), None, "error bad volume size 10X line 5\n"),
            (every, ("s 64", "s 64\nvolume 0M"), None, "error bad volume size 0M line 5\n"),
            (every, ("s 64", "s 64\nrootentries 8"), None, "error bad root entries 8 line 5\n"),
            (every, ("s 64", "s 64\nfat 12"), None, "dataclus = 0x10000\ntoo many clusters for FAT12: 65536\n"),
            (every, ("s 64", "s 4\nfat 12"), None, "dataclus = 0x1000\ntoo many clusters for FAT12: 4096\n"),
            (every, ("s 64", "s 64\nfat 16"), None, "dataclus = 0x10000\ntoo many clusters for FAT16: 65536\n"),
            (every, ("s 64", "s 64\nfat 16\nvolume 2M"), None, "too few clusters for FAT16: 2020\n"),
            (every, ("s 64", "s 64\nvolume 32M"), None, "dataclus = 0x7EC0\ntoo few clusters for FAT32: 32448\n"),
            (every, ("s 64", "s 64\nfat 12\nvolume 16K"), None, "volume too small for 0xE clusters\n"),
            (every, ("s 64", "s 64\ncluster 32768\nvolume 3000G"), None, "image too large\n"),
            (every, ("s 64", "s 64\nsector 4096\ncluster 1024"), None, "error cluster smaller than sector 1024\n"),
            (every, ("s 64", "s 64\nrootentries 224"), None, "error rootentries on FAT32\n"),
            (every, ("s 64", "s 64\nsector 4096\nvolume 1K"), None, "error volume not in whole sectors 1K\n"),
            (every, ("s 64", "s 16\nfat 16\nrootentries 16\n" + puts.rstrip("\n")), None,
             "directory too large /\n"),
            (mbr, ("s 64", "s 64\nnopartition"), None, "error nopartition beside mbr\n"),
            (nopartition, ("s 64", "s 64\ngpt"), None, "error nopartition beside gpt\n"),
            (nopartition, ("s 64", "s 64\nparttype 0xEF"), None, "error nopartition beside parttype\n"),
            # failures of a run without a partition table leave the old output
            (nopartition, ('"x/y"', '"x/y"\nf "fifo" "x"'), None, "could not open fifo\n"),
            (nopartition, ('b "boot.bin"', 'b "adir"'), None, "could not open adir\n"),
            (nopartition, ('b "boot.bin"', 'b "boot65537.bin"'), None, "file too large boot65537.bin\n"),
            (nopartition, None, "open:5", "could not write disk.img\n"),
            (nopartition, None, "write:1", "could not write disk.img\n"),
            # the runs, what is changed in the definition, fault, last line
            (both, ("s 64", "s 64\nsize 64 mb\nbogus"), None, "error unkown command bogus line 6\n"),
            (both, ("s 64", "s 4096"), None, "error size out of range 4096 line 4\n"),
            (both, ("s 64", "s 64\nparttype 0x07"), None, "error bad partition type 0x07 line 5\n"),
            # a type of another FAT, refused once the fat line is read
            (both, ("s 64", "s 64\nparttype 0x06"), None, "error bad partition type 0x06 line 5\n"),
            (both, ("s 64", "s 16\nparttype 0x0B\nfat 16"), None, "error bad partition type 0x0B line 5\n"),
            (both, ("s 64", "s 64\nserial \"DEADBEEF\""), None, "error bad serial DEADBEEF line 5\n"),
            (both, ("s 64", "s 64\ndiskguid \"01234567\""), None, "error bad disk guid 01234567 line 5\n"),
            (both, ("s 64", "s 64\ngpt\ndiskguid \"00000000-0000-0000-0000-000000000000\""), None,
             "error bad disk guid 00000000-0000-0000-0000-000000000000 line 6\n"),
            # the GPT header follows sector 0: a longer MBR file would lose bytes
            (mbr, ('r "mbr.bin"', 'r "mbr513.bin"\ngpt'), None, "mbr too large for gpt mbr513.bin\n"),
            # the MBR file is copied whole: nothing else may lie over any of it
            (mbr, ('r "mbr.bin"', 'r "mbr32k.bin"\npartstart 1'), None,
             "the fat volume (bytes 512 to 67700223) overlaps the mbr (bytes 0 to 32767)\n"),
            (mbr, ('r "mbr.bin"', 'r "mbr32k.bin"\npartstart 32'), None,
             "the fat volume (bytes 16384 to 67716095) overlaps the mbr (bytes 0 to 32767)\n"),
            (mbr, ('r "mbr.bin"', 'r "mbr32k.bin"\nraw "spl.bin" 8K'), None,
             "raw spl.bin (bytes 8192 to 11191) overlaps the mbr (bytes 0 to 32767)\n"),
            (mbr, ('r "mbr.bin"', 'r "mbr100k.bin"'), None,
             "the fat volume (bytes 65536 to 67765247) overlaps the mbr (bytes 0 to 102399)\n"),
            (both, ("s 64", "s 4065"), None, "dataclus = 0x3F8400\nimage too large\n"),
            (both, ("s 64", "s 4000\nf \"huge.bin\" \"\""), None, "file too large huge.bin\n"),
            (both, ('m "loader.sys"', 'm "adir"'), None, "could not open adir\n"),
            (both, ('m "loader.sys"', 'm "huge.bin"'), None, "file too large huge.bin\n"),
            (both, ('"x/y"', '"x//y"'), None, "toshort failed b.bin\n"),
            (both, ('"x/y"', '"x/y"\nf "fifo" "x"'), None, "could not open fifo\n"),
            (both, ('"x/y"', '"x/y"\nf "A.BIN" "X"'), None, "name clash A.BIN\n"),
            (both, ('s 64', 's 4064\nf "huge.bin" "big"'), None, "file too large huge.bin\n"),
            (mbr, ('r "mbr.bin"', 'r "adir"'), None, "could not copy 'adir' to 'disk.img'\n"),
            (mbr, ('r "mbr.bin"', 'r "fifo"'), None, "could not copy 'fifo' to 'disk.img'\n"),
            # every input is an input wherever it is named from
            (both, ('o "disk.img"', 'o "a.bin"'), None, "outfile is an input a.bin\n"),
            (both, ('o "disk.img"', 'o "alink"'), None, "outfile is an input alink\n"),
            (both, ('o "disk.img"', 'o "llink"'), None, "outfile is an input llink\n"),
            (both, ('o "disk.img"', 'o "d"'), None, "outfile is an input d\n"),
            (both, ('o "disk.img"', 'o "boot.bin"'), None, "outfile is an input boot.bin\n"),
            (both, ('o "disk.img"', 'o "blink"'), None, "outfile is an input blink\n"),
            (mbr, ('o "disk.img"', 'o "mbr.bin"'), None, "outfile is an input mbr.bin\n"),
            (mbr, ('o "disk.img"', 'o "mlink"'), None, "outfile is an input mlink\n"),
            # the disk around the volume: every line and place is checked,
            # and every source measured, before anything is written
            (both, ("s 64", 's 64\npartition "p.bin" 0x07x'), None, "error bad partition type 0x07x line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" 0xEE'), None, "error bad partition type 0xEE line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" 0x05'), None, "error bad partition type 0x05 line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" "0FC63DAF-8483-4772-8E79"'), None,
             "error bad partition type 0FC63DAF-8483-4772-8E79 line 5\n"),
            (both, ("s 64", 's 64\npartition - linux 0'), None, "error bad partition size 0 line 5\n"),
            (both, ("s 64", 's 64\npartition - linux 5X'), None, "error bad partition size 5X line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux "' + "n" * 37 + '"'), None,
             "error bad partition name " + "n" * 37 + " line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux "\xff"'), None, "error bad partition name \xff line 5\n"),
            (both, ("s 64", 's 64\npartstart 4294967296'), None, "error bad partstart 4294967296 line 5\n"),
            (both, ("s 64", 's 64\npartalign 0'), None, "error bad partalign 0 line 5\n"),
            (both, ("s 64", 's 64\ngptentries x'), None, "error bad gptentries x line 5\n"),
            (both, ("s 64", 's 64\nraw "spl.bin" 8Q'), None, "error bad raw offset 8Q line 5\n"),
            (both, ("s 64", 's 64\npartition "missing.bin" linux'), None, "could not open missing.bin\n"),
            (both, ("s 64", 's 64\npartition "adir" linux'), None, "could not open adir\n"),
            (both, ("s 64", 's 64\npartition "fifo" linux'), None, "could not open fifo\n"),
            (both, ("s 64", 's 64\nraw "missing.bin" 1M'), None, "could not open missing.bin\n"),
            (both, ("s 64", 's 64\npartition "empty.bin" linux'), None, "error empty partition empty.bin line 5\n"),
            (both, ("s 64", 's 64\npartition "disk.img" linux'), None, "outfile is an input disk.img\n"),
            (both, ("s 64", 's 64\nraw "disk.img" 1M'), None, "outfile is an input disk.img\n"),
            # the placement's own lines: sizes, offsets, rest and disksize,
            # and the logical partitions of an MBR
            (both, ("s 64", 's 64' + '\npartition - linux 1K' * 59), None,
             "error more than 56 logical partitions for an mbr line 63\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux size 64K'), None,
             "error partition size 64K is smaller than its file's 70000 bytes line 5\n"),
            (both, ("s 64", 's 64\npartition - linux rest'), None, "error rest without disksize line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux size rest\npartition - swap 1M\ndisksize 1G'), None,
             "error only the last partition takes rest line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux\ndisksize 64M'), None,
             "error disksize 64M is smaller than the disk's 68227584 bytes\n"),
            (both, ("s 64", 's 64\ndisksize 2T'), None,
             "error disksize 2T is more than the table's 4294967295 sectors\n"),
            (both, ("s 64", 's 64\ndisksize 1000'), None,
             "error disksize 1000 is no multiple of the sector size 512\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux offset 100M\npartition - swap 1M offset 100M'), None,
             "partition 3 (bytes 104857600 to 105906175) overlaps partition 2 p.bin (bytes 104857600 to 104927743)\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux offset 1000'), None,
             "error partition offset 1000 is no multiple of the sector size 512 line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux\npartition - linux 1M\npartition - linux 1M offset 200M'
                            '\npartition - linux 1M offset 100M'), None,
             "error logical partition 6 lies before partition 5 line 8\n"),
            # the extended partition holds its EBRs and logical partitions alone
            (both, ("s 64", 's 64' + '\npartition - linux 1M' * 4 + '\nraw "spl.bin" 69636K'), None,
             "raw spl.bin (bytes 71307264 to 71310263) overlaps the extended partition (bytes 70254592 to 74448895)\n"),
            (both, ("s 64", 's 64' + '\npartition - linux 1M' * 3 + '\npartition - linux 1M offset 71168K'), None,
             "partition 5 (bytes 71303168 to 72351743) overlaps the ebr of partition 6 (bytes 71827456 to 71827967)\n"),
            (both, ("s 64", 's 64' + '\npartition - linux 1M' * 4 + '\npartition "p.bin" linux offset 68M'), None,
             "the ebr of partition 7 (bytes 70254592 to 70255103) overlaps the ebr of partition 5 "
             "(bytes 70254592 to 70255103)\n"),
            (nopartition, ("s 64", "s 64\ndisksize 1G"), None, "error nopartition beside disksize\n"),
            (both, ("s 64", 's 64\npartition "p.bin" "0FC63DAF-8483-4772-8E79-3D69D8477DE4"'), None,
             "error partition type 0FC63DAF-8483-4772-8E79-3D69D8477DE4 is no mbr type line 5\n"),
            (both, ("s 64", 's 64\ngpt\npartition "p.bin" 0x8e'), None,
             "error partition type 0x8e is no gpt type line 6\n"),
            (both, ("s 64", 's 64\npartalign 1000'), None,
             "error partalign 1000 is no multiple of the sector size 512\n"),
            (both, ("s 64", 's 64\npartstart 0'), None,
             "the fat volume (bytes 0 to 67699711) overlaps the mbr (bytes 0 to 511)\n"),
            (both, ("s 64", 's 64\ngpt\npartstart 33'), None,
             "the fat volume (bytes 16896 to 67716607) overlaps the gpt entries (bytes 1024 to 17407)\n"),
            (both, ("s 64", 's 64\ngpt\ngptentries 1'), None,
             "the gpt entries (bytes 512 to 16895) overlaps the gpt header (bytes 512 to 1023)\n"),
            (both, ("s 64", 's 64\ngpt\ngptentries 200'), None,
             "the fat volume (bytes 65536 to 67765247) overlaps the gpt entries (bytes 102400 to 118783)\n"),
            (both, ("s 64", 's 64\ngpt\ngptentries 200000'), None, "error gptentries 200000 lies past partstart 128\n"),
            # the entries' place is the GPT's alone: refused once the whole definition is read
            (both, ("s 64", 's 64\ngptentries 2048'), None, "file: b.bin\nerror gptentries without gpt\n"),
            (nopartition, ("s 64", 's 64\ngptentries 2048'), None, "nopartition: on\nerror gptentries without gpt\n"),
            (both, ("s 64", 's 64\nraw "spl.bin" 0'), None,
             "raw spl.bin (bytes 0 to 2999) overlaps the mbr (bytes 0 to 511)\n"),
            (both, ("s 64", 's 64\ngpt\nraw "spl.bin" 8K'), None,
             "raw spl.bin (bytes 8192 to 11191) overlaps the gpt entries (bytes 1024 to 17407)\n"),
            (both, ("s 64", 's 64\nraw "spl.bin" 64K'), None,
             "raw spl.bin (bytes 65536 to 68535) overlaps the fat volume (bytes 65536 to 67765247)\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux\nraw "spl.bin" 68157439'), None,
             "raw spl.bin (bytes 68157439 to 68160438) overlaps partition 2 p.bin (bytes 68157440 to 68227583)\n"),
            (both, ("s 64", 's 64\nraw "spl.bin" 1024\nraw "b.bin" 4023'), None,
             "raw b.bin (bytes 4023 to 4024) overlaps raw spl.bin (bytes 1024 to 4023)\n"),
            (both, ("s 64", 's 64\ngpt\nraw "spl.bin" 600'), None,
             "raw spl.bin (bytes 600 to 3599) overlaps the gpt header (bytes 512 to 1023)\n"),
            (inplace, ("s 64", 's 64\nnopartition\npartition "p.bin" linux'), None,
             "error nopartition beside partition\n"),
            # the disk's records: attributes, GUIDs, the active flag, the
            # disk signature and a hybrid MBR
            (both, ("s 64", 's 64\ngpt\npartition "p.bin" linux attrs 5'), None,
             "error 5 is an attribute bit the standard reserves line 6\n"),
            (both, ("s 64", "s 64\ngpt\nvolumeattrs 0,47"), None,
             "error 47 is an attribute bit the standard reserves line 6\n"),
            (both, ("s 64", 's 64\ngpt\npartition "p.bin" linux attrs 64'), None, "error bad partition attrs 64 line 6\n"),
            (both, ("s 64", "s 64\ngpt\nhybrid 1 2 3 4"), None, "error more than 3 partitions for a hybrid mbr line 6\n"),
            (both, ("s 64", "s 64\ngpt\nhybrid 1 1"), None, "error bad hybrid 1 line 6\n"),
            (both, ("s 64", "s 64\ndisksig 0x123456789"), None, "error bad disk signature 0x123456789 line 5\n"),
            (both, ("s 64", "s 64\ndisksig DEADBEEF"), None, "error bad disk signature DEADBEEF line 5\n"),
            (both, ("s 64", 's 64\ngpt\npartition "p.bin" linux guid "0FC63DAF-8483-4772-8E79"'), None,
             "error bad partition guid 0FC63DAF-8483-4772-8E79 line 6\n"),
            (both, ("s 64", 's 64\ngpt\nvolumeguid "00000000-0000-0000-0000-000000000000"'), None,
             "error bad volume guid 00000000-0000-0000-0000-000000000000 line 6\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux "n" bootable'), None,
             "error bad partition option bootable line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux active\npartition - linux 1M active'), None,
             "error two active partitions line 6\n"),
            (both, ("s 64", "s 64\nalign 3000"), None, "error bad align 3000 line 5\n"),
            (both, ("s 64", "s 64\nhybrid"), None, "error hybrid without gpt line 5\n"),
            (both, ("s 64", 's 64\npartition "p.bin" linux attrs 0'), None, "error attrs without gpt line 5\n"),
            (both, ("s 64", 's 64\nvolumeguid "6D6B6661-7469-6D67-2076-6F6C756D6521"'), None,
             "error volumeguid without gpt\n"),
            (both, ("s 64", 's 64\ngpt\nhybrid 1 3\npartition "p.bin" linux'), None,
             "error no partition 3 for hybrid line 6\n"),
            (both, ("s 64", 's 64\ngpt\nhybrid 2\npartition "p.bin" "E6D6D379-F507-44C2-A23C-238F2A3DF928"'), None,
             "error partition type E6D6D379-F507-44C2-A23C-238F2A3DF928 is no mbr type line 7\n"),
            (both, ("s 64", 's 64\ngpt\nhybrid\npartition "p.bin" linux active'), None,
             "error active without an mbr entry line 7\n"),
            (both, ("s 64", 's 64\ngpt\nvolumeguid "6D6B6661-7469-6D67-2076-6F6C756D6521"\n'
                            'partition "p.bin" linux guid "6D6B6661-7469-6D67-2076-6F6C756D6521"'), None,
             "error guid 6D6B6661-7469-6D67-2076-6F6C756D6521 used twice\n"),
            (nopartition, ("s 64", "s 64\ndisksig 0x1"), None, "error nopartition beside disksig\n"),
            # the boot sector file is measured before anything is written
            (both, ('b "boot.bin"', 'b "fifo"'), None, "could not open fifo\n"),
            (both, ('b "boot.bin"', 'b "adir"'), None, "could not open adir\n"),
            (both, ('b "boot.bin"', 'b "boot65537.bin"'), None, "file too large boot65537.bin\n"),
            (both, ('b "boot.bin"', 'b "boot100g.bin"'), None, "file too large boot100g.bin\n"),
            # opens: the boot manager twice and both files for their sizes; then
            # the MBR file and the new image, or the image in place; the boot sector
            (mbr, None, "open:5", "could not copy 'mbr.bin' to 'disk.img'\n"),
            (mbr, None, "open:6", "could not copy 'mbr.bin' to 'disk.img'\n"),
            (mbr, None, "open:7", "could not open boot.bin\n"),
            (inplace, None, "open:5", "could not open disk.img\n"),
            (inplace, None, "open:6", "could not open boot.bin\n"),
            # seeks: the MBR file is measured with the disk's other inputs,
            # then the boot sector file
            (mbr, None, "seek:1", "could not copy 'mbr.bin' to 'disk.img'\n"),
            (mbr, None, "seek:2", "could not read boot.bin\n"),
            (inplace, None, "seek:1", "could not read boot.bin\n"),
            (both, None, "shortread:1", "could not read boot.bin\n"),
            (mbr, None, "read:2", "could not copy 'mbr.bin' to 'disk.img'\n"),
            (mbr, None, "write:1", "could not copy 'mbr.bin' to 'disk.img'\n"),
        ]
        for modes, change, fault, line in cases:
            for mode in modes:
                with self.subTest(mode=mode, change=change, fault=fault):
                    self.old_image()
                    definition = MODES[mode].replace(*change) if change else MODES[mode]
                    rc, out = self.run_case(definition, fault)
                    self.assertEqual(rc, FAILED, out)
                    self.assertTrue(out.endswith(line), out)
                    self.assertEqual(out.count("\n"), len(out.splitlines()))
                    self.assertEqual(self.output_state(), "old")
        with self.subTest("no output to write in place"):
            os.remove(self.path("disk.img"))
            rc, out = self.run_case(INPLACE)
            self.assertEqual(rc, FAILED, out)
            self.assertTrue(out.endswith(SIZING + "could not open disk.img\n"), out)
            self.assertEqual(self.output_state(), "absent")

    def test_faults_in_the_cluster_writer(self):
        # counted in the MBR run, whose MBR file adds one open, read and
        # write ahead of the in-place run's
        cases = [
            ("open", 9, "could not open a.bin\n"),  # as if a.bin vanished after its size was taken
            ("shortread", 5, "could not read a.bin\n"),
            ("read", 6, "could not read b.bin\n"),
            ("write", 10, "could not write disk.img\n"),  # a.bin's data
        ]
        for kind, n, line in cases:
            for mode, lines, shift, state in (("mbr", BASE_LINES, 0, "old"), ("inplace", INPLACE_LINES, 1, "partial")):
                with self.subTest(mode=mode, kind=kind):
                    self.old_image()
                    rc, out = self.run_case(MODES[mode], f"{kind}:{n - shift}")
                    self.assertEqual(rc, FAILED)
                    # the line of the failure is the last one: nothing follows it
                    self.assertEqual(out, lines + SIZING + BOOT_LINES + line)
                    self.assertEqual(self.output_state(), state)
                    if state == "partial":
                        with open(self.path("disk.img"), "rb") as f:
                            f.seek(256 * 512)
                            self.assertEqual(f.read(8), bytes(8), "no FAT is written")

    def test_the_fault_free_run_is_complete(self):
        for mode, lines in (("mbr", BASE_LINES), ("inplace", INPLACE_LINES)):
            with self.subTest(mode=mode):
                self.old_image()
                rc, out = self.run_case(MODES[mode])
                self.assertEqual(rc, 0)
                self.assertEqual(out, lines + SIZING + BOOT_LINES)
                self.assertEqual(self.output_state(), "complete")
                self.assert_fsck_clean(self.path("disk.img"))

    def test_every_operation_of_a_run_fails_in_turn(self):
        """Each open, read, write, seek and close of a run made to fail in
        turn: one failure line and the old image, or, for the few whose
        failure does not matter, the same image as a run without faults."""
        modes = dict(MODES, gpt=GPT)
        for mode in modes:
            self.old_image()
            rc, clean = self.run_case(modes[mode])
            self.assertEqual(rc, 0, clean)
            image = self.read("disk.img")
            for kind in ("open", "read", "write", "seek", "close"):
                count = self.operation_count(modes[mode], kind)
                self.assertGreater(count, 0)
                survived = []
                for n in range(1, count + 2):
                    with self.subTest(mode=mode, fault=f"{kind}:{n}"):
                        self.old_image()
                        rc, out = self.run_case(modes[mode], f"{kind}:{n}")
                        if rc == 0:
                            self.assertEqual(out, clean)
                            self.assertTrue(self.read("disk.img") == image)
                            survived.append(n)
                            continue
                        self.assertEqual(rc, FAILED)
                        *before, last = out.splitlines(keepends=True)
                        self.assertTrue(clean.startswith("".join(before)))
                        self.assertRegex(last, FAILURE_LINE)
                        # the image's own close, after the rename: below
                        if mode != "inplace" and (kind, n) != ("close", count):
                            self.assertEqual(self.output_state(), "old")
                self.assertIn(count + 1, survived, "the fault past the last operation changes nothing")
                # every open, read and write counts; a failed search for data
                # in a FAT's free part only means more zeros written, and a
                # failed close of an input loses nothing
                if kind in ("open", "read", "write"):
                    self.assertEqual(survived, [count + 1], kind)
                else:
                    self.assertNotIn(count, survived, f"the last {kind} is not checked")
                if kind == "close" and mode != "inplace":
                    self.assertNotIn(count - 1, survived, "the rename is not checked")

    def test_a_failed_close_of_the_new_image_keeps_the_old_one(self):
        # an MBR run's last close is the new image's, after its rename
        self.old_image()
        count = self.operation_count(BASE, "close")
        self.old_image()
        rc, out = self.run_case(BASE, f"close:{count}")
        self.assertEqual(rc, FAILED)
        self.assertEqual(out, BASE_LINES + SIZING + BOOT_LINES + "could not write disk.img\n")
        self.assertEqual(self.output_state(), "old")

    def operation_count(self, definition, kind):
        """How many operations of `kind` a run of `definition` makes: the
        highest N at which a hold on the Nth one is reached."""
        self.write("d", definition.encode("latin-1"))
        n = 0
        while True:
            self.old_image()  # each count over the image the runs under test start from
            proc = self.start_tool("d", tool=FAULTY, fault=f"hold:{kind}:{n + 1}:{self.release}")
            held = self.wait_held(proc)
            if held:
                open(self.release, "w").close()
            run = self.finish(proc)
            self.assertEqual(run.rc, 0, run.out)
            if not held:
                return n
            os.remove(self.release)
            n += 1

    def hold(self, definition, fault, **popen):
        """A run of `definition` held at the operation `fault` names."""
        self.write("d", definition.encode("latin-1"))
        proc = self.start_tool("d", tool=FAULTY, fault=f"hold:{fault}:{self.release}", **popen)
        self.assertTrue(self.wait_held(proc), f"{fault} is never reached")
        return proc

    def test_a_killed_run_leaves_the_output_as_it_was(self):
        self.write("big.bin", pattern(10 << 20, 4))
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "big.bin" ""\n'
        for old in (True, False):
            with self.subTest(old_image=old):
                if old:
                    self.old_image()
                elif os.path.exists(self.path("disk.img")):
                    os.remove(self.path("disk.img"))
                self.write("d", definition.encode())
                names = sorted(os.listdir(self.dir))
                # reads: the boot sector, the MBR file, the backup's sectors, then
                # big.bin in chunks that end on the image's 4 MiB boundaries:
                # held before its second chunk
                proc = self.hold(definition, "read:5")
                files = self.open_files(proc)
                self.assertIn(self.path("big.bin"), files)
                (unnamed,) = [fd for name, fd in files.items() if name.startswith(self.dir + "/#")]
                # big.bin at cluster 3, after the root, up to the first boundary
                self.assertEqual(os.stat(unnamed).st_size, 4 << 20, "the first chunk is in")
                proc.kill()
                self.assertEqual(ended(proc), -signal.SIGKILL)
                self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")
                self.assertEqual(self.output_state(), "old" if old else "absent")

    def test_a_second_run_on_a_locked_output(self):
        self.write("disk.img", bytes(1 << 20))
        definition = 'b "boot.bin"\no "disk.img"\nf "a.bin" ""\n'
        first = self.hold(definition, "write:1")
        second = self.run_tool("d")
        self.assertEqual(second.rc, FAILED)
        self.assertTrue(second.out.endswith("\noutfile in use disk.img\n"), second.out)
        self.assertEqual(self.read("disk.img"), bytes(1 << 20))
        open(self.release, "w").close()
        run = self.finish(first)
        self.assertEqual(run.rc, 0, run.out)
        self.assert_fsck_clean(self.path("disk.img"))
        self.assert_mtools_reads(self.path("disk.img"), {"A.BIN": self.path("a.bin")})

    def qmp(self, conn, replies, command):
        """The reply to one QMP command, past any event QEMU sends first."""
        conn.sendall(json.dumps({"execute": command}).encode() + b"\n")
        while True:
            reply = json.loads(replies.readline())
            if "event" not in reply:
                self.assertIn("return", reply, reply)
                return reply["return"]

    def test_an_image_a_running_qemu_holds(self):
        """QEMU locks the images it runs with open file description locks:
        in place, the run takes a whole-file one too, besides its flock."""
        image = self.path("disk.img")
        self.old_image()
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path("ctl/qmp"))
        listener.listen(1)
        listener.settimeout(BOUND)
        qemu = subprocess.Popen(["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults", "-S",
                                 "-display", "none", "-drive", f"file={image},format=raw,if=ide",
                                 "-qmp", f"unix:{self.path('ctl/qmp')}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            conn, _ = listener.accept()
            conn.settimeout(BOUND)  # each reply read from it
            replies = conn.makefile("rb")
            self.assertIn("QMP", json.loads(replies.readline()))
            self.qmp(conn, replies, "qmp_capabilities")
            # QEMU answers once its machine is up, its drive open and locked
            files = [b["inserted"]["file"] for b in self.qmp(conn, replies, "query-block") if "inserted" in b]
            self.assertEqual(files, [image])
            held = self.locks_on(image)
            self.assertTrue(held and all(" OFDLCK " in line for line in held), held)
            qemu_image = os.stat(image)
            for mode in ("inplace", "mbr"):
                with self.subTest(mode=mode):
                    rc, out = self.run_case(MODES[mode])
                    if mode == "inplace":
                        self.assertEqual(rc, FAILED)
                        self.assertEqual(out, INPLACE_LINES + SIZING + "outfile in use disk.img\n")
                        self.assertEqual(self.output_state(), "old")
                    else:
                        # a new file takes the name: QEMU goes on with the old one
                        self.assertEqual(rc, 0, out)
                        self.assertEqual(os.readlink(f"/proc/{qemu.pid}/fd/{self.fd_of(qemu, qemu_image)}"),
                                         image + " (deleted)")
            replies.close()
            conn.close()
        finally:
            qemu.kill()
            ended(qemu)
            listener.close()

        # and the other way round: QEMU refuses an image a run writes in
        # place; one that took it would quit at its first QMP command
        self.old_image()
        run = self.hold(INPLACE, "write:1")
        try:
            qemu = subprocess.run(["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-nodefaults", "-S",
                                   "-display", "none", "-drive", f"file={image},format=raw,if=ide", "-qmp", "stdio"],
                                  input=b'{"execute": "qmp_capabilities"}\n{"execute": "quit"}\n',
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=BOUND)
        finally:
            open(self.release, "w").close()
        self.assertNotEqual(qemu.returncode, 0)
        self.assertIn(b"Failed to lock byte", qemu.stderr)
        self.assertEqual(self.finish(run).rc, 0)
        self.assertEqual(self.output_state(), "complete")

    def hidden(self):
        """The names of the replacements of disk.img that the runs made."""
        return sorted(n for n in os.listdir(self.dir) if re.fullmatch(r"\.disk\.img\.mkfatimg\.\d+\.\d+", n))

    # the replacement's commit held after its name is given and before the
    # rename. Closes: boot.bin, mbr.bin, a.bin, the commit's before it names
    # the file, then its second
    NAMED = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "a.bin" ""\n', "close:5"

    def test_a_replacement_left_by_a_killed_run_goes_with_the_next_run(self):
        definition, fault = self.NAMED
        self.old_image()
        # names like a replacement's that are not one of disk.img's
        for name in (".other.img.mkfatimg.1.0", ".disk.img.mkfatimg.x.0", ".disk.img.mkfatimg.1",
                     "disk.img.mkfatimg.1.0", "xdisk.img.mkfatimg.4711.0", ".disk.img.mkfatimg.4711.old"):
            self.write(name, b"kept")
        self.write("d", definition.encode())
        before = self.snapshot()
        names = sorted(os.listdir(self.dir))
        proc = self.hold(definition, fault)
        (stale,) = self.hidden()
        self.assertEqual(stale, f".disk.img.mkfatimg.{proc.pid}.0")
        proc.kill()
        self.assertEqual(ended(proc), -signal.SIGKILL)
        self.assertEqual(self.output_state(), "old")
        self.assertEqual(self.hidden(), [stale], "what the kill leaves")
        # the next run for disk.img removes it; a live run's replacement
        # stays, held locked
        live = self.hold(definition, fault)
        self.assertEqual(self.hidden(), [f".disk.img.mkfatimg.{live.pid}.0"], "the stale one is gone")
        rc, out = self.run_case(definition)
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.hidden(), [f".disk.img.mkfatimg.{live.pid}.0"], "the live one stays")
        self.assert_mtools_reads(self.path("disk.img"), {"A.BIN": self.path("a.bin")})
        open(self.release, "w").close()
        self.assertEqual(self.finish(live).rc, 0)
        self.assert_fsck_clean(self.path("disk.img"))
        self.assert_mtools_reads(self.path("disk.img"), {"A.BIN": self.path("a.bin")})
        shutil.rmtree(self.path("mtools-out"))
        self.assertEqual(sorted(os.listdir(self.dir)), names)
        self.assertEqual(self.snapshot(), before, "an input or a file of another name changed")

        # a run in place on that output removes one as well
        os.remove(self.release)
        killed = self.hold(definition, fault)
        self.assertEqual(self.hidden(), [f".disk.img.mkfatimg.{killed.pid}.0"])
        killed.kill()
        self.assertEqual(ended(killed), -signal.SIGKILL)
        self.write("d", b'b "boot.bin"\no "disk.img"\nf "b.bin" ""\n')
        before = {n: v for n, v in self.snapshot().items() if n not in self.hidden()}
        run = self.finish(self.start_tool("d", tool=FAULTY))
        self.assertEqual((run.rc, run.err), (0, ""), run.out)
        self.assertEqual(self.hidden(), [])
        self.assertEqual(sorted(os.listdir(self.dir)), names)
        self.assertEqual(self.snapshot(), before, "an input or a file of another name changed")
        self.assert_fsck_clean(self.path("disk.img"))
        self.assert_mtools_reads(self.path("disk.img"), {"B.BIN": self.path("b.bin")})

    def test_only_names_a_run_makes_are_removed_as_leftovers(self):
        """A run removes the unlocked files beside its output that bear a
        name of exactly the form its replacements get, and nothing else: not
        the names runs gave before, which anyone's file may have, nor any
        other look-alike, whoever made it and whatever it holds."""
        kept = [
            # the form runs used before: a dot, the name, a process id and a count
            ".disk.img.99999.0", ".disk.img.1.0", f".disk.img.{os.getpid()}.7", ".disk.img.007.0",
            ".disk.img.0.0", ".disk.img.4711." + "1" * 20, "xdisk.img.4711.0", ".disk.img.4711.old",
            # the form runs use now, nearly
            ".disk.img.mkfatimg.007.0", ".disk.img.mkfatimg.0.0", ".disk.img.mkfatimg.4711.00",
            ".disk.img.mkfatimg.4711.100", ".disk.img.mkfatimg.4711." + "1" * 20,
            ".disk.img.mkfatimg.4294967296.0", ".disk.img.mkfatimg.4711.0.old", ".disk.img.mkfatimg.4711",
            ".disk.img.mkfatimg.4711.", ".disk.img.mkfatimg..0", ".disk.img.mkfatimg.+4711.0",
            ".disk.img.MKFATIMG.4711.0", "x.disk.img.mkfatimg.4711.0", ".disk.img.old.mkfatimg.4711.0",
            ".other.img.mkfatimg.4711.0",
        ]
        # exactly the form, but no file a run leaves: one with a second link,
        # a symbolic link, a directory
        linked, symlink, directory = (".disk.img.mkfatimg.4712.0", ".disk.img.mkfatimg.4713.0",
                                      ".disk.img.mkfatimg.4714.0")
        stale = [".disk.img.mkfatimg.4294967295.0", ".disk.img.mkfatimg.1.99"]
        for mode in MODES:
            with self.subTest(mode=mode):
                self.old_image()
                for n, name in enumerate(kept + stale):
                    self.write(name, pattern(100, n))
                if not os.path.exists(self.path("other-link")):
                    os.link(self.write(linked, pattern(100, 99)), self.path("other-link"))
                    os.symlink("a.bin", self.path(symlink))
                    os.mkdir(self.path(directory))
                self.write("d", MODES[mode].encode())
                before = self.state()
                run = self.run_tool("d")
                self.assertEqual(run.rc, 0, run.out)
                after = self.state()
                self.assertEqual(sorted(set(before) - set(after)), sorted(stale), "only the stale ones go")
                self.assertEqual(sorted(set(after) - set(before)), [], "a stray file")
                for name, data in after.items():
                    if name != "disk.img":
                        self.assertEqual(data, before[name], name)
                self.assertEqual(self.output_state(), "complete")

    def test_an_interrupted_run_removes_its_replacement(self):
        definition, named = self.NAMED
        self.write("big.bin", pattern(10 << 20, 4))
        # reads: the boot sector, the MBR file, the backup's sectors, big.bin
        # in chunks of 4 MiB: held before its second chunk (unnamed where
        # the host has unnamed files)
        copying = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "big.bin" ""\n', "read:5"
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
        for sig in signals:
            # the run's dispositions set here, whatever this process inherited:
            # one that is ignored (nohup, a background job) stays ignored
            for disposition in (signal.SIG_DFL, signal.SIG_IGN):
                for (definition, fault), placed in ((copying, "big.bin"), (self.NAMED, "a.bin")):
                    with self.subTest(signal=sig.name, disposition=disposition.name, fault=fault):
                        self.old_image()
                        self.write("d", definition.encode())
                        names = sorted(os.listdir(self.dir))
                        before = self.snapshot()
                        proc = self.hold(definition, fault, preexec_fn=lambda d=disposition: [
                            signal.signal(s, d) for s in signals])
                        if fault == named:
                            self.assertEqual(self.hidden(), [f".disk.img.mkfatimg.{proc.pid}.0"])
                        proc.send_signal(sig)
                        if disposition == signal.SIG_DFL and fault != named:
                            self.assertEqual(ended(proc), -sig)
                            self.assertEqual(self.output_state(), "old")
                        else:
                            # at its rename the image takes its place first:
                            # the signal waits for it
                            self.wait_delivered(proc, sig)
                            open(self.release, "w").close()
                            self.assertEqual(self.finish(proc).rc, -sig if disposition == signal.SIG_DFL else 0)
                            os.remove(self.release)
                            self.assert_fsck_clean(self.path("disk.img"))
                            self.assert_mtools_reads(self.path("disk.img"), {placed.upper(): self.path(placed)})
                            shutil.rmtree(self.path("mtools-out"))
                        self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")
                        self.assertEqual(self.snapshot(), before)

    def test_an_interrupted_run_removes_the_new_rule_too(self):
        """With --depfile two replacements wait at once, the rule's from
        before the image is opened: a signal takes both with it, however the
        host keeps them (unnamed, or under hidden names throughout), and the
        earlier rule and image stay."""
        self.write("big.bin", pattern(10 << 20, 4))
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "big.bin" ""\n'
        self.write("d", definition.encode())
        self.write("disk.d", b"disk.img: the earlier rule\n")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.old_image()
                names = sorted(os.listdir(self.dir))
                before = self.snapshot()
                # reads: the boot sector, the MBR file, the backup's sectors, big.bin in
                # chunks of 4 MiB: held before its second chunk
                proc = self.start_tool("--depfile", "disk.d", "d", tool=FAULTY,
                                       fault=f"hold:read:5:{self.release}")
                self.assertTrue(self.wait_held(proc), "the copy is never reached")
                unnamed = [name for name in self.open_files(proc) if name.startswith(self.dir + "/#")]
                hidden = [name for name in os.listdir(self.dir) if ".mkfatimg." in name]
                self.assertEqual(len(unnamed) + len(hidden), 2, "the image and the rule wait")
                proc.send_signal(sig)
                self.assertEqual(ended(proc), -sig)
                self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")
                self.assertEqual(self.snapshot(), before, "the earlier rule or an input changed")
                self.assertEqual(self.output_state(), "old")

    # the files beside the image, each with what an earlier run left there
    SIDE_FILES = {"disk.d": b"disk.img: the earlier rule\n", "disk.json": b'{"the": "earlier map"}\n',
                  "disk.bmap": b"<bmap> the earlier block map </bmap>\n"}
    SIDE_OPTIONS = ("--depfile", "disk.d", "--map", "disk.json", "--bmap", "disk.bmap")

    def test_a_signal_at_each_rename_leaves_all_old_or_all_new(self):
        """The image takes its place first, then the rule, the map and the
        block map, one rename each: a signal that comes at any of them ends
        the run with its status once the last is in place, and one that
        comes before the first leaves every earlier file. The run is held
        at each close of its end, a commit's two among them (before the
        file gets its name, and before its rename), and gets each signal
        there."""
        self.write("d", BASE.encode())
        self.old_image()
        run = self.run_tool(*self.SIDE_OPTIONS, "d")
        self.assertEqual(run.rc, 0, run.out)
        files = ("disk.img", *self.SIDE_FILES)

        def sums():
            return {name: hashlib.sha256(self.read(name)).hexdigest() for name in files}

        new = sums()
        closes = 0
        while True:
            self.old_image()
            proc = self.start_tool(*self.SIDE_OPTIONS, "d", tool=FAULTY,
                                   fault=f"hold:close:{closes + 1}:{self.release}")
            held = self.wait_held(proc)
            if held:
                open(self.release, "w").close()
            self.assertEqual(self.finish(proc).rc, 0)
            if not held:
                break
            os.remove(self.release)
            closes += 1
        # the four commits' closes come last: the image's, the rule's, the map's, the block map's
        first_commit = closes - 7

        def signals_at_default():
            default_signals()
            signal.signal(signal.SIGQUIT, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file beside the inputs

        for n in range(first_commit - 3, closes + 1):
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(close=n, signal=sig.name):
                    self.old_image()
                    for name, data in self.SIDE_FILES.items():
                        self.write(name, data)
                    old = sums()
                    names = sorted(os.listdir(self.dir))
                    proc = self.start_tool(*self.SIDE_OPTIONS, "d", tool=FAULTY,
                                           fault=f"hold:close:{n}:{self.release}", preexec_fn=signals_at_default)
                    self.assertTrue(self.wait_held(proc))
                    proc.send_signal(sig)
                    self.wait_delivered(proc, sig)
                    open(self.release, "w").close()
                    self.assertEqual(ended(proc), -sig)
                    os.remove(self.release)
                    self.assertEqual(sums(), new if n >= first_commit else old)
                    self.assertEqual(self.output_state(), "complete" if n >= first_commit else "old")
                    self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")

    def wait_delivered(self, proc, sig):
        """Waits until a signal sent to a started run has reached one of its
        threads: none holds it pending any more, or the run has ended."""
        bit = 1 << (sig - 1)
        while True:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    fields = dict(line.split(":\t", 1) for line in f if ":\t" in line)
            except OSError:
                return
            if fields["State"].startswith("Z") or not (int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)) & bit:
                return
            os.sched_yield()

    def test_outputs_that_name_no_file(self):
        """A symbolic link that leads back to itself cannot be resolved: it
        is neither replaced nor written through."""
        cases = [
            # the links, the last line with an mbr line, in place
            ({"disk.img": "disk.img"}, "could not copy 'mbr.bin' to 'disk.img'\n", "could not open disk.img\n"),
            ({"disk.img": "loop", "loop": "disk.img"}, "could not copy 'mbr.bin' to 'disk.img'\n",
             "could not open disk.img\n"),
        ]
        for links, with_mbr, in_place in cases:
            for mode, last in (("mbr", with_mbr), ("inplace", in_place)):
                with self.subTest(links=links, mode=mode):
                    for name, to in links.items():
                        if os.path.lexists(self.path(name)):
                            os.remove(self.path(name))
                        os.symlink(to, self.path(name))
                    rc, out = self.run_case(MODES[mode])
                    self.assertEqual(rc, FAILED)
                    self.assertTrue(out.endswith(SIZING + last), out)
                    for name, to in links.items():
                        self.assertEqual(os.readlink(self.path(name)), to)

    def test_a_replaced_output_keeps_its_owner_and_group(self):
        """Where the process may: root gives both, an ordinary user keeps a
        group of its own. Other hard links keep the old image; a read-only
        output is replaced as well, and stays read-only."""
        os.chmod(self.dir, 0o777)
        cases = [
            # who runs, the old image's owner, group and mode, the new one's owner and group
            ((), (65534, 65534), 0o640, (65534, 65534)),
            ((), (65534, 100), 0o444, (65534, 100)),
            (("--reuid=65534", "--regid=65534", "--groups=100"), (0, 100), 0o644, (65534, 100)),
            (("--reuid=65534", "--regid=65534", "--groups=100"), (0, 0), 0o664, (65534, 65534)),
        ]
        for who, owner, mode, owned in cases:
            with self.subTest(who=who, owner=owner, mode=oct(mode)):
                self.old_image()
                if os.path.exists(self.path("link.img")):
                    os.remove(self.path("link.img"))
                os.link(self.path("disk.img"), self.path("link.img"))
                os.chown(self.path("disk.img"), *owner)
                os.chmod(self.path("disk.img"), mode)
                self.write("d", BASE.encode())
                for name in os.listdir(self.dir):
                    if not name.endswith(".img"):
                        os.chmod(self.path(name), 0o777 if os.path.isdir(self.path(name)) else 0o644)
                tool = self.copy_for_nobody(FAULTY, "mkfatimg-copy")
                before, names = self.snapshot(), sorted(os.listdir(self.dir))
                proc = subprocess.run((["setpriv", *who] if who else []) + [tool, "d"], cwd=self.dir,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout)
                self.assertEqual(self.snapshot(), before, "an input or the other link changed")
                self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")
                st = os.stat(self.path("disk.img"))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), owned + (mode,))
                self.assertEqual(st.st_nlink, 1)
                self.assertEqual(self.read("link.img"), OLD_IMAGE, "the other link keeps the old image")
                self.assert_fsck_clean(self.path("disk.img"))

    @staticmethod
    def fd_of(proc, st):
        """The descriptor of a running process that is open on the file
        `st` (os.stat's result) describes: its device and its inode alike."""
        fds = f"/proc/{proc.pid}/fd"
        for n in os.listdir(fds):
            fd = os.stat(os.path.join(fds, n))
            if (fd.st_dev, fd.st_ino) == (st.st_dev, st.st_ino):
                return n
        raise AssertionError(f"{proc.args[0]} has no descriptor on device {st.st_dev} inode {st.st_ino}")

    @staticmethod
    def locks_on(path):
        """The lines of /proc/locks on the file at `path`: those of its
        device (major and minor in hex, as the kernel writes them) and its
        inode, which other file systems number alike."""
        st = os.stat(path)
        where = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
        with open("/proc/locks") as f:
            return [line for line in f if where in line.split()]

    def rewrite_in_place(self, name):
        """Changes bytes in the middle of a file and keeps its size, as
        `dd conv=notrunc` from another process does, once the clock has
        moved past the file's stamps."""
        self.wait_past_stamp(self.path(name))
        size = os.path.getsize(self.path(name))
        with open(self.path(name), "r+b") as f:
            f.seek(size // 2)
            f.write(pattern(min(4096, size - size // 2), 9))
        self.assertEqual(os.path.getsize(self.path(name)), size)

    def test_a_source_that_changes_after_it_was_measured(self):
        """Under the seam no source stays open: each is opened again for its
        copy and must still be the file measured, and deliver its bytes;
        once they are read, it must still be as measured. The old image
        stays, and the run changes no input: each holds what it held, the
        changed one what the change left."""
        with_mbr = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "small.bin" ""\nf "big.bin" ""\n'
        in_place = with_mbr.replace('r "mbr.bin"\n', "")
        with_parts = with_mbr + 'partition "part.bin" linux\nraw "blob.bin" 1024\n'
        parts_in_place = with_parts.replace('r "mbr.bin"\n', "")
        cases = [
            # definition, hold, while held, the file the run must stop at, the
            # output afterwards. Reads: the boot sector, the MBR file, the
            # backup's sectors, small.bin, big.bin in 4 MiB chunks
            (with_mbr, "write:1", lambda: os.rename(self.path("same.bin"), self.path("small.bin")), "small.bin",
             "old"),
            (with_mbr, "write:1", lambda: os.rename(self.path("other.bin"), self.path("small.bin")), "small.bin",
             "old"),
            (with_mbr, "read:4", lambda: os.truncate(self.path("small.bin"), 1500), "small.bin", "old"),  # on the stack
            (with_mbr, "read:6", lambda: os.truncate(self.path("big.bin"), 6 << 20), "big.bin", "old"),  # chunked
            # rewritten at its size while it is read: in its one read, and
            # between two chunks, where the image would hold both versions
            (with_mbr, "read:4", lambda: self.rewrite_in_place("small.bin"), "small.bin", "old"),
            (with_mbr, "read:6", lambda: self.rewrite_in_place("big.bin"), "big.bin", "old"),
            # in place, without an MBR file to read, the same between two
            # chunks: the image holds what was written up to there
            (in_place, "read:5", lambda: self.rewrite_in_place("big.bin"), "big.bin", "partial"),
            # a partition's and a raw blob's source, measured before the
            # first write and held against that at their copy
            (with_parts, "write:1", lambda: os.truncate(self.path("part.bin"), 6 << 20), "part.bin", "old"),
            (with_parts, "write:1", lambda: self.rewrite_in_place("part.bin"), "part.bin", "old"),
            (with_parts, "write:1", lambda: os.truncate(self.path("blob.bin"), 10), "blob.bin", "old"),
            (parts_in_place, "write:1", lambda: os.truncate(self.path("part.bin"), 6 << 20), "part.bin", "partial"),
        ]
        for definition, fault, change, name, left in cases:
            with self.subTest(fault=fault, name=name, left=left):
                self.old_image()
                self.write("small.bin", pattern(3000, 5))
                self.write("big.bin", pattern(10 << 20, 6))
                self.write("same.bin", pattern(3000, 7))
                self.write("other.bin", pattern(2999, 8))
                self.write("part.bin", pattern(10 << 20, 11))
                self.write("blob.bin", pattern(3000, 12))
                proc = self.hold(definition, fault)
                if fault.startswith("read"):
                    self.assertIn(self.path(name), self.open_files(proc), "held in the copy")
                change()
                # the inputs as the change left them; not the new image, which
                # has a name until its run ends where the host has no unnamed files
                before = {name: data for name, data in self.snapshot().items() if not name.startswith(".disk.img.")}
                open(self.release, "w").close()
                run = self.finish(proc)
                os.remove(self.release)
                self.assertEqual(run.rc, FAILED, run.out)
                self.assertTrue(run.out.endswith(BOOT_LINES_UNSIZED + f"could not read {name}\n"), run.out)
                self.assertEqual(self.output_state(), left)
                self.assertEqual(self.snapshot(), before, "an input changed")

    def test_a_partition_rewritten_during_its_copy(self):
        """A partition's source is held against its measure once its bytes
        are read as well: rewritten at its size after its first chunk, the
        image would hold two versions of it. The run stops at it and the old
        image stays."""
        definition = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "small.bin" ""\npartition "part.bin" linux\n'
        self.write("small.bin", pattern(3000, 5))
        self.write("part.bin", pattern(10 << 20, 11))
        # the read of its first chunk: the first hold with part.bin open
        first = None
        for n in range(1, 30):
            self.old_image()
            proc = self.hold(definition, f"read:{n}")
            reached = self.path("part.bin") in self.open_files(proc)
            proc.terminate()
            self.assertEqual(ended(proc), -signal.SIGTERM)
            if reached:
                first = n
                break
        self.assertIsNotNone(first, "part.bin is never read")
        self.old_image()
        proc = self.hold(definition, f"read:{first + 1}")
        self.assertIn(self.path("part.bin"), self.open_files(proc), "held in the copy")
        self.rewrite_in_place("part.bin")
        before = {name: data for name, data in self.snapshot().items() if not name.startswith(".disk.img.")}
        open(self.release, "w").close()
        run = self.finish(proc)
        self.assertEqual(run.rc, FAILED, run.out)
        self.assertTrue(run.out.endswith(BOOT_LINES_UNSIZED + "could not read part.bin\n"), run.out)
        self.assertEqual(self.output_state(), "old")
        self.assertEqual(self.snapshot(), before, "an input changed")
        self.assertEqual(self.hidden(), [])

    def test_outputs_that_are_no_regular_file(self):
        cases = [
            # output, with an mbr line, last line, what the output is afterwards
            ("/dev/full", True, "could not copy 'mbr.bin' to '/dev/full'\n", "char"),
            ("fifo", True, "could not copy 'mbr.bin' to 'fifo'\n", "fifo"),
            ("adir", True, "could not copy 'mbr.bin' to 'adir'\n", "dir"),
            ("/dev/full", False, "could not write /dev/full\n", "char"),
            ("fifo", False, "could not write fifo\n", "fifo"),
            # devices that take every write and keep none: refused before the
            # first, as no place for an image
            ("/dev/null", False, "could not write /dev/null\n", "char"),
            ("/dev/zero", False, "could not write /dev/zero\n", "char"),
        ]
        kinds = {"char": stat.S_ISCHR, "fifo": stat.S_ISFIFO, "dir": stat.S_ISDIR}
        for out, with_mbr, line, kind in cases:
            with self.subTest(out=out, mbr=with_mbr):
                definition = BASE.replace("disk.img", out)
                if not with_mbr:
                    definition = definition.replace('r "mbr.bin"\n', "")
                rc, printed = self.run_case(definition)
                self.assertEqual(rc, FAILED)
                self.assertTrue(printed.endswith(line), printed)
                self.assertTrue(kinds[kind](os.stat(out if out.startswith("/") else self.path(out)).st_mode))
        self.assertEqual(os.listdir(self.path("adir")), [])

    def test_a_full_file_system(self):
        # One large file copied alone; and small ones, whose bytes gather in
        # runs written in one call each (one a directory), so that a run
        # finds no room for its bytes halfway.
        small = "".join(f'f "s{i:03d}.bin" "d{i % 3}"\n' for i in range(300))
        cases = [("one large file", ""), ("runs of small files", small)]
        for i in range(300):
            self.write(f"s{i:03d}.bin", pattern(3000, i))
        self.write("a.bin", pattern(1024 * 1024, 2))
        for name, more in cases:
            with self.subTest(name):
                mnt = self.path("small")
                os.mkdir(mnt)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND).returncode != 0:
                    self.skipTest("this machine does not let the tests mount a small tmpfs")
                try:
                    definition = BASE.replace("disk.img", "small/disk.img")
                    if more:
                        definition = definition.replace('f "a.bin" "x"\n', "") + more
                    rc, out = self.run_case(definition)
                    self.assertEqual(rc, FAILED)
                    # the run's lines, then the failure's, once
                    self.assertIn("file: s299.bin\n" if more else "file: b.bin\n", out)
                    self.assertTrue(out.endswith("FirstDataSector * 512 = 000A0400\n"
                                                 "could not write small/disk.img\n"), out)
                    self.assertEqual(out.count("could not write"), 1, out)
                    self.assertEqual(os.listdir(mnt), [], "the unfinished image is gone")
                finally:
                    subprocess.run(["umount", mnt], check=True, timeout=BOUND)
                    os.rmdir(mnt)

    def test_a_block_device_has_its_bytes_when_the_run_ends(self):
        # A loop device over a sparse file on a small tmpfs: the device takes
        # every write into its cache, and only the flush at the end finds out
        # whether the file system under it has room for them; closing the
        # device would write them out too, but reports nothing.
        # what the device must hold: the same run in place over a file of zeros
        self.write("disk.img", b"")
        os.truncate(self.path("disk.img"), 80 * 1024 * 1024)
        self.write("a.bin", pattern(1024 * 1024, 2))
        inplace = BASE.replace('r "mbr.bin"\n', "")
        rc, printed = self.run_case(inplace)
        self.assertEqual(rc, 0)
        cases = [
            # tmpfs size, exit status, last line
            ("16m", 0, None),
            ("256k", FAILED, "could not write {dev}\n"),
        ]
        for size, status, last in cases:
            with self.subTest(size=size):
                mnt = self.path("small")
                os.mkdir(mnt)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mnt],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND).returncode != 0:
                    self.skipTest("this machine does not let the tests mount a small tmpfs")
                try:
                    backing = os.path.join(mnt, "backing")
                    with open(backing, "wb") as f:
                        f.truncate(80 * 1024 * 1024)
                    losetup = subprocess.run(["losetup", "-f", "--show", backing], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, timeout=BOUND)
                    if losetup.returncode != 0:
                        self.skipTest("this machine does not let the tests set up a loop device")
                    dev = losetup.stdout.decode().strip()
                    try:
                        rc, out = self.run_case(inplace.replace("disk.img", dev))
                    finally:
                        subprocess.run(["losetup", "-d", dev], check=True, timeout=BOUND)
                    self.assertEqual(rc, status, out)
                    # the lines of the run into the file, and the failure's
                    self.assertEqual(out, printed.replace("disk.img", dev) + (last.format(dev=dev) if last else ""))
                    if status == 0:
                        # the device holds, byte for byte, what the file got
                        with open(backing, "rb") as got, open(self.path("disk.img"), "rb") as want:
                            self.assertTrue(got.read() == want.read(), "the device differs from the file")
                finally:
                    subprocess.run(["umount", mnt], check=True, timeout=BOUND)
                    os.rmdir(mnt)

    def test_a_device_too_small_for_the_image(self):
        """A disk written in place is measured before anything is written:
        one shorter than the image is refused with one line and keeps every
        byte; one of the image's length gets what a regular file of that
        length gets. A regular file shorter than the image grows to it."""
        inplace = BASE.replace('r "mbr.bin"\n', "")
        tables = {"mbr": (inplace, FULL_LENGTH), "gpt": (inplace.replace("s 64\n", "s 64\ngpt\n"),
                                                          FULL_LENGTH + 33 * 512)}
        cases = [
            # table, the disk's length less the image's, a device or a regular file
            ("mbr", -(FULL_LENGTH - (50 << 20)), "device"),
            ("gpt", -(FULL_LENGTH + 33 * 512 - (50 << 20)), "device"),
            ("mbr", -512, "device"),
            ("gpt", -512, "device"),
            ("mbr", 0, "device"),
            ("gpt", 0, "device"),
            ("gpt", -(FULL_LENGTH + 33 * 512 - (50 << 20)), "file"),
        ]
        for table, short, kind in cases:
            with self.subTest(table=table, short=short, kind=kind):
                definition, length = tables[table]
                old = pattern(length + short, 8)
                # named so that the run's checks of the inputs leave it out
                backing = self.write("disk.img.backing", old)
                self.write("disk.img", old)
                rc, printed = self.run_case(definition)  # the same run into a regular file
                self.assertEqual(rc, 0, printed)
                into_file = self.read("disk.img")
                self.assertEqual(len(into_file), length if short < 0 else len(old), "a regular file grows")
                if kind == "file":
                    continue
                dev = self.loop_device(backing)
                rc, out = self.run_case(definition.replace("disk.img", dev))
                if short < 0:
                    self.assertEqual(rc, FAILED, out)
                    self.assertEqual(out, printed.replace("disk.img", dev).split("FirstDataSector")[0] +
                                     f"device too small {dev}\n")
                    self.assertTrue(self.read("disk.img.backing") == old, "the disk keeps every byte")
                else:
                    self.assertEqual((rc, out), (0, printed.replace("disk.img", dev)))
                    self.assertTrue(self.read("disk.img.backing") == into_file, "not what the file got")
                self.detach_loop(dev)

    def test_a_device_of_another_sector_size(self):
        """The partition table's LBAs and the volume's sectors count the
        disk's own logical sectors: onto a disk whose sectors are not the
        definition's, the run is refused with one line before anything is
        written, and the disk keeps every byte. Onto a disk of the
        definition's sector size it builds, and sfdisk and sgdisk read the
        table on the disk itself."""
        inplace = BASE.replace('r "mbr.bin"\n', "")
        cases = [
            # the definition's sector line, the disk's logical sector size, its table
            ("", 4096, ""),
            ("", 4096, "gpt\n"),
            ("sector 4096\n", 512, ""),
            ("sector 4096\n", 512, "gpt\n"),
            ("", 512, "gpt\n"),
            ("sector 4096\n", 4096, ""),
            ("sector 4096\n", 4096, "gpt\n"),
        ]
        for sector, disk_sector, table in cases:
            with self.subTest(sector=sector, disk_sector=disk_sector, table=table):
                definition = inplace.replace("s 64\n", f"s 64\n{sector}{table}")
                wanted = 4096 if sector else 512
                # old bytes where a table, a boot sector or a FAT would go, at
                # both ends of a disk that holds the image of either size
                length = 300 << 20
                for name in ("disk.img.backing", "disk.img"):  # the backing left out of the inputs' checks by its name
                    with open(self.path(name), "wb") as f:
                        f.write(pattern(4 << 20, 8))
                        f.seek(length - (4 << 20))
                        f.write(pattern(4 << 20, 9))
                backing = self.path("disk.img.backing")
                old = self.read("disk.img.backing")
                rc, printed = self.run_case(definition)  # the same run into a regular file
                self.assertEqual(rc, 0, printed)
                dev = self.loop_device(backing, "--sector-size", str(disk_sector))
                rc, out = self.run_case(definition.replace("disk.img", dev))
                if disk_sector == wanted:
                    self.assertEqual((rc, out), (0, printed.replace("disk.img", dev)))
                    read = self.sfdisk(dev)
                    self.assertEqual((read["label"], read.get("sectorsize", 512)),
                                     ("gpt" if table else "dos", disk_sector))
                    self.assertEqual(read["partitions"][0]["start"] * disk_sector, 65536)
                    if table:
                        verify = subprocess.run(["sgdisk", "-v", dev], stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT, timeout=BOUND)
                        self.assertIn(b"No problems found", verify.stdout, verify.stdout.decode())
                else:
                    self.assertEqual(rc, FAILED, out)
                    self.assertEqual(out, printed.replace("disk.img", dev).split("FirstDataSector")[0] +
                                     f"device sector size {disk_sector} is not {wanted} {dev}\n")
                    self.assertTrue(self.read("disk.img.backing") == old, "the disk keeps every byte")
                self.detach_loop(dev)

    def copy_for_nobody(self, program, name):
        """A copy of `program` in tool/ of the scratch directory, which the
        ordinary user may enter, wherever the clone lies. A wrapper of one
        exec line (a cross stage's emulator or Wine) gets copies of the
        files it names by absolute path, which may lie in the clone too."""
        os.makedirs(self.path("tool"), exist_ok=True)
        os.chmod(self.path("tool"), 0o755)
        copy = self.path(os.path.join("tool", name))
        with open(program, "rb") as f:
            text = f.read()
        if text.startswith(b"#!"):
            lines = text.decode().splitlines()
            execs = [n for n, line in enumerate(lines) if line.startswith("exec ")]
            self.assertEqual(len(execs), 1, f"{program}: a wrapper of one exec line")
            words = shlex.split(lines[execs[0]])
            for n, word in enumerate(words):
                if os.path.isabs(word) and os.path.isfile(word):
                    words[n] = self.copy_for_nobody(word, f"{name}.{n}")
            lines[execs[0]] = " ".join('"$@"' if w == "$@" else shlex.quote(w) for w in words)
            with open(copy, "w") as f:
                f.write("\n".join(lines) + "\n")
        else:
            shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        return copy

    def as_nobody(self, definition):
        os.chmod(self.dir, 0o755)
        for name in os.listdir(self.dir):
            os.chmod(self.path(name), 0o755 if os.path.isdir(self.path(name)) else 0o644)
        tool = self.copy_for_nobody(FAULTY, "mkfatimg-copy")
        self.write("d", definition.encode())
        before, names = self.snapshot(), sorted(os.listdir(self.dir))
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "d"],
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.snapshot(), before, "an input changed")
        self.assertEqual(sorted(os.listdir(self.dir)), names, "a stray file")
        return proc.returncode, proc.stdout.decode()

    def test_permissions_as_an_ordinary_user(self):
        os.mkdir(self.path("ro"))
        os.chmod(self.path("ro"), 0o555)
        rc, out = self.as_nobody(BASE.replace("disk.img", "ro/disk.img"))
        self.assertEqual(rc, FAILED)
        self.assertTrue(out.endswith("could not copy 'mbr.bin' to 'ro/disk.img'\n"), out)
        self.assertEqual(os.listdir(self.path("ro")), [], "nothing made there")

        self.write("disk.img", b"old")
        os.chmod(self.path("disk.img"), 0o444)
        rc, out = self.as_nobody(BASE.replace('r "mbr.bin"\n', ""))
        os.chmod(self.path("disk.img"), 0o644)
        self.assertEqual(rc, FAILED)
        self.assertTrue(out.endswith("could not open disk.img\n"), out)
        self.assertEqual(self.read("disk.img"), b"old")


class Resources(ToolTest):
    """Limits on what the process may hold: a run either builds the image it
    builds without them, with the same lines, or ends with the one line that
    names what ran out, status 255 and nothing on standard error. The same
    on every run."""

    def setUp(self):
        super().setUp()
        self.standard_inputs()
        for d in range(20):
            os.makedirs(self.path(f"s/d{d}"))
            for f in range(100):
                self.write(f"s/d{d}/f{f}", pattern((d * 100 + f) * 37 % 9000 + 1, d * 100 + f))
        self.modes = {"mbr": 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ntree "s" "s"\n',
                      "inplace": 'b "boot.bin"\no "disk.img"\ntree "s" "s"\n'}
        self.reference = {}
        for mode, definition in self.modes.items():
            rc, out, image = self.limited(mode, None)
            self.assertEqual(rc, 0, out)
            self.reference[mode] = (out, image)

    def limited(self, mode, setlimit, tool=TOOL, env=None):
        """A run of the definition of `mode` over the old image, with
        `setlimit` called in the child before the tool starts: its status,
        its lines and the image it leaves. A mode "M+depfile" is M's run
        with a dependency file, disk.d, which it leaves only when it built
        the image."""
        definition, depfile = mode.split("+")[0], mode.endswith("+depfile")
        self.write("disk.img", OLD_IMAGE)
        self.write("d", self.modes[definition].encode())
        if os.path.exists(self.path("disk.d")):
            os.remove(self.path("disk.d"))
        args = ["--depfile", "disk.d", "d"] if depfile else ["d"]
        proc = subprocess.run([tool, *args], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, preexec_fn=setlimit, env=env, timeout=BOUND)
        self.assertEqual(proc.stderr, b"")
        if depfile:
            self.assertEqual(os.path.exists(self.path("disk.d")), proc.returncode == 0, mode)
        return proc.returncode, proc.stdout.decode(), self.read("disk.img")

    def outcome(self, mode, setlimit, line):
        """"built" for the reference image and lines, "stopped" for a run
        that ends with `line` after the reference's first lines. A run that
        stops before the cluster walk leaves the old image as it was; in
        place, one that stops in the walk leaves it partly written, at its
        own size, as any failure there does."""
        rc, out, image = self.limited(mode, setlimit)
        ref_out, ref_image = self.reference[mode.split("+")[0]]  # the same with a dependency file
        if rc == 0:
            self.assertEqual(out, ref_out)
            self.assertTrue(image == ref_image, "not the image built without the limit")
            return "built"
        self.assertEqual(rc, FAILED, out)
        self.assertTrue(out.endswith(line), out)
        self.assertTrue(ref_out.startswith(out[:-len(line)]), out)
        if mode.startswith("inplace") and "FirstDataSector" in out:
            self.assertPartlyWritten(image, ref_image)
        else:
            self.assertTrue(image == OLD_IMAGE, "the old image changed")
        return "stopped"

    def assertPartlyWritten(self, image, ref_image):
        """Each byte of `image` is the old image's (zero past its end) or
        the one the finished run writes there."""
        self.assertGreaterEqual(len(image), len(OLD_IMAGE))
        self.assertLessEqual(len(image), len(ref_image))
        old = OLD_IMAGE.ljust(len(image), b"\0")
        block = 4096
        for at in range(0, len(image), block):
            got, ref, was = (b[at:at + block] for b in (image, ref_image, old))
            if got != ref and got != was:
                for i, byte in enumerate(got):
                    self.assertIn(byte, (ref[i], was[i]), f"byte {at + i}")

    @staticmethod
    def rlimit(resource_, value):
        return lambda: resource.setrlimit(resource_, (value, value))

    def test_a_low_limit_on_open_files(self):
        """One file at a time needs two descriptors beside the standard ones
        in place, three with an MBR file, one more with a dependency file:
        from there up every limit builds the image; below it the run stops
        with the same line every time, before anything is written."""
        lines = {}
        modes = (("inplace", 2), ("mbr", 3), ("inplace+depfile", 3), ("mbr+depfile", 4))
        # the sanitizers check an object's type through a pipe of their own:
        # below two descriptors free beside the definition file their report
        # ends the run
        least = 6 if SANITIZED else 4
        for mode, needed in modes:
            for n in range(least, 3 + needed + 12):
                limit = self.rlimit(resource.RLIMIT_NOFILE, n)
                first = self.outcome(mode, limit, "too many open files\n")
                self.assertEqual(first, "built" if n >= 3 + needed else "stopped", f"{mode} at {n}")
                again = self.limited(mode, limit)
                self.assertEqual(self.limited(mode, limit)[:2], again[:2], f"{mode} at {n}: not the same twice")
                if first == "stopped":
                    lines.setdefault(mode, set()).add(again[1])
                    self.assertNotIn("mintotalclus", again[1])
            # every run that stopped printed the same lines
            self.assertEqual(len(lines.get(mode, {""})), 1, mode)
        self.assertEqual(set(lines), {mode for mode, needed in modes if 3 + needed > least})

    def test_no_thread_may_start(self):
        """A cap of one process for the user: the run reads one file at a
        time and builds the same image with the same lines. Root may start
        any number, so as root the run is another user's."""
        tool = TOOL
        env = dict(os.environ)
        # the sanitizers' leak check starts a thread of its own at the end
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        asroot = os.getuid() == 0
        if asroot:
            tool = self.path("mkfatimg-copy")
            shutil.copy(TOOL, tool)
            os.chmod(self.dir, 0o755)
            for top, dirs, files in os.walk(self.dir):
                for name in dirs + files:
                    os.chown(os.path.join(top, name), 65534, 65534)
            os.chown(self.dir, 65534, 65534)

        def onethread():
            if asroot:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        # the cap holds: a shell under it cannot start a second process
        probe = subprocess.run(["sh", "-c", "true & wait"], preexec_fn=onethread, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=BOUND)
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn(b"fork", probe.stderr)
        for mode in self.modes:
            rc, out, image = self.limited(mode, onethread, tool, env)
            self.assertEqual((rc, out), (0, self.reference[mode][0]), mode)
            self.assertTrue(image == self.reference[mode][1], f"{mode}: not the image built with threads")

    def test_memory_that_runs_out(self):
        """From the least address space in which the tool starts with the
        C++ run time's reserve for exceptions, in steps of 256 KiB: each run
        builds the image or ends with "out of memory". Below that reserve
        (which the run time takes before main, and goes without where it
        cannot) no exception can be thrown at all, "out of memory" among
        them."""
        if SANITIZED:
            self.skipTest("AddressSanitizer reserves its shadow memory beyond any such limit")
        space = 4 << 20
        while True:
            self.write("disk.img", OLD_IMAGE)
            probe = subprocess.run([TOOL, "d"], cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, preexec_fn=self.rlimit(resource.RLIMIT_AS, space),
                                   timeout=BOUND)
            if probe.returncode in (0, FAILED) and b"terminate called" not in probe.stderr:
                break
            space += 256 << 10
            self.assertLess(space, 1 << 30, "the tool does not start")
        for mode in self.modes:
            outcomes = []
            limit = space
            while not outcomes or outcomes[-1] != "built":
                outcomes.append(self.outcome(mode, self.rlimit(resource.RLIMIT_AS, limit), "out of memory\n"))
                limit += 256 << 10
            self.assertIn("stopped", outcomes, mode)


class OddDefinitions(ToolTest):
    def test_nul_bytes_do_not_shorten_a_path(self):
        self.standard_inputs()
        self.write("a", b"the file a")
        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\nf "a\0.bin" ""\n',
                            defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith("file: a\ncould not open a\n"), run.out)

        run = self.run_tool("d", definition='r "mbr.bin"\nb "boot.bin"\no "disk\0.img"\n', defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith("could not copy 'mbr.bin' to 'disk'\n"), run.out)
        self.assertFalse(os.path.exists(self.path("disk")))

    def test_a_line_of_a_megabyte(self):
        self.standard_inputs()
        junk = "x" * (1 << 20)
        run = self.run_tool("d", definition=f'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns 64 {junk}\n', defname="d")
        self.assertEqual(run.rc, 0)
        self.assertIn("size: 64 mb\n", run.out)
        run = self.run_tool("d", definition=f'r "mbr.bin"\nb "boot.bin"\no "{junk}"\n', defname="d")
        self.assertEqual(run.rc, FAILED)
        self.assertTrue(run.out.endswith(f"dataclus = 0xFFF5\ncould not copy 'mbr.bin' to '{junk}'\n"))

    def test_a_definition_of_200000_lines(self):
        self.standard_inputs()
        lines = ['r "mbr.bin"\n', 'b "boot.bin"\n', 'o "disk.img"\n']
        lines += [f'f "{path}" "d{n % 200}"\n' for n, path in enumerate(self.aliases(200000, b"x"))]
        run = self.run_tool("d", definition="".join(lines), defname="d")
        self.assertEqual(run.rc, 0, run.out[-300:])
        # one cluster for every file, 7 for the root, 32 for each directory of 1002 records
        self.assertIn("mintotalclus = 0x%X\n" % (200000 + 7 + 200 * 32), run.out)
        self.assert_fsck_clean(self.path("disk.img"))


if __name__ == "__main__":
    unittest.main()
