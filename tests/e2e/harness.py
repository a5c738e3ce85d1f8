"""Shared helpers for the end-to-end tests: run the built tool in a scratch
directory and judge its images with programs written elsewhere."""

import faulthandler
import json
import os
import struct
import random
import signal
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# The build's time from the environment stamps every entry: the runs here
# see it only where a test sets it.
os.environ.pop("SOURCE_DATE_EPOCH", None)

# the project's top folder
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
EXAMPLES = os.path.join(ROOT, "examples")
TOOL = os.path.abspath(os.environ.get("MKFATIMG", os.path.join(os.path.dirname(__file__), "../../build/mkfatimg")))
# the tool with the host fault seam driven from the environment
FAULTY = os.path.abspath(os.environ.get("MKFATIMG_FAULTY", os.path.join(os.path.dirname(__file__),
                                                                       "../../build/tests/mkfatimg_faulty")))
PARTITION_OFFSET = 128 * 512
# Debian's gnu-efi for arm64, unpacked (its usr/ inside) by ./dev.sh test
GNUEFI_ARM64 = os.environ.get("MKFATIMG_GNUEFI_ARM64",
                              os.path.join(os.path.dirname(__file__), "../../build/cache/gnu-efi-arm64"))
# each target of the example UEFI application, with its file in examples/
EFI_APPS = {"x86_64": "bootx64.efi", "aarch64": "bootaa64.efi", "ia32": "bootia32.efi"}
# Seconds that a process, a descriptor or a socket may keep a test waiting:
# far above what any of them takes on a busy machine, a bound for a hang
# only, so that a fault fails its test instead of stopping the suite.
BOUND = 600

# Every program the tests start, by the name they start it with (or by its
# path, for one named by a path outside the project), but the tool, Python
# and the project's own scripts and builds. e2e.test_programs checks that a
# package ./dev.sh test installs gives each; a test that starts a program
# missing here fails where it starts it.
PROGRAMS = {
    "7zz", "bash", "blkid", "bmaptool", "cmake", "cmp", "cp", "cpack", "cpio", "dd", "debugfs", "dpkg-deb",
    "dpkg-query", "dumpe2fs", "e2fsck", "faketime", "fdisk", "find", "fls", "fsck.ext4", "fsck.fat", "fsstat", "gdisk", "git",
    "grub-fstest", "ifind", "istat", "ldd", "lexgrog", "lintian", "losetup", "make", "man", "mattrib", "mcopy", "mdir",
    "minfo", "mke2fs", "mkimage", "mlabel", "mount", "mshowfat", "mtype", "nasm", "ninja", "parted", "partx",
    "qemu-system-aarch64", "qemu-system-i386", "qemu-system-x86_64", "readelf", "setpriv", "sfdisk", "sgdisk", "sh",
    "strace", "tmux", "umount", "unshare",
}


def started_program(program, cwd=None):
    """The name PROGRAMS knows a started program by: None for the project's
    own (under its folder or its build folder), one in a scratch folder and
    Python itself; the path for another program named by a path; else the
    name."""
    program = os.fsdecode(program)
    if os.sep not in program:
        return program
    path = os.path.realpath(os.path.join(cwd or os.getcwd(), program))
    own = [ROOT, os.environ.get("MKFATIMG_BUILD_DIR", ROOT), tempfile.gettempdir()]
    if any(path.startswith(os.path.realpath(top) + os.sep) for top in own):
        return None
    return None if path == os.path.realpath(sys.executable) else program


def refuse_unlisted_programs(event, args):
    """An audit hook: a program missing from PROGRAMS is not started."""
    if event == "subprocess.Popen":
        name = started_program(args[0], args[2])
        if name is not None and name not in PROGRAMS:
            raise RuntimeError(f"{name} is started by a test but missing from harness.PROGRAMS")


sys.addaudithook(refuse_unlisted_programs)


