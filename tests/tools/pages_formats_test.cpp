// SPDX-License-Identifier: MIT
// Files of several pictures (TIFF pages, GIF and WebP animations) and the
// formats read and written through HEIF's, JPEG XL's and GIF's libraries,
// against those formats' own tools and ImageMagick: the files come from
// them, and what the library writes is read back by them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "image.h"
#include "format_fixtures.h"
#include "tool_test_util.h"

namespace {

class PagesTest : public TempDirTest {
protected:
    // Runs a shell command that must succeed; its standard output.
    std::string Shell(const std::string& command) {
        std::string out;
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << command;
            return out;
        }
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }

    Image Read(const std::string& path) {
        Image image;
        std::string error;
        EXPECT_TRUE(Decode(FileBytes(path), &image, &error)) << path << ": " << error;
        return image;
    }

    // Every page of the file at `path`.
    std::vector<Page> Pages(const std::string& path, PageSequence* sequence) {
        bytes_ = FileBytes(path);
        std::vector<Page> pages;
        const ImageFormat* format = DetectFormat(bytes_.data(), bytes_.size());
        if (format == nullptr) {
            ADD_FAILURE() << path << " not recognised";
            return pages;
        }
        PageDecoder decoder;
        std::string error;
        if (!OpenPageReader(*format, bytes_.data(), bytes_.size(), DecodeLimits{}, sequence, &decoder,
                            &error)) {
            ADD_FAILURE() << path << ": " << error;
            return pages;
        }
        for (int32_t k = 0; k < sequence->count; ++k) {
            Page page;
            if (!decoder.read_page(&decoder, &page, &error)) {
                ADD_FAILURE() << path << " page " << k << ": " << error;
                break;
            }
            pages.push_back(std::move(page));
        }
        Page past;
        EXPECT_FALSE(decoder.read_page(&decoder, &past, &error)) << "a page past the last";
        ClosePageDecoder(&decoder);
        return pages;
    }

