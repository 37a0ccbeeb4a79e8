// SPDX-License-Identifier: MIT
// Draws the project's sample image, a colour test card, and writes it as
// testcard.png and testcard.bmp into the directory given (default: the
// current one). The card shows what noise does to flat colours, to a gray
// ramp, to saturated hues, to fine detail and to dark and light areas; a
// white corner mark at the top left shows which way up it is.
//
//   make-testcard [DIR]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image.h"

namespace {

constexpr int32_t kWidth = 384;
constexpr int32_t kHeight = 256;

struct Colour {
    int32_t r, g, b;
};

void Set(Image* image, int32_t x, int32_t y, Colour c) {
    uint8_t* p = &image->bgr[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3];
    p[0] = static_cast<uint8_t>(c.b);
    p[1] = static_cast<uint8_t>(c.g);
    p[2] = static_cast<uint8_t>(c.r);
}

// Hue 0..383 around the circle at full saturation and value, integer only so
// the card is the same on every machine.
Colour Hue(int32_t x) {
    const int32_t sector = x * 6 / kWidth;
    const int32_t f = (x * 6 % kWidth) * 255 / kWidth;
    switch (sector) {
        case 0: return {255, f, 0};
        case 1: return {255 - f, 255, 0};
        case 2: return {0, 255, f};
        case 3: return {0, 255 - f, 255};
        case 4: return {f, 0, 255};
        default: return {255, 0, 255 - f};
    }
}

Colour Background(int32_t x, int32_t y) {
    static const Colour kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < 112) return kBars[x / (kWidth / 8)];
    if (y < 144) {
        const int32_t v = x * 255 / (kWidth - 1);
        return {v, v, v};
    }
    if (y < 176) return Hue(x);
    if (y < 224) {
        // Detail: checkerboard, stripes, then flat tones from dark to light.
        if (x < 64) return ((x + y) % 2 == 0) ? Colour{255, 255, 255} : Colour{0, 0, 0};
        if (x < 128) return (x / 2 % 2 == 0) ? Colour{255, 255, 255} : Colour{0, 0, 0};
        static const Colour kTones[8] = {{16, 16, 16},   {64, 48, 40},    {128, 96, 80},
                                         {224, 172, 140}, {96, 128, 64},  {64, 96, 160},
                                         {200, 200, 200}, {240, 240, 240}};
        return kTones[(x - 128) / 32];
    }
    // Near-black and near-white steps, where a clamp shows.
    static const int32_t kSteps[6] = {0, 4, 8, 247, 251, 255};
    const int32_t v = kSteps[x * 6 / kWidth];
    return {v, v, v};
}

Image DrawCard() {
    Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.bgr.assign(static_cast<size_t>(kWidth) * kHeight * 3, 0);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            Colour c = Background(x, y);
            // A circle, 2 pixels wide, centred on the card.
            const int32_t dx = 2 * x + 1 - kWidth;
            const int32_t dy = 2 * y + 1 - kHeight;
            const int32_t d2 = dx * dx + dy * dy;  // in half-pixels squared
            if (d2 >= 4 * 108 * 108 && d2 < 4 * 110 * 110) c = {128, 128, 128};
            // The corner mark: a triangle at the top left.
            if (x < 24 && y < 24 - x) c = {0, 0, 0};
            Set(&image, x, y, c);
        }
    }
    return image;
}

bool Save(const Image& image, const char* format, const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!WriteImage(image, *FindFormat(format), EncodeOptions{}, &bytes, &error)) {
        std::fprintf(stderr, "make-testcard: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool ok = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) return false;
    if (!ok) std::fprintf(stderr, "make-testcard: %s: cannot write\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : ".";
    if (dir.back() != '/') dir += '/';
    const Image card = DrawCard();
    const bool ok = Save(card, "png", dir + "testcard.png") &&
                    Save(card, "bmp", dir + "testcard.bmp");
    return ok ? 0 : 1;
}
