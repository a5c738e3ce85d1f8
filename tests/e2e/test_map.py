"""The map of where everything landed (--map) and the block map for
bmaptool (--bmap): judged against mtools, sleuthkit, sfdisk and bmaptool,
and against the image's own bytes."""

import itertools
import json
import os
import random
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BOUND, FAULTY, PARTITION_OFFSET, TOOL, ToolTest, documented_blocks, pattern

FAILED = 255
SECTOR = 512

# files of every kind of length: none, under a cluster, whole clusters,
# and long ones; long names, a name with a blank, nested directories
FILES = {
    "empty.dat": 0,
    "one.bin": 1,
    "cluster.bin": 1024,
    "cluster and one.bin": 1025,
    "Kernel Image.elf": 300000,
    "deep/er/still/Config.ini": 700,
    "deep/er/table.dat": 5000,
    "EFI/BOOT/BOOTX64.EFI": 40000,
}


# each shape of volume the map describes: its lines, and its partition's byte
SHAPES = [
    ("FAT32", "", 65536),
    ("FAT16, 2 KiB clusters", "fat 16\ncluster 2048\n", 65536),
    ("FAT12, a fixed root of 64", "fat 12\nvolume 4M\ncluster 2048\nrootentries 64\n", 65536),
    ("4 KiB sectors, GPT", "sector 4096\nsize 300\ngpt\n", 65536),
    ("no partition table", "nopartition\n", 0),
]


def definition(extra=""):
    lines = ['mbr "mbr.bin"\n', 'bootsector "boot.bin"\n', 'outfile "disk.img"\n', "size 64\n", "longnames\n",
             'label "MAPPED"\n', 'serial "2026-1201"\n', 'time "2026-12-01 12:00:00"\n', 'tree "src" ""\n',
             'attrib "one.bin" RHS\n', 'attrib "deep" H\n']
    if "nopartition" in extra:
        lines.pop(0)
    return "".join(lines) + extra