    std::string Save(const std::string& name, const Image& image) {
        std::vector<uint8_t> bytes;
        std::string error;
        const ImageFormat* format = FormatForFileName(name);
        EXPECT_TRUE(format != nullptr && WriteImage(image, *format, EncodeOptions{}, &bytes, &error)) << error;
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    std::vector<uint8_t> bytes_;  // the file Pages read, kept while its pages are
};

// `got` shows what `want` shows: alpha the same (255 where a picture has
// none), colour the same wherever a pixel is not wholly transparent.
void ExpectSamePicture(const Image& got, const Image& want, const std::string& what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    const size_t n = static_cast<size_t>(got.width) * static_cast<size_t>(got.height);
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = got.alpha.empty() ? 255 : got.alpha[i];
        const uint8_t b = want.alpha.empty() ? 255 : want.alpha[i];
        if (a != b || (a != 0 && std::memcmp(&got.bgr[3 * i], &want.bgr[3 * i], 3) != 0)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << what << ": pixels that differ";
}

// --- GIF ---------------------------------------------------------------------

// Frames that cover part of the canvas, each disposed of in its own way
// (left, cleared to transparency, put back as it was), one interlaced: the
// pages are the canvas as ImageMagick composes it.
TEST_F(PagesTest, GifFramesAreTheCanvasAsImageMagickComposesIt) {
    const std::string gif = Path("anim.gif");
    Shell("convert-im6.q16 -dispose none -delay 10 -size 16x10 gradient:white-navy"
          " \\( -dispose background -delay 20 -size 5x3 xc:red -repage +2+2 \\)"
          " \\( -dispose previous -delay 30 -size 6x4 xc:blue -interlace GIF -repage +8+5 \\)"
          " \\( -dispose none -delay 40 -size 3x3 xc:lime -repage +1+6 \\) -loop 2 '" + gif + "'");
    Shell("convert-im6.q16 '" + gif + "' -coalesce 'png32:" + Path("frame-%d.png") + "'");
    PageSequence sequence;
    const std::vector<Page> pages = Pages(gif, &sequence);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_TRUE(sequence.animation);
    EXPECT_EQ(sequence.loop_count, 2);
    const int32_t durations[] = {100, 200, 300, 400};
    for (size_t k = 0; k < pages.size(); ++k) {
        EXPECT_EQ(pages[k].duration_ms, durations[k]) << "frame " << k;
        ExpectSamePicture(pages[k].image, Read(Path("frame-" + std::to_string(k) + ".png")),
                          "frame " + std::to_string(k));
    }
    // The first frame covers the canvas: no alpha; the second leaves a hole.
    EXPECT_TRUE(pages[0].image.alpha.empty());
    EXPECT_FALSE(pages[2].image.alpha.empty());
}

// A still GIF, palette and transparent index, interlaced or not: the
// colours giflib's own gif2rgb gives, transparency where the index is.
TEST_F(PagesTest, GifStillPicturesReadAsGiflibsOwnToolDecodesThem) {
    const Image pattern = PatternImage(23, 17, false);
    const std::string png = Save("pattern.png", pattern);
    for (const char* interlace : {"None", "GIF"}) {
        SCOPED_TRACE(interlace);
        const std::string gif = Path(std::string("still-") + interlace + ".gif");
        Shell("convert-im6.q16 '" + png + "' -colors 200 -interlace " + interlace + " '" + gif + "'");
        Shell("gif2rgb -1 -o '" + Path("rgb") + "' '" + gif + "'");
        const std::vector<uint8_t> rgb = FileBytes(Path("rgb"));
        const Image image = Read(gif);
        ASSERT_EQ(image.width, 23);
        ASSERT_EQ(rgb.size(), size_t{23} * 17 * 3);
        Image want;
        want.width = 23;
        want.height = 17;
        want.bgr.resize(rgb.size());
        for (size_t i = 0; i < rgb.size(); i += 3) {
            want.bgr[i] = rgb[i + 2];
            want.bgr[i + 1] = rgb[i + 1];
            want.bgr[i + 2] = rgb[i];
        }
        ExpectSamePicture(image, want, interlace);
    }
    const std::string transparent = Path("transparent.gif");
    Shell("convert-im6.q16 -size 4x2 xc:red -fill none -draw 'color 1,0 point' -draw 'color 3,1 point' '" +
          transparent + "'");
    const Image holes = Read(transparent);
    ASSERT_EQ(holes.alpha.size(), 8u);
    EXPECT_EQ(holes.alpha, (std::vector<uint8_t>{255, 0, 255, 255, 255, 255, 255, 0}));
}

// --- WebP animations -------------------------------------------------------------

// img2webp stores each frame as the rectangle that changed: composed, the
// frames are the pictures it was given, each with its duration.
TEST_F(PagesTest, WebpAnimationFramesAreThePicturesItWasMadeOf) {
    std::vector<Image> frames;
    std::string command = "img2webp -loop 3 -lossless";
    for (int32_t k = 0; k < 3; ++k) {
        Image frame = PatternImage(21, 13, k == 2);
        for (int32_t y = 4; y < 8; ++y) {
            for (int32_t x = 5 + k; x < 12 + k; ++x) {
                frame.bgr[static_cast<size_t>(y * 21 + x) * 3] = static_cast<uint8_t>(40 * k);
            }
        }
        const std::string name = "frame" + std::to_string(k) + ".png";
        command += " -d " + std::to_string(50 * (k + 1)) + " '" + Save(name, frame) + "'";
        frames.push_back(frame);
    }
    Shell(command + " -o '" + Path("anim.webp") + "'");
    PageSequence sequence;
    const std::vector<Page> pages = Pages(Path("anim.webp"), &sequence);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(sequence.loop_count, 3);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(pages[k].duration_ms, 50 * static_cast<int32_t>(k + 1));
        ExpectSamePicture(pages[k].image, frames[k], "frame " + std::to_string(k));
    }
    // The whole-picture reader gives the first frame.
    EXPECT_EQ(Read(Path("anim.webp")).bgr, frames[0].bgr);
}

// Frames written as an animation keep their pixels, durations and the loop
// count, as webpinfo and ImageMagick read them; the same frames give the
// same bytes.
TEST_F(PagesTest, WebpAnimationWriterKeepsFramesTimingAndLoops) {
    PageSequence sequence;
    sequence.count = 3;
    sequence.animation = true;
    sequence.loop_count = 5;
    std::vector<Page> pages(3);
    for (size_t k = 0; k < 3; ++k) {
        // ImageMagick lays each frame over the last whatever the frame
        // says: only the first has alpha, so that it shows what a viewer shows.
        pages[k].image = PatternImage(19, 11, k == 0);
        for (uint8_t& v : pages[k].image.bgr) v = static_cast<uint8_t>(v + 70 * k);
        pages[k].duration_ms = 40 + 30 * static_cast<int32_t>(k);
    }
    auto write = [&]() {
        std::vector<uint8_t> file;
        VectorSink sink = MakeVectorSink(&file);
        PageEncoder encoder;
        std::string error;
        EXPECT_TRUE(Format("webp").open_page_encoder(sequence, EncodeOptions{}, &sink.sink, &encoder, &error));
        for (const Page& page : pages) EXPECT_TRUE(encoder.write_page(&encoder, page, &error)) << error;
        EXPECT_TRUE(encoder.finish(&encoder, &error)) << error;
        ClosePageEncoder(&encoder);
        return file;
    };
    const std::vector<uint8_t> file = write();
    EXPECT_EQ(write(), file);
    WriteBytes(Path("out.webp"), file);
    const std::string info = Shell("webpinfo '" + Path("out.webp") + "'");
    EXPECT_NE(info.find("Loop count      : 5"), std::string::npos) << info;
    for (const char* duration : {"Duration: 40\n", "Duration: 70\n", "Duration: 100\n"}) {
        EXPECT_NE(info.find(duration), std::string::npos) << duration << info;
    }
    // Each frame whole: the canvas's size, not disposed of, and its bit
    // that says not to blend it with the last set.
    const std::regex frame(R"(Width: 19\n  Height: 11\n  Duration: \d+\n  Dispose: 0\n  Blend: 1)");
    EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), frame), std::sregex_iterator()), 3)
        << info;
    PageSequence read;
    const std::vector<Page> ours = Pages(Path("out.webp"), &read);
    ASSERT_EQ(ours.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(ours[k].image.bgr, pages[k].image.bgr) << "frame " << k;
        EXPECT_EQ(ours[k].image.alpha, pages[k].image.alpha) << "frame " << k;
    }
    Shell("convert-im6.q16 '" + Path("out.webp") + "' -coalesce 'png32:" + Path("back-%d.png") + "'");
    for (size_t k = 0; k < 3; ++k) {
        const Image back = Read(Path("back-" + std::to_string(k) + ".png"));
        ExpectSamePicture(back, pages[k].image, "frame " + std::to_string(k));
    }
}

