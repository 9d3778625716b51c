// Running the work on many files: in this process, or in worker processes
// (the module keeps process-wide state, so one module per process), with a
// progress bar on standard error when it is a terminal and the work is long.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"

namespace kestra::tool {

using FileWorkFunction = std::function<Severity(size_t index, Reporter& reporter)>;

// Runs work(i) for every file names[i] in `workers` processes (1: in this
// process) and returns the worst severity. A worker that dies takes only its
// current file with it (reported as failed); another one takes its place.
Severity RunAll(const std::vector<std::string>& names, int workers, bool progress,
                const FileWorkFunction& work);

}  // namespace kestra::tool