class MapTest(ToolTest):
    def make_inputs(self, files=FILES):
        self.standard_inputs()
        for i, (name, size) in enumerate(files.items()):
            self.write(os.path.join("src", name), pattern(size, i + 1))

    def build(self, *options, extra=""):
        run = self.run_tool(*options, "def.fatdef", definition=definition(extra), defname="def.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        return run

    def load_map(self, name="disk.json"):
        with open(self.path(name), "rb") as f:
            text = f.read()
        text.decode("ascii")  # every name escaped
        return json.loads(text)

    def files_of(self, mapped):
        return {e["path"]: e for e in mapped["entries"]}

    def assert_bytes_at_offsets(self, image, mapped, sources):
        """Each file's extents, read from the image, give its source's bytes;
        each directory's extents its records, "." first in a subdirectory."""
        with open(image, "rb") as img:
            for entry in mapped["entries"]:
                data = b""
                for extent in entry["extents"]:
                    self.assertEqual(extent["sector"] * mapped["image"]["sectorsize"], extent["offset"])
                    img.seek(extent["offset"])
                    data += img.read(extent["length"])
                if "D" in entry["attributes"]:
                    if entry["path"] != "/":
                        self.assertEqual(data[:11], b".          ", entry["path"])
                    continue
                self.assertEqual(len(data), entry["size"], entry["path"])
                with open(sources[entry["path"]], "rb") as f:
                    self.assertTrue(data == f.read(), f"{entry['path']} is not at its offsets")


class Map(MapTest):
    def test_every_entry_against_mshowfat_istat_and_the_image(self):
        self.make_inputs()
        for shape, lines, offset in SHAPES:
            with self.subTest(shape=shape):
                self.build("--map", "disk.json", extra=lines)
                self.check_entries(self.load_map(), offset)

    def check_entries(self, mapped, offset):
        image = self.path("disk.img")
        entries = self.files_of(mapped)
        sources = {"/" + name: self.path(os.path.join("src", name)) for name in FILES}
        self.assertEqual(sorted(p for p, e in entries.items() if "D" not in e["attributes"]), sorted(sources))
        self.assertEqual(sorted(p for p, e in entries.items() if "D" in e["attributes"]),
                         ["/", "/EFI", "/EFI/BOOT", "/deep", "/deep/er", "/deep/er/still"])
        self.assert_bytes_at_offsets(image, mapped, sources)
        # the root's first record is the label's, wherever the root lies
        root = entries["/"]["extents"][0]
        self.assertEqual(self.read("disk.img", root["offset"], 12), b"MAPPED     \x08")
        sector = mapped["image"]["sectorsize"]
        start = mapped["volume"]["start"]
        self.assertEqual(start * sector, offset)
        for path, entry in entries.items():
            with self.subTest(path=path):
                clusters = [c for x in entry["extents"] for c in range(x["cluster"], x["cluster"] + x["clusters"])]
                self.assertEqual(entry["firstcluster"], clusters[0] if clusters else 0)
                self.assertEqual(entry["contiguous"], len(entry["extents"]) <= 1)
                # mtools follows the chain in the FAT
                shown = self.mtools("mshowfat", "::" + path, image=image, offset=offset).decode().strip()
                if not clusters:
                    self.assertTrue(shown.endswith("Root directory or empty file"), shown)
                else:
                    runs = ",".join(f"{x['cluster']}" if x["clusters"] == 1 else
                                    f"{x['cluster']}-{x['cluster'] + x['clusters'] - 1}" for x in entry["extents"])
                    self.assertEqual(shown, f"::{path} <{runs}>")
                # sleuthkit lists the sectors, counted in the volume (those
                # past the data as 0)
                where = ["-o", str(start), "-b", str(sector)]
                inode = subprocess.run(["ifind", *where, "-n", path, image], stdout=subprocess.PIPE,
                                       check=True, timeout=BOUND).stdout.decode().strip()
                stat = subprocess.run(["istat", *where, image, inode], stdout=subprocess.PIPE, check=True,
                                      timeout=BOUND).stdout.decode()
                if clusters:
                    # in the clusters' order; at least those the data fills (sleuthkit
                    # names one more where a size of whole sectors ends inside a cluster)
                    sectors = [int(s) for s in stat.split("Sectors:\n", 1)[1].split() if s != "0"]
                    per = mapped["volume"]["clustersize"] // sector
                    held = [x["sector"] - start + i for x in entry["extents"] for i in range(x["clusters"] * per)]
                    self.assertEqual(sectors, held[:len(sectors)])
                    self.assertGreaterEqual(len(sectors), sum(-(-x["length"] // sector) for x in entry["extents"]))
                # a long name where the short one does not say it all
                if path != "/":
                    name = path.rsplit("/", 1)[1]
                    self.assertEqual(entry["longname"], None if name == entry["shortname"] else name)
        self.assertEqual(entries["/one.bin"]["attributes"], "RHS")
        self.assertEqual(entries["/deep"]["attributes"], "HD")
        self.assertEqual(entries["/cluster and one.bin"]["shortname"], "CLUSTE~1.BIN")
        self.assertEqual(entries["/EFI/BOOT/BOOTX64.EFI"]["longname"], None)  # the short name says it all

    def test_table_and_volume_against_sfdisk_and_the_boot_sector(self):
        self.make_inputs()
        for shape, lines, offset in SHAPES + [("FAT32, GPT", "gpt\n", 65536)]:
            with self.subTest(shape=shape):
                self.build("--map", "disk.json", extra=lines)
                mapped = self.load_map()
                image = self.path("disk.img")
                sector = 4096 if "sector 4096" in lines else 512
                gpt = "gpt" in lines
                self.assertEqual(mapped["version"], 1)
                self.assertEqual(mapped["image"], {"length": os.path.getsize(image), "sectorsize": sector})
                parts = mapped["partitiontable"]["partitions"]
                vol = mapped["volume"]
                if offset == 0:
                    self.assertEqual(mapped["partitiontable"], {"kind": "none", "diskguid": None, "partitions": []})
                    self.assertIsNone(vol["partition"])
                else:
                    # sfdisk reads the sectors of the disk it is given
                    device = self.loop_device(image, "--sector-size", str(sector), "--read-only")
                    table = self.sfdisk(device)
                    self.detach_loop(device)
                    self.assertEqual(table["sectorsize"], sector)
                    self.assertEqual(mapped["partitiontable"]["kind"], table["label"].replace("dos", "mbr"))
                    self.assertEqual(len(parts), len(table["partitions"]))
                    for mine, theirs in zip(parts, table["partitions"]):
                        self.assertEqual((mine["start"], mine["length"]), (theirs["start"], theirs["size"]))
                        if gpt:
                            self.assertEqual(mine["type"], theirs["type"])
                            self.assertEqual(mine["guid"], theirs["uuid"])
                            self.assertEqual(mine["name"], theirs["name"])
                        else:
                            self.assertEqual(int(mine["type"], 16), int(theirs["type"], 16))
                            self.assertEqual(mine["bootable"], theirs.get("bootable", False))
                    self.assertEqual(mapped["partitiontable"]["diskguid"], table["id"] if gpt else None)
                    self.assertEqual(vol["partition"], 1)
                    self.assertEqual(vol["start"], parts[0]["start"])
                bs = self.read("disk.img", vol["start"] * sector, 512)
                le = lambda at, n: int.from_bytes(bs[at:at + n], "little")
                fatsz, fattype = (le(22, 2), bs[54:62]) if le(22, 2) else (le(36, 4), bs[82:90])
                total = le(19, 2) or le(32, 4)
                rootsectors = -(-le(17, 2) * 32 // sector)
                self.assertEqual(vol["fattype"], fattype.decode().strip())
                self.assertEqual(vol["clustersize"], bs[13] * le(11, 2))
                self.assertEqual(le(11, 2), sector)
                self.assertEqual(vol["reservedsectors"], le(14, 2))
                self.assertEqual(vol["fats"], bs[16])
                self.assertEqual(vol["fatsectors"], fatsz)
                self.assertEqual(vol["rootentries"], le(17, 2))
                self.assertEqual(vol["sectors"], total)
                self.assertEqual(vol["firstdatasector"], vol["start"] + le(14, 2) + bs[16] * fatsz + rootsectors)
                self.assertEqual(vol["clusters"], (total - le(14, 2) - bs[16] * fatsz - rootsectors) // bs[13])
                self.assertEqual(vol["volumeid"], "2026-1201")
                self.assertEqual(vol["label"], "MAPPED")
                info = self.mtools("minfo", "::", image=image, offset=offset).decode("latin-1")
                self.assertIn("serial number: 20261201", info)

    def test_a_backslash_in_a_name_is_escaped(self):
        """JSON escapes a backslash as it escapes a quote: a GPT name with
        one reads back as written."""
        self.standard_inputs(mbr=None)
        self.write("o.img", b"")
        run = self.run_tool("--map", "m.json", "d", defname="d",
                            definition='b "boot.bin"\no "o.img"\ngpt\npartition - linux 1M "a\\z"\n')
        self.assertEqual(run.rc, 0, run.out)
        self.assertIn(b'"name": "a\\\\z"', self.read("m.json"))
        mapped = self.load_map("m.json")
        self.assertEqual([p["name"] for p in mapped["partitiontable"]["partitions"]][1:], ["a\\z"])

    def test_the_map_of_a_100000_file_tree(self):
        self.standard_inputs()
        rng = random.Random(5)
        block = pattern(1 << 16, 3)
        sources = {}
        for i in range(100000):
            name = f"Directory {i % 300:03d}/A file, number {i:06d}.txt"
            size = rng.choice((0, rng.randint(1, 200), rng.randint(1000, 3000)))
            at = (i * 131) % (len(block) - size + 1)
            sources["/" + name] = self.write(os.path.join("src", name), block[at:at + size])
        run = self.run_tool("--map", "disk.json", "d", definition='r "mbr.bin"\nb "boot.bin"\no "disk.img"\n'
                            'longnames\ntree "src" ""\n', defname="d")
        self.assertEqual(run.rc, 0, run.out)
        mapped = self.load_map()
        self.assertEqual(len(mapped["entries"]), 1 + 300 + 100000)
        self.assert_bytes_at_offsets(self.path("disk.img"), mapped, sources)
        # the clusters are handed out once each, in the map's order
        seen = 0
        for entry in mapped["entries"]:
            for x in entry["extents"]:
                self.assertEqual(x["cluster"], 2 + seen)
                seen += x["clusters"]
        # and mtools finds the same chains, a thousand entries a call
        entries = [e for e in mapped["entries"] if e["extents"] and e["path"] != "/"]
        for chunk in range(0, len(entries), 1000):
            part = entries[chunk:chunk + 1000]
            shown = self.mtools("mshowfat", *("::" + e["path"] for e in part), image=self.path("disk.img"))
            want = "".join(f"::{e['path']} <{e['firstcluster']}>\n" if e["extents"][0]["clusters"] == 1 else
                           f"::{e['path']} <{e['firstcluster']}-{e['firstcluster'] + e['extents'][0]['clusters'] - 1}>\n"
                           for e in part)
            self.assertEqual(shown.decode("latin-1").replace("\n\n", "\n"), want)

    def test_the_reference_shows_the_demos_map(self):
        self.build_demo()
        run = self.run_tool("--map", "demo.json", "demo.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        mapped = self.load_map("demo.json")
        shown = [json.loads(text) for tag, text in documented_blocks() if tag == "json"]
        whole = next(block for block in shown if "version" in block)
        for field in ("version", "image", "partitiontable", "volume"):
            self.assertEqual(whole[field], mapped[field], field)
        entries = self.files_of(mapped)
        for entry in whole["entries"] + [block for block in shown if "path" in block]:
            self.assertEqual(entry, entries[entry["path"]])
        self.assertEqual(self.mtools("mshowfat", "::/sys/kernel.bin", image=self.path("demo.img")),
                         b"::/sys/kernel.bin <12>\n")

    def test_the_same_map_wherever_and_whenever_it_is_built(self):
        """No host path, no time: the same definition built in another
        folder, later, gives the same map byte for byte, as the image."""
        self.make_inputs()
        self.build("--map", "disk.json")
        first, image = self.read("disk.json"), self.read("disk.img")
        other = self.path("elsewhere/deeper")
        shutil.copytree(self.dir, other, ignore=shutil.ignore_patterns("elsewhere", "disk.*"))
        os.utime(os.path.join(other, "src", "one.bin"), (1, 1))
        proc = subprocess.run([TOOL, "--map", "disk.json", "def.fatdef"], cwd=other, stdout=subprocess.PIPE,
                              timeout=BOUND)
        self.assertEqual(proc.returncode, 0)
        with open(os.path.join(other, "disk.json"), "rb") as f:
            self.assertEqual(f.read(), first)
        with open(os.path.join(other, "disk.img"), "rb") as f:
            self.assertEqual(f.read(), image)
        self.assertNotIn(os.path.basename(self.dir).encode(), first)


class CommandLine(MapTest):
    def test_options_in_any_order_give_the_same_files(self):
        self.make_inputs()
        self.write("def.fatdef", definition().encode())
        results = set()
        options = [("--depfile", "disk.d"), ("--map", "disk.json"), ("--bmap", "disk.bmap")]
        for order in itertools.permutations(options):
            for name in ("disk.d", "disk.json", "disk.bmap", "disk.img"):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
            run = self.run_tool(*[a for pair in order for a in pair], "def.fatdef")
            self.assertEqual(run.rc, 0, run.out)
            results.add((run.out, *(self.read(n) for n in ("disk.d", "disk.json", "disk.bmap", "disk.img"))))
        self.assertEqual(len(results), 1)
        # and without them, the same lines and image
        os.remove(self.path("disk.img"))
        run = self.run_tool("def.fatdef")
        self.assertEqual((run.out, self.read("disk.img")), (next(iter(results))[0], next(iter(results))[4]))

    def test_refusals_leave_everything_as_it_was(self):
        self.make_inputs()
        self.write("def.fatdef", definition().encode())
        self.assertEqual(self.run_tool("--map", "disk.json", "--bmap", "disk.bmap", "def.fatdef").rc, 0)
        os.symlink(".", self.path("here"))
        cases = [
            (["--map"], "error --map without a path"),
            (["--map", "", "def.fatdef"], "error --map without a path"),
            (["--depfile", "d", "--bmap", "", "def.fatdef"], "error --bmap without a path"),
            (["--depfile", "disk.d", "--bmap"], "error --bmap without a path"),
            (["--map", "a.json", "--map", "b.json", "def.fatdef"], "error --map given twice"),
            (["--bmap", "a", "--depfile", "d", "--bmap", "b", "def.fatdef"], "error --bmap given twice"),
            (["def.fatdef", "--map", "disk.json"], "error --map after the definition file"),
            (["--map", "m.json", "def.fatdef", "--bmap", "disk.bmap"], "error --bmap after the definition file"),
            (["--map", "here/disk.img", "def.fatdef"], "map is the outfile here/disk.img"),
            (["--bmap", "./disk.img", "def.fatdef"], "bmap is the outfile ./disk.img"),
            (["--map", "def.fatdef", "def.fatdef"], "map is an input def.fatdef"),
            (["--bmap", "here/mbr.bin", "def.fatdef"], "bmap is an input here/mbr.bin"),
            (["--map", "src/one.bin", "def.fatdef"], "map is an input src/one.bin"),
            (["--bmap", "src/deep", "def.fatdef"], "bmap is an input src/deep"),
            (["--depfile", "x.d", "--map", "here/x.d", "def.fatdef"], "map is the depfile here/x.d"),
            (["--bmap", "x", "--map", "x", "def.fatdef"], "bmap is the map x"),
            (["--map", "nodir/disk.json", "def.fatdef"], "could not write nodir/disk.json"),
            (["--map", "disk.json", "--bmap", "nodir/disk.bmap", "def.fatdef"], "could not write nodir/disk.bmap"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assert_run_refused(*args, line=line + "\n")

    def test_a_failed_run_leaves_the_earlier_maps(self):
        self.make_inputs()
        self.write("def.fatdef", definition().encode())
        self.assertEqual(self.run_tool("--map", "disk.json", "--bmap", "disk.bmap", "def.fatdef").rc, 0)
        self.write("bad.fatdef", definition('file "gone.bin" ""\n').encode())
        self.assert_run_refused("--map", "disk.json", "--bmap", "disk.bmap", "bad.fatdef",
                                line="could not open gone.bin\n")
        # and every write and close of the run failing in turn, the maps' own
        self.write("more.fatdef", definition('file "def.fatdef" ""\n').encode())
        maps = (self.read("disk.json"), self.read("disk.bmap"))
        failures = set()
        for kind in ("write", "close"):
            for n in range(1, 200):
                env = dict(os.environ, MKFATIMG_FAULT=f"{kind}:{n}")
                proc = subprocess.run([FAULTY, "--map", "disk.json", "--bmap", "disk.bmap", "more.fatdef"],
                                      cwd=self.dir, env=env, stdout=subprocess.PIPE, timeout=BOUND)
                if proc.returncode == 0:
                    break
                with self.subTest(fault=f"{kind}:{n}"):
                    self.assertEqual(proc.returncode, FAILED)
                    failures.add(proc.stdout.decode().splitlines()[-1])
                    self.assertEqual((self.read("disk.json"), self.read("disk.bmap")), maps)
            self.assertEqual(proc.returncode, 0, f"every {kind} fault failed the run")
        self.assertTrue({"could not write disk.json", "could not write disk.bmap", "could not write disk.img"}
                        <= failures, failures)
        self.assertNotEqual(self.read("disk.json"), maps[0])  # the run without a fault wrote the new map


class BlockMap(MapTest):
    def random_device(self, size):
        """A loop device over a file of `size` random bytes: a card that held
        something before."""
        rng = random.Random(7)
        backing = self.path("card")
        with open(backing, "wb") as f:
            for at in range(0, size, 1 << 20):
                f.write(rng.randbytes(min(1 << 20, size - at)))
        return self.loop_device(backing), backing

    def copy_of(self, device, image):
        """The device's first bytes, as many as the image has, in a file."""
        copy = self.path("copy.img")
        subprocess.run(["dd", f"if={device}", f"of={copy}", "bs=1M", "status=none",
                        f"count={(os.path.getsize(image) + (1 << 20) - 1) >> 20}"], check=True, timeout=BOUND)
        os.truncate(copy, os.path.getsize(image))
        return copy

    def test_bmaptool_copy_onto_a_card_full_of_old_bytes(self):
        self.make_inputs()
        for shape, lines, offset in SHAPES + [("FAT32, GPT", "gpt\n", 65536)]:
            with self.subTest(shape=shape):
                self.build("--map", "disk.json", "--bmap", "disk.bmap", extra=lines)
                image = self.path("disk.img")
                size = os.path.getsize(image)
                device, _ = self.random_device(size)
                proc = subprocess.run(["bmaptool", "copy", "--bmap", self.path("disk.bmap"), image, device],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
                self.assertEqual(proc.returncode, 0, proc.stdout.decode())
                copy = self.copy_of(device, image)
                self.detach_loop(device)
                self.assert_fsck_clean(copy, offset=offset)
                mapped = self.load_map()
                self.assert_mtools_reads(copy, {e["path"][1:].upper(): self.path("src" + e["path"])
                                                for e in mapped["entries"] if "D" not in e["attributes"]},
                                         offset=offset)
                # every range the block map names is the image's, byte for byte
                with open(self.path("disk.bmap")) as f:
                    ranges = [r.split(">", 1)[1].split("<", 1)[0].strip() for r in f if "<Range" in r]
                with open(image, "rb") as a, open(copy, "rb") as b:
                    for r in ranges:
                        first, _, last = r.partition("-")
                        begin, end = int(first) * 4096, (int(last or first) + 1) * 4096
                        a.seek(begin)
                        b.seek(begin)
                        self.assertTrue(a.read(end - begin) == b.read(end - begin), r)
                    # and what it leaves out is free clusters only
                    mapped_blocks = set()
                    for r in ranges:
                        first, _, last = r.partition("-")
                        mapped_blocks.update(range(int(first), int(last or first) + 1))
                    vol = mapped["volume"]
                    for e in mapped["entries"]:
                        for x in e["extents"]:
                            end = x["offset"] + (x["clusters"] * vol["clustersize"] or x["length"])
                            for block in range(x["offset"] // 4096, (end - 1) // 4096 + 1):
                                self.assertIn(block, mapped_blocks, e["path"])
                    sector = mapped["image"]["sectorsize"]
                    self.assertTrue(set(range(vol["firstdatasector"] * sector // 4096)) <= mapped_blocks)

    def test_further_partitions_and_raw_blobs(self):
        """Each raw blob whole, each further partition's data ranges, and
        neither a source's holes nor a partition of a size alone."""
        self.make_inputs()
        spl = self.write("spl.bin", pattern(20000, 41))
        rootfs = self.path("rootfs.img")
        with open(rootfs, "wb") as f:  # data, a hole of 4 MiB, data
            f.write(pattern(65536, 42))
            f.seek(4 << 20)
            f.write(pattern(8192, 43))
            f.truncate(8 << 20)
        for table in ("", "gpt\ngptentries 2048\npartstart 4096\n"):
            with self.subTest(gpt=bool(table)):
                self.build("--map", "disk.json", "--bmap", "disk.bmap", extra=table + 'partition "rootfs.img" linux '
                           '"rootfs"\npartition - swap 16M\nraw "spl.bin" 8192\n')
                image = self.path("disk.img")
                mapped = self.load_map()
                parts = mapped["partitiontable"]["partitions"]
                table_parts = self.sfdisk(image)["partitions"]
                self.assertEqual([(p["start"], p["length"]) for p in parts],
                                 [(p["start"], p["size"]) for p in table_parts])
                self.assertEqual([p["number"] for p in parts], [1, 2, 3])
                if table:
                    self.assertEqual([p["name"] for p in parts[1:]], ["rootfs", ""])
                device, _ = self.random_device(os.path.getsize(image))
                proc = subprocess.run(["bmaptool", "copy", "--bmap", self.path("disk.bmap"), image, device],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
                self.assertEqual(proc.returncode, 0, proc.stdout.decode())
                copy = self.copy_of(device, image)
                self.detach_loop(device)
                self.assert_fsck_clean(copy, offset=mapped["volume"]["start"] * SECTOR)
                with open(copy, "rb") as f, open(rootfs, "rb") as src:
                    f.seek(8192)
                    self.assertTrue(f.read(20000) == self.read("spl.bin"), "the raw blob")
                    root = parts[1]["start"] * SECTOR
                    for at, n in ((0, 65536), (4 << 20, 8192)):
                        f.seek(root + at)
                        src.seek(at)
                        self.assertTrue(f.read(n) == src.read(n), f"rootfs at {at}")
                with open(self.path("disk.bmap")) as f:
                    blocks = set()
                    for line in f:
                        if "<Range" in line:
                            first, _, last = line.split(">", 1)[1].split("<", 1)[0].strip().partition("-")
                            blocks.update(range(int(first), int(last or first) + 1))
                # the hole in the rootfs and the swap partition stay out, but
                # for each partition's first and last MiB
                self.assertNotIn((root + (2 << 20)) // 4096, blocks)
                swap = parts[2]["start"] * SECTOR // 4096
                self.assertEqual(blocks & set(range(swap, swap + (16 << 20) // 4096)),
                                 set(range(swap, swap + 256)) | set(range(swap + 3840, swap + 4096)))
                self.assertIn((root + (4 << 20)) // 4096, blocks)
                self.assertIn(8192 // 4096, blocks)

    def test_an_empty_partition_over_an_old_file_system_reads_as_blank(self):
        """A card whose old ext4 lies where the new image has an empty
        partition: flashed with the block map, nothing is found there, as
        after a copy of every byte."""
        self.make_inputs()
        self.build("--map", "disk.json", "--bmap", "disk.bmap", extra="partition - linux 8M\n")
        image = self.path("disk.img")
        part = self.load_map()["partitiontable"]["partitions"][1]
        device, backing = self.random_device(os.path.getsize(image))
        old = self.path("old.ext4")
        with open(old, "wb") as f:
            f.truncate(part["length"] * SECTOR)
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "OLDDATA", old], check=True, timeout=BOUND,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["dd", f"if={old}", f"of={device}", "bs=1M", f"seek={part['start'] * SECTOR}",
                        "oflag=seek_bytes", "conv=notrunc", "status=none"], check=True, timeout=BOUND)
        probe = ["blkid", "--probe", "--offset", str(part["start"] * SECTOR), "--size",
                 str(part["length"] * SECTOR), "--output", "export", device]
        self.assertIn("LABEL=OLDDATA", subprocess.run(probe, stdout=subprocess.PIPE, timeout=BOUND).stdout.decode())
        subprocess.run(["bmaptool", "copy", "--bmap", self.path("disk.bmap"), image, device], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND)
        found = subprocess.run(probe, stdout=subprocess.PIPE, timeout=BOUND)
        self.assertEqual((found.returncode, found.stdout), (2, b""), "blkid finds nothing there")

    def test_in_place_on_a_longer_device_both_maps_describe_the_device(self):
        """Written in place onto a device longer than the image, the GPT's
        backup goes to the device's end; the map's length and the block
        map's are the device's, and the block map's checksums hold there."""
        self.make_inputs()
        self.write("spl.bin", pattern(20000, 41))
        self.write("root.bin", pattern(3 << 20, 42))
        size = 200 << 20
        device, backing = self.random_device(size)
        lines = ('gpt\ngptentries 2048\npartstart 4096\nraw "spl.bin" 8K\npartition "root.bin" linux "rootfs"\n'
                 'partition - linux 16M\n')
        text = definition(lines).replace('mbr "mbr.bin"\n', "").replace('outfile "disk.img"', f'outfile "{device}"')
        run = self.run_tool("--map", "ip.json", "--bmap", "ip.bmap", "def.fatdef", definition=text,
                            defname="def.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        self.assertEqual(self.load_map("ip.json")["image"]["length"], size)
        with open(self.path("ip.bmap")) as f:
            bmap = f.read()
        self.assertIn(f"<ImageSize> {size} </ImageSize>", bmap)
        # the backup header in the device's last block
        self.assertIn(f"{size // 4096 - 1} </Range>", bmap)
        proc = subprocess.run(["bmaptool", "copy", "--bmap", self.path("ip.bmap"), device, "/dev/null"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode())
        sgdisk = subprocess.run(["sgdisk", "-v", device], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=BOUND).stdout.decode()
        self.assertIn("No problems found", sgdisk)

    def test_blocks_past_the_volume(self):
        """Written in place into an empty file: a raw blob past the volume
        and the GPT's backup at the disk's end are mapped, and bmaptool puts
        them onto a card of old bytes, where the blob and the table read
        back whole."""
        self.standard_inputs(mbr=None)
        self.write("b.bin", pattern(1000, 31))
        cases = [
            # lines, blocks the map must name
            ('raw "b.bin" 80M\n', {20480}),  # the blob's one block, at 80 MiB
            ("gpt\n", set(range(16541, 16546))),  # the backup entries and header
        ]
        for lines, wanted in cases:
            with self.subTest(lines=lines):
                self.write("o.img", b"")
                run = self.run_tool("--bmap", "o.bmap", "d", defname="d",
                                    definition='b "boot.bin"\no "o.img"\n' + lines)
                self.assertEqual(run.rc, 0, run.out)
                image = self.path("o.img")
                with open(self.path("o.bmap")) as f:
                    blocks = set()
                    for line in f:
                        if "<Range" in line:
                            first, _, last = line.split(">", 1)[1].split("<", 1)[0].strip().partition("-")
                            blocks.update(range(int(first), int(last or first) + 1))
                self.assertTrue(wanted <= blocks, sorted(wanted - blocks))
                device, _ = self.random_device(os.path.getsize(image))
                proc = subprocess.run(["bmaptool", "copy", "--bmap", self.path("o.bmap"), image, device],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
                self.assertEqual(proc.returncode, 0, proc.stdout.decode())
                copy = self.copy_of(device, image)
                self.detach_loop(device)
                if lines.startswith("raw"):
                    with open(copy, "rb") as f:
                        f.seek(80 << 20)
                        self.assertTrue(f.read(1000) == self.read("b.bin"), "the blob")
                else:
                    verify = subprocess.run(["sgdisk", "-v", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            timeout=BOUND)
                    self.assertIn(b"No problems found", verify.stdout, verify.stdout.decode())
                self.assert_fsck_clean(copy)

    def test_an_ext4_partition_whose_free_blocks_stay_out(self):
        """A root file system from mke2fs, sparse where ext4 has nothing:
        the card's old bytes in its holes are nothing e2fsck or a reader
        looks at."""
        self.make_inputs()
        os.makedirs(self.path("rootdir/etc"))
        self.write("rootdir/etc/hostname", b"board\n")
        self.write("rootdir/blob", pattern(300000, 44))
        rootfs = self.path("root.ext4")
        with open(rootfs, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-E", "root_owner=0:0", "-d", self.path("rootdir"), rootfs],
                       check=True, timeout=BOUND, env=dict(os.environ, E2FSPROGS_FAKE_TIME="1798761600"))
        self.build("--map", "disk.json", "--bmap", "disk.bmap", extra='partstart 2048\npartition "root.ext4" linux\n')
        image = self.path("disk.img")
        device, _ = self.random_device(os.path.getsize(image))
        subprocess.run(["bmaptool", "copy", "--bmap", self.path("disk.bmap"), image, device], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND)
        copy = self.copy_of(device, image)
        self.detach_loop(device)
        part = self.load_map()["partitiontable"]["partitions"][1]
        fs = self.path("copy.ext4")
        with open(copy, "rb") as f, open(fs, "wb") as out:
            f.seek(part["start"] * SECTOR)
            out.write(f.read(part["length"] * SECTOR))
        fsck = subprocess.run(["e2fsck", "-fn", fs], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode("latin-1"))
        for name in ("etc/hostname", "blob"):
            got = subprocess.run(["debugfs", "-R", f"cat /{name}", fs], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True, timeout=BOUND).stdout
            self.assertEqual(got, self.read(os.path.join("rootdir", name)), name)
        # and the holes were left out: less than the partition went through
        with open(self.path("disk.bmap")) as f:
            mapped = int(f.read().split("<MappedBlocksCount>")[1].split("<")[0])
        self.assertLess(mapped * 4096, part["length"] * SECTOR)

    def test_a_map_made_afterwards_breaks_the_fat_on_such_a_card(self):
        """bmaptool create takes every hole for "don't care": the free part of
        the FATs is a hole in the image, and the card's old bytes stay there."""
        self.make_inputs()
        self.build("--bmap", "disk.bmap")
        image = self.path("disk.img")
        created = subprocess.run(["bmaptool", "create", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 check=True, timeout=BOUND).stdout
        self.write("created.bmap", created)
        device, _ = self.random_device(os.path.getsize(image))
        subprocess.run(["bmaptool", "copy", "--bmap", self.path("created.bmap"), image, device], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND)
        copy = self.copy_of(device, image)
        self.detach_loop(device)
        part = self.path("copy.part")
        subprocess.run(["dd", f"if={copy}", f"of={part}", "bs=512", f"skip={PARTITION_OFFSET // 512}", "status=none"],
                       check=True, timeout=BOUND)
        fsck = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=BOUND)
        self.assertNotEqual(fsck.returncode, 0, fsck.stdout.decode("latin-1"))
        # the free FAT entries hold the card's old bytes
        offset = PARTITION_OFFSET + 128 * 512
        with open(copy, "rb") as f:
            f.seek(offset)
            fat = f.read(64 * 1024)
        self.assertNotEqual(fat[1024:], bytes(len(fat) - 1024))


if __name__ == "__main__":
    unittest.main()
