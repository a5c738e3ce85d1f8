// mkfatimg: builds a bootable, partitioned FAT disk image from a
// definition file. Each phase prints its own line when it fails; the run
// then ends with the exit status 255.
#include "deffile/deffile.h"
#include "host/host.h"
#include "makerule/makerule.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "writer/blockmap.h"
#include "writer/bootrecords.h"
#include "writer/clusters.h"
#include "writer/container.h"
#include "writer/disklayout.h"
#include "writer/diskparts.h"
#include "writer/map.h"
#include "writer/partitiontable.h"
#include "writer/progress.h"

#include <algorithm>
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

// The usage text's first lines, which an unknown option is answered with too.
const char* const usagelines =
    "usage: mkfatimg [--depfile PATH] [--map PATH] [--bmap PATH] [DEFINITION-FILE]\n"
    "       mkfatimg --help | -h | --version\n";

std::string usage() {
    return std::string(usagelines) +
           "Builds a bootable, partitioned FAT disk image from a definition file\n"
           "(fat.fatdef in the current directory when none is named).\n"
           "  --depfile PATH       once the image is built, a make rule in PATH naming every\n"
           "                       file and directory the run read, for make and ninja\n"
           "  --map PATH           once the image is built, a JSON map in PATH of where\n"
           "                       every partition, FAT, directory and file lies\n"
           "  --bmap PATH          once the image is built, a block map in PATH for\n"
           "                       bmaptool, naming every block a copy of the image needs\n"
           "\n"
           "Definition file commands, one a line:\n" +
           commandusage() +
           "Quote paths that hold anything but letters and digits.\n"
           "\n"
           "Manual: man mkfatimg, man 5 mkfatimg.fatdef\n";
}

