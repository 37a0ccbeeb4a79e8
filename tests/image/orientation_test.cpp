// SPDX-License-Identifier: MIT
// The orientation mapping of image_metadata.cpp against Exif's definition of
// the eight orientations: rows placed upright as they come, in blocks of any
// size, and the whole picture turned.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace {

// A 3 x 2 picture a b c / d e f as each of the eight values shows it.
TEST(PlaceOrientedRows, EveryOrientationAsExifDefinesIt) {
    struct Case {
        int32_t orientation;
        int32_t width;
        const char* shown;  // rows top first
    };
    const Case cases[] = {
        {1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"},
        {5, 2, "adbecf"}, {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"},
    };
    Image stored;
    stored.width = 3;
    stored.height = 2;
    for (char id = 'a'; id <= 'f'; ++id) {
        stored.bgr.insert(stored.bgr.end(), {static_cast<uint8_t>(id), 0, 0});
        stored.alpha.push_back(static_cast<uint8_t>(id));
    }
    auto shown = [](const Image& image) {
        std::string ids;
        for (size_t i = 0; i < image.bgr.size(); i += 3) ids += static_cast<char>(image.bgr[i]);
        return ids;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        for (const int32_t block : {1, 2}) {
            Image placed;
            placed.width = c.width;
            placed.height = 6 / c.width;
            placed.bgr.resize(stored.bgr.size());
            placed.alpha.resize(stored.alpha.size());
            for (int32_t y = 0; y < stored.height; y += block) {
                PlaceOrientedRows(&placed, c.orientation, 3, 2, y, block,
                                  &stored.bgr[static_cast<size_t>(y) * 3 * 3],
                                  &stored.alpha[static_cast<size_t>(y) * 3]);
            }
            EXPECT_EQ(shown(placed), c.shown) << "in blocks of " << block;
            EXPECT_EQ(std::string(placed.alpha.begin(), placed.alpha.end()), c.shown);
        }
        Image turned = stored;
        OrientImage(&turned, c.orientation);
        EXPECT_EQ(turned.width, c.width);
        EXPECT_EQ(shown(turned), c.shown);
    }
}

// An Exif block of one IFD entry, Orientation (SHORT) `o`, in either byte order.
std::vector<uint8_t> ExifWithOrientation(uint16_t o, bool little) {
    if (little) {
        return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                static_cast<uint8_t>(o), static_cast<uint8_t>(o >> 8), 0, 0, 0, 0, 0, 0};
    }
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
            static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o), 0, 0, 0, 0, 0, 0};
}

// The tag is read in the block's byte order and, once the picture is
// turned, set to 1 in place, nothing else of the block changed; a
// transposing orientation exchanges the resolutions.
TEST(OrientMetadata, ReadsTheTagAndLeavesItAtOne) {
    for (const bool little : {true, false}) {
        for (uint16_t o = 1; o <= 8; ++o) {
            SCOPED_TRACE(testing::Message() << (little ? "II" : "MM") << " orientation " << o);
            ImageMetadata m;
            m.exif = ExifWithOrientation(o, little);
            m.x_resolution = 300;
            m.y_resolution = 150;
            EXPECT_EQ(ExifOrientation(m.exif), o);
            OrientMetadata(&m, o);
            EXPECT_EQ(m.exif, ExifWithOrientation(1, little));
            EXPECT_EQ(m.x_resolution, o >= 5 ? 150 : 300);
            EXPECT_EQ(m.y_resolution, o >= 5 ? 300 : 150);
        }
    }
    // No tag, an IFD past the block's end, no TIFF header: taken as 1.
    std::vector<uint8_t> no_tag = ExifWithOrientation(6, true);
    no_tag[10] = 0x13;
    EXPECT_EQ(ExifOrientation(no_tag), 1);
    std::vector<uint8_t> outside = ExifWithOrientation(6, true);
    outside[4] = 200;
    EXPECT_EQ(ExifOrientation(outside), 1);
    EXPECT_EQ(ExifOrientation({'E', 'x', 'i', 'f'}), 1);
}

}  // namespace
