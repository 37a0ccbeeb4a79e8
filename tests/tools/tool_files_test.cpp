// SPDX-License-Identifier: MIT
// The tool's file layer on its own, where the real binary cannot be timed:
// a large input is mapped rather than read, and when another program cuts
// the file short while its bytes are held, what lay past the new end reads as
// zeros and the read says so, where a plain mapping would end the process
// with SIGBUS (and leave its temporary output behind).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_files.h"

namespace {

std::string MakeFile(const char* name, size_t size, uint8_t byte) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    const std::vector<uint8_t> bytes(size, byte);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, size, f), size);
    std::fclose(f);
    return path;
}

TEST(MappedInput, CutShortWhileHeldReadsZerosAndIsReported) {
    const size_t size = size_t{4} << 20;
    const std::string path = MakeFile("qz-mapped-input-cut.bin", size, 0x5A);
    FileBytes bytes;
    std::string error;
    ASSERT_TRUE(ReadFileBytes(path, uint64_t{1} << 30, &bytes, &error)) << error;
    ASSERT_EQ(bytes.size, size);
    EXPECT_GE(bytes.map_slot, 0) << "a large file is mapped";
    EXPECT_FALSE(FileChangedWhileRead(bytes));
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size; ++i) sum += bytes.data[i];
    EXPECT_TRUE(FileChangedWhileRead(bytes));
    EXPECT_LT(sum, uint64_t{0x5A} * size);
    EXPECT_EQ(bytes.data[size - 1], 0);
    unlink(path.c_str());

    // A file left alone reads as it is and is not reported.
    const std::string other_path = MakeFile("qz-mapped-input-kept.bin", size, 1);
    FileBytes other;
    ASSERT_TRUE(ReadFileBytes(other_path, uint64_t{1} << 30, &other, &error)) << error;
    EXPECT_EQ(other.data[size - 1], 1);
    EXPECT_FALSE(FileChangedWhileRead(other));
    unlink(other_path.c_str());
}

}  // namespace
