// SPDX-License-Identifier: MIT
#include "file_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "file_messages.h"
#include "noise.h"
#include "page_run.h"
#include "progress_bar.h"
#include "run_bands.h"
#include "stream_run.h"
#include "tool_paths.h"

const OutputCalls kFileOutputs = {OpenOutput, WriteOutputBytes, WriteOutputBytesAt, CommitOutput,
                                  AbandonOutput};

const char kOutOfMemory[] = "out of memory";

namespace {

// Threads beside a file's own that fault in its picture, when free; more
// gain nothing on memory shared by all.
constexpr int32_t kPictureHelpers = 7;

// Threads beside the decoding stage's own for a decoder that decodes pieces
// of the file side by side (TIFF's strips): decoding costs a fraction of
// encoding, so the writer keeps most of the machine.
constexpr int32_t kDecodeHelpers = 3;

// A run under way: what its steps share.
struct Underway {
    const FileRun* run = nullptr;
    const RunChoices* choices = nullptr;
    std::string input_name;   // the input as messages name it
    std::string output_name;  // the output as messages name it
    const ImageFormat* format = nullptr;  // the output's
    OutputTarget target;
    ProgressBar bar;
    ProgressBar* shown = nullptr;  // &bar, or null when no bar is shown
    std::unique_ptr<FileBytes> bytes;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pages = 1;       // in the input
    bool animation = false;  // its pages are an animation's frames
    std::vector<std::string> left_out;  // what the writer said it could not keep
};

// What the limit leaves a writer once `held` bytes are taken.
uint64_t LeftOf(uint64_t limit, uint64_t held) { return limit > held ? limit - held : 0; }

// The reader is told when nothing it would inflate is kept.
DecodeLimits LimitsFor(const RunChoices& choices) {
    DecodeLimits limits = choices.limits;
    limits.metadata = !choices.strip;
    return limits;
}

void Abandon(Underway* u) { u->run->outputs->abandon(&u->target); }

bool Commit(Underway* u, std::string* error) { return u->run->outputs->commit(&u->target, error); }

// A stream that starts as no image does is not read to its end (or to the
// limit) only to be refused.
bool StartsAsAnImage(const uint8_t* data, size_t size) {
    for (const ImageFormat& format : ImageFormats()) {
        if (format.signature(data, size) != SignatureMatch::kNo) return true;
    }
    return false;
}

// The pixels of the picture in `input`, from its header where its format
// streams, else from reading it; 0 when it cannot be read, since a file that
// could not be read took no random numbers either. Nothing is said.
uint64_t PicturePixels(const std::string& input, const DecodeLimits& limits) {
    try {
        FileBytes bytes;
        std::string error;
        if (input == kStandardStream ||
            !ReadFileBytes(input, limits.max_bytes, &bytes, &error, StartsAsAnImage)) {
            return 0;
        }
        const ImageFormat* format = DetectFormat(bytes.data, bytes.size);
        if (format == nullptr) return 0;
        if (format->open_decoder != nullptr) {
            ImageHeader header;
            RowDecoder decoder;
            const RowStream opened =
                format->open_decoder(bytes.data, bytes.size, limits, &header, &decoder, &error);
            if (opened == RowStream::kFailed) return 0;
            if (opened == RowStream::kRows) {
                CloseDecoder(&decoder);
                return uint64_t(header.width) * uint64_t(header.height);
            }
        }
        Image image;
        if (!ReadImage(bytes.data, bytes.size, limits, &image, &error)) return 0;
        return uint64_t(image.width) * uint64_t(image.height);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// The input's bytes, read or mapped; false when it got an error message.
bool ReadInputBytes(Underway* u) {
    const std::string& input = u->run->input;
    std::string error;
    try {
        const uint64_t limit = u->choices->limits.max_bytes;
        const bool read = input == kStandardStream
                              ? ReadStandardInput(limit, u->bytes.get(), &error, StartsAsAnImage)
                              : ReadFileBytes(input, limit, u->bytes.get(), &error, StartsAsAnImage);
        if (read) return true;
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    FileError(u->input_name, error);
    return false;
}

// What a reader says of the metadata it dropped, unless it is all dropped.
void TakeMetadata(const Underway& u, ImageMetadata* metadata) {
    if (u.choices->strip) {
        // How a JPEG was coded is no metadata: a JPEG written from it keeps it.
        ImageMetadata none;
        none.jpeg_quality = metadata->jpeg_quality;
        none.jpeg_h_subsampling = metadata->jpeg_h_subsampling;
        none.jpeg_v_subsampling = metadata->jpeg_v_subsampling;
        *metadata = std::move(none);
        return;
    }
    for (const std::string& warning : metadata->warnings) {
        FileError(u.input_name, "warning: " + warning);
    }
}

// The whole picture from the file's bytes, which count against --max-memory
// together with what decoding them takes. The bar, when shown, follows the
// decoding, its stages set for the input's format and the output's.
bool DecodeWhole(const Underway& u, DecodeLimits limits, Image* image) {
    const FileBytes& bytes = *u.bytes;
    std::string error;
    try {
        const ImageFormat* format = DetectFormat(bytes.data, bytes.size);
        if (u.shown != nullptr && format != nullptr) {
            SetProgressStages(u.shown, *format, *u.format);
            limits.progress = &u.shown->read;
        }
        const bool decoded = ReadImage(bytes.data, bytes.size, limits, image, &error);
        if (FileChangedWhileRead(bytes)) {
            error = "the file was cut short while it was read";
        } else if (decoded) {
            TakeMetadata(u, &image->metadata);
            return true;
        }
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    FileError(u.input_name, error);
    return false;
}

// A stream that took part of the picture before failing keeps it: say so.
std::string WithStreamNote(const OutputTarget& target, const std::string& error) {
    if (!target.stream || target.sent == 0) return error;
    return error + "; " + std::to_string(target.sent) +
           " bytes had already gone out and cannot be taken back";
}

// The encoder's bytes go to the output as they come.
struct TargetSink {
    ByteSink sink;
    Underway* u;
};

bool WriteToTarget(ByteSink* sink, const uint8_t* data, size_t size) {
    Underway* const u = reinterpret_cast<TargetSink*>(sink)->u;
    return u->run->outputs->write(&u->target, data, size);
}

bool WriteToTargetAt(ByteSink* sink, uint64_t offset, const uint8_t* data, size_t size) {
    Underway* const u = reinterpret_cast<TargetSink*>(sink)->u;
    return u->run->outputs->write_at(&u->target, offset, data, size);
}

// A new file can be written anywhere; a stream only front to back.
TargetSink SinkFor(Underway* u) {
    return TargetSink{{WriteToTarget, u->target.stream ? nullptr : WriteToTargetAt}, u};
}

// The encoder's failure as the output's error; false.
bool EncodeFailed(Underway* u, const std::string& error) {
    if (u->target.write_error == 0 || !error.empty()) {
        const std::string message =
            WithStreamNote(u->target, error.empty() ? "cannot encode the image" : error);
        Abandon(u);
        FileError(u->output_name, message);
        return false;
    }
    // The target refused a write: committing says why.
    std::string reason;
    if (!Commit(u, &reason)) FileError(u->output_name, WithStreamNote(u->target, reason));
    return false;
}

// The decoder's view of the input's bytes: pages it is done with go.
struct FileRelease {
    InputRelease release;
    FileBytes* bytes;
};

void ReleaseBehind(InputRelease* self, uint64_t offset, uint64_t size) {
    ReleaseFileBytes(reinterpret_cast<FileRelease*>(self)->bytes, offset, size);
}

// False with the reason; a target that refused the bytes says why when
// committed, so the reason may be left empty then.
bool WriteEncoded(Underway* u, const Image& image, EncodeOptions encode, WriteProgress* progress,
                  std::string* error) {
    try {
        TargetSink sink = SinkFor(u);
        encode.progress = progress;
        return WriteImage(image, *u->format, encode, &sink.sink, error);
    } catch (const std::bad_alloc&) {
        *error = kOutOfMemory;
    }
    return false;
}

// What -v says of a file done.
void ReportRun(const Underway& u, uint32_t seed, double seconds) {
    const NoiseSettings settings = u.run->settings;
    const NoiseKind* kind = FindNoiseKind(settings.mode);
    char line[160];
    // "3 pages, ", or "page 1 of 3, " for the page asked for.
    std::string pages;
    if (u.pages > 1) {
        const std::string unit = u.animation ? "frame" : "page";
        pages = u.choices->page >= 0
                    ? unit + " " + std::to_string(u.choices->page) + " of " + std::to_string(u.pages) + ", "
                    : std::to_string(u.pages) + " " + unit + "s, ";
    }
    std::snprintf(line, sizeof line, "%s%dx%d, %s noise, strength %d, seed %u, kernel %s, %.3f s\n",
                  pages.c_str(), static_cast<int>(u.width), static_cast<int>(u.height),
                  kind != nullptr ? kind->name : "no", static_cast<int>(settings.strength),
                  static_cast<unsigned>(seed), NoiseRowKernelName(), seconds);
    SayToStderr("qz-noise: " + u.input_name + " -> " + u.output_name + ": " + line);
}

// How a streamed run ended: done (the output still to be committed),
// failed with its message said, or not started because the input or the
// output must hold the picture whole.
enum class Streamed { kDone, kFailed, kWhole };

// Rows from the decoder through the filter to the encoder, a few blocks at
// a time: for a new file, which is only put in place once every row is in,
// so that a bad input never leaves part of a picture behind. The run's
// state is left as it was unless the run is done.
Streamed StreamFile(Underway* u, const ImageFormat& in) {
    const FileRun& run = *u->run;
    const ImageFormat& out = *u->format;
    ProgressBar* const bar = u->shown;
    FileBytes* const bytes = u->bytes.get();
    StreamReports reports;
    InitStreamReports(&reports, bar != nullptr ? &bar->read : nullptr,
                      bar != nullptr ? &bar->sink : nullptr, bar != nullptr ? &bar->write : nullptr);
    if (bar != nullptr) SetProgressStages(bar, in, out);
    FileRelease release{{ReleaseBehind}, bytes};
    DecodeLimits limits = LimitsFor(*u->choices);
    limits.progress = reports.read();
    limits.release = &release.release;
    // The bar starts at nothing, whether the decoder reports before its
    // first rows or not.
    ReportRowsRead(limits, 0, 1);
    // A mapped file's pages come and go as its rows do; bytes read into
    // memory are held to the end.
    if (!FileBytesMapped(*bytes)) limits.held_bytes += bytes->size;
    ImageHeader header;
    RowDecoder decoder;
    std::string error;
    limits.helper_threads = TakeThreads(run.budget, kDecodeHelpers);
    const RowStream opened = in.open_decoder(bytes->data, bytes->size, limits, &header, &decoder, &error);
    // Those the decoder does not keep go back at once, for the writer.
    const int32_t decode_helpers =
        opened == RowStream::kRows ? std::clamp(header.helper_threads, 0, limits.helper_threads) : 0;
    ReturnThreads(run.budget, limits.helper_threads - decode_helpers);
    if (opened == RowStream::kWhole) return Streamed::kWhole;
    if (opened == RowStream::kRows && header.orientation != 1) {
        // Turned upright, the picture's first row comes last.
        CloseDecoder(&decoder);
        ReturnThreads(run.budget, decode_helpers);
        return Streamed::kWhole;
    }
    // The ring of rows comes on top of what the decoder holds.
    bool unread = opened == RowStream::kFailed;
    if (FileChangedWhileRead(*bytes)) {
        unread = true;
        error = "the file was cut short while it was read";
    } else if (!unread) {
        const DecodeMemory held{0, header.held_bytes + StreamRingBytes(header.width, header.alpha)};
        unread = !CheckStreamedImageSize(static_cast<uint64_t>(header.width),
                                         static_cast<uint64_t>(header.height), held, limits, &error);
    }
    if (unread) {
        CloseDecoder(&decoder);
        ReturnThreads(run.budget, decode_helpers);
        Abandon(u);
        FileError(u->input_name, error);
        return Streamed::kFailed;
    }
    TakeMetadata(*u, &header.metadata);
    EncodeOptions encode = u->choices->encode;
    encode.progress = reports.write();
    encode.warnings = &u->left_out;
    // The writer has what the decoder and the ring of rows leave.
    encode.max_bytes = LeftOf(limits.max_bytes, limits.held_bytes + header.held_bytes +
                                                    StreamRingBytes(header.width, header.alpha));
    // Two threads for the stages beside this one, if free; the writer's
    // come out of what the budget has left, as in a whole run.
    const int32_t stage_threads = TakeThreads(run.budget, 2);
    const int32_t writers = TakeThreads(run.budget, static_cast<int32_t>(kMaxOutputsAtOnce));
    encode.threads = std::max(writers, 1);
    TargetSink sink = SinkFor(u);
    RowEncoder encoder;
    Streamed result = Streamed::kDone;
    try {
        const RowStream encoding = out.open_encoder(header, encode, &sink.sink, &encoder, &error);
        if (encoding == RowStream::kWhole) {
            result = Streamed::kWhole;
        } else if (encoding == RowStream::kFailed) {
            EncodeFailed(u, error);
            result = Streamed::kFailed;
        } else {
            const uint32_t before = *run.state;
            StreamStage failed = StreamStage::kNone;
            bool ran = RunStreamed(&decoder, header, &encoder, run.settings, run.state, &reports,
                                   stage_threads, &failed, &error);
            if (FileChangedWhileRead(*bytes)) {
                ran = false;
                failed = StreamStage::kRead;
                error = "the file was cut short while it was read";
            }
            if (!ran) {
                *run.state = before;
                result = Streamed::kFailed;
                if (failed == StreamStage::kRead) {
                    Abandon(u);
                    FileError(u->input_name, error);
                } else {
                    EncodeFailed(u, error);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        Abandon(u);
        FileError(u->input_name, kOutOfMemory);
        result = Streamed::kFailed;
    }
    CloseEncoder(&encoder);
    CloseDecoder(&decoder);
    ReturnThreads(run.budget, writers + stage_threads + decode_helpers);
    u->width = header.width;
    u->height = header.height;
    return result;
}

// How a file that may hold pages went: through the run of pages, done or
// failed with its message said; or a file of one picture, for the run of
// one picture.
enum class Paged { kDone, kFailed, kOnePicture };

// A file of several pages or frames, or one whose page was asked for by
// number: each page read, filtered and written in turn (page_run.h). The
// run's state is left as it was unless the run is done.
Paged RunPaged(Underway* u, const ImageFormat& in) {
    const FileRun& run = *u->run;
    FileBytes* const bytes = u->bytes.get();
    DecodeLimits limits = u->choices->limits;
    limits.held_bytes += bytes->size;
    PageSequence sequence;
    PageDecoder decoder;
    std::string error;
    bool opened = false;
    try {
        opened = OpenPageReader(in, bytes->data, bytes->size, limits, &sequence, &decoder, &error);
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    if (!opened) {
        // The run of one picture says what is wrong with the file.
        if (u->choices->page <= 0) return Paged::kOnePicture;
        Abandon(u);
        FileError(u->input_name, error);
        return Paged::kFailed;
    }
    u->pages = sequence.count;
    u->animation = sequence.animation;
    if (!NeedsPageRun(sequence, u->choices->page)) {
        ClosePageDecoder(&decoder);
        return Paged::kOnePicture;
    }
    PageRun request;
    request.output = u->format;
    request.page = u->choices->page;
    request.strip = u->choices->strip;
    request.settings = run.settings;
    request.encode = u->choices->encode;
    request.encode.threads = 1;
    request.budget = run.budget;
    const uint32_t before = *run.state;
    PageRunOutcome outcome;
    TargetSink sink = SinkFor(u);
    RunPages(request, sequence, &decoder, run.state, &sink.sink, &outcome);
    ClosePageDecoder(&decoder);
    for (const std::string& warning : outcome.warnings) FileError(u->input_name, "warning: " + warning);
    if (FileChangedWhileRead(*bytes)) {
        outcome.failed = PageStage::kRead;
        outcome.error = "the file was cut short while it was read";
    }
    if (outcome.failed == PageStage::kNone) {
        u->width = outcome.width;
        u->height = outcome.height;
        return Paged::kDone;
    }
    *run.state = before;
    if (outcome.failed == PageStage::kWrite) {
        EncodeFailed(u, outcome.error);
    } else {
        Abandon(u);
        FileError(u->input_name, outcome.error);
    }
    return Paged::kFailed;
}

// The picture held whole: read, filtered in bands, written. False when it
// failed, with its message said.
bool RunWhole(Underway* u) {
    const FileRun& run = *u->run;
    // Threads free now help to fault in the fresh picture.
    DecodeLimits limits = LimitsFor(*u->choices);
    limits.helper_threads = TakeThreads(run.budget, kPictureHelpers);
    Image image;
    const bool read = DecodeWhole(*u, limits, &image);
    ReturnThreads(run.budget, limits.helper_threads);
    u->bytes.reset();
    if (!read) {
        Abandon(u);
        return false;
    }
    u->width = image.width;
    u->height = image.height;
    if (RunNoiseInBands(&image, run.settings, run.state, u->shown != nullptr ? &u->bar.sink : nullptr,
                        run.budget) != 1) {
        Abandon(u);
        FileError(u->input_name, "the filter could not run (out of memory)");
        return false;
    }
    // The writer's threads come out of the budget too: all that are free
    // for a lone file, what the others leave in a batch.
    EncodeOptions encode = u->choices->encode;
    const int32_t writers = TakeThreads(run.budget, static_cast<int32_t>(kMaxOutputsAtOnce));
    encode.threads = std::max(writers, 1);
    encode.warnings = &u->left_out;
    // The writer has what the picture leaves.
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(image.width)} *
                            static_cast<uint32_t>(image.height);
    encode.max_bytes = LeftOf(limits.max_bytes, pixels * (image.alpha.empty() ? 3 : 4));
    std::string error;
    const bool encoded =
        WriteEncoded(u, image, encode, u->shown != nullptr ? &u->bar.write : nullptr, &error);
    ReturnThreads(run.budget, writers);
    if (!encoded) return EncodeFailed(u, error);
    return true;
}

}  // namespace

std::string GrayOnlyOutput(const std::string& name) {
    const size_t dot = name.find_last_of("./");
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* holds = ext == "pgm"   ? "PGM holds only gray"
                        : ext == "pbm" ? "PBM holds only black and white"
                                       : nullptr;
    if (holds == nullptr) return "";
    return std::string(holds) + " and the noise makes colour (write .ppm or .pam)";
}

bool RunFile(const FileRun& run) {
    const auto start = std::chrono::steady_clock::now();
    const RunChoices& choices = *run.choices;
    Underway u;
    u.run = &run;
    u.choices = &choices;
    u.input_name = DisplayName(run.input, false);
    u.output_name = DisplayName(run.output, true);
    if (!choices.batch && run.output != kStandardStream && IsDirectory(run.output)) {
        FileError(u.output_name, "is a directory (to write into it, use -o DIR)");
        return false;
    }
    if (choices.no_clobber && run.output != kStandardStream && PathExists(run.output)) {
        // What a run before has written stays: a batch run again does only
        // what is left.
        if (choices.verbose) SayToStderr("qz-noise: " + u.output_name + ": exists, skipped\n");
        if (run.sequence_goes_on) {
            const uint64_t pixels = PicturePixels(run.input, choices.limits);
            const uint64_t draws = static_cast<uint64_t>(DrawsPerPixel(run.settings.mode));
            *run.state = JumpRandomState(*run.state, pixels * draws);
        }
        return true;
    }
    // The input's times as they were before it was read.
    FileTimes times;
    const bool keep_times =
        choices.preserve_timestamps && run.input != kStandardStream && ReadFileTimes(run.input, &times);
    u.format = choices.format != nullptr ? choices.format : FormatForFileName(run.output);
    if (u.format == nullptr) {
        // In a batch the name comes from the input: that is the file to rename.
        const std::string gray = GrayOnlyOutput(run.output);
        FileError(choices.batch ? u.input_name : u.output_name,
                  !gray.empty() ? gray + ", or use --format"
                                : "cannot tell the output format from the name (use " +
                                      FormatExtensions() + ", or --format)");
        return false;
    }
    if (!CanWrite(*u.format)) {
        FileError(choices.batch ? u.input_name : u.output_name, ReadOnlyReason(*u.format) + " (use --format)");
        return false;
    }
    // Opened to write, a FIFO that is also the input would wait for a
    // reader that is the tool itself, forever.
    if (SameFifo(run.input, run.output)) {
        FileError(u.output_name, "is the same FIFO as the input (the run would wait for itself)");
        return false;
    }
    // The output is opened first, so that a reader waiting on a FIFO gets an
    // end of file, rather than waiting on, when the input turns out bad.
    std::string error;
    const bool opened = run.output == kStandardStream ? OpenStandardOutput(&u.target, &error)
                                                      : run.outputs->open(run.output, &u.target, &error);
    if (!opened) {
        FileError(u.output_name, error);
        return false;
    }
    const std::string label =
        run.input == kStandardStream ? "standard input" : Printable(BaseName(run.input));
    InitProgressBar(&u.bar, label.c_str());
    u.shown = run.show_progress ? &u.bar : nullptr;
    u.bytes = std::make_unique<FileBytes>();
    if (!ReadInputBytes(&u)) {
        Abandon(&u);
        return false;
    }
    const uint32_t seed = *run.state;
    // A file that is not written takes no random numbers: the next one in
    // a sequence gets the pixels it would have had without it.
    auto failed = [&run, seed]() {
        *run.state = seed;
        return false;
    };
    // A new file is streamed where both formats allow it. A stream output
    // is not: what reaches it cannot be taken back, so it only gets a
    // picture read whole.
    const ImageFormat* in = DetectFormat(u.bytes->data, u.bytes->size);
    // A file of pages, or one page asked for by number, goes page by page.
    Paged paged = Paged::kOnePicture;
    if (in != nullptr && (in->open_pages != nullptr || choices.page > 0)) {
        paged = RunPaged(&u, *in);
        if (paged == Paged::kFailed) return false;
    }
    Streamed streamed = paged == Paged::kDone ? Streamed::kDone : Streamed::kWhole;
    if (paged == Paged::kOnePicture && !u.target.stream && in != nullptr && in->open_decoder != nullptr &&
        u.format->open_encoder != nullptr) {
        streamed = StreamFile(&u, *in);
        if (streamed == Streamed::kFailed) return failed();
    }
    if (streamed == Streamed::kWhole && !RunWhole(&u)) return failed();
    u.bytes.reset();
    if (!Commit(&u, &error)) {
        FileError(u.output_name, WithStreamNote(u.target, error));
        return failed();
    }
    if (keep_times && !u.target.stream && !SetFileTimes(u.target.path, times, &error)) {
        // The output is whole and in place: it stays, with the time it has.
        FileError(u.output_name, "warning: cannot give it the input's times (" + error + ")");
    }
    for (const std::string& warning : u.left_out) FileError(u.output_name, "warning: " + warning);
    if (run.show_progress) FinishProgressBar(&u.bar);
    if (choices.verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ReportRun(u, seed, took.count());
    }
    return true;
}
