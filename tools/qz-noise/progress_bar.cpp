#include "progress_bar.h"

#include <cstddef>
#include <cstdio>

namespace {

constexpr int32_t kBarCells = 30;

// Standard error is one: whether a bar's line on it is open.
bool g_line_open = false;

// Redrawn only when the figure moves; 100 is for FinishProgressBar alone.
void Show(ProgressBar* bar, int32_t percent) {
    percent = percent < 0 ? 0 : (percent > 99 ? 99 : percent);
    if (percent == bar->last_percent) return;
    bar->last_percent = percent;
    char cells[kBarCells + 1];
    const int32_t filled = percent * kBarCells / 100;
    for (int32_t i = 0; i < kBarCells; ++i) cells[i] = i < filled ? '#' : '.';
    cells[kBarCells] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%%", bar->label, cells, static_cast<int>(percent));
    std::fflush(stderr);
    g_line_open = true;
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
    std::fprintf(stderr, "\r%s [%s] 100%%\n", bar->label, cells);
    std::fflush(stderr);
    g_line_open = false;
}

void EndProgressLine() {
    if (g_line_open) std::fputc('\n', stderr);
    g_line_open = false;
}
