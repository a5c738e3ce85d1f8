/*
 * Measures come back strictly in queue order, beside a running count of the files to stay open;
 * one mismatched path empties the queue.
 */
#include "tree/measureahead.h"

#include <utility>

void MeasureAhead::queue(std::string path, bool keep) {
    Measure& measure = measures_.add();
    measure.path = std::move(path);
    measure.keep = keep;
    // A bool adds 1 or 0; `take` subtracts the same flag, so the unsigned count cannot wrap.
    keeping_ += keep;
}

bool MeasureAhead::take(const std::string& path, Measure& measure) {
    const bool oldest = measures_.pending() > 0 && measures_.oldest().path == path;
    if (oldest) {
        measure = std::move(measures_.front());
        keeping_ -= measure.keep;
        measures_.pop();
        return true;
    }
    // not what was foreseen: what was queued closes, unused
    measures_.drop();
    keeping_ = 0;
    return false;
}
