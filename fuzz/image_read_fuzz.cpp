// One image reader on any bytes: a clean error, or an image whose size
// matches its buffers and that writes and reads back identically. Built once
// per row of the format registry (QZ_FUZZ_FORMAT names it), so each reader
// gets its own corpus, and run with a memory ceiling (QZ_FUZZ_MAX_MEMORY_MB,
// which scripts/fuzz.sh gives libFuzzer as -rss_limit_mb with the
// sanitizers' own share added): a reader that takes more than it counts is
// found.
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"

namespace {

const ImageFormat& Tested() {
    static const ImageFormat* format = FindFormat(QZ_FUZZ_FORMAT);
    if (format == nullptr) std::abort();
    return *format;
}

// A format that keeps the pixels and, if possible, the alpha: the reader's
// own, unless its files are lossy or drop alpha that this picture has.
const ImageFormat& RoundTripFormat(const ImageFormat& read, bool alpha) {
    if (read.storage.lossless && (read.storage.alpha || !alpha)) return read;
    for (const ImageFormat& f : ImageFormats()) {
        if (f.storage.lossless && f.storage.alpha) return f;
    }
    std::abort();
}

}  // namespace

// Freed memory the address sanitizer keeps back counts as held: a smaller
// quarantine than its default 256 MiB keeps the ceiling close to the
// reader's own limit.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ImageFormat& format = Tested();
    DecodeLimits limits;
    limits.max_pixels = 1 << 24;
    limits.max_bytes = uint64_t{QZ_FUZZ_MAX_MEMORY_MB} << 20;

    Image image;
    std::string error;
    if (!ReadImageAs(format, data, size, limits, &image, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || image.bgr.size() != 3 * pixels ||
        (!image.alpha.empty() && image.alpha.size() != pixels))
        std::abort();

    const ImageFormat& back = RoundTripFormat(format, !image.alpha.empty());
    std::vector<uint8_t> file;
    if (!WriteImage(image, back, EncodeOptions{}, &file, &error)) std::abort();
    Image again;
    DecodeLimits none;
    none.max_bytes = UINT64_MAX;
    if (!ReadImageAs(back, file.data(), file.size(), none, &again, &error)) std::abort();
    if (again.width != image.width || again.height != image.height || again.bgr != image.bgr ||
        again.alpha != image.alpha)
        std::abort();
    return 0;
}
