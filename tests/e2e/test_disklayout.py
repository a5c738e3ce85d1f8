"""The disk's own records: GPT attribute bits and partition GUIDs, the MBR's
active flag and disk signature, and a hybrid MBR beside the GPT. Judged by
util-linux's sfdisk (--verify, --json, and --label-nested dos for the MBR
behind a GPT), fdisk and blkid, gdisk's sgdisk and gdisk, GNU parted, the
MBR that sgdisk --hybrid writes over a copy, SeaBIOS booting a hybrid disk
through its MBR and OVMF through its GPT, and U-Boot's partition list."""

import json
import os
import re
import subprocess
import unittest
import uuid

import test_boot
import test_parts
import test_uboot
import test_uefi
from harness import BOUND, ToolTest, mbr_bytes, pattern

NAMESPACE = uuid.UUID("835886AC-3B31-4C20-AD21-280C7811B853")
MIB = 1 << 20
VOLUME_GUID = "6D6B6661-7469-6D67-2076-6F6C756D6521"
ROOT_GUID = "6D6B6661-7469-6D67-2072-6F6F74667321"
SWAP_GUID = "6D6B6661-7469-6D67-2073-776170212121"

# The names sfdisk gives attribute bits 0 to 2; the rest it lists as GUID:N,M
SFDISK_BITS = {"RequiredPartition": 0, "NoBlockIOProtocol": 1, "LegacyBIOSBootable": 2}

# name: (the lines after the volume's, and what the disk must show: its
# table; each partition's GPT attribute bits and GUID, None for the one
# the tool makes; the MBR entry that is active, by partition number; the
# disk signature, None for the MBR file's; the hybrid MBR's partitions)
CASES = {
    "mbr-active-partition-and-signature": (
        'disksig 0x4D4B4641\npartition "root.bin" linux active\npartition - swap 1M\n',
        dict(label="dos", parts=[None, None, None], active=2, disksig=0x4D4B4641, hybrid=None)),
    "mbr-without-lines": (
        'partition "root.bin" linux\n',
        dict(label="dos", parts=[None, None], active=1, disksig=None, hybrid=None)),
    "gpt-attributes-guids-and-signature": (
        "gpt\ndisksig 0xdeadbeef\nvolumeattrs required,legacy-bios-bootable\n"
        f'volumeguid "{VOLUME_GUID}"\n'
        f'partition "root.bin" root-x86-64 "root" attrs growfs,read-only,no-auto guid "{ROOT_GUID}"\n'
        'partition - basic-data 1M "data" attrs 48,hidden\n'
        f'partition - swap 1M "swap" guid "{SWAP_GUID}" attrs no-block-io\n',
        dict(label="gpt", parts=[(0b101, VOLUME_GUID), (1 << 59 | 1 << 60 | 1 << 63, ROOT_GUID),
                                 (1 << 48 | 1 << 62, None), (0b10, SWAP_GUID)],
             active=None, disksig=0xDEADBEEF, hybrid=None)),
    "gpt-volume-without-attributes": (
        "gpt\nvolumeattrs -\n",
        dict(label="gpt", parts=[(0, None)], active=None, disksig=None, hybrid=None)),
    "hybrid-volume-alone": (
        "gpt\nhybrid\n",
        dict(label="gpt", parts=[(0b100, None)], active=1, disksig=None, hybrid=[1])),
    "hybrid-three-with-an-active-partition": (
        "gpt\nhybrid 1 4 2\ndisksig 0x12345678\npartition \"root.bin\" linux \"root\"\n"
        "partition - linux 1M \"data\" attrs 60\npartition - swap 1M \"swap\" active\n",
        dict(label="gpt", parts=[(0b100, None), (0, None), (1 << 60, None), (0, None)], active=4,
             disksig=0x12345678, hybrid=[1, 4, 2])),
    "hybrid-of-a-further-partition-alone": (
        "gpt\nhybrid 2\nparttype 0x0C\npartition \"root.bin\" 0x83\n",
        dict(label="gpt", parts=[(0b100, None), (0, None)], active=None, disksig=None, hybrid=[2])),
}


