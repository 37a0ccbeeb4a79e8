// SPDX-License-Identifier: MIT
// PNG's two ways of decoding on any bytes: the rows without libpng (where
// the layout is theirs, handing over to libpng where they meet what they do
// not take) and libpng's alone. Both must accept the same files with the
// same pixels and refuse the same files with the same reason; any
// difference aborts. Run with the same memory ceiling as the readers'
// targets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"
#include "png_read.h"
#include "png_read_fast.h"

namespace {

// What one way made of the file.
struct Decoded {
    RowStream opened = RowStream::kFailed;
    bool read = false;
    std::string error;
    int32_t width = 0;
    int32_t height = 0;
    bool alpha = false;
    std::vector<uint8_t> bgr;
    std::vector<uint8_t> alpha_bytes;
};

// Every row, in blocks of a few rows as a streamed run asks for them.
Decoded Decode(RowStream (*open)(const uint8_t*, size_t, const DecodeLimits&, ImageHeader*,
                                 RowDecoder*, std::string*),
               const uint8_t* data, size_t size) {
    DecodeLimits limits;
    limits.max_bytes = uint64_t{QZ_FUZZ_MAX_MEMORY_MB} << 20;
    Decoded d;
    ImageHeader header;
    RowDecoder decoder;
    d.opened = open(data, size, limits, &header, &decoder, &d.error);
    if (d.opened != RowStream::kRows) return d;
    d.width = header.width;
    d.height = header.height;
    d.alpha = header.alpha;
    const size_t w = static_cast<size_t>(header.width);
    d.bgr.resize(w * 3 * static_cast<size_t>(header.height));
    if (d.alpha) d.alpha_bytes.resize(w * static_cast<size_t>(header.height));
    d.read = true;
    for (int32_t y = 0; y < header.height && d.read;) {
        const int32_t n = std::min(header.height - y, 5);
        const size_t at = static_cast<size_t>(y);
        d.read = decoder.read_rows(&decoder, n, d.bgr.data() + at * w * 3,
                                   d.alpha ? d.alpha_bytes.data() + at * w : nullptr, &d.error);
        y += n;
    }
    CloseDecoder(&decoder);
    return d;
}

}  // namespace

// As the readers' targets: a smaller quarantine than the address
// sanitizer's default 256 MiB keeps the ceiling close to the decoders' limit.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Decoded fast = Decode(OpenPngDecoder, data, size);
    const Decoded plain = Decode(OpenPngDecoderThroughLibpng, data, size);
    if (fast.opened != plain.opened || fast.error != plain.error) std::abort();
    if (fast.opened != RowStream::kRows) return 0;
    if (fast.read != plain.read || fast.width != plain.width || fast.height != plain.height ||
        fast.alpha != plain.alpha) {
        std::abort();
    }
    // Rows before a failure may differ in how far they came; accepted,
    // every pixel is the same.
    if (fast.read && (fast.bgr != plain.bgr || fast.alpha_bytes != plain.alpha_bytes)) std::abort();
    return 0;
}
