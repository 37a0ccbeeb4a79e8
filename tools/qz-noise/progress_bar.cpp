// SPDX-License-Identifier: MIT
#include "progress_bar.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "file_messages.h"

namespace {

constexpr int32_t kBarCells = 30;

// Whether a bar's line is open in what this thread says: its file's messages
// reach standard error whole and one file after another, each as a run on
// one thread would say them.
thread_local bool t_line_open = false;

// Redrawn only when the figure grows; 100 is for FinishProgressBar alone.
void Show(ProgressBar* bar, int32_t percent) {
    percent = percent < 0 ? 0 : (percent > 99 ? 99 : percent);
    if (percent <= bar->last_percent) return;
    bar->last_percent = percent;
    char cells[kBarCells + 1];
    const int32_t filled = percent * kBarCells / 100;
    for (int32_t i = 0; i < kBarCells; ++i) cells[i] = i < filled ? '#' : '.';
    cells[kBarCells] = '\0';
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%%", static_cast<int>(percent));
    SayToStderr(std::string("\r") + bar->label + " [" + cells + "] " + percent_text);
    t_line_open = true;
}

// The bar shows each stage's share times how far that stage has come, all
// three added: stages that run one after another fill it in turn, stages
// that overlap (a streamed run) fill it together.
void ShowParts(ProgressBar* bar) {
    const ProgressStages& st = bar->stages;
    const double at = st.read_end * bar->parts[0] + (st.filter_end - st.read_end) * bar->parts[1] +
                      (100 - st.filter_end) * bar->parts[2];
    Show(bar, static_cast<int32_t>(at + 1e-9));
}

// Stage `stage` has done `done` of `total`; a stage never goes back.
void Advance(ProgressBar* bar, int32_t stage, int64_t done, int64_t total) {
    if (total <= 0) return;
    done = done < 0 ? 0 : (done > total ? total : done);
    // In floating point: a multi-pass reader's steps may run to 2^40 and more.
    const double part = static_cast<double>(done) / static_cast<double>(total);
    if (part > bar->parts[stage]) bar->parts[stage] = part;
    ShowParts(bar);
}

template <typename Member>
ProgressBar* BarOf(Member* member, size_t offset) {
    return reinterpret_cast<ProgressBar*>(reinterpret_cast<char*>(member) - offset);
}

void RowsRead(ReadProgress* read, int64_t done, int64_t total) {
    Advance(BarOf(read, offsetof(ProgressBar, read)), 0, done, total);
}

void Receive(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    auto* bar = reinterpret_cast<ProgressBar*>(sink);
    if (wparam == kProgressWParam) {
        Advance(bar, 1, lparam, 100);
    } else if (wparam == kCompletionWParam) {
        Advance(bar, 1, 1, 1);
    }
}

void RowsWritten(WriteProgress* write, int32_t done, int32_t total) {
    Advance(BarOf(write, offsetof(ProgressBar, write)), 2, done, total);
}

}  // namespace

ProgressStages ProgressStagesFor(const ImageFormat& input, const ImageFormat& output) {
    const int64_t read = std::max(input.cost.read, 0);
    const int64_t filter = std::max(kFilterCost, 0);
    const int64_t total = read + filter + std::max(output.cost.write, 0);
    if (total <= 0) return {0, 0};
    // Rounded to the nearest whole percent.
    return {static_cast<int32_t>((200 * read + total) / (2 * total)),
            static_cast<int32_t>((200 * (read + filter) + total) / (2 * total))};
}

void InitProgressBar(ProgressBar* bar, const char* label) {
    bar->sink.receive = Receive;
    bar->read.rows_done = RowsRead;
    bar->write.rows_done = RowsWritten;
    bar->label = label;
    bar->last_percent = -1;
    bar->stages = ProgressStages{0, 0};
    bar->parts[0] = bar->parts[1] = bar->parts[2] = 0;
}

void SetProgressStages(ProgressBar* bar, const ImageFormat& input, const ImageFormat& output) {
    bar->stages = ProgressStagesFor(input, output);
}

void FinishProgressBar(ProgressBar* bar) {
    bar->last_percent = 100;
    char cells[kBarCells + 1];
    for (int32_t i = 0; i < kBarCells; ++i) cells[i] = '#';
    cells[kBarCells] = '\0';
    SayToStderr(std::string("\r") + bar->label + " [" + cells + "] 100%\n");
    t_line_open = false;
}

void EndProgressLine() {
    if (t_line_open) SayToStderr("\n");
    t_line_open = false;
}
