"""The disk's placement: a partition larger than its file, one at an
offset, a disk of a given size whose last partition takes the rest, and
under an MBR logical partitions behind a chain of EBRs. Each disk of the
table is judged by util-linux's sfdisk, fdisk, partx and blkid, by GNU
parted, and by Linux's own partition parser under QEMU, which also grows an
ext4 image with resize2fs to fill its partition and checks it with e2fsck."""

import hashlib
import json
import os
import re
import struct
import subprocess
import unittest

import test_linux
import test_parts
from harness import BOUND, ToolTest, data_extents, pattern

MIB = 1 << 20
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
# the smallest FAT32 volume (no size line) at sector 2048: 132,202 sectors,
# so that the first further partition starts at 135,168
VOLUME = (2048, 132202)


def most_logical():
    """The partitions of a volume and 58 partitions of 1 KiB under an MBR:
    two primary ones on the boundaries after the volume, then the extended
    partition and 56 logical ones, numbered up to 60, the most fdisk reads,
    each EBR on a boundary and its partition on the next."""
    parts = [(1, *VOLUME, "b"), (2, 135168, 2, "83"), (3, 137216, 2, "83")]
    ebr = 139264
    logical = []
    for number in range(5, 61):
        logical.append((number, ebr + 2048, 2, "83"))
        ebr += 4096
    extended = (4, 139264, logical[-1][1] + 2 - 139264, "f")
    return parts + [extended] + logical


# name: the definition's lines after its volume, the sector size, the disk's
# length (None: as the partitions need), and every partition as sfdisk lists
# it: number, first sector, sectors, type (the extended one included)
CASES = {
    "sized": ('partition "root.ext4" linux "rootfs" size 1G\n', 512, None,
              [(1, *VOLUME, "b"), (2, 135168, 2097152, "83")]),
    "offset": ('partition "p.bin" linux offset 200M\npartition - swap 4M\n', 512, None,
               [(1, *VOLUME, "b"), (2, 409600, 196, "83"), (3, 411648, 8192, "82")]),
    "rest": ('partition - swap 4M\npartition "p.bin" linux size rest\ndisksize 512M\n', 512, 512 * MIB,
             [(1, *VOLUME, "b"), (2, 135168, 8192, "82"), (3, 143360, 1048576 - 143360, "83")]),
    "gptrest": ('gpt\npartition "root.ext4" linux "root" size 64M\npartition - linux rest "data"\ndisksize 2G\n',
                512, 2 << 30,
                [(1, *VOLUME, ESP), (2, 135168, 131072, LINUX), (3, 266240, 4194304 - 33 - 266240, LINUX)]),
    # past 2 TiB, which a GPT describes and an MBR does not
    "gpt3t": ("gpt\npartition - linux rest\ndisksize 3T\n", 512, 3 << 40,
              [(1, *VOLUME, ESP), (2, 135168, (3 << 31) - 33 - 135168, LINUX)]),
    "logical": ('partition "root.ext4" linux\npartition - swap 1M\npartition "p.bin" 0x0c\npartition - linux 2M\n',
                512, None,
                [(1, *VOLUME, "b"), (2, 135168, 32768, "83"), (3, 167936, 2048, "82"), (4, 169984, 10240, "f"),
                 (5, 172032, 196, "c"), (6, 176128, 4096, "83")]),
    "logicalrest": ('partition - linux 1M\npartition - linux 1M\npartition - swap 1M\n'
                    'partition "p.bin" 0x83 offset 300M\npartition - linux rest\ndisksize 1G\n', 512, 1 << 30,
                    [(1, *VOLUME, "b"), (2, 135168, 2048, "83"), (3, 137216, 2048, "83"),
                     (4, 139264, 2097152 - 139264, "f"), (5, 141312, 2048, "82"), (6, 614400, 196, "83"),
                     (7, 618496, 2097152 - 618496, "83")]),
    "most": ("partition - linux 1K\n" * 58, 512, None, most_logical()),
    # 4 KiB sectors: the volume at sector 256, every place in 4 KiB sectors
    "logical4k": ("sector 4096\npartstart 256\n" + "partition - linux 1M\n" * 4 + "disksize 512M\n", 4096, 512 * MIB,
                  None),
}


