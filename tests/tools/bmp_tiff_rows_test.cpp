// SPDX-License-Identifier: MIT
// BMP and TIFF a block of rows at a time: which bitmaps are left whole, the
// pictures the decoders give and the bytes they let go of as they go, TIFF
// against libtiff's own reader, turned and damaged files, and what
// --max-pixels bounds. (In blocks against the whole read and writer, and in
// a few MiB: format_rows_test and streaming_cli_test, for every format.)
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "row_stream_util.h"
#include "tiff_fixtures.h"
#include "tool_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kTestData = QZ_TESTDATA_DIR;

// Blocks of rows a caller may ask for; 0 is every row at once.
constexpr int32_t kBlocks[] = {1, 2, 3, 7, 64, 0};

void ExpectSamePicture(const Image& got, const Image& want, const std::string& what) {
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_TRUE(got.bgr == std::vector<uint8_t>(want.bgr.begin(), want.bgr.end())) << what;
    EXPECT_TRUE(got.alpha == std::vector<uint8_t>(want.alpha.begin(), want.alpha.end())) << what;
    const ImageMetadata& a = got.metadata;
    const ImageMetadata& b = want.metadata;
    EXPECT_EQ(a.icc, b.icc) << what;
    EXPECT_EQ(a.xmp, b.xmp) << what;
    EXPECT_EQ(a.exif, b.exif) << what;
    EXPECT_EQ(a.resolution_unit, b.resolution_unit) << what;
    EXPECT_EQ(a.x_resolution, b.x_resolution) << what;
    EXPECT_EQ(a.y_resolution, b.y_resolution) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
}

// Byte ranges the decoder let go of, in the order it did.
struct Released {
    InputRelease release;  // first: the decoder hands back this address
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

void RecordRelease(InputRelease* self, uint64_t offset, uint64_t size) {
    reinterpret_cast<Released*>(self)->ranges.emplace_back(offset, size);
}

// Whether `ranges` cover [0, size) once and no byte twice.
bool CoverOnce(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t size) {
    std::sort(ranges.begin(), ranges.end());
    uint64_t at = 0;
    for (const auto& [offset, length] : ranges) {
        if (offset != at) return false;
        at += length;
    }
    return at == size;
}

// --- BMP ---------------------------------------------------------------------------

bool HaveTestData() { return fs::is_directory(kTestData + "/bmpsuite/g"); }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsRle(const std::vector<uint8_t>& bmp) {
    if (bmp.size() < 34 || Le32(bmp, 14) < 40) return false;
    const uint32_t compression = Le32(bmp, 30);
    return compression == 1 || compression == 2;
}

// A bitmap as WriteBmp makes it (bottom-up) stored top-down instead: the
// height negated and the rows in the other order. The same picture.
std::vector<uint8_t> TopDown(const std::vector<uint8_t>& bottom_up) {
    const uint32_t offset = Le32(bottom_up, 10);
    const int32_t height = static_cast<int32_t>(Le32(bottom_up, 22));
    const size_t stride = (bottom_up.size() - offset) / static_cast<size_t>(height);
    std::vector<uint8_t> top_down = bottom_up;
    PutLe32(&top_down, 22, static_cast<uint32_t>(-height));
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&top_down[offset + static_cast<size_t>(y) * stride],
                    &bottom_up[offset + static_cast<size_t>(height - 1 - y) * stride], stride);
    }
    return top_down;
}

// Of every file of the suite, good, questionable and bad, only RLE is left
// to the whole reader, and it still reads; the rest go by rows (as the
// whole read: format_rows_test).
TEST(BmpRows, OnlyRleIsLeftToTheWholeReader) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    const ImageFormat& bmp = Format("bmp");
    size_t streamed = 0;
    size_t whole = 0;
    for (const char* dir : {"g", "q", "b"}) {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(kTestData + "/bmpsuite/" + dir)) {
            if (entry.path().extension() == ".bmp") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const std::string& path : files) {
            SCOPED_TRACE(path);
            const std::vector<uint8_t> file = FileBytes(path);
            ImageHeader header;
            RowDecoder decoder;
            std::string error;
            const RowStream opened =
                bmp.open_decoder(file.data(), file.size(), DecodeLimits{}, &header, &decoder, &error);
            CloseDecoder(&decoder);
            if (opened == RowStream::kWhole) {
                EXPECT_TRUE(IsRle(file));
                ++whole;
                if (std::string(dir) == "g") {
                    Image image;
                    EXPECT_TRUE(ReadImageAs(bmp, file.data(), file.size(), DecodeLimits{}, &image,
                                            &error))
                        << error;
                }
                continue;
            }
            if (opened == RowStream::kRows) ++streamed;
        }
    }
    EXPECT_GE(streamed, 60u);
    EXPECT_GE(whole, 6u);  // pal4rle, pal8rle and their questionable kin
}

