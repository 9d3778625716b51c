// Fuzz target, the worker protocol: the input is a payload as a worker
// process sends it to the tool's parent process (tools/reportframe.h), a
// report or a unit's counts. The parent reads payloads from another process,
// so none may read beyond its bytes or give what the formatter cannot word;
// and what is accepted is canonical: encoded again, it is the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reportframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestra::tool;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    if (std::optional<Report> report = DecodeReport(payload)) {
        size_t bytes = 0;
        for (const std::string& line : ReportLines(*report)) bytes += line.size();
        (void)bytes;
        if (EncodeReport(*report) != payload) std::abort();
    }
    if (std::optional<UnitResult> counts = DecodeUnitResult(payload))
        if (EncodeUnitResult(*counts) != payload) std::abort();
    return 0;
}