// --- TIFF pages ---------------------------------------------------------------------

// Pages of their own sizes, alpha and resolutions, made by ImageMagick: read
// each as it is; written, each kept as tiffinfo reads it.
TEST_F(PagesTest, TiffPagesKeepTheirOwnSizesAlphaAndResolution) {
    const std::string a = Save("a.png", PatternImage(17, 9, false));
    const std::string b = Save("b.png", PatternImage(8, 21, true));
    const std::string c = Save("c.png", PatternImage(30, 4, false));
    std::string pages_in;
    const std::pair<std::string, int> made[] = {{a, 72}, {b, 150}, {c, 300}};
    for (const auto& [png, density] : made) {
        const std::string tif = png + ".tif";
        Shell("convert-im6.q16 '" + png + "' -units PixelsPerInch -density " + std::to_string(density) +
              " -compress lzw '" + tif + "'");
        pages_in += " '" + tif + "'";
    }
    Shell("tiffcp" + pages_in + " '" + Path("three.tif") + "'");
    PageSequence sequence;
    const std::vector<Page> pages = Pages(Path("three.tif"), &sequence);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(sequence.animation);
    const std::string sources[] = {a, b, c};
    const double dpi[] = {72, 150, 300};
    for (size_t k = 0; k < 3; ++k) {
        ExpectSamePicture(pages[k].image, Read(sources[k]), "page " + std::to_string(k));
        EXPECT_DOUBLE_EQ(pages[k].image.metadata.x_resolution, dpi[k]);
    }
    // Written again, page by page.
    std::vector<uint8_t> file;
    VectorSink sink = MakeVectorSink(&file);
    PageEncoder encoder;
    std::string error;
    ASSERT_TRUE(Format("tiff").open_page_encoder(sequence, EncodeOptions{}, &sink.sink, &encoder, &error));
    for (const Page& page : pages) ASSERT_TRUE(encoder.write_page(&encoder, page, &error)) << error;
    ASSERT_TRUE(encoder.finish(&encoder, &error)) << error;
    ClosePageEncoder(&encoder);
    WriteBytes(Path("out.tif"), file);
    const std::string info = Shell("tiffinfo '" + Path("out.tif") + "'");
    const std::regex size(R"(Image Width: (\d+) Image Length: (\d+))");
    std::vector<std::string> sizes;
    for (auto it = std::sregex_iterator(info.begin(), info.end(), size); it != std::sregex_iterator(); ++it) {
        sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"17x9", "8x21", "30x4"})) << info;
    EXPECT_NE(info.find("Resolution: 150, 150 pixels/inch"), std::string::npos) << info;
    EXPECT_NE(info.find("Page Number: 2-3"), std::string::npos) << info;
    EXPECT_NE(info.find("Subfile Type: multi-page document"), std::string::npos) << info;
    EXPECT_NE(info.find("Extra Samples: 1<unassoc-alpha>"), std::string::npos) << info;
    PageSequence again;
    const std::vector<Page> back = Pages(Path("out.tif"), &again);
    ASSERT_EQ(back.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(back[k].image.bgr, pages[k].image.bgr) << "page " << k;
        EXPECT_EQ(back[k].image.alpha, pages[k].image.alpha) << "page " << k;
    }
}

