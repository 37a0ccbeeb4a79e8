// The real binary as rows stream through it: a picture from a pipe gives
// the file's output, the streamed output is the whole-picture writer's, a
// large picture goes through in a few MiB, and --max-pixels bounds only a
// picture held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(StreamingTest, ALargePictureGoesThroughInAFewMiB) {
    // 40 megapixels: 120 MB in and out, which a run holding the picture
    // would hold at least once.
    WriteSparsePpm(Path("large.ppm"), 8000, 5000);
    ToolSetup measured;
    measured.peak_rss_file = Path("peak");
    const ToolResult r = RunTool({Path("large.ppm"), Path("out.ppm")}, measured);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(std::filesystem::file_size(Path("out.ppm")), std::filesystem::file_size(Path("large.ppm")));
    EXPECT_LT(r.peak_rss_kib, 24 * 1024) << "the picture or the file was held whole";
}

TEST_F(StreamingTest, MaxPixelsBoundsOnlyAPictureHeldWhole) {
    WriteSparsePpm(Path("in.ppm"), 2000, 1000);
    const ToolResult streamed = RunTool({"--max-pixels=1000000", Path("in.ppm"), Path("out.ppm")});
    EXPECT_EQ(streamed.status, 0) << Describe(streamed);
    const ToolResult whole =
        RunToolWithStreams({"--max-pixels=1000000", "--format=ppm", Path("in.ppm"), "-"}, {});
    ExpectFileError(whole, Path("in.ppm"));
    EXPECT_NE(whole.err.find("--max-pixels"), std::string::npos) << whole.err;
    EXPECT_TRUE(whole.out.empty());
}

}  // namespace
