#!/usr/bin/env python3
"""The end-to-end tests that run against a tool built for another target or
host backend, and those left out there, each with its reason.

    suites.py TARGET            runs TARGET's tests, one module per process,
                                side by side; prints one line per module
    suites.py --ctest TARGET    the unit tests TARGET leaves out, as a regular
                                expression for ctest -E (empty: none)

MKFATIMG, MKFATIMG_FAULTY and MKFATIMG_NATIVE name the tools, as for the
tests themselves. A left-out test that no longer exists is an error, so that
the lists below stay true.
"""

import concurrent.futures
import io
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
# Every wait inside a module's tests has a bound of its own; this one, on a
# whole module under an emulator, is for an interpreter that hangs itself.
MODULE_BOUND = 4 * 3600

# Under Wine: held runs are found asleep through Linux's /proc, which for a
# Windows program shows Wine's own calls instead of the tool's.
HELD = "holds a run and finds it asleep through Linux's /proc, which under Wine shows Wine's calls, not the tool's"

SUITES = {
    "win32": {
        "modules": ["test_same_images", "test_run", "test_layout", "test_readers", "test_cli", "test_longnames",
                    "test_faults", "test_attrib"],
        # test_boot, test_uefi and test_linux boot images that test_same_images
        # shows to be the native tool's, byte for byte; test_install installs
        # the native build. test_depfile names its inputs with ':', which no
        # Windows file name holds, and test_progress watches a Unix
        # pseudo-terminal, which is no Windows console.
        "left out": {
            "test_run.ContainerFailures.test_failures_leave_no_output": "one output is /dev/full, a Unix device",
            "test_run.Output.test_the_report_never_reaches_the_image":
                "Wine gives a handle inherited from Unix no volume serial number, so standard output and "
                "standard error have no identity there (Windows gives one)",
            "test_run.Output.test_the_permission_bits_of_the_new_image": "Unix permission bits: Windows has none",
            "test_run.Output.test_a_report_that_cannot_be_written":
                "standard output on /dev/full and on a tmpfs it mounts: a Unix device and a Unix mount",
            "test_run.Output.test_a_symlinked_output_is_replaced_where_it_points":
                "ends on the Unix permission bits of the file replaced",
            "test_run.Output.test_a_link_to_a_missing_file_makes_that_file":
                "a Unix symbolic link that leads nowhere: Windows' own links are another kind, and its calls "
                "replace such a link itself",
            "test_longnames.LongNames.test_refusals":
                "a file name that is not UTF-8, which cannot exist on Windows, and a FIFO",
            "test_faults.Faults.test_outputs_that_are_no_regular_file": "/dev/full and a FIFO: Unix devices",
            "test_faults.Faults.test_permissions_as_an_ordinary_user": "runs the tool as another Unix user",
            "test_faults.Faults.test_a_full_file_system": "mounts a tmpfs",
            "test_faults.Faults.test_a_block_device_has_its_bytes_when_the_run_ends":
                "mounts a tmpfs and writes to a Linux loop device",
            "test_layout.Layout.test_a_new_image_gets_blocks_where_it_writes_and_nowhere_else":
                "the Windows backend asks for no blocks ahead of its writes, and strace sees Wine's calls",
            "test_faults.Faults.test_every_operation_of_a_run_fails_in_turn": HELD,
            "test_faults.Faults.test_a_failed_close_of_the_new_image_keeps_the_old_one": HELD,
            "test_faults.Faults.test_a_killed_run_leaves_the_output_as_it_was": HELD,
            "test_faults.Faults.test_a_second_run_on_a_locked_output": HELD,
            "test_faults.Faults.test_a_source_that_changes_after_it_was_measured": HELD,
            "test_faults.Faults.test_a_partition_rewritten_during_its_copy": HELD,
            "test_faults.Faults.test_an_image_a_running_qemu_holds": HELD,
            "test_faults.Faults.test_a_replacement_left_by_a_killed_run_goes_with_the_next_run": HELD,
            "test_faults.Faults.test_an_interrupted_run_removes_its_replacement":
                HELD + "; and SIGINT, SIGTERM and SIGHUP are Unix signals (Windows has console events)",
            "test_faults.Faults.test_an_interrupted_run_removes_the_new_rule_too":
                HELD + "; and SIGINT, SIGTERM and SIGHUP are Unix signals (Windows has console events)",
            "test_faults.Faults.test_a_signal_at_each_rename_leaves_all_old_or_all_new":
                HELD + "; and SIGINT, SIGTERM, SIGHUP and SIGQUIT are Unix signals (Windows has console events)",
            "test_faults.Faults.test_a_device_too_small_for_the_image": "writes to Linux loop devices",
            "test_faults.Faults.test_a_device_of_another_sector_size": "writes to Linux loop devices",
            "test_faults.Faults.test_a_replaced_output_keeps_its_owner_and_group":
                "Unix owners and groups, set by another Unix user",
            "test_faults.OddDefinitions.test_a_definition_of_200000_lines":
                "200,000 opens take minutes under Wine; test_readers and test_longnames open the same way",
            "test_layout.DirectoryLimit":
                "260,000 opens of one file take minutes under Wine; the limit is counted by the tree builder, "
                "the same code on every host",
            "test_faults.Resources": "Unix limits on a process's descriptors, threads and memory",
        },
    },
    "s390x": {
        # qemu-s390x runs the tool on Linux's own calls: only what boots, and the limits that bind
        # qemu itself, are left out
        "modules": ["test_same_images", "test_run", "test_layout", "test_gpt", "test_parts", "test_readers",
                    "test_cli", "test_longnames", "test_faults", "test_attrib", "test_depfile", "test_progress",
                    "test_shapes"],
        "left out": {
            "test_faults.Resources":
                "the limits bind qemu-s390x, whose own descriptors, threads and memory come before the tool's",
            "test_shapes.ShapesUnderLinux": "boots Linux under QEMU on images test_shapes.Shapes reads as well",
        },
    },
    "posix": {
        # the rest of the suite runs under CTest
        "modules": ["test_same_images", "test_faults", "test_layout", "test_parts", "test_map"],
        "left out": {
            "test_map.BlockMap.test_further_partitions_and_raw_blobs":
                "the portable backend finds no holes in a source (POSIX has no SEEK_DATA), so a partition's "
                "holes are copied as zeros and mapped",
            "test_map.BlockMap.test_an_ext4_partition_whose_free_blocks_stay_out":
                "the portable backend finds no holes in a source (POSIX has no SEEK_DATA), so the ext4 image's "
                "free blocks are copied as zeros and mapped",
            "test_parts.Parts.test_a_sources_holes_stay_holes_in_the_image":
                "the portable backend finds no holes in a source (POSIX has no SEEK_DATA), so a partition's "
                "holes are copied as zeros",
            "DiskPartsTest.ANewImageKeepsTheSourcesHoles":
                "the portable backend finds no holes in a source (POSIX has no SEEK_DATA), so a partition's "
                "holes are copied as zeros",
            "test_layout.Layout.test_a_new_image_gets_blocks_where_it_writes_and_nowhere_else":
                "the portable backend asks for no blocks ahead of its writes: POSIX has no fallocate that keeps "
                "a file's length",
            "test_faults.Faults.test_a_killed_run_leaves_the_output_as_it_was":
                "the portable backend's replacement has a name from the start (no O_TMPFILE), so a killed run "
                "leaves it behind, as host_posix.cpp says",
            "ClusterWriter.ALargeFatStaysSparse":
                "writes a FAT in place into an existing file, which the portable backend counts as data throughout",
            "ClusterWriter.FatsWhoseUsedEntriesEndOnABlockBoundary":
                "the portable backend counts the blocks written to a new file in 64 KiB, so a FAT's free part "
                "shares one with its entries in use and is written as zeros",
        },
    },
}


