#include "progress_bar.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "file_messages.h"

namespace {

constexpr int32_t kBarCells = 30;

// Whether the bar of the file this thread speaks for left its line open: a
// file's messages go out together, so the line is the file's, not the
// terminal's.
thread_local bool t_line_open = false;

// Redrawn only when the figure moves; 100 is for FinishProgressBar alone.
void Show(ProgressBar* bar, int32_t percent) {
    percent = percent < 0 ? 0 : (percent > 99 ? 99 : percent);
    if (percent == bar->last_percent) return;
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

void Receive(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    auto* bar = reinterpret_cast<ProgressBar*>(sink);
    if (wparam == kProgressWParam) {
        const int32_t rows = lparam < 0 ? 0 : (lparam > 100 ? 100 : lparam);
        Show(bar, rows * kFilterPercent / 100);
    } else if (wparam == kCompletionWParam) {
        Show(bar, kFilterPercent);
    }
}

void RowsWritten(WriteProgress* write, int32_t done, int32_t total) {
    // The write record sits right after the sink in the bar.
    auto* bar = reinterpret_cast<ProgressBar*>(reinterpret_cast<char*>(write) -
                                                offsetof(ProgressBar, write));
    if (total <= 0) return;
    const int64_t share = int64_t{100 - kFilterPercent} * done / total;
    Show(bar, kFilterPercent + static_cast<int32_t>(share));
}

}  // namespace

void InitProgressBar(ProgressBar* bar, const char* label) {
    bar->sink.receive = Receive;
    bar->write.rows_done = RowsWritten;
    bar->label = label;
    bar->last_percent = -1;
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
