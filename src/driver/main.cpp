// mkfatimg: builds a bootable, partitioned FAT32 disk image from a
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
#include "writer/partitiontable.h"
#include "writer/progress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>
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

int run(int argc, char** argv) {
    CommandLine args;
    if (const int status = readcommandline(argc, argv, args); status != CommandLine::go)
        return status;
    const std::string& defpath = args.defpath;
    const std::string& depfilepath = args.depfilepath;
#ifdef SIGPIPE
    // The report is not the product: a reader that goes away (| head -n 1)
    // neither ends the run nor changes its status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output may be the output itself (>> disk.img): until that is
    // ruled out, the lines are held back.
    holdstdout();
    if (args.defaulted)
        std::printf("use default file : %s\n", defpath.c_str());

    // The tree and its indexes grow node by node and all go at the end of
    // the run: one arena serves them, in place of a heap call for each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::set_default_resource(&arena);

    BuildSettings settings;
    HeldLines heldlines{settings};
    DirList dirent;
    std::vector<DirList*> dirent_list{&dirent};
    InputRecord inputs;
    if (!depfilepath.empty())
        settings.inputs = &inputs;
    if (!readdeffile(defpath, settings))
        return -1;
    heldlines.definitionread = true;
    if (!readsourcedate(settings))
        return -1;
    if (!checkopenfiles(settings, !depfilepath.empty()))
        return -1;

    placebootmgr(settings);
    if (!buildtree(settings, dirent, dirent_list))
        return -1;

    const std::unique_ptr<PartitionTable> table = makepartitiontable(settings);
    VolumeLayout layout;
    if (!sizevolume(settings, dirent_list, table->trailingsectors(), layout))
        return -1;

    if (!checkoutfile(settings, defpath))
        return -1;
    releasestdout(HeldLinesTo::standardoutput);
    // the rule is written before the image, and takes its place after it
    HostFile depfile;
    if (!depfilepath.empty() && !preparedepfile(depfilepath, settings, inputs, depfile))
        return -1;
    HostFile of;
    PartitionEntry pat0{};
    uint32_t bootsectlength = 0;
    if (!opencontainer(settings, *table, layout, of, pat0, bootsectlength))
        return -1;

    Bpb bootsect{};
    FsInfo fsi{};
    uint32_t FirstDataSector = 0;
    if (!writebootrecords(pat0, layout.fatsz, bootsectlength, settings.label, settings.volumeid, of, bootsect, fsi,
                          FirstDataSector))
        return -1;

    Fat fat;
    uint32_t entptr = 2;
    makefat(fat, bootsect);
    Progress progress(dirent_list);
    try {
        if (!writedir(fat, entptr, dirent, bootsect, FirstDataSector, of, &progress))
            return -1;
    } catch (const std::runtime_error&) {
        return -1;  // a source vanished; its line is printed, the image stays unfinished
    }
    progress.finish();
    if (!writefats(fat, entptr, bootsect, of))
        return -1;

    if (!closecontainer(of, layout.imagebytes))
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
        status = run(argc, argv) == 0 ? 0 : failurestatus;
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
