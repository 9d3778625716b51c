// Where the PDF part comes from. A run that meets no PDF does not load qpdf
// (and the TLS and crypto libraries it links): the part is a library of its
// own, loaded at the first PDF. KESTRA_PDF_LINKED builds it in instead.
#include "opening.h"

#ifndef KESTRA_PDF_LINKED
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#endif

namespace kestra::containers::detail {

#ifdef KESTRA_PDF_LINKED

std::unique_ptr<Container> OpenPdfPart(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    return OpenPdf(std::move(bytes), options);
}

#else

namespace {

constexpr const char* kPartName = "libkestra-pdf.so";

// The places to look, in order: beside the program or library that holds
// this code, and in ../lib from there (installed); where the build put it.
// $KESTRA_PDF_PART, when set, is the only place: a copy named there that
// cannot be loaded is said, never replaced by another one unasked.
std::vector<std::string> Candidates() {
    std::vector<std::string> places;
    if (const char* given = std::getenv("KESTRA_PDF_PART"); given != nullptr && *given != '\0') return {given};
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&Candidates), &self) != 0 && self.dli_fname != nullptr) {
        std::error_code error;
        std::filesystem::path here = std::filesystem::canonical(self.dli_fname, error).parent_path();
        if (!error) {
            places.push_back((here / kPartName).string());
            places.push_back((here / ".." / "lib" / kPartName).lexically_normal().string());
        }
    }
#ifdef KESTRA_PDF_PART_BUILD_PATH
    places.push_back(KESTRA_PDF_PART_BUILD_PATH);
#endif
    return places;
}

PdfOpener Load(std::string& failure) {
    std::string tried;
    for (const std::string& place : Candidates()) {
        void* library = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            tried += (tried.empty() ? "" : "; ") + std::string(why ? why : place);
            continue;
        }
        using Entry = PdfOpener (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(library, "kestra_pdf_part_v1"));
        if (entry != nullptr) return entry();  // kept loaded for the process
        tried += (tried.empty() ? "" : "; ") + place + " is not the PDF part";
        dlclose(library);
    }
    const char* given = std::getenv("KESTRA_PDF_PART");
    failure = "PDF support (" + std::string(kPartName) + ") cannot be loaded" +
              (given != nullptr && *given != '\0' ? std::string(" from KESTRA_PDF_PART=") + given : std::string()) + ": " +
              (tried.empty() ? "not found" : tried);
    return nullptr;
}

}  // namespace

std::unique_ptr<Container> OpenPdfPart(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    static std::once_flag once;
    static PdfOpener opener = nullptr;
    static std::string failure;
    std::call_once(once, [] { opener = Load(failure); });
    if (opener == nullptr) throw ContainerError(failure);
    return opener(std::move(bytes), options);
}

#endif

}  // namespace kestra::containers::detail
