// SPDX-License-Identifier: MIT
// The image readers and writers on byte buffers: round trips, storage order,
// sample scaling, damaged and oversized files.
#include <gtest/gtest.h>
#include <png.h>
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "image.h"
#include "format_fixtures.h"
#include "jpeg_fixtures.h"
#include "tool_test_util.h"

namespace {

std::vector<uint8_t> Encode(const Image& image, const ImageFormat& format, int32_t quality = 90) {
    std::vector<uint8_t> bytes;
    std::string error;
    EncodeOptions options;
    options.jpeg_quality = quality;
    EXPECT_TRUE(WriteImage(image, format, options, &bytes, &error)) << error;
    return bytes;
}

void PutLe16(std::vector<uint8_t>* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>* b, uint32_t v) {
    PutLe16(b, v & 0xFFFF);
    PutLe16(b, v >> 16);
}

// A BMP with a 40-byte header, BI_BITFIELDS masks after it, and one row of
// pixels of 16 or 32 bits.
std::vector<uint8_t> BitFieldBmp(uint32_t bits, const uint32_t (&masks)[3],
                                 const std::vector<uint32_t>& row) {
    const uint32_t stride = (static_cast<uint32_t>(row.size()) * bits + 31) / 32 * 4;
    const uint32_t offset = 14 + 40 + 12;
    std::vector<uint8_t> b = {'B', 'M'};
    PutLe32(&b, offset + stride);
    PutLe32(&b, 0);
    PutLe32(&b, offset);
    PutLe32(&b, 40);
    PutLe32(&b, static_cast<uint32_t>(row.size()));
    PutLe32(&b, 1);
    PutLe16(&b, 1);
    PutLe16(&b, bits);
    PutLe32(&b, 3);
    PutLe32(&b, stride);
    PutLe32(&b, 2835);
    PutLe32(&b, 2835);
    PutLe32(&b, 0);
    PutLe32(&b, 0);
    for (uint32_t m : masks) PutLe32(&b, m);
    for (uint32_t v : row) (bits == 16 ? PutLe16 : PutLe32)(&b, v);
    b.resize(offset + stride, 0);
    return b;
}

// The same picture as `bottom_up` (a 24-bit BMP as WriteBmp makes it) with
// its rows stored top first and a negative height.
std::vector<uint8_t> TopDownCopy(const std::vector<uint8_t>& bottom_up, int32_t width,
                                 int32_t height) {
    std::vector<uint8_t> b = bottom_up;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    const size_t offset = 54;
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&b[offset + static_cast<size_t>(y) * stride],
                    &bottom_up[offset + static_cast<size_t>(height - 1 - y) * stride], stride);
    }
    const uint32_t negative = static_cast<uint32_t>(-height);
    for (size_t i = 0; i < 4; ++i) b[22 + i] = static_cast<uint8_t>(negative >> (8 * i));
    return b;
}

// --- The registry ------------------------------------------------------------

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> names;
    size_t from = 0;
    for (size_t at; (at = list.find(',', from)) != std::string::npos; from = at + 1) {
        names.push_back(list.substr(from, at - from));
    }
    names.push_back(list.substr(from));
    return names;
}

// The build compiles one codec file per name of its list: the same formats
// as the registry's rows, in the same order.
TEST(FormatRegistry, MatchesTheBuildsListOfCodecs) {
    std::vector<std::string> rows;
    for (const ImageFormat& format : ImageFormats()) rows.push_back(format.name);
    EXPECT_EQ(rows, Split(QZ_IMAGE_FORMATS));
}

