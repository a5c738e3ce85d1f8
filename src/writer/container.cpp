#include "writer/container.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "writer/bootrecords.h"
#include "writer/partitiontable.h"

#include <boost/scoped_array.hpp>

#include <algorithm>
#include <cstdio>

PartitionEntry makepartitionentry(uint32_t totsec32, uint8_t type) {
    PartitionEntry pat0{};
    pat0.bootindicator = 0x80;
    pat0.starthead = 0x01;
    pat0.startsector = 0x01;
    pat0.startcylinder = 0x00;
    pat0.type = type;
    pat0.endhead = 0xFE;
    pat0.endsector = 0xFF;
    pat0.endcylinder = 0xFF;
    pat0.firstsector = BPB_HiddSec;
    pat0.sectors = totsec32;
    return pat0;
}

bool imagewrite(HostFile& of, uint64_t pos, const void* data, size_t n) {
    if (of.writeat(pos, data, n))
        return true;
    std::printf("could not write %s\n", of.path().c_str());
    return false;
}

HeldLinesTo heldlinesdestination(const std::string& outfile, bool outfileknown) {
    // until the definition names its output, any file or disk may be it
    if (!outfileknown)
        return stderrisimagelike() ? HeldLinesTo::nowhere : HeldLinesTo::standarderror;
    const FileId out = getfileid(outfile);
    if (!(out == getstdoutid()))
        return HeldLinesTo::standardoutput;
    return out == getstderrid() ? HeldLinesTo::nowhere : HeldLinesTo::standarderror;
}

bool checkoutfile(const BuildSettings& settings, const std::string& defpath) {
    if (settings.outfile.empty()) {
        std::printf("error no outfile\n");
        return false;
    }
    const FileId out = getfileid(settings.outfile);
    if (!out.exists)
        return true;
    const bool isinput =
        out == getfileid(defpath) || out == getfileid(settings.mbr) || out == getfileid(settings.bootsector);
    if (isinput) {
        std::printf("outfile is an input %s\n", settings.outfile.c_str());
        return false;
    }
    // The report lines would land in the image. They were held back, and go
    // with this one where the image is not; where both streams are the
    // image, nowhere.
    const bool isstdout = out == getstdoutid();
    const bool isstderr = out == getstderrid();
    if (!isstdout && !isstderr)
        return true;
    const char* refusal = isstdout ? "outfile is standard output %s\n" : "outfile is standard error %s\n";
    if (stdoutheld() || !isstdout)
        std::printf(refusal, settings.outfile.c_str());  // among the lines held back, or where they went
    else if (!isstderr)
        std::fprintf(stderr, refusal, settings.outfile.c_str());
    return false;
}

namespace {

// The boot sector file, whole: it may fill the reserved area, no more.
bool readbootsector(const std::string& path, boost::scoped_array<char>& bootsectbuf, uint64_t& length) {
    HostFile fbootsect = HostFile::openread(path);
    if (!fbootsect.isopen()) {
        std::printf("could not open %s\n", path.c_str());
        return false;
    }
    if (!fbootsect.length(length)) {
        std::printf("could not read %s\n", path.c_str());
        return false;
    }
    if (length > maxbootsectorbytes) {
        std::printf("file too large %s\n", path.c_str());
        return false;
    }
    bootsectbuf.reset(new char[length]);
    if (!fbootsect.readat(0, bootsectbuf.get(), length)) {
        std::printf("could not read %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool writesignature(HostFile& of, uint64_t pos) {
    const uint8_t signature[2] = {0x55, 0xAA};
    return imagewrite(of, pos + 510, signature, sizeof signature);
}

bool opencontainer(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                   HostFile& of, PartitionEntry& pat0, uint32_t& bootsectlength) {
    // Every input is opened and measured before the first byte goes out, so
    // that a bad one leaves the output as it was. With an MBR file the image
    // is built in a new file that replaces the output only once complete.
    HostFile mbr;
    uint64_t disksectors = layout.imagebytes / BPB_BytsPerSec;  // the disk the partition table describes
    if (!settings.mbr.empty()) {
        mbr = HostFile::openread(settings.mbr);
        // a GPT header follows sector 0: an MBR file reaching into it is
        // refused before the output is touched
        uint64_t mbrlength = 0;
        if (mbr.isopen() && table.mbrbytes() != UINT64_MAX && mbr.length(mbrlength) &&
            mbrlength > table.mbrbytes()) {
            std::printf("mbr too large for gpt %s\n", settings.mbr.c_str());
            return false;
        }
        if (mbr.isopen())
            of = HostFile::createreplacement(settings.outfile);
        if (!of.isopen()) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
    } else {
        // written in place: that is how an existing image or a device is updated
        of = HostFile::openupdate(settings.outfile);
        if (!of.isopen()) {
            std::printf("could not open %s\n", settings.outfile.c_str());
            return false;
        }
        // a FIFO or /dev/null would take the bytes and keep none of them
        if (!of.isimagelike()) {
            std::printf("could not write %s\n", settings.outfile.c_str());
            return false;
        }
        if (!of.lockexclusive()) {
            std::printf("outfile in use %s\n", settings.outfile.c_str());
            return false;
        }
        // a disk cannot grow as a file does: one too small for the image is
        // refused before its first byte is written, and on one that is
        // larger the partition table spans the whole disk
        uint64_t devicebytes = 0;
        if (of.devicelength(devicebytes)) {
            if (devicebytes < layout.imagebytes) {
                std::printf("device too small %s\n", settings.outfile.c_str());
                return false;
            }
            disksectors = devicebytes / BPB_BytsPerSec;
        }
    }
    boost::scoped_array<char> bootsectbuf;
    uint64_t length = 0;
    if (!readbootsector(settings.bootsector, bootsectbuf, length))
        return false;
    bootsectlength = static_cast<uint32_t>(length);

    const uint64_t partitionstart = static_cast<uint64_t>(BPB_HiddSec) * BPB_BytsPerSec;
    if (mbr.isopen()) {
        uint64_t mbrlength = 0;
        if (!mbr.length(mbrlength)) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
        // the blocks of what goes before the data area's first cluster: the
        // MBR, the boot sector file, FSInfo and the backup boot sectors
        of.reserve(0, std::max<uint64_t>(mbrlength, BPB_BytsPerSec));
        of.reserve(partitionstart, std::max<uint64_t>(length, backupend + backupsectors * BPB_BytsPerSec));
        if (copyrange(mbr, of, 0, mbrlength) != CopyStatus::ok) {
            std::printf("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
            return false;
        }
        mbr.close();
    }
    pat0 = makepartitionentry(layout.sectors, settings.parttype != 0 ? settings.parttype : 0x0B);
    if (!table.write(of, pat0, disksectors))
        return false;
    return imagewrite(of, partitionstart, bootsectbuf.get(), length) && writesignature(of, partitionstart);
}

bool closecontainer(HostFile& of, uint64_t imagelength) {
    uint64_t length = 0;
    if (!of.length(length)) {
        std::printf("could not write %s\n", of.path().c_str());
        return false;
    }
    if (length < imagelength) {
        // one byte at the last position; the gap before it stays a hole
        const char dummy = 0;
        of.reserve(imagelength - 1, 1);
        if (!imagewrite(of, imagelength - 1, &dummy, 1))
            return false;
    }
    // a replacement takes the output's place only now that it is complete
    if (!of.commit() || !of.close()) {
        std::printf("could not write %s\n", of.path().c_str());
        return false;
    }
    return true;
}