// The header is sound, so the decoder opens; the index shows in the rows.
TEST(BmpRows, PaletteIndexOutOfRangeShowsInTheRows) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    const std::vector<uint8_t> file = FileBytes(kTestData + "/bmpsuite/b/pal8badindex.bmp");
    const BlockRead s = ReadInBlocks(Format("bmp"), file, 1);
    ASSERT_EQ(s.opened, RowStream::kRows) << s.error;
    EXPECT_FALSE(s.read);
    EXPECT_EQ(s.error.rfind("invalid BMP: palette index ", 0), 0u) << s.error;
}

struct BmpCase {
    const char* name;
    int32_t width;
    int32_t height;
    bool alpha;
    bool top_down;
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpFixture : public ::testing::TestWithParam<BmpCase> {};

// Both ways up, 24-bit with and without row padding and 32-bit with alpha:
// every block size reads the written picture back, and the decoder lets go
// of the file's bytes as it goes (after each block exactly the rows given
// out), every byte once by the end.
TEST_P(BmpFixture, BlocksGiveThePictureAndLetTheBytesBehindGo) {
    const BmpCase& c = GetParam();
    Image image = PatternImage(c.width, c.height, c.alpha);
    image.metadata.resolution_unit = ImageMetadata::Unit::kMetre;
    image.metadata.x_resolution = 3780;
    image.metadata.y_resolution = 3780;
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(WriteBmp(image, &file, &error)) << error;
    if (c.top_down) file = TopDown(file);
    const uint64_t offset = Le32(file, 10);
    const uint64_t stride = (file.size() - offset) / static_cast<uint64_t>(c.height);
    for (const int32_t block : kBlocks) {
        SCOPED_TRACE(block);
        Released released;
        released.release.done_with = RecordRelease;
        DecodeLimits limits;
        limits.release = &released.release;
        const BlockRead s = ReadInBlocks(Format("bmp"), file, block, limits, [&](int32_t rows) {
            uint64_t pixel_bytes = 0;
            for (const auto& [at, size] : released.ranges) {
                if (at >= offset) pixel_bytes += size;
            }
            EXPECT_EQ(pixel_bytes, static_cast<uint64_t>(rows) * stride);
        });
        ASSERT_TRUE(s.read) << s.error;
        ExpectSamePicture(s.image, image, c.name);
        EXPECT_TRUE(CoverOnce(released.ranges, file.size()));
        // Bottom-up files are read from their end back.
        ASSERT_GE(released.ranges.size(), 2u);
        const uint64_t first_rows = released.ranges[1].first;
        const uint64_t last_rows = released.ranges.back().first;
        if (released.ranges.size() > 2) {
            EXPECT_EQ(c.top_down, first_rows < last_rows);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BmpFixture,
    ::testing::Values(BmpCase{"rgb24_padded_bottom_up", 5, 70, false, false},
                      BmpCase{"rgb24_padded_top_down", 5, 70, false, true},
                      BmpCase{"rgb24_unpadded_bottom_up", 12, 9, false, false},
                      BmpCase{"rgba32_bottom_up", 33, 70, true, false},
                      BmpCase{"rgba32_top_down", 33, 70, true, true},
                      BmpCase{"one_pixel", 1, 1, true, false}),
    [](const ::testing::TestParamInfo<BmpCase>& p) { return std::string(p.param.name); });

// --- TIFF --------------------------------------------------------------------------

constexpr uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kGray = PHOTOMETRIC_MINISBLACK;
constexpr uint16_t kUnassociated = EXTRASAMPLE_UNASSALPHA;
constexpr uint32_t kTw = kRowTiffWidth;
constexpr uint32_t kTh = kRowTiffHeight;

// Bytes of every strip or tile of the file at `path`, by offset.
std::vector<std::pair<uint64_t, uint64_t>> Pieces(const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return pieces;
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i) {
        pieces.emplace_back(TIFFGetStrileOffset(tif, i), TIFFGetStrileByteCount(tif, i));
    }
    TIFFClose(tif);
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

// libtiff's own whole-picture reader, upright, as B G R: for layouts
// without alpha (which it would multiply in) and but 16-bit gray (of which
// it keeps the high byte where the tool rounds).
std::vector<uint8_t> LibtiffPicture(const std::string& path) {
    std::vector<uint8_t> bgr;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return bgr;
    uint32_t w = 0;
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1) {
        for (const uint32_t p : raster) {
            bgr.push_back(static_cast<uint8_t>(TIFFGetB(p)));
            bgr.push_back(static_cast<uint8_t>(TIFFGetG(p)));
            bgr.push_back(static_cast<uint8_t>(TIFFGetR(p)));
        }
    }
    TIFFClose(tif);
    return bgr;
}

class TiffFixture : public TempDirTest, public ::testing::WithParamInterface<TiffLayout> {};

// The whole reader against libtiff's where they agree, and each strip or
// tile let go of exactly once (every block size against the whole reader:
// format_rows_test).
TEST_P(TiffFixture, ReadsAsLibtiffAndLetsEachPieceGoOnce) {
    const TiffLayout& c = GetParam();
    const std::string path = Path("in.tif");
    const std::vector<uint8_t> file = MakeRowTiff(c, path);
    ASSERT_FALSE(file.empty()) << "libtiff could not write the layout";
    if (c.extra == 0 && !(c.photometric == kGray && c.bits == 16)) {
        Image whole;
        std::string error;
        ASSERT_TRUE(Decode(file, &whole, &error)) << error;
        EXPECT_TRUE(whole.bgr == LibtiffPicture(path));
    }
    Released released;
    released.release.done_with = RecordRelease;
    DecodeLimits limits;
    limits.release = &released.release;
    const BlockRead s = ReadInBlocks(Format("tiff"), file, 3, limits);
    ASSERT_TRUE(s.read) << s.error;
    std::sort(released.ranges.begin(), released.ranges.end());
    EXPECT_EQ(released.ranges, Pieces(path));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffFixture, ::testing::ValuesIn(kRowTiffLayouts),
    [](const ::testing::TestParamInfo<TiffLayout>& p) { return std::string(p.param.name); });

// Rows and columns exchanged (orientations 5 to 8), which libtiff's own
// reader leaves as they are: the rows come as stored, in file order, with
// the orientation in the header, and the whole read turns them upright.
TEST_F(TempDirTest, TiffTransposedOrientationsAreTurnedUpright) {
    const TiffLayout stored{"stored", 8, kRgb, 3, 0, COMPRESSION_LZW, 0, 10, false,
                            ORIENTATION_TOPLEFT};
    Image as_stored;
    std::string error;
    ASSERT_TRUE(Decode(MakeRowTiff(stored, Path("stored.tif")), &as_stored, &error)) << error;
    for (const int32_t o : {ORIENTATION_LEFTTOP, ORIENTATION_RIGHTTOP, ORIENTATION_RIGHTBOT,
                            ORIENTATION_LEFTBOT}) {
        SCOPED_TRACE(testing::Message() << "orientation " << o);
        TiffLayout turned = stored;
        turned.orientation = static_cast<uint16_t>(o);
        const std::vector<uint8_t> file = MakeRowTiff(turned, Path("turned.tif"));
        for (const int32_t block : {1, 7}) {
            const BlockRead rows = ReadInBlocks(Format("tiff"), file, block);
            ASSERT_TRUE(rows.read) << rows.error;
            EXPECT_EQ(rows.header.orientation, o);
            EXPECT_TRUE(rows.image.bgr == as_stored.bgr);
        }
        Image upright = as_stored;
        OrientImage(&upright, o);
        Image whole;
        ASSERT_TRUE(Decode(file, &whole, &error)) << error;
        EXPECT_EQ(whole.width, static_cast<int32_t>(kTh));
        EXPECT_EQ(whole.height, static_cast<int32_t>(kTw));
        EXPECT_TRUE(whole.bgr == upright.bgr);
    }
}

// Stored bottom-up, the picture's top is the file's last strip: the strips
// are let go of from the end of the file back, each as it is read.
TEST_F(TempDirTest, TiffBottomUpStripsAreReadFromTheLast) {
    const TiffLayout c{"bottom_up", 8, kRgb, 3, 0, COMPRESSION_NONE, 0, 5, false,
                       ORIENTATION_BOTLEFT};
    const std::vector<uint8_t> file = MakeRowTiff(c, Path("in.tif"));
    ASSERT_FALSE(file.empty());
    Released released;
    released.release.done_with = RecordRelease;
    DecodeLimits limits;
    limits.release = &released.release;
    size_t released_after_first = 0;
    const BlockRead s = ReadInBlocks(Format("tiff"), file, 1, limits, [&](int32_t rows) {
        if (rows == 1) released_after_first = released.ranges.size();
    });
    ASSERT_TRUE(s.read) << s.error;
    EXPECT_EQ(released_after_first, 1u);
    ASSERT_EQ(released.ranges.size(), 9u);  // 45 rows, 5 a strip
    EXPECT_TRUE(std::is_sorted(released.ranges.rbegin(), released.ranges.rend()));
}

// A strip damaged in the middle of the file: the rows before it come, and
// the rows stop there with the whole reader's reason.
TEST_F(TempDirTest, TiffDamagedStripStopsTheRowsThere) {
    const TiffLayout c{"deflate", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 5, false,
                       ORIENTATION_TOPLEFT};
    const std::string path = Path("in.tif");
    std::vector<uint8_t> file = MakeRowTiff(c, path);
    ASSERT_FALSE(file.empty());
    const auto pieces = Pieces(path);
    ASSERT_EQ(pieces.size(), 9u);
    const auto [offset, size] = pieces[4];  // rows 20 to 24
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(offset),
              file.begin() + static_cast<std::ptrdiff_t>(offset + size), 0xFF);
    Image whole;
    std::string why;
    ASSERT_FALSE(ReadImageAs(Format("tiff"), file.data(), file.size(), DecodeLimits{}, &whole, &why));
    EXPECT_EQ(why.rfind("corrupt TIFF file (", 0), 0u) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    for (const int32_t block : {1, 7}) {
        const BlockRead s = ReadInBlocks(Format("tiff"), file, block);
        ASSERT_EQ(s.opened, RowStream::kRows) << s.error;
        EXPECT_FALSE(s.read);
        EXPECT_EQ(s.rows_read, block == 1 ? 20 : 14);
        EXPECT_EQ(s.error, why);
    }
}

// max_pixels bounds the picture, however it is stored: in many strips that
// stream, or in one that the decoder holds whole.
TEST_F(TempDirTest, TiffMaxPixelsBoundsThePictureHoweverStored) {
    const TiffLayout strips{"strips", 8, kRgb, 3, 0, COMPRESSION_LZW, 0, 5, false,
                            ORIENTATION_TOPLEFT};
    TiffLayout one = strips;
    one.rows_per_strip = kTh;
    const std::vector<uint8_t> files[] = {MakeRowTiff(strips, Path("a.tif")),
                                          MakeRowTiff(one, Path("b.tif"))};
    for (const std::vector<uint8_t>& file : files) {
        DecodeLimits limits;
        limits.max_pixels = uint64_t{kTw} * kTh - 1;
        const BlockRead refused = ReadInBlocks(Format("tiff"), file, 7, limits);
        EXPECT_EQ(refused.opened, RowStream::kFailed);
        EXPECT_EQ(refused.error, "image too large: " + std::to_string(kTw) + " x " +
                                     std::to_string(kTh) + " pixels, limit " +
                                     std::to_string(limits.max_pixels) + " pixels");
        limits.max_pixels += 1;
        const BlockRead read = ReadInBlocks(Format("tiff"), file, 7, limits);
        EXPECT_TRUE(read.read) << read.error;
    }
}

}  // namespace
