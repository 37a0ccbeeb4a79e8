// The sample image the project ships is the one its program draws, in both
// of its files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image.h"
#include "tool_test_util.h"

namespace {

class Sample : public TempDirTest {};

TEST_F(Sample, ShippedFilesAreWhatTheProgramDraws) {
    const std::string dir = root_;
    const std::string command = std::string("'") + MAKE_TESTCARD_EXE + "' '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"testcard.png", "testcard.bmp"}) {
        Image drawn;
        Image shipped;
        ASSERT_TRUE(Decode(FileBytes(dir + "/" + name), &drawn)) << name;
        ASSERT_TRUE(Decode(FileBytes(std::string(QZ_SAMPLES_DIR) + "/" + name), &shipped)) << name;
        EXPECT_EQ(shipped.width, drawn.width) << name;
        EXPECT_EQ(shipped.height, drawn.height) << name;
        EXPECT_EQ(shipped.bgr, drawn.bgr) << name << ": run make-testcard samples";
    }
}

}  // namespace
