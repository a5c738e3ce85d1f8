#include "writer/container.h"

#include "deffile/deffile.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/bootrecords.h"
#include "writer/diskparts.h"
#include "writer/partitiontable.h"

#include <boost/scoped_array.hpp>

#include <algorithm>
#include <cstdio>

bool imagewrite(HostFile& image, uint64_t pos, const void* data, size_t n) {
    if (image.writeat(pos, data, n))
        return true;
    reportline("could not write %s\n", image.path().c_str());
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
        reportline("error no outfile\n");
        return false;
    }
    const FileId out = getfileid(settings.outfile);
    if (!out.exists)
        return true;
    const bool isinput =
        out == getfileid(defpath) || out == getfileid(settings.mbr) || out == getfileid(settings.bootsector);
    if (isinput) {
        reportline("outfile is an input %s\n", settings.outfile.c_str());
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
        reportline(refusal, settings.outfile.c_str());  // among the lines held back, or where they went
    else if (!isstderr)
        std::fprintf(stderr, refusal, settings.outfile.c_str());
    return false;
}

namespace {

// The boot sector file, whole: it may fill the reserved area, no more.
bool readbootsector(const std::string& path, uint64_t maxbytes, boost::scoped_array<char>& bootsectbuf,
                    uint64_t& length) {
    HostFile fbootsect = HostFile::openread(path);
    if (!measured(fbootsect.isopen() ? SizeStatus::ok : SizeStatus::cannotopen, path))
        return false;
    if (!fbootsect.length(length)) {
        reportline("could not read %s\n", path.c_str());
        return false;
    }
    if (!measured(length > maxbytes ? SizeStatus::toolarge : SizeStatus::ok, path))
        return false;
    bootsectbuf.reset(new char[length]);
    if (!fbootsect.readat(0, bootsectbuf.get(), length)) {
        reportline("could not read %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool writesignature(HostFile& image, uint64_t pos) {
    const uint8_t signature[2] = {0x55, 0xAA};
    return imagewrite(image, pos + 510, signature, sizeof signature);
}

namespace {

void cannotcopy(const BuildSettings& settings) {
    reportline("could not copy '%s' to '%s'\n", settings.mbr.c_str(), settings.outfile.c_str());
}

// Opens the output, and finds the length of the disk it is. With an MBR
// file, a new file that replaces the output only once complete, after the
// MBR file is opened; without one the existing output, locked.
bool openoutput(const BuildSettings& settings, VolumeLayout& layout, const MbrSource& mbr, DiskImage& image) {
    HostFile& output = image.file;
    if (settings.nopartition) {
        // no partition table to keep: a new image, as with an MBR file
        output = HostFile::createreplacement(settings.outfile);
        if (!output.isopen()) {
            reportline("could not write %s\n", settings.outfile.c_str());
            return false;
        }
        return true;
    }
    if (settings.mbr.empty()) {
        // written in place: that is how an existing image or a device is updated
        output = HostFile::openupdate(settings.outfile);
        if (!output.isopen()) {
            reportline("could not open %s\n", settings.outfile.c_str());
            return false;
        }
        // a FIFO or /dev/null would take the bytes and keep none of them
        if (!output.isimagelike()) {
            reportline("could not write %s\n", settings.outfile.c_str());
            return false;
        }
        if (!output.lockexclusive()) {
            reportline("outfile in use %s\n", settings.outfile.c_str());
            return false;
        }
        // the table's LBAs and the volume's sectors count the disk's own
        // sectors: a disk of another sector size would read none of them
        uint32_t devicesector = 0;
        if (output.devicesectorbytes(devicesector) && devicesector != layout.sectorbytes) {
            reportline("device sector size %u is not %u %s\n", static_cast<unsigned>(devicesector),
                        static_cast<unsigned>(layout.sectorbytes), settings.outfile.c_str());
            return false;
        }
        // a disk cannot grow as a file does: one too small for the image is
        // refused before its first byte is written, and one that is larger
        // is the image, whole, unless a disksize line says how long it is:
        // the partition table spans it, and the maps describe it
        uint64_t devicebytes = 0;
        if (output.devicelength(devicebytes)) {
            if (devicebytes < layout.imagebytes) {
                reportline("device too small %s\n", settings.outfile.c_str());
                return false;
            }
            if (settings.disksize == 0)
                layout.imagebytes = layout.sectorpos(devicebytes / layout.sectorbytes);
        }
        return true;
    }
    if (mbr.file.isopen())
        output = HostFile::createreplacement(settings.outfile);
    if (!output.isopen()) {
        cannotcopy(settings);
        return false;
    }
    return true;
}

// Copies the MBR file to the start of the new output, once the blocks of
// what goes before the data area's first cluster are reserved: the MBR, the
// boot sector file of `bootsectorbytes`, FSInfo and the backup boot sectors.
bool copymbr(const BuildSettings& settings, const VolumeLayout& layout, uint64_t bootsectorbytes, MbrSource& mbr,
             HostFile& output) {
    if (!mbr.measured) {
        cannotcopy(settings);
        return false;
    }
    const uint64_t partitionstart = layout.partitionpos();
    output.reserve(0, std::max<uint64_t>(mbr.bytes, layout.sectorbytes));
    const uint64_t bootrecords = layout.hasfsinfo() ? layout.volumepos(layout.backupbootsector + backupsectors) -
                                                          partitionstart
                                                    : layout.bootsectorroom();
    output.reserve(partitionstart, std::max(bootsectorbytes, bootrecords));
    if (copyrange(mbr.file, output, 0, mbr.bytes) != CopyStatus::ok) {
        cannotcopy(settings);
        return false;
    }
    mbr.file.close();
    return true;
}

// The boot sector file's bytes at the partition's start, and the boot
// signature at the end of its first sector.
bool placebootsector(const VolumeLayout& layout, const char* bytes, uint64_t length, HostFile& output) {
    const uint64_t partitionstart = layout.partitionpos();
    return imagewrite(output, partitionstart, bytes, length) && writesignature(output, partitionstart);
}

}  // namespace

bool opencontainer(const BuildSettings& settings, const PartitionTable& table, VolumeLayout& layout,
                   MbrSource& mbr, DiskImage& image) {
    // Every input is opened and measured before the first byte goes out, so
    // that a bad one leaves the output as it was.
    if (!openoutput(settings, layout, mbr, image))
        return false;
    boost::scoped_array<char> bootsector;
    uint64_t length = 0;
    if (!readbootsector(settings.bootsector, layout.bootsectorroom(), bootsector, length))
        return false;
    image.bootsectorbytes = length;
    if (mbr.file.isopen() && !copymbr(settings, layout, length, mbr, image.file))
        return false;
    return table.write(image.file, layout, layout.imagesectors()) &&
           placebootsector(layout, bootsector.get(), length, image.file);
}

bool closecontainer(HostFile& image, uint64_t imagelength) {
    uint64_t length = 0;
    if (!image.length(length)) {
        reportline("could not write %s\n", image.path().c_str());
        return false;
    }
    if (length < imagelength) {
        // one byte at the last position; the gap before it stays a hole
        const char dummy = 0;
        image.reserve(imagelength - 1, 1);
        if (!imagewrite(image, imagelength - 1, &dummy, 1))
            return false;
    }
    // a replacement takes the output's place only now that it is complete
    if (!image.commit() || !image.close()) {
        reportline("could not write %s\n", image.path().c_str());
        return false;
    }
    return true;
}
