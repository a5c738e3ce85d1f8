"""Real images judged by programs that no one here wrote: dosfstools'
fsck.fat, mtools, GRUB's grub-fstest, 7-Zip, util-linux's sfdisk and
sleuthkit's fls."""

import os
import subprocess
import unittest

from harness import BOUND, ToolTest, pattern


class Readers(ToolTest):
    def make_payload(self):
        """A boot manager, nested directories, a directory of 40 entries and
        files from 0 bytes to several MB. Returns the definition lines and
        the image path of every file with its host file."""
        files = {
            "loader.sys": ("", 5000),
            "empty.dat": ("", 0),
            "one.dat": ("sys", 1),
            "k1023.bin": ("sys", 1023),
            "k1024.bin": ("sys/drivers", 1024),
            "k1025.bin": ("sys\\drivers", 1025),
            "k4097.bin": ("sys/drivers/net", 4097),
            "big.img": ("data", 3 * 1024 * 1024 + 7),
            "huge.img": ("data/archive", 9 * 1024 * 1024),
            "readme.txt": ("docs/en", 200),
        }
        lines = ['m "loader.sys"\n']
        expected = {"LOADER.SYS": self.write("loader.sys", pattern(5000, 1))}
        for i, (name, (dest, size)) in enumerate(files.items()):
            if name == "loader.sys":
                continue
            host = self.write(name, pattern(size, i + 2))
            lines.append(f'f "{name}" "{dest}"\n')
            prefix = dest.replace("\\", "/").upper()
            expected[(prefix + "/" if prefix else "") + name.upper()] = host
        for i in range(40):
            name = f"e{i}.txt"
            host = self.write(name, pattern(i * 37, 100 + i))
            lines.append(f'f "{name}" "many"\n')
            expected[f"MANY/E{i}.TXT"] = host
        return "".join(lines), expected

    def build(self, size, payload, extra=""):
        self.standard_inputs()
        run = self.run_tool("d", definition=f'r "mbr.bin"\nb "boot.bin"\no "disk.img"\ns {size}\n{extra}{payload}',
                            defname="d")
        self.assertEqual(run.rc, 0, run.out)
        return self.path("disk.img"), run

    def test_a_full_image_reads_back_everywhere(self):
        payload, expected = self.make_payload()
        image, run = self.build(64, payload)
        self.assert_fsck_clean(image)
        self.assert_mtools_reads(image, expected)
        self.assert_grub_reads(image, expected)
        self.assert_7z_reads(image, expected)

        table = self.sfdisk(image)
        self.assertEqual(table["label"], "dos")
        (part,) = table["partitions"]
        self.assertEqual(part["start"], 128)
        self.assertEqual(part["size"], 132226)
        self.assertEqual(part["type"], "b")
        self.assertTrue(part.get("bootable"))

        rows = self.fls(image)
        self.assertEqual(rows[0], (0, "r", "LOADER.SYS"))  # the boot manager comes first
        names = {(depth, kind, name) for depth, kind, name in rows}
        for row in [(0, "d", "SYS"), (1, "d", "DRIVERS"), (2, "d", "NET"), (3, "r", "K4097.BIN"),
                    (0, "d", "DATA"), (1, "d", "ARCHIVE"), (2, "r", "HUGE.IMG"), (0, "d", "MANY"),
                    (1, "r", "E39.TXT")]:
            self.assertIn(row, names)
        # sleuthkit takes an entry with no cluster, no size and no date stamps
        # for slack and leaves it out; fsck.fat and mtools read it as a file
        nonempty = [p for p in expected.values() if os.path.getsize(p) > 0]
        self.assertEqual(sum(1 for row in rows if row[1] == "r"), len(nonempty))

        listing = self.mtools("mdir", "-a", "::/SYS/DRIVERS", image=image).decode("latin-1")
        self.assertRegex(listing, r"K1025\s+BIN\s+1025")

    def test_a_gpt_image_reads_back_everywhere(self):
        """GRUB finds the volume as the GPT's first partition, 7-Zip through
        the GPT, mtools at the partition's offset; fsck.fat and sleuthkit
        read it as on an MBR disk."""
        payload, expected = self.make_payload()
        image, run = self.build(64, payload, extra="gpt\n")
        self.assertEqual(self.sfdisk(image)["label"], "gpt")
        self.assert_fsck_clean(image)
        self.assert_mtools_reads(image, expected)
        self.assert_grub_reads(image, expected, partition="gpt1")
        self.assert_7z_reads(image, expected)
        self.assertEqual(self.fls(image)[0], (0, "r", "LOADER.SYS"))

    def test_a_large_volume_is_sparse(self):
        payload, expected = self.make_payload()
        image, run = self.build(1024, payload)
        self.assertIn("dataclus = 0x100000\n", run.out)
        self.assertEqual(os.path.getsize(image), 512 * (128 + 128 + 2 * 8193 + 2 * 0x100000))
        payload_bytes = sum(os.path.getsize(p) for p in expected.values())
        self.assertLess(os.stat(image).st_blocks * 512, payload_bytes + 2 * 1024 * 1024)
        self.assert_fsck_clean(image)
        self.assert_mtools_reads(image, expected)
        self.assert_grub_reads(image, expected)
        self.assert_7z_reads(image, expected)

    def test_a_large_gpt_volume(self):
        """A 3 GB image: the backup table lies at byte positions past 2 GiB,
        which sgdisk finds through the primary header."""
        payload, expected = self.make_payload()
        image, run = self.build(3000, payload, extra="gpt\n")
        self.assertEqual(os.path.getsize(image), 512 * (128 + 128 + 2 * 24001 + 2 * 3000 * 1024 + 33))
        self.assertLess(os.stat(image).st_blocks * 512, sum(os.path.getsize(p) for p in expected.values())
                        + 2 * 1024 * 1024)
        proc = subprocess.run(["sgdisk", "-v", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"No problems found.", proc.stdout)
        self.assert_mtools_reads(image, expected)
        self.assert_grub_reads(image, expected, partition="gpt1")
        self.assert_7z_reads(image, expected)

    def test_the_largest_volume_below_4_gib(self):
        lines, expected = [], {}
        for i in range(100):
            host = self.write(f"f{i}.bin", pattern(i * 997 + 1, i))
            lines.append(f'f "f{i}.bin" "d{i % 7}"\n')
            expected[f"D{i % 7}/F{i}.BIN"] = host
        image, run = self.build(4064, "".join(lines))
        self.assertIn("dataclus = 0x3F8000\n", run.out)
        length = os.path.getsize(image)
        self.assertLess(length, 1 << 32)
        self.assertEqual(length, 512 * (128 + 128 + 2 * 32513 + 2 * 0x3F8000))
        # on disk: the payload, the FAT entries in use and little else
        payload = sum(os.path.getsize(p) for p in expected.values())
        self.assertLess(os.stat(image).st_blocks * 512, payload + 1024 * 1024)
        self.assert_fsck_clean(image)
        self.assert_mtools_reads(image, expected)
        self.assert_grub_reads(image, expected)
        self.assert_7z_reads(image, expected)

    def test_an_empty_volume(self):
        image, run = self.build(64, "")
        self.assertIn("mintotalclus = 0x1\n", run.out)
        self.assert_fsck_clean(image)
        self.assertEqual(self.fls(image), [])


if __name__ == "__main__":
    unittest.main()
