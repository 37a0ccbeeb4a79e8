// SPDX-License-Identifier: MIT
// JPEG a block of rows at a time: the row decoder against the library's own
// plain read for every layout; a picture to be turned; damage met between
// rows; the pieces the encoder hands its sink. (In blocks against the whole
// read and writer, and in a few MiB: format_rows_test, for every format.)
#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "jpeg_fixtures.h"
#include "row_stream_util.h"
#include "tool_test_util.h"

namespace {

// The library's own read of the whole file, a row at a time, in B G R.
std::vector<uint8_t> PlainDecode(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    std::vector<uint8_t> bgr(size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &bgr[size_t{cinfo.output_scanline} * cinfo.output_width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return bgr;
}

// Every input range the decoder lets go of, in order.
struct Released {
    InputRelease release;  // first: the decoder hands back this address
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t end() const { return ranges.empty() ? 0 : ranges.back().first + ranges.back().second; }
};

void RecordRelease(InputRelease* r, uint64_t offset, uint64_t size) {
    reinterpret_cast<Released*>(r)->ranges.emplace_back(offset, size);
}

const int32_t kBlocks[] = {1, 2, 3, 7, 64, INT32_MAX};

// Every layout the decoder meets reads as the library's own plain read (in
// blocks of any size the rows are the whole read's: format_rows_test), and
// in blocks of every size the input is let go of front to back. The noisy
// files are some MiB long, so that the decoder's input crosses several of
// the pieces it hands the library.
TEST(JpegRows, EveryLayoutReadsAsTheLibraryReadsItAndLetsTheInputGoInOrder) {
    for (const JpegLayout& l : kJpegRowLayouts) {
        SCOPED_TRACE(l.name);
        const std::vector<uint8_t> file = JpegLayoutFile(l);
        if (l.noisy) {
            ASSERT_GT(file.size(), size_t{2} << 20);
        }
        const std::vector<uint8_t> plain = PlainDecode(file);
        Image whole;
        std::string error;
        ASSERT_TRUE(ReadImageAs(Format("jpeg"), file.data(), file.size(), DecodeLimits{}, &whole,
                                &error))
            << error;
        EXPECT_EQ(whole.bgr, plain);
        for (const int32_t block : kBlocks) {
            SCOPED_TRACE("blocks of " + std::to_string(block));
            Released released;
            released.release.done_with = RecordRelease;
            DecodeLimits limits;
            limits.release = &released.release;
            const BlockRead r = ReadInBlocks(Format("jpeg"), file, block, limits);
            ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
            ASSERT_EQ(r.rows_read, l.height) << r.error;
            EXPECT_EQ(r.header.width, l.width);
            EXPECT_EQ(r.header.height, l.height);
            EXPECT_FALSE(r.header.alpha);
            // The input is let go of front to back, all of it by the end.
            uint64_t at = 0;
            for (const auto& [offset, size] : released.ranges) {
                EXPECT_EQ(offset, at);
                at += size;
            }
            EXPECT_EQ(at, file.size());
        }
    }
}

// A picture's metadata comes with the header, as the whole read gives it.
TEST(JpegRows, TheHeaderCarriesTheMetadata) {
    Image image = PatternImage(40, 30, false);
    ImageMetadata& m = image.metadata;
    m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    m.xmp = {'<', 'x', '/', '>'};
    m.icc.assign(300, 0);  // a profile's header alone: its length and signature
    m.icc[2] = 300 >> 8;
    m.icc[3] = 300 & 0xFF;
    std::memcpy(&m.icc[36], "acsp", 4);
    m.jpeg_comments = {{'o', 'n', 'e'}, {'t', 'w', 'o'}};
    m.resolution_unit = ImageMetadata::Unit::kCentimetre;
    m.x_resolution = 118;
    m.y_resolution = 59;
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(WriteImage(image, Format("jpeg"), EncodeOptions{}, &file, &error)) << error;
    Image whole;
    ASSERT_TRUE(ReadImageAs(Format("jpeg"), file.data(), file.size(), DecodeLimits{}, &whole,
                            &error))
        << error;
    const BlockRead r = ReadInBlocks(Format("jpeg"), file, 7);
    ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
    EXPECT_TRUE(r.image.bgr == whole.bgr);
    const ImageMetadata& h = r.header.metadata;
    for (const ImageMetadata* got : {&h, const_cast<const ImageMetadata*>(&whole.metadata)}) {
        EXPECT_EQ(got->exif, m.exif);
        EXPECT_EQ(got->xmp, m.xmp);
        EXPECT_EQ(got->icc, m.icc);
        EXPECT_TRUE(got->warnings.empty());
        EXPECT_EQ(got->jpeg_comments, m.jpeg_comments);
        EXPECT_EQ(got->resolution_unit, m.resolution_unit);
        EXPECT_EQ(got->x_resolution, m.x_resolution);
        EXPECT_EQ(got->y_resolution, m.y_resolution);
    }
}

// --- How a JPEG was coded, kept for the JPEG written from it -------------------

struct Coding {
    const char* name;
    JpegEncoding encoding;
    int32_t h;  // the subsampling the reader should find
    int32_t v;
};

// libjpeg's own files, at qualities from the lowest to the highest: the
// estimate is the quality they were written at, and the subsampling theirs.
TEST(JpegCoding, QualityAndSubsamplingAreReadFromTheFile) {
    const Coding cases[] = {
        {"q1_420", {false, 2, 2, false, 0, 1}, 2, 2},
        {"q10_444", {false, 1, 1, false, 0, 10}, 1, 1},
        {"q50_422", {false, 2, 1, false, 0, 50}, 2, 1},
        {"q75_420_progressive", {false, 2, 2, true, 0, 75}, 2, 2},
        {"q92_444", {false, 1, 1, false, 0, 92}, 1, 1},
        {"q99_440", {false, 1, 2, false, 0, 99}, 1, 2},
        {"q100_444", {false, 1, 1, false, 0, 100}, 1, 1},
        {"q85_gray", {true, 2, 2, false, 0, 85}, 0, 0},
    };
    for (const Coding& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = EncodeJpeg(PatternImage(40, 24, false), c.encoding);
        const BlockRead r = ReadInBlocks(Format("jpeg"), file, 8);
        ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
        EXPECT_EQ(r.header.metadata.jpeg_quality, c.encoding.quality);
        EXPECT_EQ(r.header.metadata.jpeg_h_subsampling, c.h);
        EXPECT_EQ(r.header.metadata.jpeg_v_subsampling, c.v);
    }
}

// What the writer is given decides, else what the picture was read with,
// else quality 90 and 4:2:0.
TEST(JpegCoding, AJpegWrittenFromOneIsCodedAsItWasUnlessTold) {
    const std::vector<uint8_t> input = EncodeJpeg(PatternImage(40, 24, false), {false, 1, 1, false, 0, 92});
    Image picture;
    std::string error;
    ASSERT_TRUE(ReadImageAs(Format("jpeg"), input.data(), input.size(), DecodeLimits{}, &picture, &error));
    struct Case {
        const char* name;
        bool from_jpeg;
        int32_t quality, h, v;                       // asked for
        int32_t written_quality, written_h, written_v;  // as read back
    };
    const Case cases[] = {
        {"kept", true, 0, 0, 0, 92, 1, 1},
        {"quality_told", true, 70, 0, 0, 70, 1, 1},
        {"subsampling_told", true, 0, 2, 2, 92, 2, 2},
        {"both_told", true, 40, 2, 1, 40, 2, 1},
        {"no_jpeg_read", false, 0, 0, 0, 90, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image source = picture;
        if (!c.from_jpeg) source.metadata = ImageMetadata{};
        EncodeOptions options;
        options.jpeg_quality = c.quality;
        options.jpeg_h_subsampling = c.h;
        options.jpeg_v_subsampling = c.v;
        std::vector<uint8_t> file;
        ASSERT_TRUE(WriteImage(source, Format("jpeg"), options, &file, &error)) << error;
        const BlockRead r = ReadInBlocks(Format("jpeg"), file, 0);
        ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
        EXPECT_EQ(r.header.metadata.jpeg_quality, c.written_quality);
        EXPECT_EQ(r.header.metadata.jpeg_h_subsampling, c.written_h);
        EXPECT_EQ(r.header.metadata.jpeg_v_subsampling, c.written_v);
    }
}

// A file of 12-bit samples is a variant this reader does not take, not a
// damaged file: its frame header says so before any scan is read.
TEST(JpegCoding, TwelveBitSamplesAreUnsupportedNotCorrupt) {
    std::vector<uint8_t> file = EncodeJpeg(PatternImage(16, 8, false), JpegEncoding{});
    // The frame header (SOF0), its precision byte after the length.
    size_t sof = 2;
    while (sof + 4 < file.size() && !(file[sof] == 0xFF && file[sof + 1] == 0xC0)) {
        sof += 2 + static_cast<size_t>(file[sof + 2] << 8 | file[sof + 3]);
    }
    ASSERT_LT(sof + 4, file.size());
    ASSERT_EQ(file[sof + 4], 8);
    file[sof + 1] = 0xC1;  // extended sequential, which allows 12 bits
    file[sof + 4] = 12;
    Image image;
    std::string error;
    EXPECT_FALSE(ReadImageAs(Format("jpeg"), file.data(), file.size(), DecodeLimits{}, &image, &error));
    EXPECT_EQ(error, "unsupported JPEG (12-bit samples)");
}

// CMYK and YCCK files, with Adobe's marker (samples 255 - ink) or without
// (samples the ink), come as plain subtractive RGB of the inks the library
// decodes: red = (255 - C) x (255 - K) / 255, rounded.
TEST(JpegCmyk, InksComeAsSubtractiveRgb) {
    const int32_t w = 23;
    const int32_t h = 9;
    std::vector<uint8_t> cmyk(static_cast<size_t>(w * h) * 4);
    for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = static_cast<uint8_t>(i * 29 % 256 | (i % 7 == 0 ? 255 : 0));
    struct Case {
        const char* name;
        bool ycck;
        bool adobe;
    };
    for (const Case& c : {Case{"cmyk", false, false}, Case{"cmyk_adobe", false, true},
                          Case{"ycck_adobe", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = EncodeCmykJpeg(cmyk, w, h, c.ycck, c.adobe);
        // The samples as the library itself decodes them.
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr errors;
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&cinfo, TRUE);
        EXPECT_EQ(cinfo.jpeg_color_space, c.ycck ? JCS_YCCK : JCS_CMYK);
        cinfo.out_color_space = JCS_CMYK;
        jpeg_start_decompress(&cinfo);
        std::vector<uint8_t> samples(static_cast<size_t>(w * h) * 4);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = &samples[size_t{cinfo.output_scanline} * static_cast<size_t>(w) * 4];
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        std::vector<uint8_t> expected(static_cast<size_t>(w * h) * 3);
        for (size_t i = 0; i < static_cast<size_t>(w * h); ++i) {
            auto light = [&](size_t channel) {
                const int s = samples[4 * i + channel];
                return c.adobe ? s : 255 - s;
            };
            for (size_t ink = 0; ink < 3; ++ink) {
                // C leaves red (byte 2 of B G R), M green, Y blue.
                expected[3 * i + 2 - ink] = static_cast<uint8_t>((light(ink) * light(3) + 127) / 255);
            }
        }
        for (int32_t block : {0, 4}) {
            const BlockRead r = ReadInBlocks(Format("jpeg"), file, block);
            ASSERT_TRUE(r.read) << r.error;
            EXPECT_EQ(r.image.bgr, expected) << "in blocks of " << block;
        }
    }
}

// A picture its Exif block says to turn comes as stored, the orientation in
// the header, in blocks of any size; the whole read turns it upright.
TEST(JpegRows, ATurnedPictureComesAsStoredWithItsOrientation) {
    Image image = PatternImage(21, 13, false);
    image.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0,
                           1,   0,   0,  0, 6, 0, 0, 0, 0, 0, 0,    0};
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(WriteImage(image, Format("jpeg"), EncodeOptions{}, &file, &error)) << error;
    const std::vector<uint8_t> plain = PlainDecode(file);
    for (const int32_t block : kBlocks) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        const BlockRead r = ReadInBlocks(Format("jpeg"), file, block);
        ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
        EXPECT_EQ(r.header.orientation, 6);
        EXPECT_EQ(r.header.width, 21);
        EXPECT_EQ(r.header.height, 13);
        EXPECT_EQ(ExifOrientation(r.header.metadata.exif), 6);
        EXPECT_TRUE(r.image.bgr == plain);
    }
    Image expected;
    expected.width = 21;
    expected.height = 13;
    expected.bgr.assign(plain.begin(), plain.end());
    OrientImage(&expected, 6);
    Image whole;
    ASSERT_TRUE(ReadImageAs(Format("jpeg"), file.data(), file.size(), DecodeLimits{}, &whole,
                            &error))
        << error;
    EXPECT_EQ(whole.width, 13);
    EXPECT_EQ(whole.height, 21);
    EXPECT_TRUE(whole.bgr == expected.bgr);
    EXPECT_EQ(ExifOrientation(whole.metadata.exif), 1);
}

// A file cut short: a single scan fails at the block that reaches the cut,
// its rows before it as the file has them, and asked again it says the same;
// a file of many scans is read whole as it opens and fails there. A file
// whose data is whole but lacks its end marker fails too.
TEST(JpegRows, AFileCutShortFailsWhereTheDataEnds) {
    struct Case {
        const char* name;
        bool progressive;
        size_t keep_percent;  // of the file; 0: all but its last 2 bytes
        bool opens;
    };
    const Case cases[] = {
        {"baseline cut in half", false, 50, true},
        {"baseline without its end marker", false, 0, true},
        {"progressive cut in half", true, 50, false},
    };
    const Image image = PatternImage(200, 160, false);
    const char* message = "corrupt or truncated JPEG file (scan 1: Premature end of JPEG file)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = EncodeJpeg(image, {false, 2, 2, c.progressive, 0, 90});
        const std::vector<uint8_t> plain = PlainDecode(file);
        const size_t keep = c.keep_percent == 0 ? file.size() - 2 : file.size() * c.keep_percent / 100;
        const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(keep));
        RowDecoder decoder;
        ImageHeader header;
        std::string error;
        const RowStream opened =
            Format("jpeg").open_decoder(cut.data(), cut.size(), DecodeLimits{}, &header, &decoder, &error);
        if (!c.opens) {
            EXPECT_EQ(opened, RowStream::kFailed);
            EXPECT_EQ(error.rfind("corrupt or truncated JPEG file (scan ", 0), 0u) << error;
            EXPECT_NE(error.find("Premature end of JPEG file"), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(opened, RowStream::kRows) << error;
        const size_t stride = 200 * 3;
        std::vector<uint8_t> rows(stride * 160);
        int32_t read = 0;
        while (read < 160 && decoder.read_rows(&decoder, 16, &rows[stride * static_cast<size_t>(read)],
                                               nullptr, &error)) {
            read += 16;
        }
        EXPECT_EQ(error, message);
        EXPECT_LT(read, 160);
        EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(stride) * read,
                               plain.begin()));
        std::string again;
        EXPECT_FALSE(decoder.read_rows(&decoder, 1, rows.data(), nullptr, &again));
        EXPECT_EQ(again, message);
        CloseDecoder(&decoder);
    }
}

// Everything a sink is handed, and in what pieces.
struct PieceSink {
    ByteSink sink;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pieces;
};

bool TakePiece(ByteSink* s, const uint8_t* data, size_t size) {
    auto* p = reinterpret_cast<PieceSink*>(s);
    p->bytes.insert(p->bytes.end(), data, data + size);
    p->pieces.push_back(size);
    return true;
}

PieceSink EncodeInBlocks(const Image& image, int32_t block, int32_t quality) {
    PieceSink out{{TakePiece}, {}, {}};
    EncodeOptions options;
    options.jpeg_quality = quality;
    std::string error;
    EXPECT_TRUE(WriteInBlocks(Format("jpeg"), image, options, block, &out.sink, &error)) << error;
    return out;
}

// A file of some MiB reaches the sink in large pieces, however its rows are
// handed in (that they make the whole writer's bytes: format_rows_test).
TEST(JpegRows, ALargeFileReachesTheSinkInLargePieces) {
    const Image image = NoisyImage(1400, 1000);
    for (const int32_t block : kBlocks) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        const PieceSink out = EncodeInBlocks(image, block, 100);
        ASSERT_GT(out.bytes.size(), size_t{2} << 20);
        for (size_t i = 0; i + 1 < out.pieces.size(); ++i) {
            EXPECT_GE(out.pieces[i], size_t{256} << 10) << "piece " << i;
        }
    }
}

}  // namespace
