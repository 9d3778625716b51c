// Decodes a raw Group 4 strip in pieces of 100 bytes, each row by callback,
// into a PBM picture: stream_cxx WIDTH ROWS IN.g4 OUT.pbm
#include <kestra/g4.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " WIDTH ROWS IN.g4 OUT.pbm\n";
        return 2;
    }
    const uint32_t width = uint32_t(std::stoul(argv[1]));
    const uint64_t rows = std::stoull(argv[2]);
    std::ifstream in(argv[3], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    kg4_decoder* raw = nullptr;
    if (kg4_decoder_create(&raw, width, 1, 0, rows, nullptr) != KG4_OK) return 1;
    // From here on every return frees the decoder.
    std::unique_ptr<kg4_decoder, decltype(&kg4_decoder_free)> decoder(raw, &kg4_decoder_free);
    const size_t stride = (width + 7) / 8;
    std::string picture = "P4\n" + std::to_string(width) + " " + std::to_string(rows) + "\n";
    // The callback gets a single user pointer, so the picture and the row length travel as a pair.
    // Its address is handed over, so it must outlive the feeding and finishing below.
    std::pair<std::string*, size_t> target(&picture, stride);
    kg4_decoder_set_packed(decoder.get(), stride);
    kg4_decoder_set_callback(
        decoder.get(),
        [](void* user, uint64_t, const int32_t*, size_t, const uint8_t* packed) -> int {
            auto* p = static_cast<std::pair<std::string*, size_t>*>(user);
            p->first->append(reinterpret_cast<const char*>(packed), p->second);
            return 0;
        },
        &target);
    // The last piece may be shorter: 250 bytes go in as 100, 100 and 50.
    for (size_t at = 0; at < data.size(); at += 100) {
        kg4_status status = kg4_feed(decoder.get(), data.data() + at, std::min<size_t>(100, data.size() - at));
        // A failed feed only ends the loop; the status of kg4_finish decides whether a picture is
        // written.
        if (status != KG4_OK) break;
    }
    kg4_status status = kg4_finish(decoder.get());
    if (status != KG4_OK) {
        std::cerr << kg4_status_text(status) << ": " << kg4_decoder_message(decoder.get()) << "\n";
        return 1;
    }
    // The output is opened only after success, and the temporary stream closes at the end of this
    // statement.
    std::ofstream(argv[4], std::ios::binary) << picture;
    std::cout << "streamed " << kg4_decoder_rows(decoder.get()) << " rows\n";
    return 0;
}
