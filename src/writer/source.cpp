#include "writer/source.h"

#include <string>
#include <utility>

namespace {

// The one check of a source against its size query: the same file, of the
// size and with the stamp it had then. Its stamp moves with every write,
// and with a rename, a removal or a change of mode too, as tar finds a
// file that "changed as we read it".
bool asmeasured(const SourceMeasure& measured, const FileState& now) {
    return now.id == measured.id && now.size == measured.size && now.stamp == measured.stamp;
}

}  // namespace

SourceStatus opensource(const SourceMeasure& measured, std::unique_ptr<HostFile>& kept, HostFile& source) {
    FileState now;
    if (kept && kept->isopen()) {
        source = std::move(*kept);
        kept.reset();
        if (!source.state(now))
            return SourceStatus::changed;
    } else {
        kept.reset();
        source = HostFile::openread(measured.path, now);
        if (!source.isopen())
            return SourceStatus::cannotopen;
    }
    return asmeasured(measured, now) ? SourceStatus::ok : SourceStatus::changed;
}

bool readunchanged(const SourceMeasure& measured, const HostFile& source) {
    FileState now;
    return source.state(now) && asmeasured(measured, now);
}
