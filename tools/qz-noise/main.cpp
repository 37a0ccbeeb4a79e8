// qz-noise: the noise filter on image files, without the host application.
// Exit status: 0 done, 1 a file could not be read, processed or written (and
// no output was left for it), 2 a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "image.h"
#include "noise.h"
#include "progress_bar.h"
#include "run_image.h"
#include "run_settings.h"
#include "settings.h"
#include "tool_files.h"

#ifndef QZ_NOISE_VERSION
#define QZ_NOISE_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: qz-noise [options] INPUT OUTPUT\n"
    "       qz-noise [options] -o DIR INPUT...\n";

// The help, with the kinds of noise and the formats between its parts.
constexpr char kHelpBeforeModes[] =
    "\n"
    "Adds random noise to an image with the QZ_NOISE filter's own run: the same\n"
    "pixels as the filter gives in the host application.\n"
    "\n"
    "Options:\n"
    "  --settings-dir DIR   take strength and kind of noise from the filter's\n"
    "                       settings file DIR/qz_noise.dat (without this option:\n"
    "                       strength 50, standard noise)\n"
    "  --strength N         noise strength, 1 to 100; overrides the settings file\n"
    "  --mode MODE          the kind of noise; overrides the settings file:\n";
constexpr char kHelpAfterModes[] =
    "      --list-modes     list each kind of noise as its settings value and name\n"
    "  -o, --output-dir DIR process every INPUT, each as a run of its own, writing\n"
    "                       it to DIR under the input's file name\n"
    "  --format FORMAT      write FORMAT (see Formats below) whatever the output's\n"
    "                       name (with -o the outputs take its extension)\n"
    "      --list-formats   list each format as its name and file extensions\n"
    "  --quality Q          JPEG output quality, 1 to 100 (default 90); with WebP\n"
    "                       output, lossy WebP at that quality (default lossless)\n"
    "  --strip              drop the metadata (ICC profile, Exif, XMP, resolution,\n"
    "                       comments and text) instead of keeping it\n"
    "  --max-pixels N       refuse images of more than N pixels (default 100000000)\n"
    "  --max-memory MIB     refuse input files and images that need more than MIB\n"
    "                       MiB of memory (default 2048)\n"
    "  -q, --quiet          no progress bar (it is shown only on a terminal anyway)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n";

constexpr char kHelpFiles[] =
    "The output is written to a temporary file beside it and renamed into place\n"
    "when complete; on any error no output is left. The input is only read, so\n"
    "OUTPUT may name INPUT.\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be read, processed or written;\n"
    "2 usage error.\n";

// "standard or brightness", as many as there are kinds.
std::string ModeNames() {
    std::string names;
    for (int32_t i = 0; i < kNoiseKindCount; ++i) {
        if (i > 0) names += i + 1 == kNoiseKindCount ? " or " : ", ";
        names += kNoiseKinds[i].name;
    }
    return names;
}

// The formats part of --help, from the registry.
void PrintFormats() {
    std::printf("Formats: an input's format is recognised from its content, the output's\n"
                "from its extension; --format takes the name or an extension.\n");
    std::string no_alpha;
    for (const ImageFormat& format : ImageFormats()) {
        std::string extensions;
        for (const char* ext : format.extensions) {
            if (ext != nullptr) extensions += std::string(extensions.empty() ? "" : " ") + "." + ext;
        }
        std::printf("  %-5s %s\n", format.name, extensions.c_str());
        const char* line = format.help;
        while (*line != '\0') {
            const char* end = std::strchr(line, '\n');
            const size_t length = end == nullptr ? std::strlen(line) : static_cast<size_t>(end - line);
            std::printf("        %.*s\n", static_cast<int>(length), line);
            line += length + (end == nullptr ? 0 : 1);
        }
        if (!format.storage.alpha) {
            no_alpha += std::string(no_alpha.empty() ? "" : " and ") + format.label;
        }
    }
    if (!no_alpha.empty()) std::printf("%s output drop alpha.\n", no_alpha.c_str());
    std::printf(
        "Gray and palette images are processed as 24-bit colour, and written as\n"
        "colour. Gamma and colour profiles are not applied to the pixels; the\n"
        "metadata is kept wherever the output's format can hold it: the ICC\n"
        "profile (PNG, JPEG, TIFF, WebP), the resolution (PNG, JPEG, BMP, TIFF),\n"
        "Exif (PNG, JPEG, WebP; its orientation set to 1 when the image was\n"
        "turned), XMP (PNG, JPEG, TIFF, WebP), PNG text and colour-space chunks\n"
        "and JPEG comments. A damaged block is dropped with a warning.\n\n");
}

void PrintHelp() {
    std::fputs(kUsage, stdout);
    std::fputs(kHelpBeforeModes, stdout);
    for (const NoiseKind& kind : kNoiseKinds) {
        std::printf("                         %-11s %s\n", kind.name, kind.description);
    }
    std::fputs(kHelpAfterModes, stdout);
    PrintFormats();
    std::fputs(kHelpFiles, stdout);
}

