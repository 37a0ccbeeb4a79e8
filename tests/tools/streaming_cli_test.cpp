// SPDX-License-Identifier: MIT
// The real binary as rows stream through it: a picture from a pipe gives
// the file's output, the streamed output is the whole-picture writer's, a
// large picture goes through in a few MiB, and --max-pixels bounds every
// picture, streamed or held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "format_fixtures.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace {

class StreamingTest : public TempDirTest {};

// A picture of a few blocks of rows, wider than a vector and odd in both.
Image TestPicture(bool alpha) { return PatternImage(1201, 301, alpha); }

TEST_F(StreamingTest, EveryFormatThroughAPipeGivesWhatTheFileGives) {
    for (const ImageFormat& format : ImageFormats()) {
        SCOPED_TRACE(format.name);
        const Image picture = TestPicture(format.storage.alpha);
        const std::vector<uint8_t> file = FileOf(format, picture);
        ASSERT_FALSE(file.empty());
        const std::string input = Path(std::string("in.") + format.extensions[0]);
        WriteBytes(input, file);
        // Out as PNG, which keeps alpha: from the file, and from a pipe on
        // standard input, which is read as a stream and decoded from memory.
        const ToolResult from_file = RunTool({"--seed=7", input, Path("from_file.png")});
        ASSERT_EQ(from_file.status, 0) << Describe(from_file);
        const ToolResult from_pipe =
            RunToolWithStreams({"--seed=7", "-", Path("from_pipe.png")}, file);
        ASSERT_EQ(from_pipe.status, 0) << Describe(from_pipe);
        EXPECT_EQ(FileBytes(Path("from_pipe.png")), FileBytes(Path("from_file.png")));
    }
}

TEST_F(StreamingTest, EveryStreamedOutputIsWhatTheWholePictureWriterGives) {
    // Standard output is only ever given a picture read whole; a new file
    // takes the rows as they come.
    WriteBytes(Path("in.ppm"), [] {
        std::vector<uint8_t> bytes;
        std::string error;
        WriteImage(TestPicture(false), Format("ppm"), EncodeOptions{}, &bytes, &error);
        return bytes;
    }());
    for (const ImageFormat& format : ImageFormats()) {
        if (!CanWrite(format)) continue;
        SCOPED_TRACE(format.name);
        const std::string output = Path(std::string("out.") + format.extensions[0]);
        const ToolResult streamed = RunTool({Path("in.ppm"), output});
        ASSERT_EQ(streamed.status, 0) << Describe(streamed);
        const ToolResult whole =
            RunToolWithStreams({"--format", format.name, Path("in.ppm"), "-"}, {});
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::vector<uint8_t> written = FileBytes(output);
        EXPECT_EQ(std::string(written.begin(), written.end()), whole.out);
    }
}

// A PPM of `width` x `height` black pixels that takes no disk: its samples
// are a hole in the file.
void WriteSparsePpm(const std::string& path, int64_t width, int64_t height) {
    const std::string header =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(header.size()) + width * height * 3), 0);
    close(fd);
}

// A file the library's encoder writes a band of rows at a time, at offsets
// where it asks.
struct FileSink {
    ByteSink sink;  // first: the encoder hands back this address
    int fd;
    uint64_t end;
};

