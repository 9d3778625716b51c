// The tool's one error type: it ends the work on one page, one file or the
// whole run with a message for the user.
#pragma once

#include <stdexcept>

namespace kestra::tool {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kestra::tool