struct Options {
    bool has_settings_dir = false;
    std::string settings_dir;
    SettingsOverrides overrides;
    bool batch = false;
    std::string output_dir;
    const ImageFormat* format = nullptr;  // --format; null: from the output's name
    EncodeOptions encode;
    DecodeLimits limits;
    bool quiet = false;
    bool strip = false;
    std::vector<std::string> paths;
};

// A file name fit for a one-line message: control characters shown as '?'.
std::string Printable(const std::string& name) {
    std::string text = name;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "qz-noise: %s\n%sTry 'qz-noise --help' for more information.\n",
                 message.c_str(), kUsage);
    return kExitUsage;
}

void FileError(const std::string& file, const std::string& problem) {
    EndProgressLine();
    std::fprintf(stderr, "qz-noise: %s: %s\n", Printable(file).c_str(), problem.c_str());
}

// A whole decimal number within [low, high], nothing else around it.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns -1 to go on, or the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            options->paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            PrintHelp();
            return kExitOk;
        }
        if (arg == "--list-formats") {
            for (const ImageFormat& format : ImageFormats()) {
                std::printf("%s", format.name);
                for (const char* ext : format.extensions) {
                    if (ext != nullptr) std::printf(" %s", ext);
                }
                std::printf("\n");
            }
            return kExitOk;
        }
        if (arg == "--list-modes") {
            for (const NoiseKind& kind : kNoiseKinds) std::printf("%d %s\n", kind.mode, kind.name);
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("qz-noise %s\n", QZ_NOISE_VERSION);
            return kExitOk;
        }
        if (arg == "-q" || arg == "--quiet") {
            options->quiet = true;
            continue;
        }
        if (arg == "--strip") {
            options->strip = true;
            continue;
        }
        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string name = arg;
        std::string value;
        bool has_value = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        static const char* const kValued[] = {"--settings-dir", "--strength", "--mode",
                                              "-o",             "--output-dir", "--format",
                                              "--quality",      "--max-pixels", "--max-memory"};
        bool known = false;
        for (const char* option : kValued) known = known || name == option;
        if (!known) return UsageError("unknown option '" + Printable(name) + "'");
        if (!has_value) {
            if (i + 1 >= argc) return UsageError("option " + name + " needs a value");
            value = argv[++i];
        }
        uint64_t number = 0;
        if (name == "--settings-dir") {
            options->has_settings_dir = true;
            options->settings_dir = value;
        } else if (name == "--strength") {
            if (!ParseNumber(value, 1, 100, &number)) {
                return UsageError("--strength takes a whole number from 1 to 100, not '" +
                                  Printable(value) + "'");
            }
            options->overrides.has_strength = true;
            options->overrides.strength = static_cast<int32_t>(number);
        } else if (name == "--mode") {
            const NoiseKind* kind = FindNoiseKindByName(value.c_str());
            if (kind == nullptr) {
                return UsageError("--mode takes " + ModeNames() + ", not '" + Printable(value) +
                                  "'");
            }
            options->overrides.has_mode = true;
            options->overrides.mode = kind->mode;
        } else if (name == "-o" || name == "--output-dir") {
            options->batch = true;
            options->output_dir = value;
        } else if (name == "--format") {
            options->format = FindFormat(value);
            if (options->format == nullptr) {
                return UsageError("--format takes " + FormatNames() + ", not '" +
                                  Printable(value) + "'");
            }
        } else if (name == "--quality") {
            if (!ParseNumber(value, 1, 100, &number)) {
                return UsageError("--quality takes a whole number from 1 to 100, not '" +
                                  Printable(value) + "'");
            }
            options->encode.jpeg_quality = static_cast<int32_t>(number);
            options->encode.webp_quality = static_cast<int32_t>(number);
        } else if (name == "--max-pixels") {
            if (!ParseNumber(value, 1, uint64_t{1} << 62, &number)) {
                return UsageError("--max-pixels takes a positive whole number, not '" +
                                  Printable(value) + "'");
            }
            options->limits.max_pixels = number;
        } else if (name == "--max-memory") {
            if (!ParseNumber(value, 1, uint64_t{1} << 40, &number)) {
                return UsageError("--max-memory takes a positive whole number of MiB, not '" +
                                  Printable(value) + "'");
            }
            options->limits.max_bytes = number << 20;
        }
    }
    return -1;
}

// The checks that need no file read; returns -1 to go on.
int CheckArguments(Options* options) {
    if (options->batch) {
        if (options->paths.empty()) return UsageError("no INPUT given");
        if (!IsDirectory(options->output_dir)) {
            return UsageError("output directory '" + Printable(options->output_dir) +
                              "' is not a directory");
        }
    } else if (options->paths.size() != 2) {
        return UsageError(options->paths.size() < 2 ? "INPUT and OUTPUT are needed"
                                                    : "too many files (use -o DIR for a batch)");
    } else if (options->format == nullptr && FormatForFileName(options->paths[1]) == nullptr) {
        return UsageError("cannot tell the format of '" + Printable(options->paths[1]) +
                          "' from its name (use " + FormatExtensions() + ", or --format)");
    }
    if (options->has_settings_dir) {
        const std::string dir = WithSeparator(options->settings_dir);
        if (dir.size() > static_cast<size_t>(kMaxSettingsDirLength)) {
            return UsageError("settings directory '" + Printable(options->settings_dir) +
                              "' is too long (at most " +
                              std::to_string(kMaxSettingsDirLength - 1) + " bytes)");
        }
        if (!IsDirectory(options->settings_dir)) {
            return UsageError("settings directory '" + Printable(options->settings_dir) +
                              "' is not a directory");
        }
    }
    return -1;
}