// A page past the first read on several threads: each worker reads that
// page's strips, not the first page's.
TEST_F(PagesTest, TiffPagesReadOnSeveralThreadsAreThePagesReadOnOne) {
    const std::string a = Save("a.png", PatternImage(30, 20, false));
    // Pieces of 128 Ki pixels: this page is five of them.
    const std::string b = Save("b.png", PatternImage(800, 700, true));
    Shell("convert-im6.q16 '" + a + "' '" + Path("a.tif") + "'");
    Shell("convert-im6.q16 '" + b + "' '" + Path("b.tif") + "'");
    Shell("tiffcp -r 4 '" + Path("a.tif") + "' '" + Path("b.tif") + "' '" + Path("two.tif") + "'");
    const std::vector<uint8_t> bytes = FileBytes(Path("two.tif"));
    std::vector<Image> read[2];
    for (int32_t helpers : {0, 3}) {
        DecodeLimits limits;
        limits.helper_threads = helpers;
        PageSequence sequence;
        PageDecoder decoder;
        std::string error;
        ASSERT_TRUE(OpenPageReader(Format("tiff"), bytes.data(), bytes.size(), limits, &sequence, &decoder, &error))
            << error;
        ASSERT_EQ(sequence.count, 2);
        for (int32_t k = 0; k < 2; ++k) {
            Page page;
            ASSERT_TRUE(decoder.read_page(&decoder, &page, &error)) << error;
            read[helpers > 0].push_back(std::move(page.image));
        }
        ClosePageDecoder(&decoder);
    }
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(read[1][k].bgr, read[0][k].bgr) << "page " << k;
        EXPECT_EQ(read[1][k].alpha, read[0][k].alpha) << "page " << k;
    }
    ExpectSamePicture(read[1][1], Read(b), "page 1");
}

