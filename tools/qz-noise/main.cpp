// qz-noise: the noise filter on image files, without the host application.
// Exit status: 0 done, 1 a file could not be read, processed or written (and
// no output was left for it), 2 a usage error.
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_messages.h"
#include "image.h"
#include "noise.h"
#include "progress_bar.h"
#include "run_bands.h"
#include "run_settings.h"
#include "settings.h"
#include "stream_run.h"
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
    "  -j, --jobs N         run on N threads in all: with -o, N files at once, and\n"
    "                       each picture's noise and PNG compression on the\n"
    "                       threads left (default: the number of processors)\n"
    "  --quality Q          JPEG output quality, 1 to 100 (default 90); with WebP\n"
    "                       output, lossy WebP at that quality (default lossless)\n"
    "  --compression N      PNG output compression, 0 (none, fastest) to 9\n"
    "                       (smallest, slowest; default 6)\n"
    "  --strip              drop the metadata (ICC profile, Exif, XMP, resolution,\n"
    "                       comments and text) instead of keeping it\n"
    "  --seed N             the random state each run starts from, 0 to 4294967295\n"
    "                       (default 1, as the filter's first run on a thread);\n"
    "                       the same input, options and seed give the same pixels\n"
    "      --continue-sequence\n"
    "                       in a batch, each file continues the random sequence\n"
    "                       where the one before left it, instead of starting\n"
    "                       again from the seed\n"
    "  --max-pixels N       refuse pictures of more than N pixels that must be held\n"
    "                       whole (default 100000000); streamed ones may be larger\n"
    "  --max-memory MIB     refuse input files and images that need more than MIB\n"
    "                       MiB of memory (default 2048)\n"
    "  -q, --quiet          no progress bar (it is shown only on a terminal anyway)\n"
    "  -v, --verbose        one line per file on standard error: input, output,\n"
    "                       size, kind of noise, strength, seed, kernel and time\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n";

constexpr char kHelpFiles[] =
    "The output is written to a temporary file beside it and renamed into place\n"
    "when complete; on any error no output is left. The input is only read, so\n"
    "OUTPUT may name INPUT. An OUTPUT that is a symbolic link stays one: the file\n"
    "it points to is replaced. An existing OUTPUT keeps its permissions (and its\n"
    "owner and group where the tool may set them). An OUTPUT that is no regular\n"
    "file (a FIFO, /dev/stdout, a device) is written in place as a stream; if\n"
    "writing fails part way, what it took cannot be taken back. INPUT may be a\n"
    "FIFO or a device too, read to its end within --max-memory; opening a FIFO\n"
    "waits for its writer.\n"
    "An INPUT of '-' is standard input, an OUTPUT of '-' standard output (with\n"
    "--format). The progress bar and messages go to standard error only.\n"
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

// Standard output that could not take --help or --version (a full disk,
// a closed pipe) is an error like any other write.
int FinishStandardOutput(const char* what) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
    std::string reason = errno != 0 ? std::strerror(errno) : "write error";
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::fprintf(stderr, "qz-noise: cannot write the %s (%s)\n", what, reason.c_str());
    return kExitFailure;
}

int PrintHelp() {
    std::fputs(kUsage, stdout);
    std::fputs(kHelpBeforeModes, stdout);
    for (const NoiseKind& kind : kNoiseKinds) {
        std::printf("                         %-11s %s\n", kind.name, kind.description);
    }
    std::fputs(kHelpAfterModes, stdout);
    PrintFormats();
    std::fputs(kHelpFiles, stdout);
    return FinishStandardOutput("help");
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
    uint32_t seed = kNoiseRandomSeed;
    bool continue_sequence = false;
    bool quiet = false;
    bool strip = false;  // --strip: no metadata goes to the output
    bool verbose = false;
    int32_t jobs = 0;  // -j; 0: one per processor
    std::vector<std::string> paths;
};

// "-" as INPUT or OUTPUT: standard input or output.
constexpr char kStandardStream[] = "-";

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

// The name messages use for a file; "-" is a stream.
std::string DisplayName(const std::string& file, bool output) {
    if (file == kStandardStream) return output ? "standard output" : "standard input";
    return Printable(file);
}