class Placement(ToolTest):
    # the partition tests' judges and the Linux test's boot, borrowed
    judge = test_parts.Parts.judge
    blkid_partitions = test_parts.Parts.partitions
    initramfs = test_linux.LinuxReads.initramfs
    boot_linux = test_linux.LinuxReads.boot_linux
    libraries = staticmethod(test_linux.LinuxReads.libraries)

    def setUp(self):
        super().setUp()
        self.standard_inputs()
        self.write("p.bin", pattern(100000, 5))
        self.files, self.links, self.dirs = self.ext4_tree()
        self.make_ext4("ext4", size="16M")

    def build(self, name, mbr=True, out=None):
        lines, sector, _, _ = CASES[name]
        out = out or name + ".img"
        head = ('r "mbr.bin"\n' if mbr else "") + f'b "boot.bin"\no "{out}"\n'
        if "partstart" not in lines:
            head += "partstart 2048\n"
        run = self.run_tool("--map", out + ".json", "--bmap", out + ".bmap", name + ".fatdef",
                            definition=head + lines, defname=name + ".fatdef")
        self.assertEqual(run.rc, 0, run.out)
        return self.path(out)

    def device(self, image, sector):
        """The image, or for 4 KiB sectors a read-only loop device of them,
        as the judges read it."""
        if sector == 512:
            return image
        return self.loop_device(image, "--read-only", "--sector-size", str(sector))

    def entries(self, image):
        """sfdisk's entries of `image`, without its name."""
        return [{k: v for k, v in p.items() if k != "node"} for p in self.sfdisk(image)["partitions"]]

    def expected(self, name, image):
        """The case's partitions, and for the 4 KiB case the rule's: the
        volume at 256, two primary ones after it on the 1 MiB (256-sector)
        boundaries, the logical ones each a boundary after its EBR, the
        last on the disk's end."""
        _, sector, _, parts = CASES[name]
        if parts is not None:
            return parts
        volume = self.sfdisk(self.device(image, sector))["partitions"][0]
        first = -(-(volume["start"] + volume["size"]) // 256) * 256
        return [(1, volume["start"], volume["size"], "b"), (2, first, 256, "83"), (3, first + 256, 256, "83"),
                (4, first + 512, 1024, "f"), (5, first + 768, 256, "83"), (6, first + 1280, 256, "83")]

    def test_every_judge_reads_every_disk(self):
        for name, (lines, sector, disksize, _) in CASES.items():
            with self.subTest(name):
                image = self.build(name)
                dev = self.device(image, sector)
                expected = self.expected(name, image)
                gpt = "gpt" in lines
                self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", dev))
                table = self.sfdisk(dev)
                self.assertEqual(table["label"], "gpt" if gpt else "dos")
                self.assertEqual(table.get("sectorsize", 512), sector)
                listed = [(int(p["node"][len(dev):].lstrip("p")), p["start"], p["size"], p["type"])
                          for p in table["partitions"]]
                self.assertEqual(listed, expected)
                size = os.path.getsize(image)
                if disksize:
                    self.assertEqual(size, disksize)
                else:
                    self.assertEqual(size, max(s + n for _, s, n, _ in expected) * sector)
                if gpt:
                    self.assertIn("No problems found.", self.judge("sgdisk", "-v", dev))
                    self.assertEqual(table["lastlba"], size // sector - 34)

                # fdisk: each partition's start, end and size, the extended
                # one by its name
                listing = self.judge("fdisk", "-l", dev)
                for number, start, sectors, kind in expected:
                    row = rf"\n{re.escape(dev)}p?{number} +(\* +)?{start} +{start + sectors - 1} +{sectors} "
                    self.assertRegex(listing, row, number)
                    if kind == "f":
                        self.assertRegex(listing, row + r".*W95 Ext'd \(LBA\)\n")

                # parted: primary, extended and logical ones in 512-byte or
                # 4 KiB sectors
                printed = self.judge("parted", "-s", dev, "unit", "s", "print")
                rows = re.findall(r"^ *(\d+) +(\d+)s +(\d+)s +(\d+)s(?: +(primary|extended|logical))?", printed, re.M)
                self.assertEqual([(int(n), int(s), int(z)) for n, s, _, z, _ in rows],
                                 [(n, s, z) for n, s, z, _ in expected], printed)
                if not gpt:
                    self.assertEqual([kind for *_, kind in rows],
                                     ["primary" if n < 4 else "extended" if n == 4 and k == "f" else "logical"
                                      for n, _, _, k in expected], printed)

                # blkid on partx's partitions of a loop device: each logical
                # one by its number, offset and size
                found = self.blkid_partitions(image) if sector == 512 else {}
                for number, start, sectors, kind in expected if sector == 512 else ():
                    entry = found[number]
                    self.assertEqual((entry["PART_ENTRY_NUMBER"], entry["PART_ENTRY_OFFSET"],
                                      entry["PART_ENTRY_SIZE"]), (str(number), str(start), str(sectors)))
                    self.assertEqual(entry["PART_ENTRY_TYPE"], kind.lower() if gpt else "0x" + kind)
                if sector == 512:
                    self.assertEqual(sorted(found), [n for n, *_ in expected])
                    self.assertEqual(found[1]["TYPE"], "vfat")

                # the map: every partition but the extended one, by the number readers give it
                with open(image + ".json") as f:
                    mapped = json.load(f)["partitiontable"]["partitions"]
                self.assertEqual([(p["number"], p["start"], p["length"]) for p in mapped],
                                 [(n, s, z) for n, s, z, k in expected if k != "f"])
                # the block map holds every EBR sector: what a flashed card needs
                with open(image + ".bmap") as f:
                    bmap = f.read()
                runs = [(int(a), int(b or a)) for a, b in re.findall(r">\s*(\d+)(?:-(\d+))?\s*<", bmap)]
                for number, start, _, kind in expected:
                    if number > 4 and not gpt:
                        ebr = start - MIB // sector  # a boundary before its partition
                        block = ebr * sector // 4096
                        self.assertTrue(any(a <= block <= b for a, b in runs), (number, block))
                self.assert_fsck_clean(image, offset=VOLUME[0] * 512 if sector == 512 else expected[0][1] * sector)

    def test_a_partition_larger_than_its_file_reads_as_zeros_after_it(self):
        """The file's bytes at the partition's start and zeros after them;
        a new image keeps that part a hole, and written in place over old
        bytes the same part reads as zeros, while the gaps keep theirs."""
        image = self.build("sized")
        start, length = 135168 * 512, 2097152 * 512
        size = os.path.getsize(self.path("root.ext4"))
        with open(image, "rb") as f, open(self.path("root.ext4"), "rb") as src:
            f.seek(start)
            self.assertTrue(f.read(size) == src.read())
        # but for the image's last byte, which gives it its length
        self.assertEqual([e for e in data_extents(image) if e[1] > start + size and e[0] < start + length - 4096], [],
                         "the rest of the partition is a hole")
        self.assert_ext4_clean(image, 2)

        # in place over old bytes: patches of them inside the partition past
        # its file, and in the gap before it and after it
        old = pattern(64 * 1024, 11)
        inside = (start + size + 1000, start + length // 2, start + length - len(old))
        outside = (VOLUME[0] * 512 + VOLUME[1] * 512, start + length)
        with open(self.path("inplace.img"), "wb") as f:
            f.truncate(start + length + 4 * MIB)
            for at in inside + outside:
                f.seek(at)
                f.write(old)
        self.build("sized", mbr=False, out="inplace.img")
        with open(self.path("inplace.img"), "rb") as f:
            for at in inside:
                f.seek(at)
                patch = f.read(len(old))
                self.assertEqual(patch.count(0), len(patch), f"old bytes in the partition at {at}")
            for at in outside:
                f.seek(at)
                self.assertTrue(f.read(len(old)) == old, f"the bytes at {at} outside every partition are kept")
        self.assertEqual(os.path.getsize(self.path("inplace.img")), start + length + 4 * MIB,
                         "a longer file keeps its length")
        self.assertEqual(self.entries(self.path("inplace.img")), self.entries(image))

    def test_logical_partitions_written_in_place_keep_the_gaps(self):
        """In place, each EBR sector is the table's, whole; the rest of each
        gap keeps its old bytes; the table reads as in a new image."""
        image = self.build("logical")
        old = pattern(os.path.getsize(image), 12)
        self.write("inplace.img", old)
        self.build("logical", mbr=False, out="inplace.img")
        with open(image, "rb") as f:
            new = f.read()
        data = self.read("inplace.img")
        self.assertEqual(self.entries(self.path("inplace.img")), self.entries(image))
        for ebr in (169984, 174080):
            at = ebr * 512
            self.assertTrue(data[at:at + 512] == new[at:at + 512], ebr)
            self.assertTrue(data[at + 512:at + 2048 * 512] == old[at + 512:at + 2048 * 512], ebr)
        # and the gap after partition 5, before the next EBR
        self.assertTrue(data[172228 * 512:174080 * 512] == old[172228 * 512:174080 * 512])

    def test_in_place_onto_a_longer_disk_the_disksize_is_the_disk(self):
        """Written in place onto a disk longer than its disksize, the table
        describes the disksize, as the image flashed onto it would: the
        backup GPT at its end, the last partition filled to it, and the
        rest of the disk keeps its bytes. A disk shorter than the disksize
        is refused before anything is written."""
        definition = 'b "boot.bin"\no "{}"\ngpt\npartstart 2048\npartition - linux rest\ndisksize 80M\n'
        for disk_bytes, refused in ((100 * MIB, False), (70 * MIB, True)):
            with self.subTest(disk_bytes=disk_bytes):
                old = pattern(disk_bytes, 6)
                self.write("dev.img", old)
                dev = self.loop_device(self.path("dev.img"))
                run = self.run_tool("d", defname="d", definition=definition.format(dev))
                self.detach_loop(dev)
                disk = self.read("dev.img")
                if refused:
                    self.assertEqual((run.rc, run.out.splitlines()[-1]), (255, f"device too small {dev}"))
                    self.assertTrue(disk == old, "nothing is written")
                    continue
                self.assertEqual(run.rc, 0, run.out)
                last = 80 * MIB // 512 - 1
                for mylba, alternate in ((1, last), (last, 1)):
                    header = disk[mylba * 512:mylba * 512 + 92]
                    self.assertEqual(header[:8], b"EFI PART")
                    self.assertEqual(struct.unpack_from("<QQQQ", header, 24), (mylba, alternate, 34, last - 33))
                self.write("image.img", disk[:80 * MIB])
                self.assertIn("No problems found.", self.judge("sgdisk", "-v", self.path("image.img")))
                entries = self.sfdisk(self.path("image.img"))["partitions"]
                self.assertEqual([(p["start"], p["start"] + p["size"]) for p in entries[1:]], [(135168, last - 32)])
                self.assertTrue(disk[80 * MIB:] == old[80 * MIB:], "the rest of the disk keeps its bytes")

    def test_linux_reads_every_table_and_grows_a_partitions_file_system(self):
        """Linux's own parsers find every partition where sfdisk does,
        logical ones included, and the disk's size; the extended partition
        itself as the kernel keeps it, two sectors. Then resize2fs grows the
        ext4 image in its 1 GiB partition to fill it, e2fsck finds it clean,
        and every file reads back."""
        names = [n for n in CASES]
        images = {n: self.build(n) for n in names}
        drives = []
        for name in names:
            sector = CASES[name][1]
            drives += ["-drive", f"file={images[name]},format=raw,if=none,id={name}",
                       "-device", f"virtio-blk-pci,drive={name},logical_block_size={sector},"
                       f"physical_block_size={sector}"]
        grown = names.index("sized")
        disk = f"vd{chr(ord('a') + grown)}"
        init = test_linux.INIT.split("report short")[0] + f"""
for i in $(seq 100); do [ -b /dev/{disk}2 ] && break; sleep 0.1; done
echo "@@PARTITIONS"
for d in /sys/block/vd*; do
    echo "$(basename $d) $(cat $d/size)"
    for p in $d/vd*[0-9]; do echo "$(basename $p) $(cat $p/start) $(cat $p/size)"; done
done
echo "@@GROW"
/usr/sbin/e2fsck -fy /dev/{disk}2 >/dev/null 2>&1; echo "e2fsck before: $?"
/usr/sbin/resize2fs /dev/{disk}2 2>&1
/usr/sbin/e2fsck -fn /dev/{disk}2 2>&1; echo "e2fsck after: $?"
mkdir -p /mnt/root
if mount -t ext4 -o ro /dev/{disk}2 /mnt/root; then echo "@@MOUNTED root"; fi
cd /mnt/root
echo "@@SUMS root"
find . -type f | sort | while IFS= read -r f; do sha256sum "$f"; done
echo "@@DONE root"
cd /
echo "@@KERNEL"
dmesg | grep -i -E "EXT4-fs.*(error|warn)|partition|msdos"
echo "@@END"
poweroff -f
"""
        text = self.boot_linux(drives, init=init, programs=("e2fsck", "resize2fs"))
        found = text.split("@@PARTITIONS\n")[1].split("@@GROW\n")[0].split("\n")
        expected = []
        for drive, name in enumerate(names):
            sector = CASES[name][1]
            dev = f"vd{chr(ord('a') + drive)}"
            ratio = sector // 512
            expected.append(f"{dev} {os.path.getsize(images[name]) // 512}")
            parts = self.expected(name, images[name])
            for number, start, sectors, kind in sorted(parts, key=lambda p: str(p[0])):
                # the extended partition: its first sectors alone, where an EBR lies
                size = min(sectors * ratio, max(ratio, 2)) if kind == "f" else sectors * ratio
                expected.append(f"{dev}{number} {start * ratio} {size}")
        self.assertEqual([line for line in found if line], expected)
        disksizes = {n: CASES[n][2] for n in names if CASES[n][2]}
        for name, size in disksizes.items():
            self.assertIn(f"vd{chr(ord('a') + names.index(name))} {size // 512}\n", text)

        grow = text.split("@@GROW\n")[1].split("@@MOUNTED")[0]
        self.assertIn("e2fsck before: 0\n", grow)
        blocks = re.search(r"The filesystem on /dev/\w+ is now (\d+) \((\d+)k\) blocks long", grow)
        self.assertIsNotNone(blocks, grow)
        self.assertEqual(int(blocks.group(1)) * int(blocks.group(2)) * 1024, 1 << 30)
        self.assertIn("e2fsck after: 0\n", grow)
        self.assertIn("@@MOUNTED root\n", text)
        got = dict(reversed(line.split("  ", 1)) for line in test_linux.section(text, "SUMS", "root"))
        self.assertEqual(sorted(got), sorted("./" + p for p in self.files))
        for path, host in self.files.items():
            with open(host, "rb") as f:
                self.assertEqual(got["./" + path], hashlib.sha256(f.read()).hexdigest(), path)
        self.assertNotRegex(text.split("@@KERNEL\n")[1], r"EXT4-fs.*(error|warn)")
        # and on the host: the grown file system fills the partition and checks clean
        part = self.cut_partition(images["sized"], 2)
        try:
            text = self.judge("dumpe2fs", "-h", part)
            count = int(re.search(r"^Block count: +(\d+)$", text, re.M).group(1))
            size = int(re.search(r"^Block size: +(\d+)$", text, re.M).group(1))
            self.assertEqual(count * size, 1 << 30)
            self.judge("e2fsck", "-fn", part)
        finally:
            os.remove(part)


if __name__ == "__main__":
    unittest.main()
