// SPDX-License-Identifier: MIT
// A file of several pictures through the filter: the pages of a TIFF, the
// frames of an animation. Each page is a run of its own that continues the
// random sequence where the page before left it, as the module's runs one
// after another on one thread do. Pages are read, filtered and written one
// after another, each held whole and let go before the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "run_bands.h"
#include "settings.h"

// What a run of pages is asked to do.
struct PageRun {
    const ImageFormat* output = nullptr;
    // That page alone (counted from 0), to an output of any format; -1:
    // every page, to an output that holds pages.
    int32_t page = -1;
    bool strip = false;  // no metadata goes to the output
    NoiseSettings settings{};
    EncodeOptions encode;
    ThreadBudget* budget = nullptr;  // threads for each page's bands; null: one
};

// Where a run of pages stopped.
enum class PageStage { kNone, kRead, kWrite, kRefused };

struct PageRunOutcome {
    PageStage failed = PageStage::kNone;
    std::string error;                  // why, when it failed
    std::vector<std::string> warnings;  // metadata the reader dropped, "page 1: ..."
    int32_t pages = 0;                  // in the file
    int32_t written = 0;                // pages that went out
    int32_t width = 0;                  // of the first page written
    int32_t height = 0;
};

// Whether a file of `sequence`'s pages goes through RunPages rather than
// a run of one picture: it holds several, or one is asked for by number.
inline bool NeedsPageRun(const PageSequence& sequence, int32_t page) {
    return sequence.count > 1 || page > 0;
}

// The pages of the open `decoder` (opened for `sequence` with OpenPageReader)
// through the filter, drawing from *state, onto `sink`. On a refusal (every
// page asked for, to an output that holds one picture; a page past the
// last) nothing is read. *state is left where the last page filtered left
// it, whatever the outcome; a caller that keeps it only on success keeps a
// copy.
void RunPages(const PageRun& run, const PageSequence& sequence, PageDecoder* decoder,
              uint32_t* state, ByteSink* sink, PageRunOutcome* outcome);