def sfdisk_bits(text):
    """The attribute bits of sfdisk's attrs string."""
    bits = 0
    for word in (text or "").split():
        if word.startswith("GUID:"):
            for n in word[5:].split(","):
                bits |= 1 << int(n)
        else:
            bits |= 1 << SFDISK_BITS[word]
    return bits


class DiskLayout(ToolTest):
    # blkid's view of each partition on a loop device, as test_parts reads it
    probes = test_parts.Parts.partitions
    judge = test_parts.Parts.judge

    def build(self, name, lines, out=None, mbr=True):
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bytes([0xEB, 0x58, 0x90]) + pattern(507, 7) + b"\x55\xaa")
        self.write("root.bin", pattern(300000, 3))
        out = out or f"{name}.img"
        definition = ('r "mbr.bin"\n' if mbr else "") + f'b "boot.bin"\no "{out}"\ns 64\n' + lines
        run = self.run_tool("d", defname="d", definition=definition)
        self.assertEqual(run.rc, 0, run.out)
        return self.path(out)

    def expected_guid(self, table, number, given):
        """A partition's GUID: the one its line gives, else the version 5 UUID
        of its number in the disk GUID."""
        return given or str(uuid.uuid5(uuid.UUID(table["id"]), str(number))).upper()

    def test_every_case_as_each_judge_reads_it(self):
        for name, (lines, want) in CASES.items():
            with self.subTest(name):
                image = self.build(name, lines)
                self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image))
                table = self.sfdisk(image)
                self.assertEqual(table["label"], want["label"])
                self.assertEqual(len(table["partitions"]), len(want["parts"]))
                with open(image, "rb") as f:
                    sector0 = f.read(512)
                disksig = int.from_bytes(sector0[440:444], "little")
                self.assertEqual(sector0[440:446], (mbr_bytes()[440:444] if want["disksig"] is None else
                                                    want["disksig"].to_bytes(4, "little")) + mbr_bytes()[444:446])
                if want["label"] == "gpt":
                    self.check_gpt(image, table, want)
                else:
                    self.check_mbr(image, table, want, disksig)
                self.check_parted(image, want)
                self.check_mbr_entries(image, table, want, disksig)
                os.remove(image)

    def check_mbr(self, image, table, want, disksig):
        """sfdisk, fdisk, blkid: the active entry, the disk signature and the
        PARTUUIDs made of it."""
        self.assertEqual(table["id"], f"0x{disksig:08x}")
        self.assertEqual([p.get("bootable", False) for p in table["partitions"]],
                         [n == want["active"] for n in range(1, len(want["parts"]) + 1)])
        listing = self.judge("fdisk", "-l", image)
        self.assertIn(f"Disk identifier: 0x{disksig:08x}\n", listing)
        for n in range(1, len(want["parts"]) + 1):
            boot = r"\*" if n == want["active"] else " "
            self.assertRegex(listing, rf"\n{re.escape(image)}{n} +{boot} +{table['partitions'][n - 1]['start']} ")
        self.assertIn(f'PTUUID="{disksig:08x}" PTTYPE="dos"', self.judge("blkid", "-p", image))
        for n, probe in self.probes(image).items():
            self.assertEqual(probe["PART_ENTRY_UUID"], f"{disksig:08x}-{n:02d}")
            self.assertEqual(probe.get("PART_ENTRY_FLAGS"), "0x80" if n == want["active"] else None)

    def check_gpt(self, image, table, want):
        """sfdisk's attributes and GUIDs, sgdisk's -v and -i N, fdisk's disk
        GUID, blkid's flags and GUIDs for each partition, and gdisk's scan
        naming the MBR protective or hybrid."""
        verify = self.judge("sgdisk", "-v", image)
        self.assertIn("No problems found.", verify)
        self.assertNotRegex(verify, r"(?i)problem:|corrupt|invalid|mismatch")
        expected = []
        for n, (bits, given) in enumerate(want["parts"], 1):
            entry = table["partitions"][n - 1]
            guid = self.expected_guid(table, n, given)
            expected.append((bits, guid))
            self.assertEqual((sfdisk_bits(entry.get("attrs")), entry["uuid"]), (bits, guid), n)
            info = self.judge("sgdisk", "-i", str(n), image)
            self.assertIn(f"Attribute flags: {bits:016x}\n", info)
            self.assertIn(f"Partition unique GUID: {guid}\n", info)
        self.assertIn(f"Disk identifier: {table['id']}\n", self.judge("fdisk", "-l", image))
        self.assertIn(f'PTUUID="{table["id"].lower()}" PTTYPE="gpt"', self.judge("blkid", "-p", image))
        for n, probe in self.probes(image).items():
            bits, guid = expected[n - 1]
            self.assertEqual((probe["PART_ENTRY_SCHEME"], probe.get("PART_ENTRY_FLAGS"), probe["PART_ENTRY_UUID"]),
                             ("gpt", hex(bits) if bits else None, guid.lower()), n)
        scan = self.judge("gdisk", "-l", image)
        self.assertIn("  MBR: hybrid\n" if want["hybrid"] else "  MBR: protective\n", scan)
        if want["hybrid"]:
            self.assertIn("Found valid GPT with hybrid MBR; using GPT.\n", scan)

    def check_parted(self, image, want):
        """parted's flags: boot for the active MBR entry; on a GPT
        legacy_boot for bit 2 and hidden for bit 0, as parted names them."""
        proc = subprocess.run(["parted", "-s", "-m", image, "unit", "s", "print"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BOUND)
        text = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, text)
        rows = {int(row.split(":")[0]): row.rstrip(";").split(":") for row in text.splitlines()[2:]}
        self.assertEqual(sorted(rows), list(range(1, len(want["parts"]) + 1)), text)
        for n, row in rows.items():
            flags = set(filter(None, row[6].split(", ")))
            if want["label"] == "dos":
                self.assertEqual("boot" in flags, n == want["active"], text)
            else:
                bits = want["parts"][n - 1][0]
                self.assertEqual(("legacy_boot" in flags, "hidden" in flags), (bool(bits & 4), bool(bits & 1)), text)

    def check_mbr_entries(self, image, table, want, disksig):
        """Behind a GPT, sfdisk reads sector 0 as an MBR of its own: the
        protective entry alone, or the hybrid MBR's 0xEE entry up to its
        first partition and then the partitions in the line's order, each
        where the GPT has it, of its type, the active one marked; and the
        disk signature."""
        if want["label"] != "gpt":
            return
        proc = subprocess.run(["sfdisk", "-J", "--label-nested", "dos", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=True, timeout=BOUND)
        mbr = json.loads(proc.stdout)["partitiontable"]
        self.assertEqual(mbr["id"], f"0x{disksig:08x}")
        entries = [(p["start"], p["size"], p["type"], p.get("bootable", False)) for p in mbr["partitions"]]
        gpt = table["partitions"]
        if not want["hybrid"]:
            self.assertEqual(entries, [(1, os.path.getsize(image) // 512 - 1, "ee", False)])
            return
        types = {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7": "7", "0FC63DAF-8483-4772-8E79-3D69D8477DE4": "83",
                 "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F": "82"}
        parttype = re.search(r"^parttype 0x(\w+)$", CASES_BY_IMAGE[os.path.basename(image)], re.M)
        hybrid = [(gpt[n - 1]["start"], gpt[n - 1]["size"],
                   (parttype.group(1).lower().lstrip("0") if parttype else "b") if n == 1 else types[gpt[n - 1]["type"]],
                   n == want["active"]) for n in want["hybrid"]]
        first = min(start for start, _, _, _ in hybrid)
        self.assertEqual(entries, [(1, first - 1, "ee", False)] + hybrid)

    def test_a_hybrid_mbr_is_the_one_sgdisk_writes(self):
        """sgdisk --hybrid over a copy of the image writes the same four
        records but for the two things sgdisk leaves to another program:
        the active flag, and the volume's type, which sgdisk takes from the
        GPT type (0xEF for an EFI system partition) where the tool gives
        the one the volume's MBR table has (0x0B, FAT32)."""
        for numbers in ("1", "1:4:2", "3:1"):
            with self.subTest(numbers):
                lines = (f"gpt\nhybrid {numbers.replace(':', ' ')}\npartition \"root.bin\" linux\n"
                         "partition - linux 1M\npartition - swap 1M\n")
                image = self.build("hybrid", lines)
                copy = self.build("plain", lines.replace(f"hybrid {numbers.replace(':', ' ')}\n", ""),
                                  out="sgdisk.img")
                self.judge("sgdisk", f"--hybrid={numbers}", copy)
                with open(image, "rb") as f:
                    ours = bytearray(f.read(512)[446:510])
                with open(copy, "rb") as f:
                    theirs = bytearray(f.read(512)[446:510])
                volume = 1 + numbers.split(":").index("1")
                self.assertEqual(ours[volume * 16], 0x80, "the volume's entry is the active one")
                self.assertEqual((ours[volume * 16 + 4], theirs[volume * 16 + 4]), (0x0B, 0xEF))
                ours[volume * 16], ours[volume * 16 + 4] = 0x00, 0xEF
                self.assertEqual(ours.hex(), theirs.hex())
                # and the GPT is what sgdisk keeps
                entries = [[{k: v for k, v in p.items() if k != "node"} for p in self.sfdisk(path)["partitions"]]
                           for path in (image, copy)]
                self.assertEqual(entries[0], entries[1])

    def test_in_place_the_disk_signature_keeps_its_bytes_without_the_line(self):
        """Written in place, bytes 440 to 445 keep what the old image held,
        unless a disksig line sets 440 to 443."""
        for lines, want in (("", b"OLDSIG"), ("disksig 0x4D4B4641\n", b"AFKMIG"),
                            ("gpt\ndisksig 0x4D4B4641\n", b"AFKMIG")):
            with self.subTest(lines):
                # the old image: the same disk, its bytes 440 to 445 another's
                self.build("old", lines, out="disk.img")
                with open(self.path("disk.img"), "r+b") as f:
                    f.seek(440)
                    f.write(b"OLDSIG")
                image = self.build("inplace", lines, out="disk.img", mbr=False)
                self.assertEqual(self.read("disk.img", 440, 6), want)
                self.assertIn("No errors detected.", self.judge("sfdisk", "--verify", image))


CASES_BY_IMAGE = {f"{name}.img": lines for name, (lines, _) in CASES.items()}


class HybridBoots(ToolTest):
    """One hybrid image, the demo's GPT image with its volume in the hybrid
    MBR and without the GPT's legacy BIOS bootable bit: SeaBIOS boots it
    through the MBR's active entry (through the GPT the example MBR would
    find nothing to boot), and OVMF through the GPT, each to the demo's
    listing; U-Boot lists the GPT's partitions."""

    bios_boot = test_boot.Boot.boot
    uefi_boot = test_uefi.UefiBoot.boot
    script_of = test_uboot.UBootReads.script_of

    def build_hybrid(self):
        self.build_demo("demo-gpt.fatdef")
        with open(self.path("demo-gpt.fatdef")) as f:
            text = f.read()
        self.write("root.img", pattern(3 * MIB, 78))
        text = text.replace('outfile "demo-gpt.img"', 'outfile "hybrid.img"')
        text += ('hybrid 1 2\nvolumeattrs -\ndisksig 0x4D4B4641\npartstart 2048\n'
                 f'partition "root.img" linux "root" attrs growfs guid "{ROOT_GUID}"\n')
        self.write("hybrid.fatdef", text.encode())
        run = self.run_tool("hybrid.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        return self.path("hybrid.img")

    def test_the_hybrid_image_boots_both_ways_to_the_same_listing(self):
        image = self.build_hybrid()
        with open(image, "rb") as f:
            sector0 = f.read(512)
        # the 0xEE entry, then the volume's, active, of the parttype line's type
        self.assertEqual((sector0[446 + 4], sector0[462], sector0[462 + 4]), (0xEE, 0x80, 0xEF))
        self.assertIn("  MBR: hybrid\n", subprocess.run(["gdisk", "-l", image], stdout=subprocess.PIPE,
                                                        timeout=BOUND).stdout.decode())
        with open(self.path("readme.txt")) as f:
            first_line = f.readline().rstrip("\n")
        tail = f"DOCS/README.TXT: {first_line}\n"
        log = self.bios_boot(image)
        self.assertTrue(log.endswith(test_boot.listing(self, test_boot.DEMO_TREE, longnames=False) + tail +
                                     "boot manager done\n"), log)
        log = self.uefi_boot(image)
        self.assertTrue(log.endswith("mkfatimg demo UEFI application\n" +
                                     test_boot.listing(self, test_boot.DEMO_TREE, longnames=True) + tail +
                                     "UEFI application done\n"), log[-2000:])

    def test_u_boot_lists_the_gpt_partitions_of_a_hybrid_disk(self):
        """U-Boot's part list, from a boot script on the volume, shows each
        GPT partition where sfdisk finds it, with its name, type, GUID and
        attribute bits: it reads the GPT, not the hybrid MBR."""
        self.write("mbr.bin", mbr_bytes())
        self.write("boot.bin", bytes([0xEB, 0x58, 0x90]) + pattern(507, 7) + b"\x55\xaa")
        self.write("root.img", pattern(300000, 3))
        self.script_of(["part list virtio 0"])
        run = self.run_tool("d", defname="d", definition=(
            'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ngpt\nhybrid 1 3 2\ndisksig 0x4D4B4641\n'
            f'volumeguid "{VOLUME_GUID}"\nf "boot.scr" ""\n'
            f'partition "root.img" root-arm64 "root" attrs growfs,no-auto guid "{ROOT_GUID}"\n'
            'partition - swap 1M "swap" attrs required\n'))
        self.assertEqual(run.rc, 0, run.out)
        image = self.path("disk.img")
        text, prompt, status = test_uboot.console(image)
        self.assertFalse(prompt, text[-3000:])
        listed = text.split("== begin\n", 1)[1].split("== end\n", 1)[0]
        self.assertIn("Partition Type: EFI", listed)
        rows = re.findall(r"^ +(\d+)\t0x([0-9a-f]+)\t0x([0-9a-f]+)\t\"(.*)\"\n\tattrs:\t0x([0-9a-f]+)\n"
                          r"\ttype:\t(\S+)\n(?:\t.*\n)?\tguid:\t(\S+)\n", listed, re.M)
        table = self.sfdisk(image)
        want = [(str(n), p["start"], p["start"] + p["size"] - 1, p.get("name", ""), sfdisk_bits(p.get("attrs")),
                 p["type"].lower(), p["uuid"].lower()) for n, p in enumerate(table["partitions"], 1)]
        got = [(n, int(first, 16), int(last, 16), name, int(attrs, 16), kind, guid)
               for n, first, last, name, attrs, kind, guid in rows]
        self.assertEqual(got, want, listed)
        self.assertEqual([row[6] for row in got][:2], [VOLUME_GUID.lower(), ROOT_GUID.lower()])


if __name__ == "__main__":
    unittest.main()
