// mkfatimg: builds a bootable, partitioned FAT disk image from a
// definition file. Each phase prints its own line when it fails; the run
// then ends with the exit status 255.
#include "deffile/deffile.h"
#include "deffile/sourcedate.h"
#include "host/host.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "writer/bootrecords.h"
#include "writer/clusters.h"
#include "writer/container.h"
#include "writer/diskparts.h"
#include "writer/partitiontable.h"
#include "writer/progress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

namespace {

std::string usage() {
    return "usage: mkfatimg [--depfile PATH] [DEFINITION-FILE]\n"
           "       mkfatimg --help | -h | --version\n"
           "Builds a bootable, partitioned FAT32 disk image from a definition file\n"
           "(fat.fatdef in the current directory when none is named).\n"
           "  --depfile PATH       once the image is built, a make rule in PATH naming every\n"
           "                       file and directory the run read, for make and ninja\n"
           "\n"
           "Definition file commands, one a line:\n" +
           commandusage() +
           "Quote paths that hold anything but letters and digits.\n"
           "\n"
           "Manual: man mkfatimg\n";
}

// One file at a time, the run holds the image, the boot sector file, the
// MBR file and the dependency file open at once; a process that cannot
// stops before anything is written.
bool checkopenfiles(const BuildSettings& settings, bool depfile) {
    const size_t needed = (settings.mbr.empty() ? 2 : 3) + (depfile ? 1 : 0);
    if (freedescriptors(needed) >= needed)
        return true;
    std::printf("too many open files\n");
    return false;
}

// Writes out what is left of what the run printed. Lines that could not be
// written (>/dev/full, a full disk) are reported as command-line tools do,
// on standard error; a reader that went away (| head -n 1) lost nothing
// the run owes it. False when lines were lost.
bool flushreport() {
    const int failed = flushstdout();
    if (failed == 0 || failed == EPIPE)
        return true;
    std::fprintf(stderr, "mkfatimg: write error: %s\n", std::strerror(failed));
    return false;
}

// --help and --version: a text that cannot be written ends with a failure
// status, since the text is all they do.
int printinfo(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return flushreport() ? 0 : -1;
}

// What the arguments ask for: `--depfile PATH` first, then the definition
// file (fat.fatdef without one), or --help or --version alone.
struct CommandLine {
    static constexpr int go = 1;  // build; any other status ends the run with it
    std::string defpath = "fat.fatdef";
    bool defaulted = true;  // no definition file was named
    std::string depfilepath;
};

int readcommandline(int argc, char** argv, CommandLine& args) {
    int arg = 1;
    if (argc > 1 && std::string(argv[1]) == "--depfile") {
        if (argc < 3) {
            std::printf("error --depfile without a path\n");
            return -1;
        }
        args.depfilepath = argv[2];
        arg = 3;
    }
    if (argc <= arg)
        return CommandLine::go;
    const std::string first = argv[arg];
    if (first == "--help" || first == "-h")
        return printinfo(usage());
    if (first == "--version")
        return printinfo(std::string("mkfatimg ") + MKFATIMG_VERSION + "\n");
    args.defpath = first;
    args.defaulted = false;
    // after it the option would go unread, and a build would miss its rule
    for (int later = arg + 1; later < argc; ++later) {
        if (std::string(argv[later]) == "--depfile") {
            std::printf("error --depfile after the definition file\n");
            return -1;
        }
    }
    return CommandLine::go;
}

// Lines still held back when the run ends before its output was checked
// against standard output go out now, where none of them lands in the
// image (a definition that fails before its outfile line may still name
// the file standard output or standard error is).
struct HeldLines {
    const BuildSettings& settings;
    bool definitionread = false;  // whole: the output is named, or there is none
    ~HeldLines() {
        releasestdout(heldlinesdestination(settings.outfile, definitionread || !settings.outfile.empty()));
    }
};

// What the phases share: each is made by one phase and read by the later
// ones, and all of it lives until the run ends.
struct Run {
    BuildSettings settings;  // the definition
    ImageTree tree;
    DiskParts disk;  // the further partitions and the raw blobs
    std::unique_ptr<PartitionTable> table;
    VolumeLayout layout;  // every position in the image
    DiskImage image;
    Fat fat;
};

int realmain(int argc, char** argv) {
    CommandLine args;
    if (const int status = readcommandline(argc, argv, args); status != CommandLine::go)
        return status;
#ifdef SIGPIPE
    // The report is not the product: a reader that goes away (| head -n 1)
    // neither ends the run nor changes its status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output may be the output itself (>> disk.img): until that is
    // ruled out, the lines are held back.
    holdstdout();
    if (args.defaulted)
        std::printf("use default file : %s\n", args.defpath.c_str());

    // The tree and its indexes grow node by node and all go at the end of
    // the run: one arena serves them, in place of a heap call for each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::set_default_resource(&arena);

    Run run;
    HeldLines heldlines{run.settings};
    InputRecord inputs;
    if (!args.depfilepath.empty())
        run.settings.inputs = &inputs;
    if (!readdeffile(args.defpath, run.settings))
        return -1;
    heldlines.definitionread = true;
    // the environment's time where the definition has none
    if (!readsourcedate(run.settings))
        return -1;
    if (!checkopenfiles(run.settings, !args.depfilepath.empty()))
        return -1;

    if (!volumeshape(run.settings, run.layout))
        return -1;
    if (!buildtree(run.settings, run.tree))
        return -1;

    if (!measurediskparts(run.settings, run.disk))
        return -1;
    if (!shapedisk(run.settings, run.disk.partitionbytes(), run.disk.rawend(run.settings), run.layout))
        return -1;
    run.table = makepartitiontable(run.settings, run.layout);
    if (!sizevolume(run.settings, run.tree.dirs, run.table->trailingsectors(), run.layout))
        return -1;
    if (!checkdiskplaces(run.settings, *run.table, run.layout, run.disk))
        return -1;

    if (!checkoutfile(run.settings, args.defpath))
        return -1;
    releasestdout(HeldLinesTo::standardoutput);
    // the rule is written before the image, and takes its place after it
    HostFile depfile;
    if (!args.depfilepath.empty() && !preparedepfile(args.depfilepath, run.settings, inputs, depfile))
        return -1;
    if (!opencontainer(run.settings, *run.table, run.layout, run.image))
        return -1;
    if (!writebootrecords(run.settings, run.layout, run.image))
        return -1;

    makefat(run.fat, run.layout);
    Progress progress(run.tree.dirs, run.disk.databytes(), run.disk.files());
    if (!writedir(run.fat, run.tree.root, run.layout, run.image.file, &progress))
        return -1;
    if (!writefats(run.fat, run.layout, run.image.file))
        return -1;
    if (!writediskparts(run.settings, run.layout, run.disk, run.image.file, &progress))
        return -1;
    progress.finish();

    if (!closecontainer(run.image.file, run.layout.imagebytes))
        return -1;
    if (!commitdepfile(depfile))
        return -1;
    return 0;
}

}  // namespace

// The phases end the run with -1. On POSIX systems the status is that
// value's low byte, 255; Windows would keep all of -1, which `if errorlevel 1`
// takes for success. 255 is the failure status on every system.
constexpr int failurestatus = 255;

int main(int argc, char** argv) {
    int status = failurestatus;
    try {
        status = realmain(argc, argv) == 0 ? 0 : failurestatus;
    } catch (const std::bad_alloc&) {
        // whatever phase ran out: what it held goes as the stack unwinds
        std::printf("out of memory\n");
    }
    // The report is not the product: lines it lost are told, and the
    // status stays that of the image, so that 255 still means the output
    // kept what it held.
    flushreport();
    return status;
}
