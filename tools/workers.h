// Running the units of work: in this process, or in worker processes (the
// module keeps process-wide state, so one module per process), with a
// progress bar on standard error when it is a terminal and the work is long.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "commands.h"

namespace kestra::tool {

// What the runner asks of the work it runs: units, known by number, that
// may grow while they run (what a dead worker left becomes a unit of its own).
class UnitWork {
public:
    virtual ~UnitWork() = default;
    virtual size_t count() const = 0;
    virtual const Unit& unit(size_t id) const = 0;
    // The unit's share of the whole, for the progress bar (its pages).
    virtual double weight(size_t id) const { return double(std::max<size_t>(1, unit(id).count)); }
    // Does a unit; in this process or in a worker.
    virtual UnitResult Run(const Unit& unit, Reporter& reporter) = 0;
    // In the parent, as each unit ends, in the order they end.
    virtual void Finished(size_t id, const UnitResult& result, Reporter& reporter) = 0;
    // In the parent, for a unit whose worker died (`why`: "was killed by
    // signal 9") after `pagesDone` of its pages, which came to `sofar`:
    // clears up after the page it was on, says so, and returns what the unit
    // came to. The pages after that one become a new unit.
    virtual UnitResult Died(size_t id, size_t pagesDone, const UnitResult& sofar, int pid, const std::string& why,
                            Reporter& reporter) = 0;
};

// The progress bar for a terminal of `columns` columns, as
// "[#####.....]  37%  0:03" in at most columns - 1 of them; empty below
// kMinColumns, where a bar would say too little to be worth its line.
constexpr int kMinColumns = 24;
constexpr int kWidestBar = 60;
std::string ProgressLine(int columns, double fraction, long seconds);

// Runs every unit in `workers` processes (1: in this process). A worker that
// dies takes only its current unit with it; another one takes its place.
// Lines for standard output go to `out` (standard error when standard output
// carries a picture).
void RunUnits(UnitWork& work, int workers, bool progress, FILE* out);

}  // namespace kestra::tool