// Each row is found by its name and every extension, in any case, and by
// no other's; its writer's files carry its signature and no other row's;
// reading them back keeps alpha and pixels exactly as the row says.
TEST(FormatRegistry, EveryRowIsFoundByItsNamesAndKeepsWhatItSays) {
    const Image original = PatternImage(13, 5, true);
    for (const ImageFormat& format : ImageFormats()) {
        SCOPED_TRACE(format.name);
        EXPECT_EQ(FindFormat(format.name), &format);
        ASSERT_NE(format.extensions[0], nullptr);
        for (const char* ext : format.extensions) {
            if (ext == nullptr) continue;
            std::string upper = ext;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(FindFormat(ext), &format) << ext;
            EXPECT_EQ(FormatForFileName(std::string("dir/picture.") + upper), &format) << ext;
        }
        const std::vector<uint8_t> bytes = FileOf(format, original);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(DetectFormat(bytes.data(), bytes.size()), &format);
        for (const ImageFormat& other : ImageFormats()) {
            if (&other != &format) {
                EXPECT_EQ(other.signature(bytes.data(), bytes.size()), SignatureMatch::kNo)
                    << other.name;
            }
        }
        Image decoded;
        std::string error;
        ASSERT_TRUE(ReadImageAs(format, bytes.data(), bytes.size(), DecodeLimits{}, &decoded, &error))
            << error;
        if (!CanWrite(format)) {
            // A format read only says so, and names the formats that keep
            // the pixels.
            std::vector<uint8_t> refused;
            EXPECT_FALSE(WriteImage(original, format, EncodeOptions{}, &refused, &error));
            EXPECT_NE(error.find("which keep the pixels"), std::string::npos) << error;
            EXPECT_NE(error.find("PNG"), std::string::npos) << error;
            EXPECT_FALSE(format.storage.lossless);
            continue;
        }
        EXPECT_EQ(decoded.alpha, format.storage.alpha ? original.alpha : PixelBytes());
        if (format.storage.lossless) {
            EXPECT_EQ(decoded.bgr, original.bgr);
        }
        EXPECT_EQ(format.storage.written_bits, 8);
    }
}

// --- Round trips -----------------------------------------------------------

// Shapes that give every row padding a BMP can need (widths 1, 2, 3, 37), a
// row wider than a vector kernel's block and one that TIFF stores in
// strips of a few rows.
struct Shape {
    int32_t width;
    int32_t height;
    bool alpha;
};
const Shape kShapes[] = {{1, 1, false}, {2, 5, false}, {3, 2, false},  {37, 11, false},
                         {37, 11, true}, {300, 2, true}, {3000, 30, true}};

// The registry's lossless rows.
std::vector<std::string> LosslessFormats() {
    std::vector<std::string> names;
    for (const ImageFormat& format : ImageFormats()) {
        if (format.storage.lossless) names.push_back(format.name);
    }
    return names;
}

class LosslessRoundTrip : public ::testing::TestWithParam<std::tuple<std::string, Shape>> {};

// Every lossless format gives back the pixels, and the alpha where its row
// says it keeps it.
TEST_P(LosslessRoundTrip, GivesBackThePixels) {
    const ImageFormat& format = Format(std::get<0>(GetParam()).c_str());
    const Shape& c = std::get<1>(GetParam());
    const Image original = PatternImage(c.width, c.height, c.alpha);
    Image decoded;
    std::string error;
    ASSERT_TRUE(Decode(Encode(original, format), &decoded, &error)) << error;
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bgr, original.bgr);
    if (c.alpha && format.storage.alpha) {
        EXPECT_EQ(decoded.alpha, original.alpha);
    } else {
        EXPECT_TRUE(decoded.alpha.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LosslessRoundTrip,
    ::testing::Combine(::testing::ValuesIn(LosslessFormats()), ::testing::ValuesIn(kShapes)),
    [](const ::testing::TestParamInfo<std::tuple<std::string, Shape>>& p) {
        const Shape& s = std::get<1>(p.param);
        return std::get<0>(p.param) + "_" + std::to_string(s.width) + "x" +
               std::to_string(s.height) + (s.alpha ? "_alpha" : "");
    });

// A smooth picture, as JPEG is made for: close at high quality, and a lower
// quality gives a smaller file.
TEST(JpegRoundTrip, IsCloseAndQualityTradesSize) {
    Image smooth = PatternImage(64, 48, false);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            uint8_t* p = &smooth.bgr[static_cast<size_t>(y * 64 + x) * 3];
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = static_cast<uint8_t>(128 + (x - y));
        }
    }
    const std::vector<uint8_t> fine = Encode(smooth, Format("jpeg"), 95);
    const std::vector<uint8_t> coarse = Encode(smooth, Format("jpeg"), 20);
    EXPECT_LT(coarse.size(), fine.size());
    Image decoded;
    std::string error;
    ASSERT_TRUE(Decode(fine, &decoded, &error)) << error;
    ASSERT_EQ(decoded.width, 64);
    ASSERT_EQ(decoded.height, 48);
    int64_t total = 0;
    int32_t worst = 0;
    for (size_t i = 0; i < smooth.bgr.size(); ++i) {
        const int32_t d = std::abs(int32_t{decoded.bgr[i]} - int32_t{smooth.bgr[i]});
        total += d;
        worst = std::max(worst, d);
    }
    EXPECT_LE(total / static_cast<int64_t>(smooth.bgr.size()), 2);
    EXPECT_LE(worst, 12);
}

