// The streams that the Linux build and the Windows build of the module both
// decode, and what each build did with them, kept in files so that the two
// can be compared byte for byte. Built into the Linux tests and into the
// Windows test host alike; the files are little-endian on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestra.h"

namespace winstreams {

// One strip of G4 data as a host would hand it to the module.
struct Stream {
    std::string name;
    int32_t width = 0;
    int32_t fillOrder = 1;  // the FillOrder value the module receives
    std::vector<uint8_t> bytes;
    // The records that the strip's bitmap calls for (guard word, changing
    // elements, width, -1 per row); empty for a stream that is damaged on
    // purpose, where only the two builds' agreement counts.
    std::vector<int32_t> expected;
};

// What the module did with one stream, as the host saw it.
struct Decoding {
    std::string name;
    int32_t beginResult = 0;
    uint32_t dataMessages = 0;  // MSG_DATA calls made
    int32_t lastDataResult = 0;  // the first negative result ends the data
    int32_t endResult = 0;
    std::vector<std::vector<uint8_t>> pieces;  // every data-out call's bytes, in order
};

struct DecodingSet {
    uint32_t chunkSize = 0;
    std::vector<Decoding> decodings;
};

// Runs one stream through VexMain as a host does: negotiation, the width,
// fill order and compression values, MSG_BEGIN_DATA, the bytes in chunks of
// chunkSize, MSG_END_DATA. Stops sending data after a negative result.
Decoding DecodeStream(VexMainProc vexMain, const Stream& stream, uint32_t chunkSize);

// Files; each throws std::runtime_error on a bad or missing file.
void WriteStreams(const std::string& path, const std::vector<Stream>& streams);
std::vector<Stream> ReadStreams(const std::string& path);
void WriteDecodings(const std::string& path, const DecodingSet& set);
DecodingSet ReadDecodings(const std::string& path);

// Little-endian 32-bit words, as the records and the expected records are stored.
std::vector<int32_t> BytesToWords(const std::vector<uint8_t>& bytes);

// File names inside the data folder.
std::string StreamsFile();
std::string DecodingsFile(const std::string& build, uint32_t chunkSize);  // build: "linux", "windows"

}  // namespace winstreams