// One file at a time, the run holds the image, the boot sector file, the
// MBR file and each file written beside the image open at once; a process
// that cannot stops before anything is written.
bool checkopenfiles(const BuildSettings& settings, size_t sidefiles) {
    const size_t needed = (settings.mbr.empty() ? 2 : 3) + sidefiles;
    if (freedescriptors(needed) >= needed)
        return true;
    reportline("too many open files\n");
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

// The files a run may write beside the image, each asked for by its
// option with a path.
enum SideFileKind : size_t { depfilekind, mapkind, bmapkind, sidefilekinds };
const char* const sidefileoptions[sidefilekinds] = {"--depfile", "--map", "--bmap"};

// What the arguments ask for: the options that name files written beside
// the image, in any order, each once, then the definition file
// (fat.fatdef without one); or --help or --version alone.
struct CommandLine {
    static constexpr int go = 1;  // build; any other status ends the run with it
    std::string defpath = "fat.fatdef";
    bool defaulted = true;  // no definition file was named
    std::vector<SideFile> sidefiles{{"depfile", ""}, {"map", ""}, {"bmap", ""}};
    size_t sidefilecount() const {
        return std::count_if(sidefiles.begin(), sidefiles.end(), [](const SideFile& f) { return !f.path.empty(); });
    }
    bool wantssidefiles() const { return sidefilecount() > 0; }
};

// The kind of side file `arg` is the option of; sidefilekinds for none.
size_t sidefileoption(const std::string& arg) {
    return std::find(std::begin(sidefileoptions), std::end(sidefileoptions), arg) - std::begin(sidefileoptions);
}

int readcommandline(int argc, char** argv, CommandLine& args) {
    int arg = 1;
    std::vector<bool> given(sidefilekinds);
    for (size_t kind; arg < argc && (kind = sidefileoption(argv[arg])) != sidefilekinds; arg += 2) {
        // an empty path ("$DEPFILE" of an unset variable) would leave the
        // file unwritten and the run taken for a success
        if (arg + 1 >= argc || argv[arg + 1][0] == '\0') {
            reportline("error %s without a path\n", sidefileoptions[kind]);
            return -1;
        }
        // a second one would leave the first's file unwritten
        if (given[kind]) {
            reportline("error %s given twice\n", sidefileoptions[kind]);
            return -1;
        }
        given[kind] = true;
        args.sidefiles[kind].path = argv[arg + 1];
    }
    if (argc <= arg)
        return CommandLine::go;
    const std::string first = argv[arg];
    if (first == "--help" || first == "-h")
        return printinfo(usage());
    if (first == "--version")
        return printinfo(std::string("mkfatimg ") + MKFATIMG_VERSION + "\n");
    // a mistyped option would be read as the definition file's name; "-"
    // alone names a file, and "./-name" one whose name starts with '-'
    if (first.size() > 1 && first[0] == '-') {
        reportline("unknown option %s\n%s", first.c_str(), usagelines);
        return -1;
    }
    args.defpath = first;
    args.defaulted = false;
    // after it the option would go unread, and a build would miss its file
    for (int later = arg + 1; later < argc; ++later) {
        const size_t kind = sidefileoption(argv[later]);
        if (kind != sidefilekinds) {
            reportline("error %s after the definition file\n", sidefileoptions[kind]);
            return -1;
        }
    }
    return CommandLine::go;
}

// Refuses a file to write beside the image that would take the place of
// the image, an input or another such file, and makes each of them new,
// the dependency file with its rule; all before anything is written.
bool preparesidefiles(const CommandLine& args, const BuildSettings& settings, InputRecord& inputs,
                      std::vector<HostFile>& files) {
    if (!args.wantssidefiles())
        return true;
    notecontainerinputs(settings, inputs);
    for (size_t kind = 0; kind < sidefilekinds; ++kind) {
        if (!args.sidefiles[kind].path.empty() && !checksidefile(args.sidefiles, kind, settings, inputs))
            return false;
    }
    for (size_t kind = 0; kind < sidefilekinds; ++kind) {
        if (args.sidefiles[kind].path.empty())
            continue;
        files[kind] = createsidefile(args.sidefiles[kind].path);
        if (!files[kind].isopen())
            return false;
    }
    return !files[depfilekind].isopen() || writedeprule(settings, inputs, files[depfilekind]);
}

bool commitsidefiles(std::vector<HostFile>& files) {
    for (HostFile& file : files) {
        if (!commitsidefile(file))
            return false;
    }
    return true;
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
    std::vector<HostFile> sidefiles = std::vector<HostFile>(sidefilekinds);  // open where asked for
    ImageMap map;  // last, so that a map still being made stops before what it reads goes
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
        reportline("use default file : %s\n", args.defpath.c_str());

    // The tree and its indexes grow node by node and all go at the end of
    // the run: one arena serves them, in place of a heap call for each.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::set_default_resource(&arena);

    Run run;
    HeldLines heldlines{run.settings};
    InputRecord inputs;
    if (args.wantssidefiles())
        run.settings.inputs = &inputs;
    if (!readdeffile(args.defpath, run.settings))
        return -1;
    heldlines.definitionread = true;
    if (!checkopenfiles(run.settings, args.sidefilecount()))
        return -1;

    if (!volumeshape(run.settings, run.layout))
        return -1;
    if (!buildtree(run.settings, run.tree))
        return -1;

    if (!layoutdisk(run.settings, run.tree.dirs, run.disk, run.table, run.layout))
        return -1;

    if (!checkoutfile(run.settings, args.defpath))
        return -1;
    releasestdout(HeldLinesTo::standardoutput);
    // the files beside the image are made before it, and take their places after it
    if (!preparesidefiles(args, run.settings, inputs, run.sidefiles))
        return -1;
    if (!opencontainer(run.settings, *run.table, run.layout, run.disk.mbr, run.image))
        return -1;
    if (!writebootrecords(run.settings, run.layout, run.image))
        return -1;

    makefat(run.fat, run.layout);
    placeclusters(run.fat, run.tree.root, run.layout);
    // the map needs the places alone: it is made while the copy goes on
    run.map.start(run.sidefiles[mapkind], MapSources{run.settings, run.tree.root, run.layout, run.fat, run.image.file});
    Progress progress(run.tree.dirs, run.disk.databytes(), run.disk.files());
    if (!writedir(run.fat, run.tree.root, run.layout, run.image.file, &progress))
        return -1;
    if (!writefats(run.fat, run.layout, run.image.file))
        return -1;
    if (!writediskparts(run.settings, run.layout, run.disk, run.image.file, &progress))
        return -1;
    progress.finish();
    if (!run.map.finish())
        return -1;
    if (!writeblockmap(run.sidefiles[bmapkind], run.settings, run.layout, run.fat, ImageDisk{*run.table, run.disk},
                       run.image.file))
        return -1;

    // The image and the files beside it take their places together: a
    // signal that comes from the image's step to the last file's ends the
    // run once they are all in place.
    holdsignals();
    const bool committed = closecontainer(run.image.file, run.layout.imagebytes) && commitsidefiles(run.sidefiles);
    releasesignals();
    return committed ? 0 : -1;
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
        reportline("out of memory\n");
    }
    // The report is not the product: lines it lost are told, and the
    // status stays that of the image, so that 255 still means the output
    // kept what it held.
    flushreport();
    return status;
}
