// SPDX-License-Identifier: MIT
// The streamed run against the run on a whole picture: the same pixels, the
// same random state left behind, the same filter messages, whatever the
// picture's shape, the kind of noise and the threads the stages get; what
// the stages report reaches the receivers in the same order for every
// thread count; and a stage that fails ends the run with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host_interface.h"
#include "noise.h"
#include "run_bands.h"
#include "stream_run.h"
#include "tool_test_util.h"

namespace {

// A decoder that hands out a picture's rows, reporting as a decoder does,
// and fails when asked past `fail_at_row`.
struct FakeDecoder {
    // First, so that FakeRead can cast the RowDecoder pointer it is handed back to the FakeDecoder
    // around it.
    RowDecoder decoder;
    const Image* source;
    DecodeLimits limits;
    int32_t next_row = 0;
    // Negative means the decoder does not fail.
    int32_t fail_at_row = -1;
};

// Copies the next `rows` rows of the source. The caller must not ask for more than remain, since
// the height is not checked here.
bool FakeRead(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha, std::string* error) {
    auto* d = reinterpret_cast<FakeDecoder*>(self);
    const size_t w = static_cast<size_t>(d->source->width);
    // The whole request is refused before anything is copied, even if some of its rows come before
    // the bad one. With fail_at_row 1500, a request for rows 1400 to 1499 passes (1400 + 100 is
    // not above 1500), and one for 1400 to 1500 fails.
    if (d->fail_at_row >= 0 && d->next_row + rows > d->fail_at_row) {
        *error = "corrupt pixel data (row " + std::to_string(d->fail_at_row) + ")";
        return false;
    }
    const size_t first = static_cast<size_t>(d->next_row);
    std::copy_n(&d->source->bgr[first * w * 3], static_cast<size_t>(rows) * w * 3, bgr);
    if (alpha != nullptr) {
        std::copy_n(&d->source->alpha[first * w], static_cast<size_t>(rows) * w, alpha);
    }
    d->next_row += rows;
    // Reports the running total, not this block's rows, and only once they are copied.
    ReportRowsRead(d->limits, d->next_row, d->source->height);
    return true;
}

struct FakeEncoder {
    // First, for the same cast in FakeWrite and FakeFinish.
    RowEncoder encoder;
    EncodeOptions options;
    // Width and height must be set before the first write: FakeWrite takes the row length from the
    // width. The pixels grow as blocks arrive.
    Image out;
    int32_t rows_in = 0;
    int32_t fail_at_row = -1;
    // Set by FakeFinish alone, so it shows whether the run reached the encoder's finish.
    bool finished = false;
};

bool FakeWrite(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
               std::string* error) {
    auto* e = reinterpret_cast<FakeEncoder*>(self);
    if (e->fail_at_row >= 0 && e->rows_in + rows > e->fail_at_row) {
        *error = "";  // as when the sink refuses the bytes
        return false;
    }
    const size_t w = static_cast<size_t>(e->out.width);
    e->out.bgr.insert(e->out.bgr.end(), bgr, bgr + static_cast<size_t>(rows) * w * 3);
    // With no alpha handed in, out.alpha stays empty, as the source's is, and the two still
    // compare equal.
    if (alpha != nullptr) e->out.alpha.insert(e->out.alpha.end(), alpha, alpha + static_cast<size_t>(rows) * w);
    e->rows_in += rows;
    ReportRowsWritten(e->options, e->rows_in, e->out.height);
    return true;
}

bool FakeFinish(RowEncoder* self, std::string*) {
    reinterpret_cast<FakeEncoder*>(self)->finished = true;
    return true;
}

// Everything the receivers were told, in order: 'r'ead, 'f'ilter, 'w'rite.
struct Told {
    ReadProgress read;
    ProgressSink filter;
    WriteProgress write;
    std::vector<std::tuple<char, int64_t, int64_t>> events;
};

// Finds the Told around one of its receivers. Three receivers share one Told, and only one can sit
// at its start, so a plain cast would not do for the others: each callback passes its own member's
// offset.
Told* ToldOf(void* member, size_t offset) {
    return reinterpret_cast<Told*>(static_cast<char*>(member) - offset);
}

void TellRead(ReadProgress* p, int64_t done, int64_t total) {
    ToldOf(p, offsetof(Told, read))->events.emplace_back('r', done, total);
}
void TellFilter(ProgressSink* p, int32_t wparam, int32_t lparam) {
    ToldOf(p, offsetof(Told, filter))->events.emplace_back('f', wparam, lparam);
}
void TellWrite(WriteProgress* p, int32_t done, int32_t total) {
    ToldOf(p, offsetof(Told, write))->events.emplace_back('w', done, total);
}

// What is left of one run, moved or copied out of the fakes before they go out of scope.
struct Outcome {
    bool done = false;
    StreamStage failed = StreamStage::kNone;
    std::string error;
    Image out;
    uint32_t state = 0;
    std::vector<std::tuple<char, int64_t, int64_t>> events;
    bool finished = false;
};

// Runs RunStreamed once between the fakes and gathers what it left behind. The last two arguments
// are the rows at which the decoder or the encoder fails, by default never.
Outcome Stream(const Image& source, NoiseSettings settings, uint32_t start, int32_t helpers,
               int32_t decoder_fails_at = -1, int32_t encoder_fails_at = -1) {
    Told told{{TellRead}, {TellFilter}, {TellWrite}, {}};
    StreamReports reports;
    // Must come before reports.read() and reports.write() are handed to the fakes: it ties them to
    // the receivers in `told`.
    InitStreamReports(&reports, &told.read, &told.filter, &told.write);
    FakeDecoder d{{&d, FakeRead, nullptr}, &source, {}, 0, decoder_fails_at};
    d.decoder.state = &d;
    d.limits.progress = reports.read();
    FakeEncoder e{{&e, FakeWrite, FakeFinish, nullptr}, {}, {}, 0, encoder_fails_at, false};
    e.options.progress = reports.write();
    e.out.width = source.width;
    e.out.height = source.height;
    ImageHeader header;
    header.width = source.width;
    header.height = source.height;
    header.alpha = !source.alpha.empty();
    Outcome o;
    // RunStreamed takes the random state by pointer: it goes in as the start and comes out as the
    // run left it.
    o.state = start;
    o.done = RunStreamed(&d.decoder, header, &e.encoder, settings, &o.state, &reports, helpers,
                         &o.failed, &o.error);
    o.out = std::move(e.out);
    o.events = std::move(told.events);
    o.finished = e.finished;
    return o;
}

// The receiver for the whole-picture run. It tags messages 'f' as TellFilter does, so the two
// lists compare directly.
struct Recorder {
    ProgressSink sink;
    std::vector<std::tuple<char, int64_t, int64_t>> messages;
};

void Record(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    reinterpret_cast<Recorder*>(sink)->messages.emplace_back('f', wparam, lparam);
}

// RunNoiseInBands on a whole copy sets the expected pixels, state and filter messages, and each
// streamed run must match them for 0, 1 and 2 helpers.
TEST(RunStreamed, SameAsTheWholePictureRun) {
    struct Shape {
        int32_t width;
        int32_t height;
    };
    // One pixel; one row; one column in many blocks; a height that leaves a
    // short last block; rows wider than a block.
    const Shape shapes[] = {{1, 1}, {700, 1}, {1, 3000}, {300, 2000}, {100000, 5}};
    const NoiseSettings kinds[] = {{50, kModeStandard}, {100, kModeBrightness}, {50, kModeNoKind}};
    for (const Shape& shape : shapes) {
        for (const bool alpha : {false, true}) {
            const Image source = PatternImage(shape.width, shape.height, alpha);
            for (const NoiseSettings& settings : kinds) {
                for (const uint32_t start : {kNoiseRandomSeed, 0xDEADBEEFu}) {
                    // A copy, as the noise is applied in place and the source is still needed for
                    // the streamed runs.
                    Image expected = source;
                    uint32_t expected_state = start;
                    Recorder recorder{{Record}, {}};
                    ASSERT_EQ(RunNoiseInBands(&expected, settings, &expected_state, &recorder.sink,
                                              nullptr),
                              1);
                    // Lives outside the helper loop: the run with 0 helpers fills it, and those
                    // with 1 and 2 are held against it, so 0 must stay first.
                    std::vector<std::tuple<char, int64_t, int64_t>> first_events;
                    for (const int32_t helpers : {0, 1, 2}) {
                        SCOPED_TRACE(testing::Message()
                                     << shape.width << " x " << shape.height << (alpha ? " RGBA" : "")
                                     << ", mode " << settings.mode << ", state " << start << ", "
                                     << helpers << " helper threads");
                        const Outcome o = Stream(source, settings, start, helpers);
                        ASSERT_TRUE(o.done) << o.error;
                        EXPECT_TRUE(o.finished);
                        EXPECT_EQ(o.out.bgr, expected.bgr);
                        EXPECT_EQ(o.out.alpha, source.alpha) << "alpha passes untouched";
                        EXPECT_EQ(o.state, expected_state);
                        // Read and write reports have no counterpart in the whole-picture run, so
                        // only the filter's are compared, in their order.
                        std::vector<std::tuple<char, int64_t, int64_t>> filter;
                        for (const auto& event : o.events) {
                            if (std::get<0>(event) == 'f') filter.push_back(event);
                        }
                        EXPECT_EQ(filter, recorder.messages);
                        // Every stage's last report says it is whole.
                        ASSERT_FALSE(o.events.empty());
                        // The writer comes last in the chain, so its full count closes the list:
                        // for 300 x 2000 that is ('w', 2000, 2000).
                        EXPECT_EQ(o.events.back(),
                                  std::make_tuple('w', int64_t{shape.height}, int64_t{shape.height}));
                        if (helpers == 0) {
                            first_events = o.events;
                        } else {
                            EXPECT_EQ(o.events, first_events) << "reports hang on the threads";
                        }
                    }
                }
            }
        }
    }
}

// Failures in the first and in later blocks, with and without helper threads, must give the same
// stage and message.
TEST(RunStreamed, AFailingStageEndsTheRunWithItsReason) {
    const Image source = PatternImage(300, 2000, false);
    struct Case {
        const char* name;
        int32_t decoder_fails_at;
        int32_t encoder_fails_at;
        StreamStage failed;
        // The encoder's message is empty, and the run must pass that on unchanged: `failed` alone
        // then tells which stage stopped.
        const char* error;
    };
    const Case cases[] = {
        {"decoder, first block", 0, -1, StreamStage::kRead, "corrupt pixel data (row 0)"},
        {"decoder, a later block", 1500, -1, StreamStage::kRead, "corrupt pixel data (row 1500)"},
        {"decoder, last row", 1999, -1, StreamStage::kRead, "corrupt pixel data (row 1999)"},
        {"encoder, first block", -1, 0, StreamStage::kWrite, ""},
        {"encoder, a later block", -1, 1200, StreamStage::kWrite, ""},
    };
    for (const Case& c : cases) {
        for (const int32_t helpers : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << helpers << " helper threads");
            const Outcome o = Stream(source, {50, kModeStandard}, kNoiseRandomSeed, helpers,
                                     c.decoder_fails_at, c.encoder_fails_at);
            EXPECT_FALSE(o.done);
            EXPECT_EQ(o.failed, c.failed);
            EXPECT_EQ(o.error, c.error);
            // Finishing would complete an output that lacks rows.
            EXPECT_FALSE(o.finished) << "a failed run is not finished";
        }
    }
}

}  // namespace