class TellingResult(unittest.TextTestResult):
    """Each failure with its traceback as soon as it happens, not only in
    the summary at the end: a module that CTest ends at its bound has told
    every failure before it in the log."""

    def tell(self, flavour, errors):
        unittest.TextTestResult.printErrorList(self, flavour, errors[-1:])

    def addError(self, test, err):
        super().addError(test, err)
        self.tell("ERROR", self.errors)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.tell("FAIL", self.failures)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            failed = issubclass(err[0], subtest.failureException)
            self.tell("FAIL" if failed else "ERROR", self.failures if failed else self.errors)

    def printErrorList(self, flavour, errors):
        pass  # each was told when it happened


# every module's runner, unittest.main's and the cross suites' alike
unittest.TextTestRunner.resultclass = TellingResult
# A minute before CTest's bound on the module (MKFATIMG_E2E_TIMEOUT, in
# seconds), every thread's stack goes into the log: where a test that runs
# into the bound was waiting.
E2E_TIMEOUT = os.environ.get("MKFATIMG_E2E_TIMEOUT", "")
if E2E_TIMEOUT.isdigit() and int(E2E_TIMEOUT) > 60:
    faulthandler.dump_traceback_later(int(E2E_TIMEOUT) - 60)


def volume_offset(image):
    """The FAT volume's byte offset in an image: the first partition of its
    MBR, or of the GPT behind a protective one, in 512-byte or 4 KiB
    sectors, whichever the boot sector there names as its own."""
    with open(image, "rb") as f:
        mbr = f.read(512)
        for sector in (512, 4096):
            first = struct.unpack_from("<I", mbr, 446 + 8)[0]
            if mbr[446 + 4] == 0xEE:
                f.seek(sector)
                header = f.read(92)
                if header[:8] != b"EFI PART":
                    continue
                f.seek(struct.unpack_from("<Q", header, 72)[0] * sector + 32)
                first = struct.unpack("<Q", f.read(8))[0]
            f.seek(first * sector + 11)
            if struct.unpack("<H", f.read(2).ljust(2, b"\0"))[0] == sector:
                return first * sector
    return PARTITION_OFFSET


def communicate(proc, input=None):
    """What a started process writes to its pipes, once it has ended. One
    that runs past BOUND is killed, and its TimeoutExpired fails the test."""
    try:
        return proc.communicate(input, timeout=BOUND)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=BOUND)
        raise


def default_signals():
    """In a started tool's child: the signals a test sends at their default,
    as a terminal starts the tool. A runner started with & ignores SIGINT,
    one under nohup SIGHUP, and the tool keeps an ignored signal ignored."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def ended(proc):
    """The exit status of a started process once it has ended, its pipes
    read to their ends; bounded as `communicate` is."""
    communicate(proc)
    return proc.returncode


def pattern(size, seed=1):
    """Bytes that tell offsets and files apart: no stretch of them repeats,
    so a copy from a wrong offset or of another file never matches."""
    return random.Random(seed).randbytes(size)


def mbr_bytes(size=512):
    data = bytearray(pattern(size, 99))
    if size >= 512:
        data[446:510] = bytes(64)
        data[510:512] = b"\x55\xaa"
    return bytes(data)


def bootsector_bytes(size=512):
    data = bytearray(pattern(size, 77))
    if size >= 3:
        data[0:3] = b"\xeb\x58\x90"
    if size >= 512:
        data[510:512] = b"\x55\xaa"
    return bytes(data)


def data_extents(path, start=0):
    """(start, end) of every stretch from `start` on that the file system
    holds data for in the file at `path`."""
    extents = []
    with open(path, "rb") as f:
        end, pos = os.fstat(f.fileno()).st_size, start
        while pos < end:
            try:
                data = os.lseek(f.fileno(), pos, os.SEEK_DATA)
            except OSError:
                break  # only holes remain
            pos = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            extents.append((data, pos))
    return extents


# The reference: the sources of the manual pages, mkfatimg(1) for the
# command line and mkfatimg.fatdef(5) for the definition file.
COMMAND_PAGE = "doc/mkfatimg.1.md"
FORMAT_PAGE = "doc/mkfatimg.fatdef.5.md"
# what a user reads: the README and the reference
DOCUMENTS = ("README.md", COMMAND_PAGE, FORMAT_PAGE)


def document(name):
    """The text of one of the DOCUMENTS."""
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def readme():
    """The README's text."""
    return document("README.md")


