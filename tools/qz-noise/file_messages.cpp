// SPDX-License-Identifier: MIT
#include "file_messages.h"

#include <cstdio>

#include "image.h"
#include "progress_bar.h"

namespace {

// The file a thread speaks for. Kept per thread, so it is read without a lock; null `messages`
// means no file, and text then goes straight out.
struct Speaker {
    FileMessages* messages = nullptr;
    size_t index = 0;
};

thread_local Speaker t_speaker;

void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Takes no lock, so it must come before any thread speaks for a file of `messages`.
void InitFileMessages(FileMessages* messages, size_t files) {
    messages->waiting.assign(files, std::string());
    messages->done.assign(files, false);
    messages->first = 0;
}

void SpeakForFile(FileMessages* messages, size_t index) {
    t_speaker.messages = messages;
    t_speaker.index = index;
}

void FileFinished() {
    FileMessages* const m = t_speaker.messages;
    if (m == nullptr) return;
    std::lock_guard<std::mutex> lock(m->mutex);
    m->done[t_speaker.index] = true;
    // With file 1 already done and 2 still running, file 0 finishing writes out 1's text, then
    // what 2 has said so far, and stops there with `first` at 2.
    while (m->first < m->done.size() && m->done[m->first]) {
        ++m->first;
        if (m->first < m->done.size()) {
            Write(m->waiting[m->first]);
            // Swapping frees the string's memory now; clear() could keep its capacity.
            std::string().swap(m->waiting[m->first]);
        }
    }
    t_speaker = Speaker();
}

void SayToStderr(const std::string& text) {
    FileMessages* const m = t_speaker.messages;
    if (m == nullptr) {
        Write(text);
        return;
    }
    // Held over the test and the write, so `first` cannot move on between them and strand text in
    // `waiting`.
    std::lock_guard<std::mutex> lock(m->mutex);
    if (t_speaker.index == m->first) {
        Write(text);
    } else {
        m->waiting[t_speaker.index] += text;
    }
}

std::string Printable(const std::string& name) {
    std::string text = name;
    for (char& c : text) {
        // Without the cast, UTF-8 bytes would be negative where char is signed, and turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

std::string DisplayName(const std::string& file, bool output) {
    if (file == kStandardStream) return output ? "standard output" : "standard input";
    return Printable(file);
}

// A reader's message about a limit with the option that sets it.
std::string WithLimitOption(const std::string& problem) {
    switch (LimitInMessage(problem)) {
        case DecodeLimit::kPixels: return problem + " (see --max-pixels)";
        case DecodeLimit::kBytes: return problem + " (see --max-memory)";
        case DecodeLimit::kNone: break;
    }
    return problem;
}

void FileError(const std::string& file, const std::string& problem) {
    EndProgressLine();
    SayToStderr("qz-noise: " + file + ": " + WithLimitOption(problem) + "\n");
}

// "a/b.png" gives "b.png"; "a/" gives an empty name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