// `jpeg` with an APP1 Exif segment holding Orientation `o` put after SOI.
std::vector<uint8_t> WithExifOrientation(const std::vector<uint8_t>& jpeg, uint8_t o, bool little) {
    std::vector<uint8_t> tiff = little ? std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                                              0x12, 0x01, 3, 0, 1, 0, 0, 0, o, 0,
                                                              0, 0, 0, 0, 0, 0}
                                       : std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                                              0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, o,
                                                              0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    segment[3] = static_cast<uint8_t>(segment.size() - 2);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Exif orientation says where the stored row 0 and column 0 belong on
// screen; the decoded picture is turned to match.
TEST(JpegRead, AppliesTheExifOrientation) {
    const std::vector<uint8_t> plain = Encode(PatternImage(5, 3, false), Format("jpeg"), 100);
    Image stored;
    std::string error;
    ASSERT_TRUE(Decode(plain, &stored, &error)) << error;
    const int32_t w = stored.width;
    const int32_t h = stored.height;
    for (uint8_t o = 1; o <= 8; ++o) {
        for (bool little : {true, false}) {
            Image shown;
            ASSERT_TRUE(Decode(WithExifOrientation(plain, o, little), &shown, &error)) << error;
            const bool turned = o >= 5;
            ASSERT_EQ(shown.width, turned ? h : w) << int{o};
            ASSERT_EQ(shown.height, turned ? w : h) << int{o};
            // Row 0 at the top (1, 2), bottom (3, 4), left (5, 8) or right (6, 7);
            // column 0 at the left (1, 4), right (2, 3), top (5, 6) or bottom (7, 8).
            const bool row0_first = o == 1 || o == 2 || o == 5 || o == 8;
            const bool col0_first = o == 1 || o == 4 || o == 5 || o == 6;
            for (int32_t sy = 0; sy < h; ++sy) {
                for (int32_t sx = 0; sx < w; ++sx) {
                    const int32_t along = col0_first ? sx : w - 1 - sx;
                    const int32_t across = row0_first ? sy : h - 1 - sy;
                    const int32_t dx = turned ? across : along;
                    const int32_t dy = turned ? along : across;
                    for (size_t c = 0; c < 3; ++c) {
                        ASSERT_EQ(shown.bgr[static_cast<size_t>(dy * shown.width + dx) * 3 + c],
                                  stored.bgr[static_cast<size_t>(sy * w + sx) * 3 + c])
                            << "orientation " << int{o} << " at " << sx << "," << sy;
                    }
                }
            }
        }
    }
}

jpeg_scan_info Scan(int component, int ss, int se, int ah, int al) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1;
    scan.component_index[0] = component;
    scan.Ss = ss;
    scan.Se = se;
    scan.Ah = ah;
    scan.Al = al;
    return scan;
}

// Every coefficient of every component bit by bit in scans of its own: 2112
// scans.
std::vector<uint8_t> ManyScanJpeg(const Image& image) {
    JpegEncoding how;
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 64; ++k) {
            for (int al = 10; al >= 0; --al) {
                how.scans.push_back(Scan(c, k, k, al == 10 ? 0 : al + 1, al));
            }
        }
    }
    return EncodeJpeg(image, how);
}