def readme_blocks(text=None):
    """Each fenced block of the README (or of `text`): its tag and its text."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", readme() if text is None else text, re.M | re.S)


def documented_blocks():
    """Each fenced block of the README and of the reference, in that order."""
    return [block for name in DOCUMENTS for block in readme_blocks(document(name))]


class Run:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")


class ToolTest(unittest.TestCase):
    """A scratch directory with helpers to make inputs and run the tool."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mkfatimg-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, name, offset=0, size=-1):
        with open(self.path(name), "rb") as f:
            f.seek(offset)
            return f.read(size)

    def run_tool(self, *args, definition=None, defname="fat.fatdef", env=None):
        """The tool run in the scratch directory; `env` adds to the
        environment."""
        if definition is not None:
            self.write(defname, definition.encode("latin-1"))
        proc = subprocess.run([TOOL, *args], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=BOUND, env=dict(os.environ, **(env or {})))
        run = Run(proc)
        self.assertEqual(run.err, "", "the tool never writes on standard error")
        return run

    def wait_past_stamp(self, path):
        """Waits until the file system's clock has moved past the time
        stamps of the file at `path`, so that whatever changes it next gives
        it stamps of its own: a file beside it is made anew until its stamps
        are later."""
        st = os.stat(path)
        probe = path + ".clock"
        for _ in range(10**7):
            with open(probe, "wb"):
                pass
            made = os.stat(probe)
            if made.st_mtime_ns > st.st_mtime_ns and made.st_ctime_ns > st.st_ctime_ns:
                os.remove(probe)
                return
        self.fail("the file system's clock stands still")

    def state(self):
        """Everything in the scratch directory: each file's bytes, each
        link's target, and what the other entries are."""
        found = {}
        for root, dirs, names in os.walk(self.dir):
            for name in dirs + names:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, self.dir)
                if os.path.islink(full):
                    found[rel] = ("link", os.readlink(full))
                elif os.path.isdir(full):
                    found[rel] = ("directory",)
                elif os.path.isfile(full):
                    with open(full, "rb") as f:
                        found[rel] = f.read()
                else:
                    found[rel] = ("other",)
        return found

    def assert_refused(self, definition, line, env=None):
        """Definition file "d" holding `definition` fails with `line` last
        and leaves everything as it was: every input and an old "disk.img"
        byte for byte, and no file more."""
        self.write("d", definition.encode("latin-1"))
        self.write("disk.img", pattern(3000, 99))
        return self.assert_run_refused("d", line=line, env=env)

    def assert_run_refused(self, *args, line, env=None):
        """The tool run with `args` fails with `line` last and leaves every
        file in the scratch directory as it was, and no file more."""
        before = self.state()
        run = self.run_tool(*args, env=env)
        self.assertEqual(run.rc, 255, run.out)
        self.assertTrue(run.out.endswith(line), run.out)
        self.assertEqual(self.state(), before)
        return run

    def aliases(self, count, data=b""):
        """`count` host paths that name one file "e" and give distinct short
        names: ten symlinks to "." make "1/2/3/e" the same file as "e", and
        the digits before it become the name."""
        self.write("e", data)
        for digit in "0123456789":
            os.symlink(".", self.path(digit))
        width = len(str(count - 1))
        return ["/".join(f"{n:0{width}d}") + "/e" for n in range(count)]

    def standard_inputs(self, mbr=512, boot=512):
        if mbr is not None:
            self.write("mbr.bin", mbr_bytes(mbr))
        self.write("boot.bin", bootsector_bytes(boot))

    def build_bootcode(self):
        """The example MBR, boot sector and boot manager in boot/."""
        boot = self.path("boot")
        os.makedirs(boot, exist_ok=True)
        src = os.path.join(EXAMPLES, "boot")
        for name in ("mbr", "vbr", "vbr12", "bootmgr"):
            subprocess.run(["nasm", "-f", "bin", "-i", src + "/", "-o", os.path.join(boot, name + ".bin"),
                            os.path.join(src, name + ".asm")], check=True, timeout=BOUND)

    def build_efiapp(self, arch="x86_64"):
        """The example UEFI application for `arch` (x86_64, ia32 or aarch64)
        as the file the firmware of that kind starts, in lower case:
        bootx64.efi, bootia32.efi or bootaa64.efi. AArch64 is built with
        the cross compiler against Debian's gnu-efi for arm64, which
        ./dev.sh test unpacks."""
        out = self.path(EFI_APPS[arch])
        os.makedirs(self.path("efi"), exist_ok=True)
        options = [f"ARCH={arch}", f"OUT={out}", f"OBJDIR={self.path('efi')}"]
        if arch == "aarch64":
            options.append(f"EFIROOT={GNUEFI_ARM64}")
        subprocess.run(["make", "-s", "-C", os.path.join(EXAMPLES, "efi"), *options], check=True, timeout=BOUND)
        return out

    def build_demo(self, definition="demo.fatdef"):
        """An example image (examples/demo.img from demo.fatdef) built in the
        scratch directory from a copy of examples/, with the boot code and
        the UEFI application for each target built fresh."""
        for name in os.listdir(EXAMPLES):
            if os.path.isfile(os.path.join(EXAMPLES, name)) and not name.endswith((".img", ".efi")):
                shutil.copy(os.path.join(EXAMPLES, name), self.dir)
        self.build_bootcode()
        for arch in EFI_APPS:
            self.build_efiapp(arch)
        run = self.run_tool(definition)
        self.assertEqual(run.rc, 0, run.out)
        return self.path(re.search(r"^outfile: (.*)$", run.out, re.M).group(1))

    def build_demo_moved(self, definition="demo.fatdef", more=""):
        """The example image of `definition` with its volume at sector 2048,
        as boards and installers lay disks out, a blob before it and two
        more partitions after it, and the lines `more` after those: its
        path."""
        self.build_demo(definition)
        with open(self.path(definition)) as f:
            text = f.read()
        self.write("spl.bin", pattern(20000, 77))
        self.write("rootfs.img", pattern(3 << 20, 78))
        moved = re.sub(r'^outfile "(.*)\.img"$', r'outfile "\1-2048.img"', text, flags=re.M)
        entries = "gptentries 1024\n" if re.search(r"^gpt$", text, re.M) else ""
        moved += (f'partstart 2048\n{entries}raw "spl.bin" 8K\npartition "rootfs.img" linux "root"\n'
                  "partition - swap 1M\n" + more)
        self.write("moved.fatdef", moved.encode())
        run = self.run_tool("moved.fatdef")
        self.assertEqual(run.rc, 0, run.out)
        return self.path(re.search(r"^outfile: (.*)$", run.out, re.M).group(1))

    def loop_device(self, backing, *options):
        """`backing` on a free loop device, detached again however the test
        ends, or by `detach_loop`: the device's path."""
        proc = subprocess.run(["losetup", "--find", "--show", *options, backing], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode("latin-1"))
        dev = proc.stdout.decode().strip()
        if not hasattr(self, "loops"):
            self.loops = set()
        self.loops.add(dev)
        self.addCleanup(self.detach_loop, dev)
        return dev

    def detach_loop(self, dev):
        """Detaches a device of `loop_device`, once: once detached, the same
        name may be another's."""
        if dev in self.loops:
            self.loops.remove(dev)
            subprocess.run(["losetup", "--detach", dev], check=True, timeout=60)

    # --- judges that no one here wrote -------------------------------------------------

    def partition_copy(self, image, offset=None):
        """The partition, from image byte `offset` (the FAT volume's, from
        the image's table, without it), as a file of its own, copying only
        the image's data extents, so that a 4 GB sparse image costs what its
        data costs."""
        part = image + ".part"
        if offset is None:
            offset = volume_offset(image)
        with open(image, "rb") as src, open(part, "wb") as dst:
            for data, hole in data_extents(image, offset):
                while data < hole:
                    data += os.copy_file_range(src.fileno(), dst.fileno(), hole - data, data, data - offset)
            dst.truncate(os.fstat(src.fileno()).st_size - offset)
        return part

    def partitions(self, image):
        """(first byte, length in bytes) of each partition the image's table
        lists, as sfdisk reads it, in the table's order."""
        table = self.sfdisk(image)
        sector = table.get("sectorsize", 512)
        return [(p["start"] * sector, p["size"] * sector) for p in table["partitions"]]

    def cut_partition(self, image, number):
        """Partition `number` (from 1) of `image` as a file of its own, the
        image's data extents copied and its holes left holes."""
        start, length = self.partitions(image)[number - 1]
        part = f"{image}.part{number}"
        with open(image, "rb") as src, open(part, "wb") as dst:
            for data, hole in data_extents(image, start):
                data, hole = max(data, start), min(hole, start + length)
                while data < hole:
                    data += os.copy_file_range(src.fileno(), dst.fileno(), hole - data, data, data - start)
            dst.truncate(length)
        return part

    # A fixed UUID and hash seed for the ext4 images the tests make, so that
    # one tree gives one image.
    EXT4_UUID = "6d6b6661-7469-6d67-2065-787434746573"

    def ext4_tree(self, top="ext4"):
        """A small tree for an ext4 partition under `top`: long names (one
        of 255 bytes, the most ext4 holds, and names outside ASCII), a
        symbolic link, a 0-byte file and a file over 1 MiB. Returns its
        files (path inside the tree: host path), its links (path: target)
        and its directories."""
        long_dir = "A directory whose name is longer than any FAT short name"
        sizes = {
            f"{long_dir}/and a file inside it, with a long name as well.txt": 3000,
            "x" * 251 + ".bin": 17,
            "empty": 0,
            "data/big.bin": 1536 * 1024 + 7,
            "data/one block.bin": 4096,
            "Grüße/日本語.txt": 33,
        }
        files = {}
        for seed, (name, size) in enumerate(sizes.items()):
            files[name] = self.write(f"{top}/{name}", pattern(size, 300 + seed))
        links = {"link to big": "data/big.bin", f"{long_dir}/up": ".."}
        for name, target in links.items():
            os.symlink(target, self.path(f"{top}/{name}"))
        dirs = {long_dir, "data", "Grüße"}
        return files, links, dirs

    def make_ext4(self, tree, name="root.ext4", size="8M"):
        """An ext4 image of `size` made from the folder `tree` by mke2fs -d,
        as a user without root makes one."""
        image = self.path(name)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "root", "-U", self.EXT4_UUID,
                        "-E", f"hash_seed={self.EXT4_UUID}", "-d", self.path(tree), image, size],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True, timeout=BOUND)
        return image

    def assert_ext4_clean(self, image, number):
        """fsck.ext4 -fn finds nothing wrong on partition `number` of
        `image`, cut out of it."""
        part = self.cut_partition(image, number)
        try:
            proc = subprocess.run(["fsck.ext4", "-fn", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=BOUND)
        finally:
            os.remove(part)
        text = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, text)
        return text

    # fsck.fat's one remark on what the volume leaves out by design: the free
    # count in FSInfo.
    FSCK_ALLOWED = [
        r"fsck\.fat \d+\.\d+ \(.*\)",
        r"Free cluster summary uninitialized \(should be \d+\)",
        r".*: \d+ files, \d+/\d+ clusters",
    ]
    # and where a boot sector file longer than 3 KB owns the backup's sectors
    FSCK_BACKUP_DIFFERS = [
        r"There are differences between boot sector and its backup\.",
        r"This is mostly harmless\. Differences: \(offset:original/backup\)",
        r"\s+(, )?(\d+:[0-9a-f]{2}/[0-9a-f]{2}(, )?)+",
        r"\s+Not automatically fixing this\.",
    ]

    def assert_fsck_clean(self, image, backup_differs=False, offset=None):
        """fsck.fat -n finds nothing wrong with the volume at image byte
        `offset` but the free count FAT32's FSInfo leaves unset (FAT12 and
        FAT16 have none)."""
        part = self.partition_copy(image, offset)
        with open(part, "rb") as f:
            fat32 = f.read(24)[22:24] == b"\0\0"  # BPB_FATSz16 is 0 on FAT32 alone
        try:
            proc = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=BOUND)
        finally:
            os.remove(part)
        text = proc.stdout.decode("latin-1")
        self.assertEqual(proc.returncode, 0, text)
        allowed = self.FSCK_ALLOWED + (self.FSCK_BACKUP_DIFFERS if backup_differs else [])
        for line in text.splitlines():
            if line.strip():
                self.assertTrue(any(re.fullmatch(p, line) for p in allowed),
                                f"fsck.fat reported: {line!r}\n{text}")
        self.assertEqual("Free cluster summary uninitialized" in text, fat32, text)
        self.assertEqual("There are differences between boot sector and its backup" in text, backup_differs, text)
        return text

    def mtools_env(self):
        env = dict(os.environ)
        env["MTOOLSRC"] = os.devnull
        env["MTOOLS_SKIP_CHECK"] = "1"
        return env

    def mtools(self, *args, image, offset=PARTITION_OFFSET):
        proc = subprocess.run([args[0], "-i", f"{image}@@{offset}", *args[1:]], env=self.mtools_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BOUND)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode("latin-1"))
        return proc.stdout

    def assert_mtools_reads(self, image, expected, offset=PARTITION_OFFSET):
        """`expected` maps image paths (8.3, upper case, '/'-separated) to the
        host files whose bytes they must hold; nothing else may be there."""
        out = self.path("mtools-out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        self.mtools("mcopy", "-s", "-n", "-m", "::/*", out, image=image, offset=offset)
        found = {}
        for root, _, files in os.walk(out):
            for f in files:
                full = os.path.join(root, f)
                found[os.path.relpath(full, out).upper()] = full
        self.assertEqual(sorted(found), sorted(expected))
        for name, host in expected.items():
            with open(found[name], "rb") as a, open(host, "rb") as b:
                self.assertTrue(a.read() == b.read(), f"{name} differs from {host}")

    def sfdisk(self, image):
        proc = subprocess.run(["sfdisk", "-J", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                              timeout=BOUND)
        return json.loads(proc.stdout)["partitiontable"]

    def fls(self, image, sector=128, sectorbytes=512):
        """The tree as sleuthkit lists it: (depth, kind, name) per entry, of
        the volume at image sector `sector` of `sectorbytes` bytes."""
        proc = subprocess.run(["fls", "-r", "-b", str(sectorbytes), "-o", str(sector), image],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=BOUND)
        rows = []
        for line in proc.stdout.decode("latin-1").splitlines():
            m = re.fullmatch(r"(\+*) ?([a-zA-Z-])/([a-zA-Z-]) (\*\s)?\d+(?:-\d+-\d+)?:\t(.*)", line)
            self.assertIsNotNone(m, line)
            if m.group(2) in "vV":
                continue  # sleuthkit's own virtual entries
            rows.append((len(m.group(1)), m.group(2), m.group(5)))
        return rows

    def assert_grub_reads(self, image, expected, partition="msdos1"):
        """GRUB's FAT driver, through grub-fstest, finds every file of
        `expected` in the first partition (GRUB's name for it: msdos1 in an
        MBR table, gpt1 in a GPT; None for a volume without a table) and
        reads the host file's bytes."""
        device = f"(loop0,{partition})" if partition else "(loop0)"
        for name, host in expected.items():
            proc = subprocess.run(["grub-fstest", image, "cmp", f"{device}/{name}", host],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
            self.assertEqual(proc.returncode, 0, f"{name}: {proc.stdout.decode('latin-1')}")

    def assert_7z_reads(self, image, expected):
        """7-Zip opens the whole image (MBR, then the FAT partition) and
        extracts exactly the files of `expected` and the directories on
        their paths, with the host files' bytes."""
        out = self.path("7z-out")
        shutil.rmtree(out, ignore_errors=True)
        proc = subprocess.run(["7zz", "x", "-y", "-bd", f"-o{out}", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BOUND)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode("latin-1"))
        files, dirs = {}, set()
        for root, subdirs, names in os.walk(out):
            for d in subdirs:
                dirs.add(os.path.relpath(os.path.join(root, d), out))
            for f in names:
                full = os.path.join(root, f)
                files[os.path.relpath(full, out)] = full
        self.assertEqual(sorted(files), sorted(expected))
        parents = set()
        for name in expected:
            parts = name.split("/")[:-1]
            parents.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
        self.assertEqual(sorted(dirs), sorted(parents))
        for name, host in expected.items():
            with open(files[name], "rb") as a, open(host, "rb") as b:
                self.assertTrue(a.read() == b.read(), f"{name} differs from {host}")

    # --- runs watched while they go on --------------------------------------------------

    def start_tool(self, *args, tool=None, fault=None, **popen):
        """The tool started in the scratch directory and not waited for;
        `fault` is the test build's MKFATIMG_FAULT."""
        env = dict(os.environ)
        env.pop("MKFATIMG_FAULT", None)
        if fault:
            env["MKFATIMG_FAULT"] = fault
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("preexec_fn", default_signals)
        proc = subprocess.Popen([tool or TOOL, *args], cwd=self.dir, env=env, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, **popen)
        # a test that fails before it lets a held run go takes the run with it
        self.addCleanup(self.end_if_running, proc)
        return proc

    @staticmethod
    def end_if_running(proc):
        if proc.poll() is None:
            proc.kill()
            communicate(proc)

    def finish(self, proc):
        """The result of a started run, once it has ended."""
        out, err = communicate(proc)
        run = Run(subprocess.CompletedProcess(proc.args, proc.returncode, out or b"", err))
        self.assertEqual(run.err, "", "the tool never writes on standard error")
        return run

    def wait_held(self, proc):
        """Waits until a run started with a "hold:" fault sleeps in its hold,
        the tool's only sleep: True then, False when it ended first."""
        import time
        sleeps = {"x86_64": ("35", "230"), "aarch64": ("101", "115")}.get(os.uname().machine, ())
        deadline = time.monotonic() + BOUND  # for a run that neither ends nor sleeps
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            try:
                with open(f"/proc/{proc.pid}/syscall") as f:
                    call = f.read().split()[0]
                with open(f"/proc/{proc.pid}/wchan") as f:
                    wchan = f.read()
            except (OSError, IndexError):
                continue
            if call in sleeps or "nanosleep" in wchan:
                return True
            time.sleep(0.0005)
        self.fail("the run neither ended nor reached its hold")

    def open_files(self, proc):
        """What a running tool has open: the path each descriptor names
        (an unnamed file shows as its directory with "/#inode (deleted)"),
        mapped to the descriptor's /proc path."""
        fds = f"/proc/{proc.pid}/fd"
        return {os.readlink(os.path.join(fds, n)): os.path.join(fds, n) for n in os.listdir(fds)}
