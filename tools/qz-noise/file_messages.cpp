#include "file_messages.h"

#include <cstdio>

namespace {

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
    while (m->first < m->done.size() && m->done[m->first]) {
        ++m->first;
        if (m->first < m->done.size()) {
            Write(m->waiting[m->first]);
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
    std::lock_guard<std::mutex> lock(m->mutex);
    if (t_speaker.index == m->first) {
        Write(text);
    } else {
        m->waiting[t_speaker.index] += text;
    }
}