bool WriteFileAt(ByteSink* self, uint64_t offset, const uint8_t* data, size_t size) {
    auto* f = reinterpret_cast<FileSink*>(self);
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(f->fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    f->end = std::max(f->end, offset + size);
    return true;
}

bool AppendToFile(ByteSink* self, const uint8_t* data, size_t size) {
    return WriteFileAt(self, reinterpret_cast<FileSink*>(self)->end, data, size);
}

// A smooth picture of `width` x `height` (as photographs are, so that
// compressed files stay small) in `format` at `path`, made without holding it.
void WriteLargeFile(const ImageFormat& format, int32_t width, int32_t height,
                    const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FileSink file{{AppendToFile, WriteFileAt}, fd, 0};
    ImageHeader header;
    header.width = width;
    header.height = height;
    RowEncoder encoder;
    std::string error;
    ASSERT_EQ(format.open_encoder(header, EncodeOptions{}, &file.sink, &encoder, &error),
              RowStream::kRows)
        << error;
    constexpr int32_t kBand = 16;
    std::vector<uint8_t> band(static_cast<size_t>(width) * 3 * kBand);
    for (int32_t y = 0; y < height; y += kBand) {
        const int32_t rows = std::min(kBand, height - y);
        for (int32_t r = 0; r < rows; ++r) {
            uint8_t* p = &band[static_cast<size_t>(width) * 3 * static_cast<size_t>(r)];
            for (int32_t x = 0; x < width; ++x, p += 3) {
                p[0] = static_cast<uint8_t>(x / 16 + (y + r) / 8);
                p[1] = static_cast<uint8_t>((y + r) / 12);
                p[2] = static_cast<uint8_t>((x + y + r) / 20);
            }
        }
        ASSERT_TRUE(encoder.write_rows(&encoder, rows, band.data(), nullptr, &error)) << error;
    }
    ASSERT_TRUE(encoder.finish(&encoder, &error)) << error;
    CloseEncoder(&encoder);
    close(fd);
}

class StreamingFormat : public StreamingTest, public ::testing::WithParamInterface<std::string> {};

// 10 megapixels, 30 MB of pixels, from a file of each format that streams
// into one of the same: the tool holds a few MiB, which a run holding the
// picture could not.
TEST_P(StreamingFormat, ALargePictureGoesThroughInAFewMiB) {
    const ImageFormat& format = Format(GetParam());
    const std::string input = Path(std::string("in.") + format.extensions[0]);
    const std::string output = Path(std::string("out.") + format.extensions[0]);
    WriteLargeFile(format, 4000, 2500, input);
    ToolSetup measured;
    measured.peak_rss_file = Path("peak");
    // The least noise: Deflate takes long over the most. Two threads, so
    // that what the encoder's threads hold does not grow with the machine.
    const ToolResult r = RunTool({"-j", "2", "--strength", "1", input, output}, measured);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_GT(r.peak_rss_kib, 0);
    if (!kAddressSanitizer) {
        EXPECT_LT(r.peak_rss_kib, 20 * 1024) << "the picture or the file was held whole";
    }
    Image back;
    std::string error;
    ASSERT_TRUE(Decode(FileBytes(output), &back, &error)) << error;
    EXPECT_EQ(back.width, 4000);
    EXPECT_EQ(back.height, 2500);
}

std::vector<std::string> StreamingFormats() {
    std::vector<std::string> names;
    for (const ImageFormat& format : ImageFormats()) {
        if (format.open_decoder != nullptr && format.open_encoder != nullptr) {
            names.push_back(format.name);
        }
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Registry, StreamingFormat, ::testing::ValuesIn(StreamingFormats()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A picture that streams costs its time if not its memory: --max-pixels
// bounds it as it bounds one held whole, and its message says so.
TEST_F(StreamingTest, MaxPixelsBoundsEveryPicture) {
    WriteSparsePpm(Path("in.ppm"), 2000, 1000);
    // The small PNG of a few blocks, streamed into PNG.
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(WriteImage(PatternImage(384, 256, false), Format("png"), EncodeOptions{}, &png, &error));
    WriteBytes(Path("small.png"), png);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string limit;  // the message's
        std::string dims;
    };
    const std::string too_large = ": image too large: ";
    const Case cases[] = {
        {"streamed", {"--max-pixels=1999999", Path("in.ppm"), Path("out.ppm")}, Path("in.ppm"),
         "1999999", "2000 x 1000"},
        {"held whole", {"--max-pixels=1999999", "--format=ppm", Path("in.ppm"), "-"}, Path("in.ppm"),
         "1999999", "2000 x 1000"},
        {"small streamed PNG", {"--max-pixels", "100", Path("small.png"), Path("out.png")},
         Path("small.png"), "100", "384 x 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = RunToolWithStreams(c.args, {});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_EQ(r.err, "qz-noise: " + c.input + too_large + c.dims + " pixels, limit " + c.limit +
                             " pixels (see --max-pixels)\n");
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(Listing(root_), (std::vector<std::string>{"in.ppm", "small.png"}));
    }
    ExpectOk(RunTool({"--max-pixels=2000000", Path("in.ppm"), Path("out.ppm")}));
    ExpectOk(RunTool({"--max-pixels=98304", Path("small.png"), Path("out.png")}));
}

// By default a picture of 16384 x 16384 is taken and a larger one asks for
// the option: a few bytes of header can promise a gigapixel.
TEST_F(StreamingTest, DefaultMaxPixelsAsksForTheOptionBeyond16384Squared) {
    WriteSparsePpm(Path("big.ppm"), 16385, 16384);
    const ToolResult big = RunTool({Path("big.ppm"), Path("out.png")});
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "qz-noise: " + Path("big.ppm") +
                           ": image too large: 16385 x 16384 pixels, limit 268435456 pixels "
                           "(see --max-pixels)\n");
}

}  // namespace
