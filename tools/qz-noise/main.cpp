// SPDX-License-Identifier: MIT
// qz-noise: the noise filter on image files, without the host application.
// Exit status: 0 done, 1 a file could not be read, processed or written (and
// no output was left for it), 2 a usage error.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "file_messages.h"
#include "file_run.h"
#include "run_settings.h"
#include "thread_budget.h"
#include "tool_files.h"
#include "tool_paths.h"

namespace {

// Each INPUT with the OUTPUT it is written to; with -o, the input's name in
// DIR. Returns -1 to go on, or the exit status of a usage error.
int NameRuns(const Options& options, std::vector<std::pair<std::string, std::string>>* runs) {
    if (!options.run.batch) {
        runs->emplace_back(options.paths[0], options.paths[1]);
        return -1;
    }
    std::set<std::string> outputs;
    const std::string dir = WithSeparator(options.output_dir);
    for (const std::string& input : options.paths) {
        std::string name = BaseName(input);
        if (options.run.format != nullptr) name = WithFormatExtension(name, *options.run.format);
        if (name.empty() || name == "." || name == "..") {
            return UsageError("'" + Printable(input) + "' does not name a file");
        }
        if (!outputs.insert(name).second) {
            return UsageError("two inputs would both be written to " + Printable(dir + name));
        }
        runs->emplace_back(input, dir + name);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0) return status;
    status = CheckArguments(&options);
    if (status >= 0) return status;
    std::vector<std::pair<std::string, std::string>> runs;  // input, output
    status = NameRuns(options, &runs);
    if (status >= 0) return status;

    if (options.make_output_dir) {
        std::string error;
        if (!MakeDirectory(options.output_dir, &error) && !IsDirectory(options.output_dir)) {
            FileError(Printable(options.output_dir), "cannot create the folder (" + error + ")");
            return kExitFailure;
        }
        if (options.run.verbose) {
            SayToStderr("qz-noise: " + Printable(options.output_dir) + ": folder created\n");
        }
    }
    InstallSignalCleanup();
    const std::string* settings_dir = options.has_settings_dir ? &options.settings_dir : nullptr;
    const int32_t jobs = options.jobs > 0 ? options.jobs : ProcessorCount();
    // The threads beside this one, for files and bands alike.
    ThreadBudget budget;
    InitThreadBudget(&budget, jobs - 1);
    // What every file's run has in common.
    FileRun common;
    common.choices = &options.run;
    common.settings = ResolveRunSettings(settings_dir, options.overrides);
    common.show_progress = !options.quiet && StderrIsTerminal();
    common.budget = &budget;
    std::atomic<bool> all_done{true};
    if (options.continue_sequence) {
        // Each file continues the random sequence where the file before left
        // it (a file that could not be read takes no numbers from it), so the
        // files run one after another, each on every thread.
        uint32_t state = options.seed;
        common.sequence_goes_on = true;
        for (const auto& names : runs) {
            FileRun run = common;
            run.input = names.first;
            run.output = names.second;
            run.state = &state;
            if (!RunFile(run)) all_done = false;
        }
        return all_done ? kExitOk : kExitFailure;
    }
    // Each file starts from the seed, so files are independent and run at
    // once, each taking the next file not yet taken.
    std::atomic<size_t> next{0};
    FileMessages messages;
    InitFileMessages(&messages, runs.size());
    const bool in_order = runs.size() > 1 && jobs > 1;
    auto work = [&]() {
        for (size_t i = next++; i < runs.size(); i = next++) {
            if (in_order) SpeakForFile(&messages, i);
            uint32_t state = options.seed;
            bool done = false;
            try {
                FileRun run = common;
                run.input = runs[i].first;
                run.output = runs[i].second;
                run.state = &state;
                done = RunFile(run);
            } catch (const std::bad_alloc&) {
                FileError(DisplayName(runs[i].first, false), kOutOfMemory);
            }
            if (!done) all_done = false;
            if (in_order) FileFinished();
        }
    };
    std::vector<std::thread> helpers;
    if (in_order) {
        const int32_t wanted = static_cast<int32_t>(
            std::min<size_t>(runs.size() - 1, static_cast<size_t>(jobs - 1)));
        const int32_t taken = TakeThreads(&budget, wanted);
        // Outputs are created on several threads now: a signal waits for
        // any being created to be named, wherever it is.
        TakeTerminatingSignalsOnAThreadOfTheirOwn();
        for (int32_t k = 0; k < taken; ++k) {
            try {
                // A helper gives its thread back once no file is left, for
                // the bands of the files still running.
                helpers.emplace_back([&]() {
                    work();
                    ReturnThreads(&budget, 1);
                });
            } catch (const std::system_error&) {
                ReturnThreads(&budget, taken - k);
                break;
            }
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return all_done ? kExitOk : kExitFailure;
}