// Each scan costs a pass over the whole picture: a file of many is refused
// rather than left to run for hours.
TEST(JpegRead, RefusesAFileOfThousandsOfScans) {
    Image image;
    std::string error;
    EXPECT_FALSE(Decode(ManyScanJpeg(PatternImage(16, 16, false)), &image, &error));
    EXPECT_NE(error.find("scans"), std::string::npos) << error;
}

// The work of a file's scans is bound by the picture's size, whatever their
// number: the DC coefficients once, then every AC coefficient of each
// component `levels` times, a bit at a time. Eight visits a coefficient
// are allowed (encoders use about two); with nine, the last scans are
// refused before they run.
TEST(JpegRead, BoundsTheWorkOfItsScansByThePictureSize) {
    struct Case {
        int levels;
        bool ok;
    };
    const Image image = PatternImage(24, 16, false);
    for (const Case c : {Case{2, true}, Case{8, true}, Case{9, false}, Case{11, false}}) {
        JpegEncoding how;
        for (int comp = 0; comp < 3; ++comp) how.scans.push_back(Scan(comp, 0, 0, 0, 0));
        for (int comp = 0; comp < 3; ++comp) {
            for (int al = c.levels - 1; al >= 0; --al) {
                how.scans.push_back(Scan(comp, 1, 63, al == c.levels - 1 ? 0 : al + 1, al));
            }
        }
        Image decoded;
        std::string error;
        EXPECT_EQ(Decode(EncodeJpeg(image, how), &decoded, &error), c.ok)
            << c.levels << " levels: " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("more than 8 times"), std::string::npos) << error;
        }
    }
}

// --- BMP -------------------------------------------------------------------

TEST(BmpRead, BottomUpAndTopDownGiveTheTopRowFirst) {
    const Image original = PatternImage(5, 4, false);
    const std::vector<uint8_t> bottom_up = Encode(original, Format("bmp"));
    // WriteBmp stores the bottom row first: the first stored row is row 3.
    ASSERT_EQ(bottom_up[54], original.bgr[3 * 5 * 3]);
    Image a;
    Image b;
    std::string error;
    ASSERT_TRUE(Decode(bottom_up, &a, &error)) << error;
    ASSERT_TRUE(Decode(TopDownCopy(bottom_up, 5, 4), &b, &error)) << error;
    EXPECT_EQ(a.bgr, original.bgr);
    EXPECT_EQ(b.bgr, original.bgr);
}

struct BitFieldCase {
    const char* name;
    uint32_t bits;
    uint32_t masks[3];  // R, G, B
    uint32_t pixel;
    uint8_t b, g, r;
};

void PrintTo(const BitFieldCase& c, std::ostream* os) { *os << c.name; }

class BmpBitFields : public ::testing::TestWithParam<BitFieldCase> {};

// Fields are widened to 8 bits rounded to the nearest: v * 255 / max.
TEST_P(BmpBitFields, WidenRounded) {
    const BitFieldCase& c = GetParam();
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(BitFieldBmp(c.bits, c.masks, {c.pixel}), &image, &error)) << error;
    ASSERT_EQ(image.bgr.size(), 3u);
    EXPECT_EQ(image.bgr[0], c.b);
    EXPECT_EQ(image.bgr[1], c.g);
    EXPECT_EQ(image.bgr[2], c.r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BmpBitFields,
    ::testing::Values(
        BitFieldCase{"565_white", 16, {0xF800, 0x07E0, 0x001F}, 0xFFFF, 255, 255, 255},
        // R 16 of 31 -> 131.6 -> 132; G 32 of 63 -> 129.5 -> 130; B 1 of 31 -> 8.
        BitFieldCase{"565_middle", 16, {0xF800, 0x07E0, 0x001F}, 16u << 11 | 32u << 5 | 1u, 8,
                     130, 132},
        // 10-bit fields: 512 of 1023 -> 127.6 -> 128; 1 -> 0.
        BitFieldCase{"1010102", 32, {0x3FF00000, 0x000FFC00, 0x000003FF},
                     512u << 20 | 1023u << 10 | 1u, 0, 255, 128},
        // One-bit and three-bit fields in unusual places.
        BitFieldCase{"1_3_2", 16, {0x0020, 0x001C, 0x0003}, 0x0020 | 0x0010 | 0x0002, 170, 146,
                     255}));

