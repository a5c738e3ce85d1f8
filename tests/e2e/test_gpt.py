"""The GUID partition table and the partition types, judged by gdisk's
sgdisk, util-linux's sfdisk, fdisk and blkid, and by a field-by-field
reading of UEFI's records; the volume under the table is
the same as without it."""

import os
import re
import struct
import subprocess
import unittest
import uuid
import zlib

from harness import BOUND, ToolTest, pattern, mbr_bytes, PARTITION_OFFSET

SECTOR = 512
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
# the namespace of the disk GUIDs the tool makes, and the rule it documents
NAMESPACE = uuid.UUID("835886AC-3B31-4C20-AD21-280C7811B853")


def disk_guid(volume_id, label, first, sectors):
    return uuid.uuid5(NAMESPACE, f"{volume_id}|{label:<11}|{first}|{sectors}")


def partition_guid(disk):
    return uuid.uuid5(disk, "1")


class Gpt(ToolTest):
    def build(self, extra, out="disk.img", mbr=512):
        """An image of a few files with `extra` definition lines; returns
        its path and the printed lines."""
        self.write("mbr.bin", mbr_bytes(mbr))
        self.write("boot.bin", bytes([0xEB, 0x58, 0x90]) + pattern(507, 7) + b"\x55\xaa")
        self.write("loader.sys", pattern(3000, 1))
        self.write("k.bin", pattern(70000, 2))
        run = self.run_tool("d", defname="d", definition=(
            f'r "mbr.bin"\nb "boot.bin"\no "{out}"\ns 64\n{extra}m "loader.sys"\nf "k.bin" "sys"\n'))
        self.assertEqual(run.rc, 0, run.out)
        return self.path(out), run.out

    def judge(self, *args):
        proc = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        text = proc.stdout.decode("latin-1")
        self.assertEqual(proc.returncode, 0, text)
        return text

    def loop_partition(self, image):
        """The image on a read-only loop device with its partitions added
        from user space (partx reads the table, so no kernel partition
        parser is needed); the first partition's device."""
        dev = self.loop_device(image, "--read-only")
        self.judge("partx", "--add", dev)
        self.addCleanup(subprocess.run, ["partx", "--delete", dev])
        return dev, dev + "p1"

    def blkid(self, *args):
        text = self.judge("blkid", "--probe", "--output", "export", *args)
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def test_the_judges_find_a_sound_table(self):
        image, out = self.build('gpt\nparttype 0xEF\nserial "1234-ABCD"\nlabel "ESP"\n')
        self.assertTrue(out.startswith("mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nsize: 64 mb\n"
                                       "gpt: on\nparttype: 0xEF\nserial: 1234-ABCD\nlabel: ESP\n"), out)
        sectors = 132226
        disk = disk_guid("1234ABCD", "ESP", 128, sectors)
        part = partition_guid(disk)
        self.assertEqual(os.path.getsize(image), (128 + sectors + 33) * SECTOR)

        text = self.judge("sgdisk", "-v", image)
        print(text)
        self.assertIn("No problems found.", text)
        self.assertNotRegex(text, r"(?i)problem:|warning|corrupt|invalid|mismatch")
        info = self.judge("sgdisk", "-i", "1", image)
        self.assertIn(f"Partition GUID code: {ESP} (EFI system partition)", info)
        self.assertIn(f"Partition unique GUID: {str(part).upper()}", info)
        self.assertIn("Attribute flags: 0000000000000004", info)
        self.assertIn("Partition name: 'EFI system partition'", info)

        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image).splitlines())
        table = self.sfdisk(image)
        self.assertEqual((table["label"], table["id"], table["firstlba"], table["lastlba"]),
                         ("gpt", str(disk).upper(), 34, 128 + sectors - 1))
        (entry,) = table["partitions"]
        self.assertEqual((entry["start"], entry["size"], entry["type"], entry["uuid"], entry["name"]),
                         (128, sectors, ESP, str(part).upper(), "EFI system partition"))
        self.assertEqual(entry["attrs"], "LegacyBIOSBootable")

        listing = self.judge("fdisk", "-l", image)
        print(listing)
        self.assertIn("Disklabel type: gpt\n", listing)
        self.assertIn(f"Disk identifier: {str(disk).upper()}\n", listing)
        self.assertRegex(listing, rf"\n{re.escape(image)}1 +128 +{128 + sectors - 1} +{sectors} +64\.6M EFI System\n")

        whole = self.blkid(image)
        self.assertEqual((whole["PTTYPE"], whole["PTUUID"]), ("gpt", str(disk)))
        dev, part_dev = self.loop_partition(image)
        found = self.blkid(part_dev)
        self.assertEqual((found["PART_ENTRY_SCHEME"], found["PART_ENTRY_TYPE"], found["PART_ENTRY_UUID"],
                          found["PART_ENTRY_OFFSET"], found["PART_ENTRY_SIZE"], found["PART_ENTRY_FLAGS"]),
                         ("gpt", ESP.lower(), str(part), "128", str(sectors), "0x4"))
        self.assertEqual((found["TYPE"], found["UUID"], found["LABEL"]), ("vfat", "1234-ABCD", "ESP"))
        self.assert_fsck_clean(image)

    def test_every_field_of_both_headers_and_the_protective_mbr(self):
        image, _ = self.build("gpt\n")
        data = self.read("disk.img")
        total = len(data) // SECTOR
        last = total - 1
        sectors = 132226

        # sector 0: the MBR file's first 446 bytes, one entry of type 0xEE
        # from LBA 1 over the rest of the disk, not active, 55 AA
        self.assertEqual(data[:446], mbr_bytes(512)[:446])
        self.assertEqual(data[446:462], struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                                                    total - 1))
        self.assertEqual(data[462:512], bytes(48) + b"\x55\xaa")

        disk = disk_guid("DEADBEEF", "NO NAME", 128, sectors)
        entries = data[2 * SECTOR:34 * SECTOR]
        # the one entry, and 127 unused ones
        type_guid, unique, start, end, attributes, name = struct.unpack_from("<16s16sQQQ72s", entries)
        self.assertEqual(uuid.UUID(bytes_le=type_guid), uuid.UUID(ESP))
        self.assertEqual(uuid.UUID(bytes_le=unique), partition_guid(disk))
        self.assertEqual((start, end, attributes), (128, 128 + sectors - 1, 1 << 2))
        self.assertEqual(name.decode("utf-16-le").rstrip("\0"), "EFI system partition")
        self.assertEqual(entries[128:], bytes(127 * 128))

        def header(lba, my, alternate, entry_lba):
            sector = data[lba * SECTOR:(lba + 1) * SECTOR]
            (signature, revision, size, crc, reserved, my_lba, alternate_lba, first_usable, last_usable, guid,
             entries_lba, count, entry_size, entries_crc) = struct.unpack_from("<8sIIIIQQQQ16sQIII", sector)
            self.assertEqual((signature, revision, size, reserved), (b"EFI PART", 0x00010000, 92, 0))
            self.assertEqual(crc, zlib.crc32(sector[:16] + bytes(4) + sector[20:92]))
            self.assertEqual(sector[92:], bytes(SECTOR - 92))
            self.assertEqual((my_lba, alternate_lba, entries_lba), (my, alternate, entry_lba))
            self.assertEqual((first_usable, last_usable), (34, last - 33))
            self.assertEqual(uuid.UUID(bytes_le=guid), disk)
            self.assertEqual((count, entry_size), (128, 128))
            self.assertEqual(entries_crc, zlib.crc32(data[entry_lba * SECTOR:entry_lba * SECTOR + count * entry_size]))

        header(1, 1, last, 2)
        header(last, last, 1, last - 32)
        # the backup's entries are the primary's; the partition ends at the last usable sector
        self.assertEqual(data[(last - 32) * SECTOR:last * SECTOR], entries)
        self.assertEqual(end, last - 33)

    def test_the_volume_is_the_same_with_and_without_the_table(self):
        """The FAT volume stays at LBA 128 with the same bytes; only the
        table's sectors differ."""
        gpt, _ = self.build("gpt\n", out="gpt.img")
        mbr, _ = self.build("", out="mbr.img")
        with open(gpt, "rb") as f:
            a = f.read()
        with open(mbr, "rb") as f:
            b = f.read()
        self.assertEqual(len(a), len(b) + 33 * SECTOR)
        self.assertTrue(a[128 * SECTOR:len(b)] == b[128 * SECTOR:], "the volume differs")
        self.assertEqual(a[34 * SECTOR:128 * SECTOR], bytes(94 * SECTOR))
        # and the same definition twice gives the same bytes
        again, _ = self.build("gpt\n", out="again.img")
        with open(again, "rb") as f:
            self.assertTrue(f.read() == a)

    def test_partition_types(self):
        """MBR images keep the active flag with each type; a GPT gets the
        EFI system partition unless 0x0B or 0x0C asks for basic data."""
        cases = [
            ("", "dos", "b"), ("parttype 0x0B\n", "dos", "b"), ("parttype 0x0C\n", "dos", "c"),
            ("parttype 0xEF\n", "dos", "ef"),
            ("gpt\n", "gpt", ESP), ("gpt\nparttype 0xEF\n", "gpt", ESP),
            ("gpt\nparttype 0x0B\n", "gpt", BASIC_DATA), ("parttype 0x0c\ngpt\n", "gpt", BASIC_DATA),
        ]
        for extra, label, type_ in cases:
            with self.subTest(extra=extra):
                image, _ = self.build(extra)
                table = self.sfdisk(image)
                self.assertEqual(table["label"], label)
                (entry,) = table["partitions"]
                self.assertEqual((entry["start"], entry["size"], entry["type"]), (128, 132226, type_))
                if label == "dos":
                    self.assertTrue(entry.get("bootable"))
                self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image).splitlines())
                self.assert_fsck_clean(image)

    def test_the_serial_and_the_disk_guid(self):
        """`serial` is the volume ID every reader shows, with or without a
        GPT, and changes the disk GUID; `diskguid` sets it, and with it the
        partition GUID."""
        image, _ = self.build('serial "0BAD-F00D"\n')
        self.assertEqual(self.read("disk.img", PARTITION_OFFSET + 67, 4), bytes.fromhex("0df0ad0b"))
        self.assertEqual(self.blkid("--offset", str(PARTITION_OFFSET), image)["UUID"], "0BAD-F00D")
        self.assertIn("Volume Serial Number is 0BAD-F00D", self.mtools("mdir", "::/", image=image).decode())

        guids = set()
        for serial in ("0000-0001", "0000-0002"):
            image, _ = self.build(f'gpt\nserial "{serial}"\n')
            table = self.sfdisk(image)
            self.assertEqual(table["id"], str(disk_guid(serial.replace("-", ""), "NO NAME", 128, 132226)).upper())
            guids.update((table["id"], table["partitions"][0]["uuid"]))
        self.assertEqual(len(guids), 4, "each image its own GUIDs")

        given = "01234567-89ab-cdef-8123-456789abcdef"
        image, out = self.build(f'gpt\ndiskguid "{given}"\n')
        self.assertIn(f"diskguid: {given}\n", out)
        table = self.sfdisk(image)
        self.assertEqual(table["id"], given.upper())
        self.assertEqual(table["partitions"][0]["uuid"], str(partition_guid(uuid.UUID(given))).upper())
        self.assertIn("No problems found.", self.judge("sgdisk", "-v", image))

    def test_an_image_written_in_place_gets_the_table(self):
        """Without an mbr line the existing image's sectors 1 to 33 are
        overwritten with the table, whatever they held."""
        self.write("disk.img", pattern(200 * SECTOR, 9))
        self.write("boot.bin", bytes([0xEB, 0x58, 0x90]) + pattern(507, 7) + b"\x55\xaa")
        run = self.run_tool("d", defname="d", definition='b "boot.bin"\no "disk.img"\ngpt\n')
        self.assertEqual(run.rc, 0, run.out)
        image = self.path("disk.img")
        self.assertEqual(self.read("disk.img", 0, 446), pattern(200 * SECTOR, 9)[:446])
        self.assertIn("No problems found.", self.judge("sgdisk", "-v", image))
        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image).splitlines())
        self.assert_fsck_clean(image)

    def test_on_a_longer_device_the_table_spans_the_device(self):
        """Written in place onto a disk longer than the image, the table is
        the disk's, as partitioning tools make it: the backup header and
        entries in its last sectors, over the old table's backup, and the
        protective MBR and the last usable sector sized to it. The volume
        keeps its size; every other byte of the disk keeps its own."""
        disk_sectors = 204800  # 100 MiB
        self.write("dev.img", pattern(disk_sectors * SECTOR, 5))
        # an old table of two partitions, both copies
        self.judge("sgdisk", "--clear", "--new=1:2048:+10M", "--new=2:0:+20M", self.path("dev.img"))
        old = self.read("dev.img")
        self.write("file.img", old)
        self.write("boot.bin", bytes([0xEB, 0x58, 0x90]) + pattern(507, 7) + b"\x55\xaa")
        self.write("loader.sys", pattern(3000, 1))
        self.write("k.bin", pattern(70000, 2))
        dev = self.loop_device(self.path("dev.img"))
        definition = 'b "boot.bin"\no "{}"\ns 64\ngpt\nm "loader.sys"\nf "k.bin" "sys"\n'
        # the same run into a regular file holding the same bytes: the image
        # as built, with its backup at its own end
        into_file = self.run_tool("d", defname="d", definition=definition.format("file.img"))
        self.assertEqual(into_file.rc, 0, into_file.out)
        run = self.run_tool("d", defname="d", definition=definition.format(dev))
        self.assertEqual((run.rc, run.out), (0, into_file.out.replace("file.img", dev)))

        text = self.judge("sgdisk", "-v", dev)
        self.assertIn("No problems found.", text)
        self.assertNotRegex(text, r"(?i)problem:|warning|corrupt|invalid|mismatch|identical")
        self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", dev).splitlines())
        self.assertNotRegex(self.judge("fdisk", "-l", dev), r"(?i)mismatch|corrupt|invalid|differ")
        table = self.sfdisk(dev)
        self.assertEqual(table["lastlba"], disk_sectors - 34)
        self.assertEqual([(p["start"], p["size"]) for p in table["partitions"]], [(128, 132226)])

        disk, image = self.read("dev.img"), self.read("file.img")
        image_end = (128 + 132226 + 33) * SECTOR
        last = disk_sectors - 1
        self.assertEqual(disk[:446], image[:446])
        self.assertEqual(disk[446:458], image[446:458])
        self.assertEqual(struct.unpack_from("<I", disk, 458)[0], last, "the protective entry spans the disk")
        self.assertEqual(disk[462:512], image[462:512])
        entries = image[2 * SECTOR:34 * SECTOR]
        self.assertEqual(disk[2 * SECTOR:34 * SECTOR], entries)
        for mylba, alternate, entry_lba in ((1, last, 2), (last, 1, last - 32)):
            header = disk[mylba * SECTOR:mylba * SECTOR + 92]
            fields = struct.unpack_from("<8sIIIIQQQQ16sQIII", header)
            self.assertEqual(fields[5:9], (mylba, alternate, 34, last - 33))
            self.assertEqual((fields[10], fields[11], fields[13]), (entry_lba, 128, zlib.crc32(entries)))
            self.assertEqual(fields[9], image[SECTOR + 56:SECTOR + 72], "the disk GUID")
            self.assertEqual(zlib.crc32(header[:16] + bytes(4) + header[20:]), fields[3])
            self.assertEqual(disk[mylba * SECTOR + 92:(mylba + 1) * SECTOR], bytes(SECTOR - 92))
        self.assertEqual(disk[(last - 32) * SECTOR:last * SECTOR], entries)
        self.assertTrue(disk[34 * SECTOR:image_end - 33 * SECTOR] == image[34 * SECTOR:image_end - 33 * SECTOR],
                        "the volume is the image's")
        self.assertTrue(disk[image_end - 33 * SECTOR:(last - 32) * SECTOR] ==
                        old[image_end - 33 * SECTOR:(last - 32) * SECTOR], "the rest of the disk keeps its bytes")
        self.assert_fsck_clean(self.path("dev.img"))

        # a tool that rebuilds a lost primary table from the backup finds the
        # new partition, and nothing of the old table
        self.write("repaired.img", disk[:SECTOR] + bytes(SECTOR) + disk[2 * SECTOR:])
        listing = self.judge("sgdisk", "-p", self.path("repaired.img"))
        self.assertIn("valid backup", listing)
        rows = re.findall(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s", listing, re.M)
        self.assertEqual(rows, [("1", "128", "132353")])


if __name__ == "__main__":
    unittest.main()
