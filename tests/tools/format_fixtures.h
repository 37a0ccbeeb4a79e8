// SPDX-License-Identifier: MIT
// A file of any registry row for tests that loop over the registry: made by
// the row's own writer, or for a format the library only reads (GIF) by
// that format's own library, giflib's encoder.
#pragma once

#include <gif_lib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

// A GIF of `image`: each pixel's colour with its low bits dropped (3 bits
// of red, 3 of green, 2 of blue: 256 colours), and a pixel of alpha under
// 128 transparent, as the format can hold it.
inline std::vector<uint8_t> GifFixture(const Image& image) {
    std::vector<uint8_t> out;
    auto put = [](GifFileType* gif, const GifByteType* data, int n) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(gif->UserData);
        bytes->insert(bytes->end(), data, data + n);
        return n;
    };
    int code = 0;
    GifFileType* gif = EGifOpen(&out, put, &code);
    if (gif == nullptr) return {};
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        colours[i].Red = static_cast<GifByteType>((i >> 5) * 255 / 7);
        colours[i].Green = static_cast<GifByteType>((i >> 2 & 7) * 255 / 7);
        colours[i].Blue = static_cast<GifByteType>((i & 3) * 255 / 3);
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    const bool alpha = !image.alpha.empty();
    bool ok = EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map) == GIF_OK;
    if (alpha) {
        // Index 0 (black) stands for transparency; black pixels take index 1's
        // nearest, which is all but black.
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 0};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<size_t>(image.width));
    for (int32_t y = 0; ok && y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x);
            const uint8_t* p = &image.bgr[3 * i];
            int index = (p[2] >> 5) << 5 | (p[1] >> 5) << 2 | p[0] >> 6;
            if (alpha && image.alpha[i] < 128) index = 0;
            else if (alpha && index == 0) index = 1;
            line[static_cast<size_t>(x)] = static_cast<GifPixelType>(index);
        }
        ok = EGifPutLine(gif, line.data(), image.width) == GIF_OK;
    }
    ok = EGifCloseFile(gif, &code) == GIF_OK && ok;
    GifFreeMapObject(map);
    return ok ? out : std::vector<uint8_t>{};
}

// A file of `format` holding `image` as closely as the format can.
inline std::vector<uint8_t> FileOf(const ImageFormat& format, const Image& image,
                                   const EncodeOptions& options = EncodeOptions{}) {
    if (std::string(format.name) == "gif") return GifFixture(image);
    std::vector<uint8_t> bytes;
    std::string error;
    if (!WriteImage(image, format, options, &bytes, &error)) return {};
    return bytes;
}