TEST(BmpRead, RejectsBitFieldsThatOverlapOrAreMissing) {
    struct Case {
        const char* name;
        uint32_t masks[3];  // R, G, B
    };
    const Case cases[] = {
        {"overlap", {0xF800, 0x0FE0, 0x001F}},
        {"missing", {0xFF00, 0x00FF, 0}},
        {"gap", {0xF000, 0x0A00, 0x001F}},
    };
    for (const Case& c : cases) {
        Image image;
        std::string error;
        EXPECT_FALSE(Decode(BitFieldBmp(16, c.masks, {0}), &image, &error)) << c.name;
        EXPECT_NE(error.find("bit field"), std::string::npos) << c.name << ": " << error;
    }
}

// --- PNG -------------------------------------------------------------------

void AppendPng(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// One row of 16-bit RGBA samples, most significant byte first.
std::vector<uint8_t> Png16(const std::vector<uint16_t>& rgba) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng failed";
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, AppendPng, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(rgba.size() / 4), 1, 16,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row;
    for (uint16_t v : rgba) {
        row.push_back(static_cast<uint8_t>(v >> 8));
        row.push_back(static_cast<uint8_t>(v));
    }
    png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngRead, SixteenBitSamplesAreRoundedToEightBitsAlphaToo) {
    const std::vector<uint16_t> samples = {0,     128,   32767, 32896, 65535, 257 * 200,
                                           1000,  60000, 65407, 65408, 2,     50000};
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(Png16(samples), &image, &error)) << error;
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.alpha.size(), 3u);
    auto reduce = [](uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); };
    for (size_t x = 0; x < 3; ++x) {
        EXPECT_EQ(image.bgr[3 * x + 2], reduce(samples[4 * x])) << "red of pixel " << x;
        EXPECT_EQ(image.bgr[3 * x + 1], reduce(samples[4 * x + 1])) << "green of pixel " << x;
        EXPECT_EQ(image.bgr[3 * x], reduce(samples[4 * x + 2])) << "blue of pixel " << x;
        EXPECT_EQ(image.alpha[x], reduce(samples[4 * x + 3])) << "alpha of pixel " << x;
    }
}

// --- Damaged and oversized files ----------------------------------------

TEST(ReadImage, EveryTruncationOfAGoodFileIsRejected) {
    const Image original = PatternImage(9, 7, false);
    for (const ImageFormat& format : ImageFormats()) {
        EncodeOptions smallest;  // lossy where the format has the choice: its smallest files
        smallest.lossy_quality = 30;
        const std::vector<uint8_t> whole = FileOf(format, original, smallest);
        ASSERT_FALSE(whole.empty()) << format.name;
        for (size_t length = 0; length < whole.size(); ++length) {
            const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(length));
            Image image;
            std::string error;
            EXPECT_FALSE(Decode(part, &image, &error))
                << format.name << " cut to " << length << " of " << whole.size();
            EXPECT_FALSE(error.empty());
        }
    }
}

uint32_t Crc(const std::vector<uint8_t>& bytes, size_t from) {
    return static_cast<uint32_t>(crc32(0, bytes.data() + from, static_cast<uInt>(bytes.size() - from)));
}

void PutBe32(std::vector<uint8_t>* b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG that stops at the start of its image data, after a valid header for
// a width x height RGB picture.
std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutBe32(&b, 13);
    const size_t chunk = b.size();
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    PutBe32(&b, width);
    PutBe32(&b, height);
    b.insert(b.end(), {8, 2, 0, 0, 0});
    PutBe32(&b, Crc(b, chunk));
    PutBe32(&b, 2);
    const size_t data = b.size();
    b.insert(b.end(), {'I', 'D', 'A', 'T', 0x78, 0x9C});
    PutBe32(&b, Crc(b, data));
    return b;
}

