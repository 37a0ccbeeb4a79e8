#include "progress_bar.h"

#include <cstdio>
#include <string>

#include "file_messages.h"

namespace {

constexpr int32_t kBarCells = 30;

void Draw(const ProgressBar& bar, int32_t percent) {
    char cells[kBarCells + 1];
    const int32_t filled = percent * kBarCells / 100;
    for (int32_t i = 0; i < kBarCells; ++i) cells[i] = i < filled ? '#' : '.';
    cells[kBarCells] = '\0';
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%%", static_cast<int>(percent));
    SayToStderr(std::string("\r") + bar.label + " [" + cells + "] " + percent_text);
}

void Receive(ProgressSink* sink, int32_t wparam, int32_t lparam) {
    auto* bar = reinterpret_cast<ProgressBar*>(sink);
    if (wparam == kProgressWParam) {
        // Messages come every tenth row; redraw only when the figure moves.
        if (lparam == bar->last_percent) return;
        bar->last_percent = lparam;
        Draw(*bar, lparam < 0 ? 0 : (lparam > 99 ? 99 : lparam));
    } else if (wparam == kCompletionWParam) {
        Draw(*bar, 100);
        SayToStderr("\n");
    }
}

}  // namespace

void InitProgressBar(ProgressBar* bar, const char* label) {
    bar->sink.receive = Receive;
    bar->label = label;
    bar->last_percent = -1;
}
