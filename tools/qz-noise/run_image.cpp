#include "filter_host.h"

#include <cstring>
#include <system_error>
#include <thread>

namespace {

// The row callbacks carry no context, so the picture of the current run is
// kept here; runs are synchronous and one at a time.
Image* g_image = nullptr;

// Where pixels first_x..last_x of `row` lie in the picture, or null when the
// request reaches outside it.
uint8_t* RowPixels(int32_t row, int32_t first_x, int32_t last_x, size_t* bytes) {
    if (g_image == nullptr || row < 0 || row >= g_image->height || first_x < 0 ||
        last_x < first_x || last_x >= g_image->width) {
        return nullptr;
    }
    *bytes = static_cast<size_t>(last_x - first_x + 1) * 3;
    return g_image->bgr.data() +
           (static_cast<size_t>(row) * static_cast<size_t>(g_image->width) +
            static_cast<size_t>(first_x)) * 3;
}

int32_t ReadRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    size_t bytes = 0;
    const uint8_t* pixels = RowPixels(row, first_x, last_x, &bytes);
    if (pixels == nullptr) return 0;
    std::memcpy(buffer, pixels, bytes);
    return 1;
}

int32_t WriteRow(int32_t row, int32_t first_x, int32_t last_x, uint8_t* buffer, int32_t) {
    size_t bytes = 0;
    uint8_t* pixels = RowPixels(row, first_x, last_x, &bytes);
    if (pixels == nullptr) return 0;
    std::memcpy(pixels, buffer, bytes);
    return 1;
}

RowAccessFn g_reader = ReadRow;
RowAccessFn g_writer = WriteRow;

}  // namespace

int32_t RunFilterOnImage(Image* image, const char* settings_dir, ProgressSink* progress) {
    ImageInfo info{image->width, image->height};
    int32_t result = 0;
    g_image = image;
    // The random source belongs to the calling thread and is never reseeded:
    // a thread of its own makes every run start from the seed.
    // Without memory or room for a thread the run fails as the module's own
    // allocation failure does.
    try {
        std::thread run(
            [&] { result = FilterProc(progress, &info, &g_writer, &g_reader, settings_dir); });
        run.join();
    } catch (const std::system_error&) {
        result = 0;
    }
    g_image = nullptr;
    return result;
}