void FileError(const std::string& file, const std::string& problem) {
    EndProgressLine();
    SayToStderr("qz-noise: " + file + ": " + problem + "\n");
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

// --- the command line ---------------------------------------------------------

// Values of the options that have no short form.
enum LongOnly : int {
    kOptSettingsDir = 256,
    kOptStrength,
    kOptMode,
    kOptListModes,
    kOptListFormats,
    kOptFormat,
    kOptQuality,
    kOptCompression,
    kOptMaxPixels,
    kOptMaxMemory,
    kOptSeed,
    kOptContinueSequence,
    kOptStrip,
    kOptVersion,
};

constexpr char kShortOptions[] = ":hj:o:qv";
const option kLongOptions[] = {
    {"settings-dir", required_argument, nullptr, kOptSettingsDir},
    {"strength", required_argument, nullptr, kOptStrength},
    {"mode", required_argument, nullptr, kOptMode},
    {"list-modes", no_argument, nullptr, kOptListModes},
    {"output-dir", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, kOptFormat},
    {"list-formats", no_argument, nullptr, kOptListFormats},
    {"jobs", required_argument, nullptr, 'j'},
    {"quality", required_argument, nullptr, kOptQuality},
    {"compression", required_argument, nullptr, kOptCompression},
    {"max-pixels", required_argument, nullptr, kOptMaxPixels},
    {"max-memory", required_argument, nullptr, kOptMaxMemory},
    {"seed", required_argument, nullptr, kOptSeed},
    {"continue-sequence", no_argument, nullptr, kOptContinueSequence},
    {"strip", no_argument, nullptr, kOptStrip},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// Edits (insertions, deletions, changes and swaps of neighbours) between
// two words: how far a mistyped option is from a known one.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known option nearest to `word` (without its dashes), when it is close
// enough to be what was meant; else null.
const option* NearestOption(const std::string& word) {
    const option* nearest = nullptr;
    size_t best = SIZE_MAX;
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        const size_t distance = EditDistance(word, o->name);
        if (distance < best) {
            best = distance;
            nearest = o;
        }
    }
    const bool close = nearest != nullptr && word.size() > 1 &&
                       (best <= 2 || best * 3 <= std::strlen(nearest->name));
    return close ? nearest : nullptr;
}

// The message for an argument getopt_long refused: `arg` is the element it
// stopped at; `letter` the short option it could not take, or 0.
std::string RefusedOption(const std::string& arg, int letter) {
    const bool long_form = arg.compare(0, 2, "--") == 0;
    const std::string word = arg.substr(long_form ? 2 : 1, arg.find('=') - (long_form ? 2 : 1));
    const std::string shown = Printable(long_form ? "--" + word : arg);
    if (long_form) {
        std::string names;
        int32_t matches = 0;
        for (const option* o = kLongOptions; o->name != nullptr; ++o) {
            const std::string name = o->name;
            if (name == word && o->has_arg == no_argument) {
                return "option '--" + name + "' takes no value";
            }
            if (!word.empty() && name.compare(0, word.size(), word) == 0) {
                names += (matches++ > 0 ? ", --" : "--") + name;
            }
        }
        if (matches > 1) return "option '" + shown + "' is ambiguous (" + names + ")";
    }
    // A long name after one dash (-strength) is the commonest slip; a bundle
    // of letters (-qx) has only the one unknown.
    const option* nearest = NearestOption(word);
    if (!long_form && nearest == nullptr && letter != 0) {
        return "unknown option '-" + Printable(std::string(1, static_cast<char>(letter))) + "'";
    }
    std::string message = "unknown option '" + shown + "'";
    if (nearest != nullptr) message += std::string(" (did you mean --") + nearest->name + "?)";
    return message;
}

// The element of argv getopt_long stopped at. A long option has always been
// passed whole; a short one may sit inside a bundle that optind has left or not.
std::string RefusedArgument(int argc, char** argv, int letter) {
    const std::string last = argv[optind - 1];
    if (last.compare(0, 2, "--") == 0 || letter == 0) return last;
    for (int i : {optind, optind - 1}) {
        if (i > 0 && i < argc && argv[i][0] == '-' && argv[i][1] != '-' &&
            std::strchr(argv[i] + 1, letter) != nullptr) {
            return argv[i];
        }
    }
    return std::string("-") + static_cast<char>(letter);
}

// Returns -1 to go on, or the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
    opterr = 0;  // our own messages
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        if (c == '?') return UsageError(RefusedOption(RefusedArgument(argc, argv, optopt), optopt));
        if (c == ':') {
            const std::string arg = argv[optind - 1];
            const std::string name =
                arg.compare(0, 2, "--") == 0 ? arg : std::string("-") + static_cast<char>(optopt);
            return UsageError("option " + Printable(name) + " needs a value");
        }
        const std::string value = optarg != nullptr ? optarg : "";
        uint64_t number = 0;
        switch (c) {
            case 'h': return PrintHelp();
            case kOptVersion:
                std::printf("qz-noise %s\n", QZ_NOISE_VERSION);
                return FinishStandardOutput("version");
            case kOptListModes:
                for (const NoiseKind& kind : kNoiseKinds) std::printf("%d %s\n", kind.mode, kind.name);
                return FinishStandardOutput("list of modes");
            case kOptListFormats:
                for (const ImageFormat& format : ImageFormats()) {
                    std::printf("%s", format.name);
                    for (const char* ext : format.extensions) {
                        if (ext != nullptr) std::printf(" %s", ext);
                    }
                    std::printf("\n");
                }
                return FinishStandardOutput("list of formats");
            case 'q': options->quiet = true; break;
            case 'v': options->verbose = true; break;
            case kOptContinueSequence: options->continue_sequence = true; break;
            case kOptStrip: options->strip = true; break;
            case kOptSettingsDir:
                options->has_settings_dir = true;
                options->settings_dir = value;
                break;
            case kOptStrength:
                if (!ParseNumber(value, 1, 100, &number)) {
                    return UsageError("--strength takes a whole number from 1 to 100, not '" +
                                      Printable(value) + "'");
                }
                options->overrides.has_strength = true;
                options->overrides.strength = static_cast<int32_t>(number);
                break;
            case kOptMode: {
                const NoiseKind* kind = FindNoiseKindByName(value.c_str());
                if (kind == nullptr) {
                    return UsageError("--mode takes " + ModeNames() + ", not '" +
                                      Printable(value) + "'");
                }
                options->overrides.has_mode = true;
                options->overrides.mode = kind->mode;
                break;
            }
            case 'o':
                options->batch = true;
                options->output_dir = value;
                break;
            case kOptFormat:
                options->format = FindFormat(value);
                if (options->format == nullptr) {
                    return UsageError("--format takes " + FormatNames() + ", not '" +
                                      Printable(value) + "'");
                }
                if (!CanWrite(*options->format)) return UsageError("--format: " + ReadOnlyReason(*options->format));
                break;
            case 'j':
                if (!ParseNumber(value, 1, kMaxOutputsAtOnce, &number)) {
                    return UsageError("--jobs takes a whole number of threads from 1 to " +
                                      std::to_string(kMaxOutputsAtOnce) + ", not '" +
                                      Printable(value) + "'");
                }
                options->jobs = static_cast<int32_t>(number);
                break;
            case kOptQuality:
                if (!ParseNumber(value, 1, 100, &number)) {
                    return UsageError("--quality takes a whole number from 1 to 100, not '" +
                                      Printable(value) + "'");
                }
                options->encode.jpeg_quality = static_cast<int32_t>(number);
                options->encode.webp_quality = static_cast<int32_t>(number);
                options->encode.lossy_quality = static_cast<int32_t>(number);
                break;
            case kOptCompression:
                if (!ParseNumber(value, 0, 9, &number)) {
                    return UsageError("--compression takes a whole number from 0 to 9, not '" +
                                      Printable(value) + "'");
                }
                options->encode.png_compression = static_cast<int32_t>(number);
                break;
            case kOptMaxPixels:
                if (!ParseNumber(value, 1, uint64_t{1} << 62, &number)) {
                    return UsageError("--max-pixels takes a positive whole number, not '" +
                                      Printable(value) + "'");
                }
                options->limits.max_pixels = number;
                break;
            case kOptMaxMemory:
                if (!ParseNumber(value, 1, uint64_t{1} << 40, &number)) {
                    return UsageError("--max-memory takes a positive whole number of MiB, not '" +
                                      Printable(value) + "'");
                }
                options->limits.max_bytes = number << 20;
                break;
            case kOptSeed:
                if (!ParseNumber(value, 0, UINT32_MAX, &number)) {
                    return UsageError("--seed takes a whole number from 0 to 4294967295, not '" +
                                      Printable(value) + "'");
                }
                options->seed = static_cast<uint32_t>(number);
                break;
            default: return UsageError("unknown option");
        }
    }
    for (int i = optind; i < argc; ++i) options->paths.push_back(argv[i]);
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
        for (const std::string& path : options->paths) {
            if (path == kStandardStream) {
                return UsageError("standard input ('-') has no name to write under in DIR; "
                                  "give it as INPUT OUTPUT");
            }
        }
    } else if (options->paths.size() != 2) {
        return UsageError(options->paths.size() < 2 ? "INPUT and OUTPUT are needed"
                                                    : "too many files (use -o DIR for a batch)");
    } else if (options->format == nullptr && options->paths[1] == kStandardStream) {
        return UsageError("standard output ('-') needs --format");
    } else if (options->format == nullptr && !IsDirectory(options->paths[1]) &&
               FormatForFileName(options->paths[1]) == nullptr) {
        return UsageError("cannot tell the format of '" + Printable(options->paths[1]) +
                          "' from its name (use " + FormatExtensions() + ", or --format)");
    } else if (options->format == nullptr && !IsDirectory(options->paths[1]) &&
               !CanWrite(*FormatForFileName(options->paths[1]))) {
        return UsageError(Printable(options->paths[1]) + ": " +
                          ReadOnlyReason(*FormatForFileName(options->paths[1])));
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

// --- one run ---------------------------------------------------------------------

// A file that passes the limits can still need more memory than the process
// may take (ulimit -v, a busy machine): that is an error of the file's, not
// the end of the batch.
constexpr char kOutOfMemory[] = "out of memory";

// Threads beside a file's own that fault in its picture, when free; more
// gain nothing on memory shared by all.
constexpr int32_t kPictureHelpers = 7;

// A stream that starts as no image does is not read to its end (or to the
// limit) only to be refused.
bool StartsAsAnImage(const uint8_t* data, size_t size) {
    for (const ImageFormat& format : ImageFormats()) {
        if (format.signature(data, size) != SignatureMatch::kNo) return true;
    }
    return false;
}

// The input's bytes, read or mapped; false when it got an error message.
bool ReadInputBytes(const std::string& input, const Options& options, FileBytes* bytes) {
    std::string error;
    try {
        const uint64_t limit = options.limits.max_bytes;
        const bool read = input == kStandardStream
                              ? ReadStandardInput(limit, bytes, &error, StartsAsAnImage)
                              : ReadFileBytes(input, limit, bytes, &error, StartsAsAnImage);
        if (read) return true;
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    FileError(DisplayName(input, false), error);
    return false;
}

// What a reader says of the metadata it dropped, unless it is all dropped.
void TakeMetadata(const std::string& input, const Options& options, ImageMetadata* metadata) {
    if (options.strip) {
        *metadata = ImageMetadata{};
        return;
    }
    for (const std::string& warning : metadata->warnings) {
        FileError(DisplayName(input, false), "warning: " + warning);
    }
}

// The whole picture from the file's bytes, which count against --max-memory
// together with what decoding them takes. `bar`, when not null, follows the
// decoding, its stages set for the input's format and `output`.
bool DecodeWhole(const std::string& input, const Options& options, const FileBytes& bytes,
                 DecodeLimits limits, const ImageFormat& output, ProgressBar* bar, Image* image) {
    std::string error;
    try {
        const ImageFormat* format = DetectFormat(bytes.data, bytes.size);
        if (bar != nullptr && format != nullptr) {
            SetProgressStages(bar, *format, output);
            limits.progress = &bar->read;
        }
        const bool decoded = ReadImage(bytes.data, bytes.size, limits, image, &error);
        if (FileChangedWhileRead(bytes)) {
            error = "the file was cut short while it was read";
        } else if (decoded) {
            TakeMetadata(input, options, &image->metadata);
            return true;
        }
    } catch (const std::bad_alloc&) {
        error = kOutOfMemory;
    }
    FileError(DisplayName(input, false), error);
    return false;
}

// A stream that took part of the picture before failing keeps it: say so.
std::string WithStreamNote(const OutputTarget& target, const std::string& error) {
    if (!target.stream || target.sent == 0) return error;
    return error + "; " + std::to_string(target.sent) +
           " bytes had already gone out and cannot be taken back";
}

// The encoder's bytes go to the output as they come.
struct TargetSink {
    ByteSink sink;
    OutputTarget* target;
};

bool WriteToTarget(ByteSink* sink, const uint8_t* data, size_t size) {
    return WriteOutputBytes(reinterpret_cast<TargetSink*>(sink)->target, data, size);
}

bool WriteToTargetAt(ByteSink* sink, uint64_t offset, const uint8_t* data, size_t size) {
    return WriteOutputBytesAt(reinterpret_cast<TargetSink*>(sink)->target, offset, data, size);
}

// A new file can be written anywhere; a stream only front to back.
TargetSink SinkFor(OutputTarget* target) {
    return TargetSink{{WriteToTarget, target->stream ? nullptr : WriteToTargetAt}, target};
}

// The encoder's failure as the output's error; false.
bool EncodeFailed(OutputTarget* target, const std::string& output_name, const std::string& error) {
    if (target->write_error == 0 || !error.empty()) {
        const std::string message =
            WithStreamNote(*target, error.empty() ? "cannot encode the image" : error);
        AbandonOutput(target);
        FileError(output_name, message);
        return false;
    }
    // The target refused a write: committing says why.
    std::string reason;
    if (!CommitOutput(target, &reason)) FileError(output_name, WithStreamNote(*target, reason));
    return false;
}

// The decoder's view of the input's bytes: pages it is done with go.
struct FileRelease {
    InputRelease release;
    FileBytes* bytes;
};

void ReleaseBehind(InputRelease* self, uint64_t offset, uint64_t size) {
    ReleaseFileBytes(reinterpret_cast<FileRelease*>(self)->bytes, offset, size);
}

// False with the reason; a target that refused the bytes says why when
// committed, so the reason may be left empty then.
bool WriteEncoded(const Image& image, const ImageFormat& format, EncodeOptions encode,
                  WriteProgress* progress, OutputTarget* target, std::string* error) {
    try {
        TargetSink sink = SinkFor(target);
        encode.progress = progress;
        return WriteImage(image, format, encode, &sink.sink, error);
    } catch (const std::bad_alloc&) {
        *error = kOutOfMemory;
    }
    return false;
}

// What -v says of a file done.
void ReportRun(const std::string& input, const std::string& output, int32_t width,
               int32_t height, NoiseSettings settings, uint32_t seed, double seconds) {
    const NoiseKind* kind = FindNoiseKind(settings.mode);
    char line[160];
    std::snprintf(line, sizeof line, "%dx%d, %s noise, strength %d, seed %u, kernel %s, %.3f s\n",
                  static_cast<int>(width), static_cast<int>(height),
                  kind != nullptr ? kind->name : "no", static_cast<int>(settings.strength),
                  static_cast<unsigned>(seed), NoiseRowKernelName(), seconds);
    SayToStderr("qz-noise: " + DisplayName(input, false) + " -> " + DisplayName(output, true) +
                ": " + line);
}

// How a streamed run ended: done (the output still to be committed),
// failed with its message said, or not started because the input or the
// output must hold the picture whole.
enum class Streamed { kDone, kFailed, kWhole };

// Rows from the decoder through the filter to the encoder, a few blocks at
// a time: for a new file, which is only put in place once every row is in,
// so that a bad input never leaves part of a picture behind. *state is left
// as it was unless the run is done.
Streamed StreamFile(const std::string& input, const std::string& output_name,
                    FileBytes* bytes, const ImageFormat& in, const ImageFormat& out,
                    const Options& options, DecodeLimits limits, NoiseSettings settings,
                    uint32_t* state, ProgressBar* bar, OutputTarget* target, ThreadBudget* budget,
                    int32_t* width, int32_t* height) {
    const std::string input_name = DisplayName(input, false);
    StreamReports reports;
    InitStreamReports(&reports, bar != nullptr ? &bar->read : nullptr,
                      bar != nullptr ? &bar->sink : nullptr, bar != nullptr ? &bar->write : nullptr);
    if (bar != nullptr) SetProgressStages(bar, in, out);
    FileRelease release{{ReleaseBehind}, bytes};
    limits.progress = reports.read();
    limits.release = &release.release;
    // The bar starts at nothing, whether the decoder reports before its
    // first rows or not.
    ReportRowsRead(limits, 0, 1);
    // A mapped file's pages come and go as its rows do; bytes read into
    // memory are held to the end.
    if (!FileBytesMapped(*bytes)) limits.held_bytes += bytes->size;
    ImageHeader header;
    RowDecoder decoder;
    std::string error;
    const RowStream opened = in.open_decoder(bytes->data, bytes->size, limits, &header, &decoder, &error);
    if (opened == RowStream::kWhole) return Streamed::kWhole;
    if (opened == RowStream::kRows && header.orientation != 1) {
        // Turned upright, the picture's first row comes last.
        CloseDecoder(&decoder);
        return Streamed::kWhole;
    }
    // The ring of rows comes on top of what the decoder holds.
    bool unread = opened == RowStream::kFailed;
    if (FileChangedWhileRead(*bytes)) {
        unread = true;
        error = "the file was cut short while it was read";
    } else if (!unread) {
        const DecodeMemory held{0, header.held_bytes + StreamRingBytes(header.width, header.alpha)};
        unread = !CheckStreamedImageSize(static_cast<uint64_t>(header.width),
                                         static_cast<uint64_t>(header.height), held, limits, &error);
    }
    if (unread) {
        CloseDecoder(&decoder);
        AbandonOutput(target);
        FileError(input_name, error);
        return Streamed::kFailed;
    }
    TakeMetadata(input, options, &header.metadata);
    EncodeOptions encode = options.encode;
    encode.progress = reports.write();
    // Two threads for the stages beside this one, if free; the writer's
    // come out of what the budget has left, as in a whole run.
    const int32_t stage_threads = TakeThreads(budget, 2);
    const int32_t writers = TakeThreads(budget, static_cast<int32_t>(kMaxOutputsAtOnce));
    encode.threads = std::max(writers, 1);
    TargetSink sink = SinkFor(target);
    RowEncoder encoder;
    Streamed result = Streamed::kDone;
    try {
        const RowStream encoding = out.open_encoder(header, encode, &sink.sink, &encoder, &error);
        if (encoding == RowStream::kWhole) {
            result = Streamed::kWhole;
        } else if (encoding == RowStream::kFailed) {
            EncodeFailed(target, output_name, error);
            result = Streamed::kFailed;
        } else {
            const uint32_t before = *state;
            StreamStage failed = StreamStage::kNone;
            bool run = RunStreamed(&decoder, header, &encoder, settings, state, &reports,
                                   stage_threads, &failed, &error);
            if (FileChangedWhileRead(*bytes)) {
                run = false;
                failed = StreamStage::kRead;
                error = "the file was cut short while it was read";
            }
            if (!run) {
                *state = before;
                result = Streamed::kFailed;
                if (failed == StreamStage::kRead) {
                    AbandonOutput(target);
                    FileError(input_name, error);
                } else {
                    EncodeFailed(target, output_name, error);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        AbandonOutput(target);
        FileError(input_name, kOutOfMemory);
        result = Streamed::kFailed;
    }
    CloseEncoder(&encoder);
    CloseDecoder(&decoder);
    ReturnThreads(budget, writers + stage_threads);
    *width = header.width;
    *height = header.height;
    return result;
}

// One run: read, filter, write, drawing from *state. False when the file got
// an error message.
bool ProcessFile(const std::string& input, const std::string& output, const Options& options,
                 NoiseSettings settings, uint32_t* state, bool show_progress,
                 ThreadBudget* budget) {
    const auto start = std::chrono::steady_clock::now();
    const std::string output_name = DisplayName(output, true);
    if (!options.batch && output != kStandardStream && IsDirectory(output)) {
        FileError(output_name, "is a directory (to write into it, use -o DIR)");
        return false;
    }
    const ImageFormat* format = options.format != nullptr ? options.format : FormatForFileName(output);
    if (format == nullptr) {
        // In a batch the name comes from the input: that is the file to rename.
        FileError(options.batch ? DisplayName(input, false) : output_name,
                  "cannot tell the output format from the name (use " + FormatExtensions() +
                      ", or --format)");
        return false;
    }
    if (!CanWrite(*format)) {
        FileError(options.batch ? DisplayName(input, false) : output_name,
                  ReadOnlyReason(*format) + " (use --format)");
        return false;
    }
    // The output is opened first, so that a reader waiting on a FIFO gets an
    // end of file, rather than waiting on, when the input turns out bad.
    OutputTarget target;
    std::string error;
    const bool opened = output == kStandardStream ? OpenStandardOutput(&target, &error)
                                                  : OpenOutput(output, &target, &error);
    if (!opened) {
        FileError(output_name, error);
        return false;
    }
    const std::string label = input == kStandardStream ? "standard input" : Printable(BaseName(input));
    ProgressBar bar;
    InitProgressBar(&bar, label.c_str());
    ProgressBar* const shown = show_progress ? &bar : nullptr;
    auto bytes = std::make_unique<FileBytes>();
    if (!ReadInputBytes(input, options, bytes.get())) {
        AbandonOutput(&target);
        return false;
    }
    const uint32_t seed = *state;
    int32_t width = 0;
    int32_t height = 0;
    // A new file is streamed where both formats allow it. A stream output
    // is not: what reaches it cannot be taken back, so it only gets a
    // picture read whole.
    const ImageFormat* in = DetectFormat(bytes->data, bytes->size);
    Streamed streamed = Streamed::kWhole;
    if (!target.stream && in != nullptr && in->open_decoder != nullptr &&
        format->open_encoder != nullptr) {
        streamed = StreamFile(input, output_name, bytes.get(), *in, *format, options, options.limits,
                              settings, state, shown, &target, budget, &width, &height);
        if (streamed == Streamed::kFailed) return false;
    }
    if (streamed == Streamed::kWhole) {
        // Threads free now help to fault in the fresh picture.
        DecodeLimits limits = options.limits;
        limits.helper_threads = TakeThreads(budget, kPictureHelpers);
        Image image;
        const bool read = DecodeWhole(input, options, *bytes, limits, *format, shown, &image);
        ReturnThreads(budget, limits.helper_threads);
        bytes.reset();
        if (!read) {
            AbandonOutput(&target);
            return false;
        }
        width = image.width;
        height = image.height;
        if (RunNoiseInBands(&image, settings, state, show_progress ? &bar.sink : nullptr, budget) !=
            1) {
            AbandonOutput(&target);
            FileError(DisplayName(input, false), "the filter could not run (out of memory)");
            return false;
        }
        // The writer's threads come out of the budget too: all that are free
        // for a lone file, what the others leave in a batch.
        EncodeOptions encode = options.encode;
        const int32_t writers = TakeThreads(budget, static_cast<int32_t>(kMaxOutputsAtOnce));
        encode.threads = std::max(writers, 1);
        const bool encoded = WriteEncoded(image, *format, encode,
                                          show_progress ? &bar.write : nullptr, &target, &error);
        ReturnThreads(budget, writers);
        if (!encoded) return EncodeFailed(&target, output_name, error);
    }
    bytes.reset();
    if (!CommitOutput(&target, &error)) {
        FileError(output_name, WithStreamNote(target, error));
        return false;
    }
    if (show_progress) FinishProgressBar(&bar);
    if (options.verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ReportRun(input, output, width, height, settings, seed, took.count());
    }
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
    const int32_t jobs = options.jobs > 0 ? options.jobs : ProcessorCount();
    // The threads beside this one, for files and bands alike.
    ThreadBudget budget;
    InitThreadBudget(&budget, jobs - 1);
    std::atomic<bool> all_done{true};
    if (options.continue_sequence) {
        // Each file continues the random sequence where the file before left
        // it (a file that could not be read takes no numbers from it), so the
        // files run one after another, each on every thread.
        uint32_t state = options.seed;
        for (const auto& run : runs) {
            if (!ProcessFile(run.first, run.second, options, settings, &state, show_progress,
                             &budget)) {
                all_done = false;
            }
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
                done = ProcessFile(runs[i].first, runs[i].second, options, settings, &state,
                                   show_progress, &budget);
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