// A file that passes the limits can still need more memory than the process
// may take (ulimit -v, a busy machine): that is an error of the file's, not
// the end of the batch.
constexpr char kOutOfMemory[] = "out of memory";

// A stream that starts as no image does is not read to its end (or to the
// limit) only to be refused.
bool StartsAsAnImage(const uint8_t* data, size_t size) {
    for (const ImageFormat& format : ImageFormats()) {
        if (format.signature(data, size) != SignatureMatch::kNo) return true;
    }
    return false;
}

// The file's bytes count against --max-memory together with what decoding
// them takes; they are freed before the picture is filtered.
bool ReadInput(const std::string& input, const Options& options, Image* image) {
    std::string error;
    try {
        FileBytes bytes;
        if (ReadFileBytes(input, options.limits.max_bytes, &bytes, &error, StartsAsAnImage) &&
            ReadImage(bytes.data, bytes.size, options.limits, image, &error)) {
            if (options.strip) {
                image->metadata = ImageMetadata{};
            } else {
                for (const std::string& warning : image->metadata.warnings) {
                    FileError(input, "warning: " + warning);
                }
            }
            return true;
        }
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    FileError(input, error);
    return false;
}

// The encoder's bytes go to the new file as they come.
struct FileSink {
    ByteSink sink;
    ReplacingFile* file;
};

bool WriteToFile(ByteSink* sink, const uint8_t* data, size_t size) {
    return WriteReplacing(reinterpret_cast<FileSink*>(sink)->file, data, size);
}

bool WriteOutput(const Image& image, const std::string& output, const ImageFormat& format,
                 const Options& options) {
    std::string error;
    ReplacingFile file;
    bool begun = false;
    try {
        begun = BeginReplacing(output, &file, &error);
        FileSink sink{{WriteToFile}, &file};
        if (begun && WriteImage(image, format, options.encode, &sink.sink, &error)) {
            begun = false;
            if (CommitReplacing(&file, &error)) return true;
        } else if (begun && error.empty()) {
            // The file refused the bytes: committing removes it and says why.
            begun = false;
            CommitReplacing(&file, &error);
        }
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    if (begun) AbortReplacing(&file);
    FileError(output, error);
    return false;
}

// One run: read, filter, write. False when the file got an error message.
bool ProcessFile(const std::string& input, const std::string& output, const Options& options,
                 NoiseSettings settings, bool show_progress) {
    const ImageFormat* format = options.format != nullptr ? options.format : FormatForFileName(output);
    if (format == nullptr) {
        FileError(output, "cannot tell the output format from the name (use " +
                              FormatExtensions() + ", or --format)");
        return false;
    }
    Image image;
    if (!ReadInput(input, options, &image)) return false;

    const std::string label = Printable(BaseName(input));
    ProgressBar bar;
    InitProgressBar(&bar, label.c_str());
    if (RunFilterOnImage(&image, settings, show_progress ? &bar.sink : nullptr) != 1) {
        FileError(input, "the filter could not run (out of memory)");
        return false;
    }
    Options writing = options;
    if (show_progress) writing.encode.progress = &bar.write;
    if (!WriteOutput(image, output, *format, writing)) return false;
    if (show_progress) FinishProgressBar(&bar);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0) return status;
    status = CheckArguments(&options);
    if (status >= 0) return status;

    std::vector<std::pair<std::string, std::string>> runs;  // input, output
    if (options.batch) {
        std::set<std::string> outputs;
        const std::string dir = WithSeparator(options.output_dir);
        for (const std::string& input : options.paths) {
            std::string name = BaseName(input);
            if (options.format != nullptr) name = WithFormatExtension(name, *options.format);
            if (name.empty() || name == "." || name == "..") {
                return UsageError("'" + Printable(input) + "' does not name a file");
            }
            if (!outputs.insert(name).second) {
                return UsageError("two inputs would both be written to " + Printable(dir + name));
            }
            runs.emplace_back(input, dir + name);
        }
    } else {
        runs.emplace_back(options.paths[0], options.paths[1]);
    }

    InstallSignalCleanup();
    const std::string* settings_dir = options.has_settings_dir ? &options.settings_dir : nullptr;
    const NoiseSettings settings = ResolveRunSettings(settings_dir, options.overrides);
    const bool show_progress = !options.quiet && StderrIsTerminal();
    bool all_done = true;
    for (const auto& run : runs) {
        all_done = ProcessFile(run.first, run.second, options, settings, show_progress) && all_done;
    }
    return all_done ? kExitOk : kExitFailure;
}