TEST(ReadImage, LimitsAreCheckedFromTheHeaderBeforeAllocating) {
    Image image;
    std::string error;
    // 60000 x 60000 would be 10 GiB of pixels: refused at once.
    const std::vector<uint8_t> bomb = PngHeaderOnly(60000, 60000);
    EXPECT_FALSE(ReadImage(bomb.data(), bomb.size(), DecodeLimits{}, &image, &error));
    EXPECT_EQ(error, "image too large: 60000 x 60000 pixels, limit 100000000 pixels");
    EXPECT_EQ(LimitInMessage(error), DecodeLimit::kPixels);
    EXPECT_TRUE(image.bgr.empty());

    DecodeLimits tight;
    tight.max_pixels = 62;
    const std::vector<uint8_t> bmp = Encode(PatternImage(9, 7, false), Format("bmp"));
    EXPECT_FALSE(ReadImage(bmp.data(), bmp.size(), tight, &image, &error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;
    tight.max_pixels = 63;
    EXPECT_TRUE(ReadImage(bmp.data(), bmp.size(), tight, &image, &error)) << error;

    DecodeLimits little_memory;
    little_memory.max_bytes = 100;
    EXPECT_FALSE(ReadImage(bmp.data(), bmp.size(), little_memory, &image, &error));
    EXPECT_EQ(LimitInMessage(error), DecodeLimit::kBytes) << error;
    // The library knows nothing of the tool's options.
    EXPECT_EQ(error.find("--"), std::string::npos) << error;
}

// Only a message that ends in a limit's words names that limit.
TEST(ReadImage, LimitInMessageFindsOnlyALimitAtTheEnd) {
    const struct {
        const char* message;
        DecodeLimit limit;
    } cases[] = {
        {"image too large: 9 x 7 pixels, limit 62 pixels", DecodeLimit::kPixels},
        {"image too large: 9 x 7 pixels need about 1 MiB, limit 0 MiB", DecodeLimit::kBytes},
        {"image too large: 9 x 7 pixels in strips 7 rows high, limit 20 pixels",
         DecodeLimit::kPixels},
        {"image too large for a WebP file (at most 16383 x 16383 pixels)", DecodeLimit::kNone},
        {"corrupt PNG file (limit 5 pixels wide)", DecodeLimit::kNone},
        {"image too large: 9 x 7 pixels, limit pixels", DecodeLimit::kNone},
        {"", DecodeLimit::kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(LimitInMessage(c.message), c.limit) << c.message;
}

TEST(ReadImage, NamesWhatItCannotRead) {
    struct Case {
        std::string bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"", "empty file"},
        {"8BPS\0\1\0\0\0\0\0\0", "unsupported file type"},
        {"GIF89a......", "corrupt GIF file"},
        {"GIF8", "corrupt GIF file (damaged signature)"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n1234",
         "unsupported PAM tuple type 'CMYK'"},
        // A PNG signature after a transfer in text mode.
        {std::string("\x89PNG\n\n\x1A\n\0\0\0\x0DIHDR", 16), "corrupt PNG"},
        {"BM\x10", "truncated"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        Image image;
        std::string error;
        EXPECT_FALSE(Decode(bytes, &image, &error)) << c.bytes;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(FormatForFileName, ReadsTheExtensionInAnyCase) {
    struct Case {
        const char* name;
        const char* format;  // null: none
    };
    const Case cases[] = {
        {"a.bmp", "bmp"},   {"dir.x/A.BMP", "bmp"}, {"a.dib", "bmp"},     {"a.ppm", "ppm"},
        {"a.pnm", "ppm"},   {"a.png", "png"},       {"a.Jpg", "jpeg"},    {"a.jpeg", "jpeg"},
        {"a.JPE", "jpeg"},  {"a.gif", "gif"},       {"a.HEIC", "heic"},   {"a.hif", "heic"},
        {"a.avif", "avif"}, {"a.jxl", "jxl"},       {"a.xcf", nullptr},     {"png", nullptr},     {"dir.png/file", nullptr},
        {"a.", nullptr},    {".png", "png"},        {"a.png.gz", nullptr},
    };
    for (const Case& c : cases) {
        const ImageFormat* format = FormatForFileName(c.name);
        if (c.format == nullptr) {
            EXPECT_EQ(format, nullptr) << c.name;
        } else {
            ASSERT_NE(format, nullptr) << c.name;
            EXPECT_STREQ(format->name, c.format) << c.name;
        }
    }
}

}  // namespace
