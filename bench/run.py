#!/usr/bin/env python3
"""Benchmarks mkfatimg against building the same volume with other tools and
against the floor: copying the same payload into one file with cat, and for
a payload of one file, writing it with dd over an existing image, in place.

    bench/run.py [--runs N] [--only W1,W3] [--scaling] [--maps] [--load] [--cold] [--work DIR] [--tool PATH]

Workloads are generated once into the work directory from a fixed seed.
For every workload the candidates run alternately, warm cache: before each
run a sync writes back what the run before left dirty, every image the
candidates wrote leaves the page cache and the payload is read, so that
every run finds the payload in memory and the same room beside it; a
candidate that writes over an existing image finds the old image's data in
memory too, or with --cold none of its pages. Every image timed is checked (fsck.fat -n, every
file read back with mtools, a partition after the volume compared with its
source image) before its times count; a peer that cannot build a workload
is marked so in its cell. Prints a table of medians, the ratios mkfatimg /
floor and best peer / mkfatimg, and peak RSS; writes results.md and
chart.svg into bench/results/. With --load, busy loops run on every core
beside the candidates, the floor included.
"""

import argparse
import filecmp
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOL = os.path.join(ROOT, "build", "mkfatimg")
BOOT = os.path.join(ROOT, "examples", "boot")
MB = 1024 * 1024

WORKLOADS = {
    # name: (description, size in MB, with a boot manager)
    "W1": ("boot: 20 files of 1 KB to 8 MB, 40 MB, boot manager", 64, True),
    "W2": ("bulk: 800 MB in 2,000 files over 100 directories", 1024, False),
    "W3": ("small: 20,000 files of 1 to 4 KB in 200 directories", 128, False),
    "W4": ("one 3 GB file", 3500, False),
    "W5": ("long names: 100,000 files of 0 to 200 bytes in 1,000 directories, one tree line", 256, False),
    "W6": ("board: W1's boot files, and a 4 GiB ext4 image holding 200 MB as partition 2", 64, True),
    "W6-8G": ("W6 on an 8 GiB disk: disksize 8G, partition 2 at 2 GiB", 64, True),
}
# W5's tree holds long names; its definition is one tree line, and the same
# payload is also timed as one file line per file.
LONGNAMED = {"W5"}
# W6's volume holds W1's files; beside it, an ext4 image of 4 GiB made by
# mke2fs -d from 200 MB in 50 files, whose unused part is holes
WITH_PARTITION = {"W6", "W6-8G"}
# W6 again on a disk of a given length, its partition at a given offset:
# (the disksize line's text and bytes, the offset word's text)
DISK_SIZED = {"W6-8G": ("8G", 8 << 30, "2G")}
EXT4_SIZE = "4G"
EXT4_FILES = 50
EXT4_DATA = 200 * MB
# W4 is also timed with 32 KiB clusters, the size mkfs.fat and Windows give
# a volume of this size: a FAT of 32 times fewer entries.
LARGECLUSTERS = {"W4"}


def payload_block(seed):
    return random.Random(seed).randbytes(MB)


def write_file(path, size, block, offset):
    with open(path, "wb") as f:
        left = size
        pos = offset % len(block)
        while left > 0:
            piece = block[pos:pos + left]
            f.write(piece)
            left -= len(piece)
            pos = 0


