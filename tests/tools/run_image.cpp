// SPDX-License-Identifier: MIT
#include "run_image.h"

#include <cstring>

#include "noise.h"

namespace {

// The row callbacks carry no context, so the picture they work on is the
// calling thread's current run: set for the run's length, one per thread.
thread_local Image* t_image = nullptr;

// Where pixels first_x..last_x of `row` lie in the picture, or null when the
// request reaches outside it.
uint8_t* RowPixels(int32_t row, int32_t first_x, int32_t last_x, size_t* bytes) {
    Image* const image = t_image;
    if (image == nullptr || row < 0 || row >= image->height || first_x < 0 ||
        last_x < first_x || last_x >= image->width) {
        return nullptr;
    }
    *bytes = static_cast<size_t>(last_x - first_x + 1) * 3;
    return image->bgr.data() +
           (static_cast<size_t>(row) * static_cast<size_t>(image->width) +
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

}  // namespace

int32_t RunFilterOnImage(Image* image, NoiseSettings settings, ProgressSink* progress) {
    uint32_t state = kNoiseRandomSeed;
    return RunFilterOnImageFrom(image, settings, &state, progress);
}

int32_t RunFilterOnImageFrom(Image* image, NoiseSettings settings, uint32_t* state,
                             ProgressSink* progress) {
    ImageInfo info{image->width, image->height};
    RowAccessFn reader = ReadRow;
    RowAccessFn writer = WriteRow;
    t_image = image;
    const int32_t result = RunFilter(settings, state, &info, &writer, &reader, progress);
    t_image = nullptr;
    return result;
}
