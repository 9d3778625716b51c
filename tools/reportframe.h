// The worker protocol's payloads: a report or a unit's counts as bytes, for
// a worker process to send its parent over a socket, and back, checked.
//
// Every value is written in a fixed order and width, little-endian:
// integers as 1, 4 or 8 bytes, a flag as one byte (0 or 1), an enumeration
// as one byte within its range, a text as its length (4 bytes) and its
// bytes, a list as its count (4 bytes) and its items. A report is
//   version (1 byte, kReportVersion), form, then the page record (file,
//   kind, page, pages, image, status, width, rows, severity, counted, the
//   outcome: page, image, width, rows, rows decoded, white, dropped, stopped
//   at, first lost, stop: why, piece, row, byte, bytes; its issues; output,
//   same as page and image, reason, coded bytes, layout, exists), the issue,
//   tiled, removed, the image (page, image, description, x and y dpi as 8-byte IEEE
//   doubles, same as page and image, refusal, polarity), text, bytes, count, last,
//   the file record (file, kind, severity, page count, chosen, pages,
//   damaged, failed, skipped, images, others, failure).
// An issue is its severity, page, image, strip, row (8 bytes), text and kind.
// Decoding takes nothing on trust: a value out of its range, a length beyond
// the payload, or bytes left over reject the payload as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "report.h"

namespace kestra::tool {

constexpr uint8_t kReportVersion = 1;

std::string EncodeReport(const Report& report);
std::optional<Report> DecodeReport(std::string_view payload);

// A unit's counts: worst (1 byte), pages, damaged, failed, unreadable,
// skipped, images, others (4 bytes each), file failed (1 byte).
std::string EncodeUnitResult(const UnitResult& result);
std::optional<UnitResult> DecodeUnitResult(std::string_view payload);

}  // namespace kestra::tool
