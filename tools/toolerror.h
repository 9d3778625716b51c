// The tool's one error type: it ends the work on one page, one file or the
// whole run with a message for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace kestra::tool {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An output that exists (or appeared since the run was planned: another
// run, a link left dangling) and is not to be replaced: decode -n skips it.
class OutputExists : public ToolError {
public:
    explicit OutputExists(const std::string& path) : ToolError(path + " exists (use --force to replace it)") {}
};

// The one wording of an output that cannot be written (a full disk, a
// closed pipe), whatever was being written.
inline std::string WriteFailure(const std::string& name, const std::string& why = {}) {
    return "cannot write " + name + (why.empty() ? "" : ": " + why);
}

}  // namespace kestra::tool
