"""The tool under test (MKFATIMG: a cross-built one under its emulator, or
another host backend) and the native tool (MKFATIMG_NATIVE) make the same
image, byte for byte, and print the same lines with the same exit status,
for each definition below; the images pass fsck.fat as well."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import BOUND, TOOL, ToolTest, pattern, mbr_bytes, bootsector_bytes  # noqa: E402

NATIVE = os.path.abspath(os.environ.get("MKFATIMG_NATIVE", os.path.join(os.path.dirname(__file__),
                                                                        "../../build/mkfatimg")))
HEADER = 'r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'
INPLACE = 'b "boot.bin"\no "disk.img"\n'

# name of a long-named file: "Grüße, 日本.txt"
UNICODE = "Gr\u00fc\u00dfe, \u65e5\u672c.txt"


def files(tree):
    """A set-up that writes {path: bytes} into the run's directory."""
    def make(case, where):
        for name, data in tree.items():
            full = os.path.join(where, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
    return make


def standard(mbr=512, boot=512, **more):
    tree = {"boot.bin": bootsector_bytes(boot)}
    if mbr is not None:
        tree["mbr.bin"] = mbr_bytes(mbr)
    tree.update(more)
    return files(tree)


def source_tree():
    tree = {f"src/many/entry number {n:03d}.dat": pattern(n * 7, 1000 + n) for n in range(300)}
    tree.update({
        "src/vmlinuz-6.1.0-amd64": pattern(70000, 1),
        "src/README.TXT": pattern(40, 2),
        "src/MixedCase.Conf": pattern(3, 3),
        f"src/{UNICODE}": pattern(12, 4),
        "src/loader/entries/debian.conf": pattern(60, 5),
        "src/EFI/BOOT/BOOTX64.EFI": pattern(4000, 6),
        "src/zero length": b"",
    })
    return tree


def with_old_image(make, size=2 * 1024 * 1024):
    """An existing image of old bytes, to be written in place."""
    def both(case, where):
        make(case, where)
        with open(os.path.join(where, "disk.img"), "wb") as f:
            f.write(pattern(size, 42))
    return both


def boot_code(case, where):
    """The example MBR, boot sector and boot manager, built with NASM."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../examples/boot")
    for name in ("mbr", "vbr", "bootmgr"):
        subprocess.run(["nasm", "-f", "bin", "-i", src + "/", "-o", os.path.join(where, name + ".bin"),
                        os.path.join(src, name + ".asm")], check=True, timeout=BOUND)
    files({"readme.txt": pattern(200, 7), "kernel.bin": pattern(30000, 8)})(case, where)


# name, set-up, definition, whether the run succeeds
CASES = [
    ("an mbr line, nested directories, both separators",
     standard(**{"loader.sys": pattern(5000, 11), "k.bin": pattern(1025, 12), "empty.dat": b"",
                 "x/y/z.bin": pattern(4097, 13)}),
     HEADER + 's 64\nm "loader.sys"\nf "k.bin" "sys/drivers"\nf "empty.dat" "sys\\drivers"\n'
              'f "x/y/z.bin" "data\\deep/er"\n', True),
    ("in place, over an old image",
     with_old_image(standard(mbr=None, **{"k.bin": pattern(1500, 3), "l.bin": pattern(70000, 4)})),
     INPLACE + 's 64\nf "k.bin" "d"\nf "l.bin" ""\n', True),
    ("in place, an old image longer than the volume",
     with_old_image(standard(mbr=None, **{"k.bin": pattern(100, 5)}), size=70 * 1024 * 1024),
     INPLACE + 'f "k.bin" ""\n', True),
    ("long names, put and a time stamp",
     standard(mbr=100, **{"kernel.elf": pattern(3000, 7), UNICODE: pattern(12, 9)}),
     HEADER + 'longnames\ntime "2024-02-29 13:45:17"\nlabel "Boot Disk"\n'
              'put "kernel.elf" "boot/x86_64/vmlinuz-6.1.0-amd64"\nput "kernel.elf" "boot\\x86_64\\Kernel.ELF"\n'
              f'put "{UNICODE}" "docs/{UNICODE}"\n', True),
    ("a tree of 300 long names and more",
     lambda case, where: (standard()(case, where), files(source_tree())(case, where)),
     HEADER + 'longnames\ntree "src" ""\n', True),
    ("a tree in 8.3 names",
     lambda case, where: (standard()(case, where),
                          files({f"src/d{n % 5}/f{n}.bin": pattern(n * 13, n) for n in range(40)})(case, where)),
     HEADER + 'tree "src" "t"\n', True),
    ("the example boot code with its boot manager",
     boot_code,
     'mbr "mbr.bin"\nbootsector "vbr.bin"\noutfile "disk.img"\nsize 32\nbootmgr "bootmgr.bin"\n'
     'file "readme.txt" "docs"\nfile "kernel.bin" "sys"\n', True),
    ("a GUID partition table: its GUIDs, CRCs and the serial",
     standard(**{"k.bin": pattern(3000, 14)}),
     HEADER + 'gpt\nparttype 0x0C\nserial "2026-1201"\nlabel "ESP"\nf "k.bin" "EFI/BOOT"\n', True),
    ("a GUID partition table with a disk GUID given, in place, over an old image",
     with_old_image(standard(mbr=None, **{"k.bin": pattern(100, 15)})),
     INPLACE + 'gpt\ndiskguid "01234567-89ab-cdef-8123-456789abcdef"\nf "k.bin" ""\n', True),
    ("a file of 5 MB, past two copy chunks, and CR LF line ends",
     standard(**{"big.bin": pattern(5 * 1024 * 1024 + 7, 21)}),
     (HEADER + 's 64\nf "big.bin" "data"\n').replace("\n", "\r\n"), True),
    ("a large sparse volume",
     standard(**{"a.bin": pattern(9 * 1024 * 1024, 22)}),
     HEADER + 's 1024\nf "a.bin" "big"\n', True),
    ("further partitions in an MBR, from a file and of a size alone, a blob, the volume at 2048",
     standard(**{"k.bin": pattern(3000, 23), "root.img": pattern(3 * 1024 * 1024 + 5, 24), "spl.bin": pattern(9000, 25)}),
     HEADER + 'partstart 2048\nraw "spl.bin" 8K\npartition "root.img" 0x83\npartition - swap 1M\nf "k.bin" ""\n',
     True),
    ("further partitions in a GPT with names and types, its entries moved, in place, over an old image",
     with_old_image(standard(mbr=None, **{"k.bin": pattern(3000, 26), "root.img": pattern(2 * 1024 * 1024, 27),
                                          "spl.bin": pattern(9000, 28)})),
     INPLACE + 'gpt\ngptentries 1024\npartstart 2048\npartalign 64K\nraw "spl.bin" 8K\n'
               'partition "root.img" root-arm64 "rootfs"\npartition - "E6D6D379-F507-44C2-A23C-238F2A3DF928" 1M '
               '"Gr\u00fc\u00dfe"\nf "k.bin" ""\n', True),
    ("logical partitions behind a chain of EBRs, a partition larger than its file, one at an offset, a disksize "
     "whose last partition takes the rest",
     standard(**{"k.bin": pattern(3000, 29), "root.img": pattern(1024 * 1024 + 5, 30)}),
     HEADER + 'partstart 2048\npartition "root.img" 0x83 size 4M\npartition - swap 1M\npartition - 0x0c 1M\n'
              'partition "root.img" linux offset 100M\npartition - linux rest\ndisksize 200M\nf "k.bin" ""\n', True),
    ("a GPT disksize in place, over an old image, its last partition the rest",
     with_old_image(standard(mbr=None, **{"k.bin": pattern(3000, 31)})),
     INPLACE + 'gpt\npartstart 2048\npartition - linux 1M offset 80M\npartition - linux rest "data"\n'
               'disksize 100M\nf "k.bin" ""\n', True),
    ("a FAT12 floppy without a partition table, over an old image",
     with_old_image(standard(mbr=None, **{"loader.sys": pattern(3000, 31), "k.bin": pattern(400 * 1024, 32)})),
     INPLACE + 'nopartition\nfat 12\nvolume 1440K\ncluster 512\nrootentries 224\nm "loader.sys"\n'
               'f "k.bin" "sys"\n', True),
    ("FAT16 in a GPT with 4 KiB sectors",
     standard(**{"k.bin": pattern(70000, 33)}),
     HEADER + 'gpt\nsector 4096\nfat 16\nvolume 64M\nf "k.bin" "EFI/BOOT"\n', True),
    ("FAT32 with 32 KiB clusters past 4 GiB",
     standard(**{"k.bin": pattern(100000, 34)}),
     HEADER + 'cluster 32768\nvolume 5G\nf "k.bin" "big"\n', True),
    ("a FAT12 request past 4,084 clusters: the old image stays",
     with_old_image(standard(**{"k.bin": pattern(10, 1)}), size=100000),
     HEADER + 'fat 12\ns 8\nf "k.bin" ""\n', False),
    ("a missing file: the old image stays",
     with_old_image(standard(**{"k.bin": pattern(10, 1)}), size=100000),
     HEADER + 'f "k.bin" ""\nf "none.bin" "d"\n', False),
    ("an outfile that is an input",
     standard(),
     'r "mbr.bin"\nb "boot.bin"\no "boot.bin"\n', False),
]


def same_bytes(a, b, chunk=1 << 22):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(chunk), fb.read(chunk)
            if x != y:
                return False
            if not x:
                return True


class SameImages(ToolTest):
    def run_in(self, tool, case, setup, definition):
        where = self.path(case)
        shutil.rmtree(where, ignore_errors=True)  # what a failed case before left
        os.makedirs(where)
        setup(case, where)
        with open(os.path.join(where, "d"), "wb") as f:
            f.write(definition.encode("utf-8"))
        proc = subprocess.run([tool, "d"], cwd=where, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(proc.stderr, b"", f"{tool} wrote on standard error")
        return proc, where

    def test_every_definition_gives_the_native_image(self):
        self.assertNotEqual(os.path.realpath(NATIVE), os.path.realpath(TOOL), "two tools to compare")
        for name, setup, definition, succeeds in CASES:
            with self.subTest(name):
                native, ndir = self.run_in(NATIVE, "native", setup, definition)
                tested, tdir = self.run_in(TOOL, "tested", setup, definition)
                self.assertEqual(native.returncode, 0 if succeeds else 255, native.stdout)
                self.assertEqual(tested.returncode, native.returncode)
                self.assertEqual(tested.stdout, native.stdout)
                nimage, timage = os.path.join(ndir, "disk.img"), os.path.join(tdir, "disk.img")
                self.assertEqual(os.path.exists(timage), os.path.exists(nimage))
                if os.path.exists(nimage):
                    self.assertEqual(os.path.getsize(timage), os.path.getsize(nimage))
                    self.assertTrue(same_bytes(timage, nimage), "the images differ")
                # nothing else appeared or vanished either
                self.assertEqual(sorted(os.listdir(tdir)), sorted(os.listdir(ndir)))
                if succeeds:
                    offset = 0 if "nopartition" in definition else None  # else where the table says
                    self.assert_fsck_clean(timage, offset=offset, backup_differs=name.startswith("the example boot code")
                                           and os.path.getsize(os.path.join(tdir, "vbr.bin")) > 3072)


if __name__ == "__main__":
    unittest.main()
