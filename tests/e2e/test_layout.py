"""Where every byte of the image comes from: MBR file, partition entry, boot
sector file, boot records, and what stays untouched."""

import os
import struct
import unittest

from harness import ToolTest, pattern, mbr_bytes, bootsector_bytes

SECTOR = 512


class Layout(ToolTest):
    def build(self, mbr=512, boot=512, extra="", out="disk.img", with_mbr=True):
        self.standard_inputs(mbr=mbr if with_mbr else None, boot=boot)
        mbrline = 'r "mbr.bin"\n' if with_mbr else ""
        run = self.run_tool("d", definition=f'{mbrline}b "boot.bin"\no "{out}"\ns 64\n{extra}', defname="d")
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
        self.assertEqual(s128[510:], b"\x55\xaa")
        (oem, bps, spc, rsvd, nfats, rootent, tot16, media, fatsz16, spt, heads, hidd, tot32, fatsz32, flags, ver,
         rootclus, fsinfo, bkboot) = struct.unpack_from("<8sHBHBHHBHHHIIIHHIHH", s128, 3)
        self.assertEqual((oem, bps, spc, rsvd, nfats, rootent, tot16, media, fatsz16, spt, heads),
                         (b"MSWIN4.1", 512, 2, 128, 2, 0, 0, 0xF8, 0, 63, 255))
        self.assertEqual((hidd, tot32, fatsz32, flags, ver, rootclus, fsinfo, bkboot),
                         (128, 132226, 513, 0, 0, 2, 1, 6))
        self.assertEqual(s128[52:64], bytes(12))
        self.assertEqual(s128[64:90], b"\x80\x00\x29\xef\xbe\xad\xdeNO NAME    FAT32   ")
        # no backup boot sector: sector 134 holds nothing the tool wrote
        self.assertEqual(self.sector(image, 134), bytes(512))

    def test_boot_sector_files_of_every_length(self):
        for length in (0, 89, 512, 1536):
            with self.subTest(length=length):
                image = self.build(boot=length)
                boot = bootsector_bytes(length)
                s128 = self.sector(image, 128)
                self.assertEqual(s128[:min(3, length)], boot[:3])
                self.assertEqual(s128[3:90][:4], b"MSWI")
                # the signature is the file's own; a short file brings none
                self.assertEqual(s128[510:], b"\x55\xaa" if length >= 512 else b"\0\0")
                fsinfo = self.sector(image, 129)
                self.assertEqual(fsinfo[:4], b"RRaA")
                self.assertEqual(fsinfo[484:], b"rrAa" + b"\xff" * 8 + bytes(12) + b"\0\0\x55\xaa")
                third = self.sector(image, 130)
                self.assertEqual(third, boot[1024:1536] if length == 1536 else bytes(512))

    def test_a_short_mbr_file(self):
        image = self.build(mbr=100)
        self.assertEqual(image[:100], mbr_bytes(100))
        self.assertEqual(image[100:446], bytes(346))
        self.assertEqual(image[446:462], bytes.fromhex("80010100 0bfeffff 80000000 82040200"))
        self.assertEqual(image[462:512], bytes(50))

    def test_an_existing_outfile_is_written_in_place(self):
        old = b"\xa5" * (2 * 1024 * 1024)
        self.write("disk.img", old)
        self.write("k.bin", pattern(1500, 3))
        image = self.build(with_mbr=False, extra='f "k.bin" "d"\n')
        self.assertEqual(len(image), 67765248)
        # untouched: sector 0 but the entry, sectors 1 to 127, the reserved area's rest
        self.assertEqual(image[:446], old[:446])
        self.assertEqual(image[462:128 * SECTOR], old[462:128 * SECTOR])
        self.assertEqual(self.sector(image, 131, 125), old[:125 * SECTOR])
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

    def test_two_runs_give_identical_images(self):
        self.write("a.bin", pattern(70000, 5))
        first = self.build(extra='f "a.bin" "x/y"\n')
        second = self.build(extra='f "a.bin" "x/y"\n')
        self.assertTrue(first == second)


if __name__ == "__main__":
    unittest.main()
