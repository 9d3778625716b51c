// Sizes and counts as the tool's messages say them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestra::tool {

// Units step by 1024 and MB is the largest, so 1536 gives "1.5 KB" and 5 GB gives "5120.0 MB".
inline std::string Size(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    // The unit is chosen before rounding: 1048575 bytes prints as "1024.0 KB".
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024 * 1024));
    return text;
}

// Zero takes `many`, as in "0 pages".
inline std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kestra::tool