def plan(name):
    """(host name, destination directory, size) for every file; fixed seed."""
    if name in WITH_PARTITION:
        return plan("W1")
    rng = random.Random(name)
    files = []
    if name == "W1":
        sizes = [1024, 8 * MB] + [rng.randint(1024, 4 * MB) for _ in range(18)]
        scale = (40 * MB - 1024 - 8 * MB) / sum(sizes[2:])
        sizes = sizes[:2] + [max(1024, int(s * scale)) for s in sizes[2:]]
        for i, size in enumerate(sizes):
            files.append((f"f{i:02d}.bin", ["", "sys", "sys/drv", "data"][i % 4], size))
    elif name == "W2":
        special = [0, 1, 1023, 1024, 1025, 4097]
        rest = 800 * MB - sum(special)
        sizes = special + [rng.randint(1, 2 * rest // 1994) for _ in range(1994)]
        scale = rest / sum(sizes[6:])
        sizes = special + [int(s * scale) for s in sizes[6:]]
        for i, size in enumerate(sizes):
            files.append((f"f{i:05d}.bin", f"d{i % 100:03d}", size))
    elif name == "W3":
        for i in range(20000):
            files.append((f"f{i:05d}.dat", f"d{i % 200:03d}", rng.randint(1024, 4096)))
    elif name == "W4":
        files.append(("big.bin", "", 3 * 1024 * MB))
    elif name == "W5":
        for i in range(100000):
            d = f"tree/Directory number {i % 1000:04d}"
            files.append((f"{d}/A file with a long name, number {i:06d}.txt", d, rng.randint(0, 200)))
    return files


def generate(work, name):
    """Creates the workload's files, its definition and a staged tree (hard
    links) for the peers. Returns the workload directory."""
    wdir = os.path.join(work, name)
    stamp = os.path.join(wdir, ".complete")
    if os.path.exists(stamp):
        return wdir
    shutil.rmtree(wdir, ignore_errors=True)
    os.makedirs(wdir)
    subprocess.run(["make", "-s", "-C", BOOT], check=True)
    for part in ("mbr", "vbr", "bootmgr"):
        shutil.copy(os.path.join(BOOT, part + ".bin"), os.path.join(wdir, part + ".bin"))
    block = payload_block(name)
    _, size_mb, bootmgr = WORKLOADS[name]
    lines = ['mbr "mbr.bin"\n', 'bootsector "vbr.bin"\n', 'outfile "mkfatimg.img"\n', f"size {size_mb}\n"]
    if bootmgr:
        lines.append('bootmgr "bootmgr.bin"\n')
    if name in LONGNAMED:
        lines.append("longnames\n")
    filelines = list(lines)
    stage = os.path.join(wdir, "stage")
    os.makedirs(stage)
    if bootmgr:
        os.link(os.path.join(wdir, "bootmgr.bin"), os.path.join(stage, "BOOTMGR.BIN"))
    for i, (host, dest, size) in enumerate(plan(name)):
        os.makedirs(os.path.dirname(os.path.join(wdir, host)), exist_ok=True)
        write_file(os.path.join(wdir, host), size, block, i * 4099)
        if name in LONGNAMED:
            # with long names a file line's name is the host path's last component
            filelines.append(f'file "{host}" "{os.path.relpath(dest, "tree")}"\n')
            continue
        lines.append(f'file "{host}" "{dest}"\n')
        sdir = os.path.join(stage, dest.upper())
        os.makedirs(sdir, exist_ok=True)
        os.link(os.path.join(wdir, host), os.path.join(sdir, host.upper()))
    if name in WITH_PARTITION:
        make_ext4(wdir, block)
        if name in DISK_SIZED:
            disksize, _, offset = DISK_SIZED[name]
            lines += [f'partition "root.ext4" 0x83 offset {offset}\n', f"disksize {disksize}\n"]
        else:
            lines.append('partition "root.ext4" 0x83\n')
    if name in LONGNAMED:
        lines.append('tree "tree" ""\n')
        os.rmdir(stage)
        os.symlink("tree", stage)  # the peers copy the tree as it is
        with open(os.path.join(wdir, "files.fatdef"), "w") as f:
            f.writelines(filelines)
    with open(os.path.join(wdir, "def.fatdef"), "w") as f:
        f.writelines(lines)
    with open(os.path.join(wdir, "payload.list"), "wb") as f:
        for host, _, _ in plan(name):
            f.write(host.encode() + b"\0")
    open(stamp, "w").close()
    return wdir


def make_ext4(wdir, block):
    """root.ext4: an ext4 image of EXT4_SIZE made by mke2fs -d, as a user
    without root makes one, from EXT4_FILES files of EXT4_DATA in all."""
    tree = os.path.join(wdir, "ext4-tree")
    for i in range(EXT4_FILES):
        sub = os.path.join(tree, f"d{i % 5}")
        os.makedirs(sub, exist_ok=True)
        write_file(os.path.join(sub, f"f{i:02d}.bin"), EXT4_DATA // EXT4_FILES, block, i * 8191)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, os.path.join(wdir, "root.ext4"), EXT4_SIZE],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)


def mtools_env():
    return dict(os.environ, MTOOLSRC=os.devnull, MTOOLS_SKIP_CHECK="1")


def candidates(wdir, name):
    """Shell commands that build the same volume, each into its own image."""
    # the peers get the partition that mkfatimg makes: same sector count
    total_sectors = reference_partition_sectors(wdir)
    dirs = sorted({d for _, d, _ in plan(name) if d}) if name not in LONGNAMED else []
    all_dirs = sorted({"/".join(d.split("/")[:i + 1]).upper() for d in dirs for i in range(len(d.split("/")))})
    mmd = " ".join(f"::/{d}" for d in all_dirs)
    # octal escapes: the printf of sh (dash) knows no \x
    entry = "".join(f"\\{b:03o}" for b in bytes([0x80, 1, 1, 0, 0x0B, 0xFE, 0xFF, 0xFF, 0x80, 0, 0, 0]) +
                    total_sectors.to_bytes(4, "little"))
    mtools = (
        "rm -f mtools.img && "
        f"mkfs.fat -C --offset 128 -R 128 -s 2 -F 32 -h 128 -i 1234ABCD mtools.img {total_sectors // 2} >/dev/null && "
        "dd if=mbr.bin of=mtools.img bs=446 count=1 conv=notrunc status=none && "
        f"printf '{entry}' | dd of=mtools.img bs=1 seek=446 conv=notrunc status=none && "
        "printf '\\125\\252' | dd of=mtools.img bs=1 seek=510 conv=notrunc status=none && "
        + (f"mmd -i mtools.img@@65536 {mmd} && " if mmd else "")
        + "mcopy -i mtools.img@@65536 -s stage/* ::/"
    )
    cmds = {
        "mkfatimg": f"{TOOL} def.fatdef >/dev/null",
        "mkfatimg in place": f"{TOOL} inplace.fatdef >/dev/null",
        "mtools": mtools,
        "floor (cat)": "xargs -0 cat < payload.list > floor.out",
        # what the tool does with an mbr line: a new file renamed over the old
        "cat, new file": "xargs -0 cat < payload.list > floor-new.tmp && mv floor-new.tmp floor-new.out",
    }
    if name in WITH_PARTITION:
        # the ext4 image's data ranges too, into a file of their own: GNU cp
        # finds them with SEEK_DATA and SEEK_HOLE and copies them with
        # copy_file_range. mtools builds no partition after the volume.
        # on a disk of a given length, the partition's holes kept whatever
        # cp finds: --sparse=always
        cp = "cp --sparse=always" if name in DISK_SIZED else "cp"
        cmds["floor (cat)"] += f" && {cp} root.ext4 floor-part.out"
        cmds["cat, new file"] += f" && {cp} root.ext4 floor-part.tmp && mv floor-part.tmp floor-part.out"
        del cmds["mtools"]
    if name in LONGNAMED:
        cmds["mkfatimg (file lines)"] = f"{TOOL} files.fatdef >/dev/null"
    if name in LARGECLUSTERS:
        cmds["mkfatimg (32 KiB clusters)"] = f"{TOOL} cluster32k.fatdef >/dev/null"
    payload = plan(name)
    if len(payload) == 1:
        # the floor of a rebuild in place: the one file written over an
        # existing image of the same length, as the tool's in-place run does
        cmds["dd in place"] = (f"dd if={payload[0][0]} of=dd-inplace.img bs=4M seek=1 conv=notrunc status=none")
    if shutil.which("genimage"):
        cmds["genimage"] = genimage_command(wdir, name, total_sectors)
    if shutil.which("makebootfat") and name not in WITH_PARTITION:
        # as it ships: its own FAT type and cluster size, its closing sync();
        # it writes into an existing file of the image's length
        size = os.path.getsize(os.path.join(wdir, "mkfatimg.img"))
        cmds["makebootfat"] = (f"rm -f makebootfat.img && truncate -s {size} makebootfat.img && "
                               "makebootfat -o makebootfat.img -b vbr.bin -m mbr.bin stage >/dev/null 2>&1")
    return cmds


# the image each candidate builds, checked before its times count
IMAGES = {"mkfatimg": "mkfatimg.img", "mkfatimg (file lines)": "mkfatimg.img", "mkfatimg in place": "inplace.img",
          "mkfatimg (32 KiB clusters)": "mkfatimg-32k.img",
          "mtools": "mtools.img", "genimage": "genimage.img", "makebootfat": "makebootfat.img"}
PEERS = ("mtools", "genimage", "makebootfat")
# the candidates that write over an existing image, and that image
INPLACE = {"mkfatimg in place": "inplace.img", "dd in place": "dd-inplace.img"}
# every file the candidates write, genimage's volume before its disk among them
OUTPUTS = sorted(set(IMAGES.values()) | set(INPLACE.values()) |
                 {"floor.out", "floor-new.out", "floor-part.out", "gi-tmp/part.vfat"})
SETTLEBUF = memoryview(bytearray(4 * MB))


def settle(path, drop=False):
    """Puts every data range of the file at `path` into the page cache, or
    with `drop` drops its pages from it; a file that is not there is left
    alone. A run in place finds its old image as a rebuild right after a
    build finds it, or one long after: each page a write finds missing is
    a new page, whose allocation and zeroing cost the writer as much as
    the copy, and vary by more (on a virtual machine, the host's fault for
    memory it took back). Called after the sync, when none of the file's
    pages is dirty."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return
    try:
        if drop:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            return
        buf = SETTLEBUF
        pos, end = 0, os.fstat(fd).st_size
        if 0 < end <= len(buf):  # a small file: one read, holes or not
            os.preadv(fd, [buf[:end]], 0)
            return
        while pos < end:
            try:
                pos = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:  # only holes from here on; they need no pages
                break
            stop = os.lseek(fd, pos, os.SEEK_HOLE)
            while pos < stop:
                got = os.preadv(fd, [buf[:min(len(buf), stop - pos)]], pos)
                if got <= 0:
                    break
                pos += got
            pos = max(pos, stop)
    finally:
        os.close(fd)


def genimage_command(wdir, name, total_sectors):
    cfg = os.path.join(wdir, "genimage.cfg")
    with open(cfg, "w") as f:
        f.write("image part.vfat {\n  vfat {\n    extraargs = \"-F 32 -R 128 -s 2 -i 1234ABCD -h 128\"\n  }\n"
                f"  size = {total_sectors * 512}\n  mountpoint = \"/\"\n}}\n"
                "image genimage.img {\n  hdimage {\n    partition-table-type = \"mbr\"\n"
                + ("    fill = true\n" if name in DISK_SIZED else "") + "  }\n"
                "  partition boot {\n    partition-type = 0xB\n    bootable = true\n    offset = 65536\n"
                "    image = \"part.vfat\"\n  }\n" + genimage_partitions(wdir, name) + "}\n")
    return ("rm -rf gi-tmp gi-out && mkdir -p gi-out && "
            "genimage --config genimage.cfg --rootpath stage --tmppath gi-tmp --inputpath . --outputpath gi-out "
            ">/dev/null 2>&1 && mv gi-out/genimage.img genimage.img")


def genimage_partitions(wdir, name):
    """genimage's lines for the partitions after the volume: each where
    mkfatimg puts it, from the same host image."""
    if name not in WITH_PARTITION:
        return ""
    start, _ = table_entry(os.path.join(wdir, "mkfatimg.img"), 2)
    text = (f"  partition root {{\n    partition-type = 0x83\n    offset = {start}\n"
            "    image = \"root.ext4\"\n  }\n")
    if name in DISK_SIZED:
        # genimage's image reaches the end of its last partition alone
        # (fill): a sector of zeros outside the table at the disk's end
        with open(os.path.join(wdir, "end.bin"), "wb") as f:
            f.write(bytes(512))
        text += (f"  partition end {{\n    in-partition-table = false\n    offset = {DISK_SIZED[name][1] - 512}\n"
                 "    image = \"end.bin\"\n  }\n")
    return text


def table_entry(image, number):
    """(first byte, length in bytes) of MBR entry `number` (from 1)."""
    with open(image, "rb") as f:
        f.seek(446 + 16 * (number - 1) + 8)
        entry = f.read(8)
    return int.from_bytes(entry[:4], "little") * 512, int.from_bytes(entry[4:], "little") * 512


def reference_partition_sectors(wdir):
    image = os.path.join(wdir, "mkfatimg.img")
    if not os.path.exists(image):
        subprocess.run(f"{TOOL} def.fatdef >/dev/null", shell=True, cwd=wdir, check=True)
    with open(image, "rb") as f:
        f.seek(446 + 12)
        return int.from_bytes(f.read(4), "little")


PEER_REMARKS = ("Label '' stored in boot sector is not valid", "  Auto-removing label", "Leaving filesystem unchanged")


class CannotBuild(RuntimeError):
    """A candidate that fails, or builds an image that does not check out;
    `cell` is what its cell in the table says."""

    def __init__(self, message, cell="cannot build"):
        super().__init__(message)
        self.cell = cell


def timed(cmd, cwd):
    """Wall time and peak RSS (KiB) of one shell command and its children.
    GNU time measures the RSS, so that none of this process counts."""
    rssfile = os.path.join(cwd, ".rss")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rssfile, "sh", "-c", cmd], cwd=cwd, env=mtools_env())
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise CannotBuild(f"failed: {cmd}")
    with open(rssfile) as f:
        return wall, int(f.read().split()[-1])


def partition_offset(image):
    return table_entry(image, 1)[0]


def volume_kind(image):
    """FAT type and cluster size as the volume's boot sector gives them."""
    start = partition_offset(image)
    with open(image, "rb") as f:
        f.seek(start)
        bs = f.read(512)
    secperclus = bs[13]
    fatsz16 = int.from_bytes(bs[22:24], "little")
    kind = "FAT32" if fatsz16 == 0 else bs[54:62].decode("latin-1").strip() or "FAT16"
    return f"{kind}, {secperclus * 512 // 1024} KiB clusters"


def check_image(wdir, image, name, strict):
    """fsck.fat and a byte-for-byte read-back of every file with mtools."""
    part = os.path.join(wdir, "check.part")
    offset = partition_offset(image)
    subprocess.run(["dd", f"if={image}", f"of={part}", "bs=1M", "iflag=skip_bytes", f"skip={offset}",
                    "conv=sparse", "status=none"], check=True)
    fsck = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.remove(part)
    text = fsck.stdout.decode("latin-1")
    remarks = [l for l in text.splitlines() if l.strip() and not l.startswith(("fsck.fat", part))]
    # a peer's image may leave its boot sector's label empty (makebootfat
    # does), which fsck.fat would remove and counts as a fault
    tolerated = all(l.startswith(PEER_REMARKS) for l in remarks)
    if fsck.returncode != 0 and (strict or fsck.returncode != 1 or not tolerated):
        raise CannotBuild(f"fsck.fat failed on {image}:\n{text}", "fsck.fat faults it")
    if strict:
        allowed = ("fsck.fat", "There are differences", "This is mostly", "  ", "Free cluster summary",
                   part)
        for line in text.splitlines():
            if line.strip() and not line.startswith(allowed):
                raise RuntimeError(f"fsck.fat on {image}: {line}")
    out = os.path.join(wdir, "readback")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["mcopy", "-i", f"{image}@@{offset}", "-s", "-n", "::/*", out], env=mtools_env(), check=True,
                   stdout=subprocess.DEVNULL)
    for host, dest, _ in plan(name):
        got = (os.path.join(out, os.path.relpath(host, "tree")) if name in LONGNAMED
               else os.path.join(out, dest.upper(), host.upper()))
        if not filecmp.cmp(got, os.path.join(wdir, host), shallow=False):
            raise CannotBuild(f"{image}: {dest}/{host} does not read back", "files do not read back")
    shutil.rmtree(out)
    if name in DISK_SIZED and os.path.getsize(image) != DISK_SIZED[name][1]:
        raise CannotBuild(f"{image}: not {DISK_SIZED[name][0]} long", "wrong length")
    if name in WITH_PARTITION:
        # partition 2 holds the ext4 image's bytes, holes read as zeros
        start, length = table_entry(image, 2)
        source = os.path.join(wdir, "root.ext4")
        if length != os.path.getsize(source) or subprocess.run(
                ["cmp", "-s", "-n", str(length), f"--ignore-initial={start}:0", image, source]).returncode:
            raise CannotBuild(f"{image}: partition 2 is not root.ext4", "partition 2 differs")


def bench_workload(work, name, runs, cold=False):
    wdir = generate(work, name)
    cmds = candidates(wdir, name)
    # the same definition without its mbr line writes in place, over an
    # existing image, as a user's rebuild would
    with open(os.path.join(wdir, "def.fatdef")) as f:
        lines = f.readlines()
    with open(os.path.join(wdir, "inplace.fatdef"), "w") as f:
        f.writelines(l.replace('"mkfatimg.img"', '"inplace.img"') for l in lines if not l.startswith("mbr "))
    if name in WITH_PARTITION:
        # a copy that keeps the ext4 image's holes, as the image had them
        subprocess.run(["cp", "--sparse=always", "mkfatimg.img", "inplace.img"], cwd=wdir, check=True)
    else:
        shutil.copyfile(os.path.join(wdir, "mkfatimg.img"), os.path.join(wdir, "inplace.img"))
    if name in LARGECLUSTERS:
        with open(os.path.join(wdir, "cluster32k.fatdef"), "w") as f:
            f.writelines([l.replace('"mkfatimg.img"', '"mkfatimg-32k.img"') for l in lines] + ["cluster 32768\n"])
    if "dd in place" in cmds:
        shutil.copyfile(os.path.join(wdir, "mkfatimg.img"), os.path.join(wdir, "dd-inplace.img"))
    failed, kinds = {}, {}
    for c, cmd in list(cmds.items()):  # one untimed run each, checked
        image = IMAGES.get(c)
        try:
            timed(cmd, wdir)
            if image and c in PEERS:
                kinds[c] = volume_kind(os.path.join(wdir, image))
            if image:
                check_image(wdir, os.path.join(wdir, image), name, strict=c.startswith("mkfatimg"))
        except CannotBuild as err:
            if c not in PEERS:
                raise
            # a peer that cannot build the workload is marked, and the rest go on
            print(f"{name}: {c}: {err}", flush=True)
            failed[c] = err.cell
            del cmds[c]
            continue
    times = {c: [] for c in cmds}
    rss = {c: 0 for c in cmds}
    order = list(cmds)
    inputs = [host for host, _, _ in plan(name)] + (["root.ext4"] if name in WITH_PARTITION else [])
    for r in range(runs):  # then alternately, each round in another order
        for c in order[r % len(order):] + order[:r % len(order)]:
            # what an earlier run left dirty is written back first, so that
            # no run pays for another's writeback; the page cache stays warm
            os.sync()
            # every run finds the same memory: every image out of the page
            # cache, so that no run reclaims another's pages first, the
            # payload in it, and for a run in place its old image's data
            # in it too, or with --cold out of it
            for out in OUTPUTS:
                if out != INPLACE.get(c):
                    settle(os.path.join(wdir, out), drop=True)
            for host in inputs:
                settle(os.path.join(wdir, host))
            if c in INPLACE:
                settle(os.path.join(wdir, INPLACE[c]), cold)
            try:
                wall, peak = timed(cmds[c], wdir)
            except CannotBuild:
                if c not in PEERS:
                    raise
                failed[c] = "failed in a timed run"
                continue
            times[c].append(wall)
            rss[c] = max(rss[c], peak)
    medians = {c: statistics.median(v) for c, v in times.items() if v and c not in failed}
    disk = {c: 0 for c in cmds}
    for c in ("mkfatimg",) + PEERS:
        if c in medians:
            disk[c] = os.stat(os.path.join(wdir, IMAGES[c])).st_blocks * 512
    fat_bytes = 0
    with open(os.path.join(wdir, "mkfatimg.img"), "rb") as f:
        f.seek(65536 + 36)
        fat_bytes = int.from_bytes(f.read(4), "little") * 512
    payload = sum(s for _, _, s in plan(name))
    allocation = {}
    if name in WITH_PARTITION:
        # what the image may allocate: the ext4 image's blocks, and the
        # blocks of the same volume built alone
        with open(os.path.join(wdir, "fatonly.fatdef"), "w") as f:
            f.writelines(l.replace('"mkfatimg.img"', '"fatonly.img"') for l in lines
                         if not l.startswith(("partition ", "disksize ")))
        timed(f"{TOOL} fatonly.fatdef >/dev/null", wdir)
        allocation = {"ext4": os.stat(os.path.join(wdir, "root.ext4")).st_blocks * 512,
                      "volume": os.stat(os.path.join(wdir, "fatonly.img")).st_blocks * 512,
                      "floor": os.stat(os.path.join(wdir, "floor-part.out")).st_blocks * 512}
        payload += EXT4_DATA
    length = os.path.getsize(os.path.join(wdir, "mkfatimg.img"))
    return {"name": name, "medians": medians, "rss": rss, "disk": disk, "fat": fat_bytes, "payload": payload,
            "length": length,
            "runs": runs, "failed": failed, "kinds": kinds, "times": times, "allocation": allocation}


def scaling(work, runs):
    """mkfatimg alone on 100k, 300k and 1M tiny files of 100 bytes, in a flat
    host folder, 1,000 to an image directory, and one directory of 50,000
    entries: the time per file should stay flat, and so should the memory."""
    rows = []
    for count, dirs in ((100000, 100), (300000, 300), (1000000, 1000), (50000, 1)):
        wdir = os.path.join(work, f"S{count}x{dirs}")
        if not os.path.exists(os.path.join(wdir, ".complete")):
            shutil.rmtree(wdir, ignore_errors=True)
            os.makedirs(wdir)
            subprocess.run(["make", "-s", "-C", BOOT], check=True)
            for part in ("mbr", "vbr"):
                shutil.copy(os.path.join(BOOT, part + ".bin"), wdir)
            lines = ['r "mbr.bin"\n', 'b "vbr.bin"\n', 'o "scale.img"\n']
            for i in range(count):
                name = f"s{i:07d}.x"
                with open(os.path.join(wdir, name), "wb") as f:
                    f.write(name.encode() * 10)
                lines.append(f'f "{name}" "d{i * dirs // count}"\n')
            with open(os.path.join(wdir, "def.fatdef"), "w") as f:
                f.writelines(lines)
            open(os.path.join(wdir, ".complete"), "w").close()
        walls = []
        peak = 0
        for _ in range(runs):
            os.sync()
            wall, rss = timed(f"{TOOL} def.fatdef >/dev/null", wdir)
            walls.append(wall)
            peak = max(peak, rss)
        med = statistics.median(walls)
        rows.append((count, dirs, med, med / count * 1e6, peak))
    return rows


def maps(work, runs):
    """What the files beside the image cost and what the block map saves:
    W5 with --map and with --bmap against the same run without them, and
    W2 flashed onto a file with bmaptool and its block map against dd of the
    whole image, each flash ending with the file's data on the disk."""
    rows = []
    wdir = generate(work, "W5")
    cmds = {"without": f"{TOOL} def.fatdef >/dev/null",
            "--map": f"{TOOL} --map w5.json def.fatdef >/dev/null",
            "--bmap": f"{TOOL} --bmap w5.bmap def.fatdef >/dev/null"}
    times = {c: [] for c in cmds}
    for r in range(max(runs, 5)):
        for c in list(cmds)[r % 3:] + list(cmds)[:r % 3]:
            os.sync()
            times[c].append(timed(cmds[c], wdir)[0])
    base = statistics.median(times["without"])
    for c in ("--map", "--bmap"):
        med = statistics.median(times[c])
        rows.append((f"W5 {c}", f"{med:.3f} s", f"{base:.3f} s without", f"{med / base:.2f}"))
    wdir = generate(work, "W2")
    subprocess.run(f"{TOOL} --bmap w2.bmap def.fatdef >/dev/null", shell=True, cwd=wdir, check=True)
    flashes = {
        "dd": "rm -f flash-dd.img && dd if=mkfatimg.img of=flash-dd.img bs=4M conv=fsync status=none",
        "bmaptool": "rm -f flash-bmap.img && bmaptool -q copy --bmap w2.bmap mkfatimg.img flash-bmap.img",
        "bmaptool --no-verify": "rm -f flash-nv.img && bmaptool -q copy --no-verify --bmap w2.bmap mkfatimg.img "
                                "flash-nv.img",
    }
    times = {c: [] for c in flashes}
    for r in range(max(runs, 3)):
        for c in list(flashes)[r % 3:] + list(flashes)[:r % 3]:
            os.sync()
            times[c].append(timed(flashes[c], wdir)[0])
    for name in ("flash-dd.img", "flash-bmap.img", "flash-nv.img"):
        if not filecmp.cmp(os.path.join(wdir, name), os.path.join(wdir, "mkfatimg.img"), shallow=False):
            raise RuntimeError(f"W2: {name} is not the image")
        os.remove(os.path.join(wdir, name))
    dd = statistics.median(times["dd"])
    for c in ("bmaptool", "bmaptool --no-verify"):
        med = statistics.median(times[c])
        rows.append((f"W2 flashed onto a file with {c} and --bmap's map", f"{med:.3f} s", f"{dd:.3f} s with dd",
                     f"{med / dd:.2f}"))
    return rows


def machine():
    cpu = "unknown cpu"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    fs = subprocess.run(["df", "-T", HERE], stdout=subprocess.PIPE).stdout.decode().splitlines()[-1].split()[1]
    return f"{cpu}, {os.cpu_count()} cores, {fs} file system, warm cache"


def report(results, scale_rows, load=False, map_rows=(), cold=False):
    lines = [f"Machine: {machine()}" + (", busy loops on every core beside each run" if load else "")
             + (", the old image of a run in place out of the page cache" if cold
                else ", the old image of a run in place in the page cache"), "",
             "| workload | mkfatimg | in place | floor (cat) | cat, new file | dd in place | mtools | genimage "
             "| makebootfat | mkfatimg / floor | in place / floor | in place / dd in place | best peer / mkfatimg "
             "| mkfatimg peak RSS | FAT size | image on disk |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        m = r["medians"]
        failed = r.get("failed", {})
        peers = [m[c] for c in PEERS if c in m]
        fmt = lambda c: f"{m[c]:.3f} s" if c in m else failed.get(c, "n/a")
        floor = m["floor (cat)"]
        if "mkfatimg (file lines)" in m:
            lines.append(f"| {r['name']} as file lines | {fmt('mkfatimg (file lines)')} | | {fmt('floor (cat)')} "
                         f"| | | | | | {m['mkfatimg (file lines)'] / floor:.2f} | | | | | | |")
        if "mkfatimg (32 KiB clusters)" in m:
            lines.append(f"| {r['name']} with 32 KiB clusters | {fmt('mkfatimg (32 KiB clusters)')} | "
                         f"| {fmt('floor (cat)')} | | | | | | {m['mkfatimg (32 KiB clusters)'] / floor:.2f} "
                         f"| | | | {r['rss']['mkfatimg (32 KiB clusters)'] / 1024:.1f} MiB | | |")
        best = f"{min(peers) / m['mkfatimg']:.2f}" if peers else "n/a"
        ddratio = f"{m['mkfatimg in place'] / m['dd in place']:.2f}" if "dd in place" in m else "n/a"
        lines.append(
            f"| {r['name']} | {fmt('mkfatimg')} | {fmt('mkfatimg in place')} | {fmt('floor (cat)')} "
            f"| {fmt('cat, new file')} | {fmt('dd in place')} | {fmt('mtools')} | {fmt('genimage')} "
            f"| {fmt('makebootfat')} | {m['mkfatimg'] / floor:.2f} | {m['mkfatimg in place'] / floor:.2f} "
            f"| {ddratio} | {best} "
            f"| {r['rss']['mkfatimg'] / 1024:.1f} MiB | {r['fat'] / MB:.1f} MiB "
            f"| {r['disk']['mkfatimg'] / MB:.1f} MiB of {r['payload'] / MB:.1f} MiB payload |")
    for r in results:
        a = r.get("allocation")
        if a:
            lines += ["", f"{r['name']}: the image allocates {r['disk']['mkfatimg'] / MB:.1f} MiB"
                      + (f" (genimage's {r['disk']['genimage'] / MB:.1f} MiB)" if r["disk"].get("genimage") else "")
                      + f"; root.ext4 allocates {a['ext4'] / MB:.1f} MiB (its copy by cp {a['floor'] / MB:.1f} MiB)"
                      f" and the volume built alone {a['volume'] / MB:.1f} MiB: at most "
                      f"{(a['ext4'] + a['volume']) / MB:.1f} MiB"
                      + (f"; the image is {r['length'] / MB:.0f} MiB long" if r.get("length") else "") + "."]
    notes = [f"{r['name']}: {c} builds {k}" for r in results for c, k in r.get("kinds", {}).items()
             if c == "makebootfat"]
    if notes:
        lines += ["", "mkfatimg and the other peers build FAT32 with 1 KiB clusters; " + "; ".join(notes) + "."]
    if scale_rows:
        lines += ["", "| files | directories | mkfatimg | per file | peak RSS | RSS per file |",
                  "|---|---|---|---|---|---|"]
        for count, dirs, med, per, peak in scale_rows:
            lines.append(f"| {count} | {dirs} | {med:.3f} s | {per:.1f} µs | {peak / 1024:.1f} MiB "
                         f"| {peak * 1024 / count:.0f} bytes |")
    if map_rows:
        lines += ["", "| run | time | against | ratio |", "|---|---|---|---|"]
        lines += [f"| {' | '.join(row)} |" for row in map_rows]
    return "\n".join(lines) + "\n"


def chart(results, path):
    """Bars of each candidate's median time relative to the floor."""
    names = ["mkfatimg", "mkfatimg in place", "floor (cat)", "mtools", "genimage", "makebootfat"]
    colors = {"mkfatimg": "#2b6cb0", "mkfatimg in place": "#63b3ed", "floor (cat)": "#718096", "mtools": "#dd6b20",
              "genimage": "#38a169", "makebootfat": "#805ad5"}
    width, rowh, left = 640, 24, 60
    top = 30
    height = top + sum(sum(1 for c in names if c in r["medians"]) * rowh + 20 for r in results) + 20
    peak = 4.0  # longer bars are cut there; their label tells the real ratio
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
           'font-size="12">', f'<text x="{left}" y="18">median time relative to cat of the payload (1.0); bars cut at 4</text>']
    y = top
    for r in results:
        out.append(f'<text x="8" y="{y + rowh * 2}" font-weight="bold">{r["name"]}</text>')
        for c in names:
            if c not in r["medians"]:
                continue
            rel = r["medians"][c] / r["medians"]["floor (cat)"]
            w = max(1, (width - left - 140) * min(rel, peak) / peak)
            out.append(f'<rect x="{left}" y="{y}" width="{w:.1f}" height="{rowh - 6}" fill="{colors[c]}"/>')
            out.append(f'<text x="{left + w + 4:.1f}" y="{y + rowh - 10}">{c} {rel:.2f}</text>')
            y += rowh
        y += 20
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def busy_loops():
    """One process spinning on every core, as a busy build machine has."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def main():
    global TOOL
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="W1,W2,W3,W4")
    ap.add_argument("--scaling", action="store_true")
    ap.add_argument("--maps", action="store_true", help="what --map and --bmap cost on W5, a W2 flash with bmaptool")
    ap.add_argument("--load", action="store_true", help="busy loops on every core beside the candidates")
    ap.add_argument("--cold", action="store_true", help="runs in place start without the old image's pages in memory")
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ap.add_argument("--tool", default=TOOL, help="the mkfatimg binary to time")
    ap.add_argument("--chart", metavar="RESULTS_JSON", help="only redraw chart.svg from a results.json")
    args = ap.parse_args()
    if args.chart:
        with open(args.chart) as f:
            chart(json.load(f)["results"], os.path.join(HERE, "results", "chart.svg"))
        return
    TOOL = os.path.abspath(args.tool)
    args.work = os.path.abspath(args.work)  # the candidates run inside it
    if not os.access(TOOL, os.X_OK):
        sys.exit(f"build the tool first: {TOOL}")
    os.makedirs(args.work, exist_ok=True)
    names = [n for n in args.only.split(",") if n]
    for name in names + (["W2", "W5"] if args.maps else []):  # generated before any load starts
        generate(args.work, name)
    loops = busy_loops() if args.load else []
    try:
        results = []
        for name in names:
            runs = args.runs if name in ("W1", "W3") else max(3, args.runs // 2)
            results.append(bench_workload(args.work, name, runs, args.cold))
            print(report(results, [], args.load, cold=args.cold), flush=True)
        scale_rows = scaling(args.work, args.runs) if args.scaling else []
        map_rows = maps(args.work, args.runs) if args.maps else []
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    text = report(results, scale_rows, args.load, map_rows, args.cold)
    print(text)
    outdir = os.path.join(HERE, "results")
    os.makedirs(outdir, exist_ok=True)
    suffix = ("-load" if args.load else "") + ("-cold" if args.cold else "")
    with open(os.path.join(outdir, f"results{suffix}.md"), "w") as f:
        f.write(text)
    with open(os.path.join(outdir, f"results{suffix}.json"), "w") as f:
        json.dump({"results": results, "scaling": scale_rows, "maps": map_rows, "load": args.load, "cold": args.cold},
                  f, indent=1)
    chart(results, os.path.join(outdir, f"chart{suffix}.svg"))


if __name__ == "__main__":
    main()
