// SPDX-License-Identifier: MIT
#include "page_run.h"

#include <new>
#include <string>
#include <utility>

namespace {

// "TIFF or WebP": the formats whose files keep every page.
std::string FormatsThatKeepPages() {
    // Commas part the labels except before the last: three labels A, B and C give "A, B or C", two
    // give "A or B".
    std::vector<std::string> labels;
    for (const ImageFormat& format : ImageFormats()) {
        if (format.open_page_encoder != nullptr) labels.push_back(format.label);
    }
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text += i + 1 == labels.size() ? " or " : ", ";
        text += labels[i];
    }
    return text;
}

// Marks the run refused and returns false, so a check can hand the result straight back to its
// caller.
bool Refuse(PageRunOutcome* outcome, const std::string& why) {
    outcome->failed = PageStage::kRefused;
    outcome->error = why;
    return false;
}

// Checks what was asked against what the file holds before anything is read.
bool CheckRequest(const PageRun& run, const PageSequence& sequence, PageRunOutcome* outcome) {
    const char* what = sequence.count == 1   ? "page"
                       : sequence.animation ? "frames"
                                            : "pages";
    // A page of -1 passes here, as every page. With three pages, 2 is the last accepted and 3 is
    // refused.
    if (run.page >= sequence.count) {
        return Refuse(outcome, "has " + std::to_string(sequence.count) + " " + what +
                                   " (counted from 0): no page " + std::to_string(run.page));
    }
    // A file of one page passes even when the output has no page encoder, since Pass then writes
    // it with WriteImage.
    if (run.page < 0 && sequence.count > 1 && run.output->open_page_encoder == nullptr) {
        return Refuse(outcome, "has " + std::to_string(sequence.count) + " " + what + ", and " +
                                   run.output->label + " holds one picture: pick one with --page N " +
                                   "(from 0 to " + std::to_string(sequence.count - 1) + "), or write " +
                                   FormatsThatKeepPages() + ", which keep them all");
    }
    return true;
}

// The page's metadata as the output gets it; its warnings said once.
void TakeMetadata(const PageRun& run, int32_t k, ImageMetadata* metadata, PageRunOutcome* outcome) {
    // Stripping drops the reader's warnings along with the metadata, so none reach the outcome.
    if (run.strip) {
        *metadata = ImageMetadata{};
        return;
    }
    for (const std::string& warning : metadata->warnings) {
        outcome->warnings.push_back("page " + std::to_string(k) + ": " + warning);
    }
    metadata->warnings.clear();
}

// Reads, filters and writes one page at a time, and stops at the first failure with its stage and
// error in the outcome. Pages written before that stay counted.
bool Pass(const PageRun& run, const PageSequence& sequence, PageDecoder* decoder, uint32_t* state,
          ByteSink* sink, PageRunOutcome* outcome) {
    PageEncoder encoder;
    const bool every = run.page < 0;
    // The page encoder is opened only for every page of several. The same condition picks
    // write_page and finish below, so the three must change together.
    if (every && sequence.count > 1 &&
        !run.output->open_page_encoder(sequence, run.encode, sink, &encoder, &outcome->error)) {
        outcome->failed = PageStage::kWrite;
        return false;
    }
    // With five pages and page 2 asked for, the loop runs 0, 1 and 2; pages 3 and 4 are never
    // read.
    const int32_t last = every ? sequence.count - 1 : run.page;
    bool done = true;
    for (int32_t k = 0; k <= last && done; ++k) {
        Page page;
        if (!decoder->read_page(decoder, &page, &outcome->error)) {
            outcome->failed = PageStage::kRead;
            if (sequence.count > 1) outcome->error = "page " + std::to_string(k) + ": " + outcome->error;
            done = false;
            break;
        }
        // Pages before the one asked for are filtered too: their runs take
        // their numbers from the sequence.
        RunNoiseInBands(&page.image, run.settings, state, nullptr, run.budget);
        // The skip has to come after the filter, which moves *state on, and before the metadata,
        // so that skipped pages add no warnings.
        if (!every && k < run.page) continue;
        TakeMetadata(run, k, &page.image.metadata, outcome);
        // Still 0 only until one page has gone out, so the size is that of the first page written,
        // not of page 0.
        if (outcome->written == 0) {
            outcome->width = page.image.width;
            outcome->height = page.image.height;
        }
        const bool written = every && sequence.count > 1
                                 ? encoder.write_page(&encoder, page, &outcome->error)
                                 : WriteImage(page.image, *run.output, run.encode, sink, &outcome->error);
        if (!written) {
            outcome->failed = PageStage::kWrite;
            done = false;
            break;
        }
        ++outcome->written;
    }
    // The file is finished only once every page went out; after a failed read or write this is
    // passed over.
    if (done && every && sequence.count > 1 && !encoder.finish(&encoder, &outcome->error)) {
        outcome->failed = PageStage::kWrite;
        done = false;
    }
    // Reached also when no encoder was opened, so closing has to accept a default PageEncoder.
    ClosePageEncoder(&encoder);
    return done;
}

}  // namespace

void RunPages(const PageRun& run, const PageSequence& sequence, PageDecoder* decoder,
              uint32_t* state, ByteSink* sink, PageRunOutcome* outcome) {
    *outcome = PageRunOutcome{};
    outcome->pages = sequence.count;
    if (!CheckRequest(run, sequence, outcome)) return;
    try {
        Pass(run, sequence, decoder, state, sink, outcome);
    } catch (const std::bad_alloc&) {
        // A stage already marked is kept; running out of memory before one is marked counts as a
        // failed read.
        outcome->failed = outcome->failed == PageStage::kNone ? PageStage::kRead : outcome->failed;
        outcome->error = "out of memory";
    }
}
