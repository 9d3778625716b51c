// Included before everything in the PDF reading's unit in the fuzz build
// only. qpdf 11's JSON.hh does not compile as C++20 with clang and libstdc++
// 12 (a std::vector of JSON inside JSON, whose constexpr destructor clang
// instantiates while JSON is not complete yet); the PDF reading uses nothing
// of JSON, so the header is skipped and JSON is only declared. Should that
// code ever use JSON, this build stops with an error, not a wrong program.
#pragma once
#define JSON_HH
class JSON;
