// Writes the consumer projects' sample: a text-like page that libtiff
// encodes as one raw Group 4 strip, and the page itself as PBM.
//   library_sample OUT.g4 OUT.pbm
#include <fstream>
#include <iostream>

#include "g4fixtures.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: library_sample OUT.g4 OUT.pbm\n";
        return 2;
    }
    fixtures::Bitmap page = fixtures::TextLike(1728, 300, 2026);
    std::vector<uint8_t> strip = fixtures::EncodeG4(page)[0];
    std::ofstream(argv[1], std::ios::binary).write(reinterpret_cast<const char*>(strip.data()), std::streamsize(strip.size()));
    std::ofstream pbm(argv[2], std::ios::binary);
    pbm << "P4\n" << page.width << " " << page.height << "\n";
    for (int y = 0; y < page.height; ++y) {
        std::vector<uint8_t> row = fixtures::PackRow(page.row(y), page.width);
        pbm.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
    return pbm ? 0 : 1;
}
