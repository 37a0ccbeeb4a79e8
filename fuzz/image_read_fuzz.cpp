// SPDX-License-Identifier: MIT
// One image reader on any bytes: a clean error, or an image whose size
// matches its buffers and that writes and reads back identically; for a
// format of pages, each of the first few pages as well. Built once
// per row of the format registry (QZ_FUZZ_FORMAT names it), so each reader
// gets its own corpus, and run with a memory ceiling (QZ_FUZZ_MAX_MEMORY_MB,
// which scripts/fuzz.sh gives libFuzzer as -rss_limit_mb with the
// sanitizers' own share added): a reader that takes more than it counts is
// found.
#include <algorithm>
#include <cstddef>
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

// Block sizes a streamed run might ask for, one after another.
constexpr int32_t kBlocks[] = {1, 2, 3, 7, 1, 64};

// The rows read block by block are the rows read whole. A decoder hands
// out its rows as stored; the whole read turns them upright by the
// orientation, so the stored rows are turned the same way before they are
// compared.
void ReadInBlocksAsWhole(const ImageFormat& format, const uint8_t* data, size_t size,
                         const DecodeLimits& limits, const Image& whole) {
    ImageHeader header;
    RowDecoder decoder;
    std::string error;
    const RowStream opened = format.open_decoder(data, size, limits, &header, &decoder, &error);
    if (opened == RowStream::kWhole) return;
    if (opened != RowStream::kRows || header.alpha != !whole.alpha.empty()) std::abort();
    Image stored;
    stored.width = header.width;
    stored.height = header.height;
    const size_t w = static_cast<size_t>(header.width);
    stored.bgr.resize(w * 3 * static_cast<size_t>(header.height));
    if (header.alpha) stored.alpha.resize(w * static_cast<size_t>(header.height));
    int32_t y = 0;
    for (size_t k = 0; y < header.height; ++k) {
        const int32_t rows = std::min(kBlocks[k % 6], header.height - y);
        const size_t first = static_cast<size_t>(y);
        if (!decoder.read_rows(&decoder, rows, stored.bgr.data() + first * w * 3,
                               header.alpha ? stored.alpha.data() + first * w : nullptr, &error))
            std::abort();
        y += rows;
    }
    CloseDecoder(&decoder);
    if (header.orientation != 1) OrientImage(&stored, header.orientation);
    if (stored.width != whole.width || stored.height != whole.height || stored.bgr != whole.bgr ||
        stored.alpha != whole.alpha)
        std::abort();
}

// Alpha read back is the alpha written, except that a writer may leave out
// an alpha channel that is opaque everywhere (lossless WebP does): none
// then stands for all 255.
bool SameAlpha(const PixelBytes& written, const PixelBytes& read) {
    if (written == read) return true;
    const PixelBytes& present = written.empty() ? read : written;
    if (!written.empty() && !read.empty()) return false;
    return std::all_of(present.begin(), present.end(), [](uint8_t a) { return a == 255; });
}

// The file written block by block is the file written whole.
void WriteInBlocksAsWhole(const ImageFormat& format, const Image& image,
                          const std::vector<uint8_t>& whole) {
    if (format.open_encoder == nullptr) return;
    const ImageHeader header = HeaderOf(image);
    std::vector<uint8_t> file;
    VectorSink sink = MakeVectorSink(&file);
    RowEncoder encoder;
    std::string error;
    const RowStream opened = format.open_encoder(header, EncodeOptions{}, &sink.sink, &encoder, &error);
    if (opened == RowStream::kWhole) return;
    if (opened != RowStream::kRows) std::abort();
    const size_t w = static_cast<size_t>(image.width);
    int32_t y = 0;
    for (size_t k = 0; y < image.height; ++k) {
        const int32_t rows = std::min(kBlocks[k % 6], image.height - y);
        const size_t first = static_cast<size_t>(y);
        if (!encoder.write_rows(&encoder, rows, image.bgr.data() + first * w * 3,
                                header.alpha ? image.alpha.data() + first * w : nullptr, &error))
            std::abort();
        y += rows;
    }
    if (!encoder.finish(&encoder, &error) || file != whole) std::abort();
    CloseEncoder(&encoder);
}

// Every page of a file of pages reads to a picture whose size matches its
// buffers, or stops with a one-line reason; the first is the whole read's.
void ReadEveryPage(const ImageFormat& format, const uint8_t* data, size_t size,
                   const DecodeLimits& limits, const Image* first) {
    PageSequence sequence;
    PageDecoder decoder;
    std::string error;
    if (!OpenPageReader(format, data, size, limits, &sequence, &decoder, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos || first != nullptr) std::abort();
        return;
    }
    if (sequence.count < 1) std::abort();
    // A few pages are enough to find what the pages after them would.
    const int32_t pages = std::min(sequence.count, 8);
    for (int32_t k = 0; k < pages; ++k) {
        Page page;
        if (!decoder.read_page(&decoder, &page, &error)) {
            if (error.empty() || error.find('\n') != std::string::npos || (k == 0 && first != nullptr))
                std::abort();
            break;
        }
        const Image& image = page.image;
        const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
        if (image.width <= 0 || image.height <= 0 || image.bgr.size() != 3 * pixels ||
            (!image.alpha.empty() && image.alpha.size() != pixels))
            std::abort();
        if (k == 0 && first != nullptr && (image.bgr != first->bgr || image.alpha != first->alpha))
            std::abort();
    }
    ClosePageDecoder(&decoder);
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
        if (format.open_pages != nullptr) ReadEveryPage(format, data, size, limits, nullptr);
        return 0;
    }
    if (format.open_pages != nullptr) ReadEveryPage(format, data, size, limits, &image);
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.width <= 0 || image.height <= 0 || image.bgr.size() != 3 * pixels ||
        (!image.alpha.empty() && image.alpha.size() != pixels))
        std::abort();

    if (format.open_decoder != nullptr) ReadInBlocksAsWhole(format, data, size, limits, image);

    const ImageFormat* back = &RoundTripFormat(format, !image.alpha.empty());
    std::vector<uint8_t> file;
    if (!WriteImage(image, *back, EncodeOptions{}, &file, &error)) {
        // An animation's canvas may be larger than the format's still
        // pictures can be: such a first frame goes to a format without
        // that bound.
        if (error.find("too large for a") == std::string::npos) std::abort();
        back = &RoundTripFormat(*FindFormat("bmp"), !image.alpha.empty());
        file.clear();
        if (!WriteImage(image, *back, EncodeOptions{}, &file, &error)) std::abort();
    }
    WriteInBlocksAsWhole(*back, image, file);
    Image again;
    DecodeLimits none;
    none.max_bytes = UINT64_MAX;
    if (!ReadImageAs(*back, file.data(), file.size(), none, &again, &error)) std::abort();
    if (again.width != image.width || again.height != image.height || again.bgr != image.bgr ||
        !SameAlpha(image.alpha, again.alpha))
        std::abort();
    return 0;
}