def tests_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def run_module(target, module):
    """Runs one module's tests but those left out; exits 0 when all pass."""
    sys.path[:0] = [HERE, E2E]
    loaded = unittest.defaultTestLoader.loadTestsFromName(module)
    left_out = [name for name in SUITES[target]["left out"] if name.startswith(module + ".")]
    chosen, seen = [], set()
    for test in tests_of(loaded):
        hit = [name for name in left_out if test.id() == name or test.id().startswith(name + ".")]
        seen.update(hit)
        if not hit:
            chosen.append(test)
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(unittest.TestSuite(chosen))
    missing = sorted(set(left_out) - seen)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    ok = result.wasSuccessful() and not missing
    if not ok:
        sys.stdout.write(stream.getvalue())
        for name in missing:
            print(f"left out but not found: {name}")
    print(f"{module}: {passed} passed, {failed} failed, {len(result.skipped)} skipped, {len(left_out)} left out")
    return 0 if ok else 1


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--ctest":
        names = [n for n in SUITES[args[1]]["left out"] if not n.startswith("test_")]
        print("^(" + "|".join(re.escape(n) for n in names) + ")$" if names else "")
        return 0
    if len(args) == 3 and args[0] == "--module":
        return run_module(args[1], args[2])
    if len(args) != 1 or args[0] not in SUITES:
        print(__doc__.strip())
        return 2
    target = args[0]
    for name, why in SUITES[target]["left out"].items():
        print(f"left out for {target}: {name}: {why}")

    def child(module):
        start = time.monotonic()
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--module", target, module],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=MODULE_BOUND)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), time.monotonic() - start

    modules = SUITES[target]["modules"]
    failed, totals = 0, [0, 0, 0, 0]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(modules)) as pool:
        for module, (rc, out, took) in zip(modules, pool.map(child, modules)):
            lines = out.rstrip("\n").split("\n")
            if rc != 0:
                failed += 1
                print("\n".join(lines[:-1]))
            print(f"{lines[-1]} ({took:.0f} s)")
            counts = re.fullmatch(r".*: (\d+) passed, (\d+) failed, (\d+) skipped, (\d+) left out", lines[-1])
            if counts:
                totals = [t + int(c) for t, c in zip(totals, counts.groups())]
            else:
                failed += 1
    print(f"{target}: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped, {totals[3]} left out, "
          f"{failed} of {len(modules)} modules failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
