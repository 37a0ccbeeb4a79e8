// SPDX-License-Identifier: MIT
// Helpers shared by the tool's tests: a folder of the test's own, pictures
// to test with, checksums, files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image.h"

// The registry's row of that name; a test of a format the registry lacks
// stops here.
inline const ImageFormat& Format(const std::string& name) {
    const ImageFormat* format = FindFormat(name);
    if (format == nullptr) std::abort();
    return *format;
}

// A picture whose every row and column differs, so that a flipped, shifted or
// mirrored decode shows; values cover 0 and 255.
inline Image PatternImage(int32_t width, int32_t height, bool with_alpha) {
    Image image;
    image.width = width;
    image.height = height;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    image.bgr.resize(pixels * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &image.bgr[(static_cast<size_t>(y) * static_cast<size_t>(width) +
                                     static_cast<size_t>(x)) * 3];
            p[0] = static_cast<uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<uint8_t>(y * 11 + (x ^ y));
            p[2] = static_cast<uint8_t>((x + y) % 3 == 0 ? 255 : x * y);
        }
    }
    if (with_alpha) {
        image.alpha.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) image.alpha[i] = static_cast<uint8_t>(i * 37 % 256);
    }
    return image;
}

// That `shown` is `stored` turned a quarter clockwise, alpha with it, as
// Exif orientation 6 asks: the shown pixel x, y is the stored x = y,
// y = height - 1 - x.
inline void ExpectTurnedAQuarterClockwise(const Image& shown, const Image& stored) {
    ASSERT_EQ(shown.width, stored.height);
    ASSERT_EQ(shown.height, stored.width);
    ASSERT_EQ(shown.alpha.size(), stored.alpha.size());
    const size_t w = static_cast<size_t>(stored.width);
    const size_t h = static_cast<size_t>(stored.height);
    for (size_t y = 0; y < w; ++y) {
        for (size_t x = 0; x < h; ++x) {
            const size_t to = y * h + x;
            const size_t from = (h - 1 - x) * w + y;
            EXPECT_EQ(0, std::memcmp(&shown.bgr[to * 3], &stored.bgr[from * 3], 3))
                << "at " << x << ", " << y;
            if (!stored.alpha.empty()) {
                EXPECT_EQ(shown.alpha[to], stored.alpha[from]) << "at " << x << ", " << y;
            }
        }
    }
}

// FNV-1a (64-bit) over the rows top first, pixel by pixel B, G, R, A, with A
// 255 where the picture has no alpha: the layout of reference_sums.py.
inline uint64_t PictureSum(const Image& image) {
    uint64_t h = 0xCBF29CE484222325ULL;
    auto add = [&h](uint8_t v) { h = (h ^ v) * 0x100000001B3ULL; };
    const size_t pixels = image.bgr.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        add(image.bgr[3 * i]);
        add(image.bgr[3 * i + 1]);
        add(image.bgr[3 * i + 2]);
        add(image.alpha.empty() ? 255 : image.alpha[i]);
    }
    return h;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Decode(const std::vector<uint8_t>& bytes, Image* image, std::string* error = nullptr) {
    std::string message;
    const bool ok = ReadImage(bytes.data(), bytes.size(), DecodeLimits{}, image, &message);
    if (error != nullptr) *error = message;
    return ok;
}

// Each test in a new folder of its own under /tmp, removed with everything
// in it when the test ends.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-tool-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    // Every name in `dir`, sorted: to see that nothing was left behind.
    static std::vector<std::string> Listing(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_;
};