// --- HEIF and JPEG XL ------------------------------------------------------------------

// Files made by heif-enc and cjxl read as their own decoders read them;
// deeper samples are reduced to 8 bits, rounded.
TEST_F(PagesTest, HeifAndJxlFilesReadAsTheirOwnDecodersReadThem) {
    const std::string png = Save("in.png", PatternImage(24, 14, true));
    struct Case {
        const char* name;
        std::string make;
        std::string decode;  // to back.png
    };
    const std::string in = "'" + png + "'";
    const std::string back = "'" + Path("back.png") + "'";
    const Case cases[] = {
        {"heic lossy", "heif-enc -q 60 " + in + " -o '" + Path("f.heic") + "'", "heif-convert '" + Path("f.heic") + "' " + back},
        {"avif lossy", "heif-enc -A -q 60 " + in + " -o '" + Path("f.avif") + "'", "heif-convert '" + Path("f.avif") + "' " + back},
        {"jxl lossless", "cjxl -d 0 " + in + " '" + Path("f.jxl") + "'", "djxl '" + Path("f.jxl") + "' " + back},
        {"jxl lossy", "cjxl -d 2 " + in + " '" + Path("g.jxl") + "'", "djxl '" + Path("g.jxl") + "' " + back},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell(c.make);
        Shell(c.decode);
        const std::string made = c.make.substr(c.make.rfind(' ') + 1);
        const Image got = Read(made.substr(1, made.size() - 2));
        const Image want = Read(Path("back.png"));
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        int worst = 0;
        for (size_t i = 0; i < got.bgr.size(); ++i) {
            worst = std::max(worst, std::abs(int{got.bgr[i]} - int{want.bgr[i]}));
        }
        EXPECT_LE(worst, 1);  // their 8-bit output rounds as it will
        EXPECT_EQ(got.alpha.size(), want.alpha.size());
    }
    // A 10-bit HEIC from a 16-bit PNG: within a step of the 16-bit samples
    // rounded to 8 bits.
    Shell("convert-im6.q16 " + in + " -depth 16 'png48:" + Path("deep.png") + "'");
    Shell("heif-enc -L -p chroma=444 --matrix_coefficients=0 -b 10 '" + Path("deep.png") + "' -o '" +
          Path("deep.heic") + "'");
    const Image deep = Read(Path("deep.heic"));
    const Image want = Read(Path("deep.png"));
    ASSERT_EQ(deep.bgr.size(), want.bgr.size());
    int worst = 0;
    for (size_t i = 0; i < deep.bgr.size(); ++i) worst = std::max(worst, std::abs(int{deep.bgr[i]} - int{want.bgr[i]}));
    EXPECT_LE(worst, 1);
}

// What the library writes as HEIC, AVIF and JPEG XL by default is lossless:
// the formats' own decoders give back the pixels and alpha exactly, and the
// metadata blocks are there as exiftool reads them.
TEST_F(PagesTest, HeifAndJxlOutputsAreLosslessAsTheirOwnDecodersReadThem) {
    Image image = PatternImage(29, 15, true);
    image.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    image.metadata.xmp = {'<', 'x', ':', 'x', 'm', 'p', 'm', 'e', 't', 'a', ' ', 'x', 'm', 'l', 'n', 's', ':', 'x', '=',
                          '"', 'a', 'd', 'o', 'b', 'e', ':', 'n', 's', ':', 'm', 'e', 't', 'a', '/', '"', '/', '>'};
    for (const char* name : {"heic", "avif", "jxl"}) {
        SCOPED_TRACE(name);
        const std::string file = Save(std::string("out.") + name, image);
        const std::string decode = std::string(name) == "jxl" ? "djxl '" + file + "' '" + Path("back.png") + "'"
                                                              : "heif-convert '" + file + "' '" + Path("back.png") + "'";
        Shell(decode);
        const Image back = Read(Path("back.png"));
        EXPECT_EQ(back.bgr, image.bgr);
        EXPECT_EQ(back.alpha, image.alpha);
        const std::string tags = Shell("exiftool -s -Orientation '" + file + "'");
        EXPECT_NE(tags.find("Orientation"), std::string::npos) << tags;
        // Read back by the library: the Exif block says upright.
        const Image again = Read(file);
        EXPECT_EQ(again.bgr, image.bgr);
        EXPECT_EQ(ExifOrientation(again.metadata.exif), 1);
        EXPECT_FALSE(again.metadata.xmp.empty());
    }
    // HEIF's own transforms orient the picture; an Exif orientation beside
    // them (cameras write both) is not applied a second time, and the kept
    // Exif says upright so that no later reader turns the output either.
    image.metadata.exif[18] = 6;
    const std::string turned = Save("turned.heic", image);
    const Image shown = Read(turned);
    EXPECT_EQ(shown.width, image.width);
    EXPECT_EQ(shown.bgr, image.bgr);
    EXPECT_EQ(ExifOrientation(shown.metadata.exif), 1);
}

// --- Files that claim more than they hold ---------------------------------------

// Small files of the new formats whose headers claim pictures far beyond the
// limits: refused from the header, as too large, before the pixels are
// asked for.
TEST(PagesLimits, ClaimsBeyondTheLimitsAreRefusedFromTheHeader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // A GIF's logical screen: 65535 x 65535.
    std::vector<uint8_t> gif = GifFixture(PatternImage(4, 4, false));
    ASSERT_GT(gif.size(), 10u);
    gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
    cases.push_back({"gif screen", gif});
    // A HEIC's stored size (its ispe box): 30000 x 30000.
    std::vector<uint8_t> heic;
    std::string error;
    ASSERT_TRUE(WriteImage(PatternImage(8, 8, false), Format("heic"), EncodeOptions{}, &heic, &error)) << error;
    const std::string text(heic.begin(), heic.end());
    for (size_t at = text.find("ispe"); at != std::string::npos; at = text.find("ispe", at + 1)) {
        for (size_t i = 0; i < 2; ++i) {
            const uint32_t v = 30000;
            for (size_t b = 0; b < 4; ++b) heic[at + 8 + 4 * i + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
        }
    }
    cases.push_back({"heic ispe", heic});
    // An animated WebP's canvas: 20000 x 20000.
    PageSequence sequence;
    sequence.count = 2;
    sequence.animation = true;
    std::vector<uint8_t> webp;
    VectorSink sink = MakeVectorSink(&webp);
    PageEncoder encoder;
    ASSERT_TRUE(Format("webp").open_page_encoder(sequence, EncodeOptions{}, &sink.sink, &encoder, &error));
    Page page;
    page.image = PatternImage(4, 4, false);
    ASSERT_TRUE(encoder.write_page(&encoder, page, &error) && encoder.write_page(&encoder, page, &error) &&
                encoder.finish(&encoder, &error))
        << error;
    ClosePageEncoder(&encoder);
    ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8X");
    for (size_t i = 0; i < 3; ++i) webp[24 + i] = webp[27 + i] = static_cast<uint8_t>(19999 >> (8 * i));
    cases.push_back({"webp canvas", webp});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        EXPECT_FALSE(ReadImage(c.bytes.data(), c.bytes.size(), DecodeLimits{}, &image, &error));
        EXPECT_NE(error.find("too large"), std::string::npos) << error;
        const ImageFormat* format = DetectFormat(c.bytes.data(), c.bytes.size());
        ASSERT_NE(format, nullptr);
        PageSequence pages;
        PageDecoder decoder;
        if (OpenPageReader(*format, c.bytes.data(), c.bytes.size(), DecodeLimits{}, &pages, &decoder, &error)) {
            Page first;
            EXPECT_FALSE(decoder.read_page(&decoder, &first, &error));
            ClosePageDecoder(&decoder);
        }
        EXPECT_NE(error.find("too large"), std::string::npos) << error;
    }
}

}  // namespace
