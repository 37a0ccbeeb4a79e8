// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_messages.h"
#include "noise.h"
#include "tool_files.h"
#include "tool_paths.h"

#ifndef QZ_NOISE_VERSION
// Used when the build passes no version of its own; --version then prints "qz-noise unknown".
#define QZ_NOISE_VERSION "unknown"
#endif

namespace {

// Shared by PrintHelp, which sends it to standard output, and UsageError, which sends it to
// standard error with its "Try" line straight after. It therefore has to end in a newline.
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
// The ranges and defaults here are plain text, not taken from the code: the limits that count are
// the ParseNumber calls in ParseArguments. A changed range has to be changed in both places, and
// in the error message beside the call.
constexpr char kHelpAfterModes[] =
    "      --list-modes     list each kind of noise as its settings value and name\n"
    "  -o, --output-dir DIR process every INPUT, each as a run of its own, writing\n"
    "                       it to DIR under the input's file name (DIR is created\n"
    "                       when the folder it is in exists)\n"
    "  -n, --no-clobber     leave an OUTPUT that exists as it is (-v says so): a\n"
    "                       batch run again does only what is left\n"
    "  -p, --preserve-timestamps\n"
    "                       give each output its input's modification and access\n"
    "                       times\n"
    "  --format FORMAT      write FORMAT (see Formats below) whatever the output's\n"
    "                       name (with -o the outputs take its extension)\n"
    "      --list-formats   list each format written as its name and extensions\n"
    "  -j, --jobs N         run on N threads in all: with -o, N files at once, and\n"
    "                       each picture's noise and PNG compression on the\n"
    "                       threads left (default: the number of processors)\n"
    "  --quality Q          JPEG output quality, 1 to 100 (default: a JPEG input's,\n"
    "                       as its tables show, else 90); with WebP, HEIC, AVIF\n"
    "                       or JPEG XL output, lossy at that quality (default\n"
    "                       lossless)\n"
    "  --sampling S         JPEG output chroma subsampling, 4:4:4, 4:2:2 or 4:2:0\n"
    "                       (default: a JPEG input's, else 4:2:0)\n"
    "  --page N             of a file of pages or frames (a multi-page TIFF, an\n"
    "                       animation), page N alone, counted from 0; without it\n"
    "                       every page, each continuing the random sequence, for\n"
    "                       an output that holds pages (TIFF, WebP)\n"
    "  --compression N      PNG output compression, 0 (none, fastest) to 9\n"
    "                       (smallest, slowest; default 6)\n"
    "  --effort N           WebP output effort, 0 (fastest, largest) to 9 (smallest,\n"
    "                       many times slower; default 6); for lossy WebP, the\n"
    "                       encoder's care rather than the size at that quality\n"
    "  --strip              drop the metadata (ICC profile, Exif, XMP, IPTC,\n"
    "                       resolution, comments and text) instead of keeping it\n"
    "  --seed N             the random state each run starts from, 0 to 4294967295\n"
    "                       (default 1, as the filter's first run on a thread);\n"
    "                       the same input, options and seed give the same pixels\n"
    "      --continue-sequence\n"
    "                       in a batch, each file continues the random sequence\n"
    "                       where the one before left it, instead of starting\n"
    "                       again from the seed\n"
    "  --max-pixels N       refuse pictures of more than N pixels, streamed or held\n"
    "                       whole (default 268435456, 16384 x 16384)\n"
    "  --max-memory MIB     refuse input files and images that need more than MIB\n"
    "                       MiB of memory, their writer's included (default 2048)\n"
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
    // The separator goes in front of each name but the first, and is " or " only before the last.
    // Three kinds a, b and c would give "a, b or c"; a single kind gives its bare name.
    std::string names;
    for (int32_t i = 0; i < kNoiseKindCount; ++i) {
        if (i > 0) names += i + 1 == kNoiseKindCount ? " or " : ", ";
        names += kNoiseKinds[i].name;
    }
    return names;
}

// `text` as lines of at most 74 columns, broken between words.
void PrintWrapped(const std::string& text) {
    constexpr size_t kColumns = 74;
    // `from` is the start of the line being made and `end` the position just after it. Text that
    // already fits is printed as one line.
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.size();
        if (end - from > kColumns) {
            // The search starts at from + 74, one past the last column, so a space standing
            // exactly there still allows a full line of 74 characters.
            end = text.rfind(' ', from + kColumns);
            // No space lies within the line, or only one at or before its start: the word is
            // longer than a line. It is kept whole and the break moves to the next space after it,
            // so such a line runs past 74 columns.
            if (end == std::string::npos || end <= from) end = text.find(' ', from + kColumns);
            if (end == std::string::npos) end = text.size();
        }
        std::printf("%.*s\n", static_cast<int>(end - from), text.c_str() + from);
        // Steps over the space the line was broken at. After the last line `from` becomes size +
        // 1, which is why the loop tests with < and not with !=.
        from = end + 1;
    }
}

// The formats part of --help, from the registry.
void PrintFormats() {
    std::printf("Formats: an input's format is recognised from its content, the output's\n"
                "from its extension; --format takes the name or an extension.\n");
    // Filled while the table is printed, for the sentence about alpha that follows it.
    std::vector<std::string> no_alpha;
    for (const ImageFormat& format : ImageFormats()) {
        std::string extensions;
        for (const char* ext : format.extensions) {
            // A null entry is an unused slot of the extension list. The space goes before each
            // extension but the first, as in ".jpg .jpeg".
            if (ext != nullptr) extensions += std::string(extensions.empty() ? "" : " ") + "." + ext;
        }
        std::printf("  %-5s %s\n", format.name, extensions.c_str());
        const char* line = format.help;
        // A format's help may hold several lines. Each is cut at its newline and printed with the
        // same indent, so the registry text carries no indent of its own.
        while (*line != '\0') {
            const char* end = std::strchr(line, '\n');
            const size_t length = end == nullptr ? std::strlen(line) : static_cast<size_t>(end - line);
            std::printf("        %.*s\n", static_cast<int>(length), line);
            // Passes the newline as well, except on a last line without one, where it would step
            // over the terminating zero and the loop would read on past the string.
            line += length + (end == nullptr ? 0 : 1);
        }
        // A format that is only read is left out, since the sentence speaks of output.
        if (!format.storage.alpha && CanWrite(format)) no_alpha.push_back(format.label);
    }
    // "PPM output drops alpha", "PPM, JPEG and GIF output drop alpha".
    std::string labels;
    for (size_t i = 0; i < no_alpha.size(); ++i) {
        // The " and " goes before the last label and commas before those in between; a single
        // label gets neither, and its verb below is "drops".
        labels += (i == 0 ? "" : i + 1 == no_alpha.size() ? " and " : ", ") + no_alpha[i];
    }
    if (!no_alpha.empty()) {
        const char* verb = no_alpha.size() == 1 ? "drops" : "drop";
        std::printf("%s output %s alpha.\n", labels.c_str(), verb);
    }
    PrintWrapped("Gray and palette images are processed as 24-bit colour, and written as "
                 "colour. Gamma and colour profiles are not applied to the pixels; the "
                 "metadata is kept wherever the output's format can hold it: " +
                 KeptMetadataText() + ", a PNG's comment and a JPEG's each becoming a "
                 "comment of the other's. A damaged block is dropped with a warning. CMYK "
                 "JPEGs are read as RGB without a profile.");
    std::printf("\n");
}

// Standard output that could not take --help or --version (a full disk,
// a closed pipe) is an error like any other write.
int FinishStandardOutput(const char* what) {
    // Output to a file or pipe is buffered, so a full disk may show only when the buffer is
    // flushed; ferror also catches a write that failed earlier, while the text was being printed.
    // Without this check the program would exit with success after losing its output.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
    // errno can be 0 when only the stream's error flag is set, so a general text stands in for
    // strerror's "Success".
    std::string reason = errno != 0 ? std::strerror(errno) : "write error";
    // The reason stands in brackets in the middle of a sentence, hence the small first letter. The
    // cast is needed because tolower is undefined for a negative char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::fprintf(stderr, "qz-noise: cannot write the %s (%s)\n", what, reason.c_str());
    return kExitFailure;
}

// The order matters: the first part ends with the --mode entry, so that the kinds listed by the
// loop read as its continuation.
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

// A whole decimal number within [low, high], nothing else around it.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    // Nineteen digits make at most 9999999999999999999, which is below 2^64 (about 1.8 * 10^19),
    // so the sum below cannot wrap round. Leading zeros count towards the nineteen.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        // Signs, spaces, points and units all end here: "+5", " 5" and "5k" are refused rather
        // than read in part.
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // `value` is written only on success; a refused text leaves it as it was.
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

// Values of the options that have no short form.
enum LongOnly : int {
    // Starts above every value a char can have, so that these codes never meet the letters 'h',
    // 'j', 'n' and so on in the one switch that handles both.
    kOptSettingsDir = 256,
    kOptStrength,
    kOptMode,
    kOptListModes,
    kOptListFormats,
    kOptFormat,
    kOptQuality,
    kOptCompression,
    kOptEffort,
    kOptMaxPixels,
    kOptMaxMemory,
    kOptSeed,
    kOptContinueSequence,
    kOptStrip,
    kOptSampling,
    kOptPage,
    kOptVersion,
};

// The leading colon makes getopt_long return ':' for a missing value instead of '?', which is how
// ParseArguments tells the two errors apart. A colon after a letter (j, o) means that it takes a
// value.
constexpr char kShortOptions[] = ":hj:no:pqv";
// With a null third field getopt_long returns the fourth, so a long name with a short form gives
// the same letter and shares its case. The row of zeros must stay last: getopt_long, NearestOption
// and RefusedOption all walk the table up to the null name.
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
    {"effort", required_argument, nullptr, kOptEffort},
    {"sampling", required_argument, nullptr, kOptSampling},
    {"max-pixels", required_argument, nullptr, kOptMaxPixels},
    {"max-memory", required_argument, nullptr, kOptMaxMemory},
    {"seed", required_argument, nullptr, kOptSeed},
    {"continue-sequence", no_argument, nullptr, kOptContinueSequence},
    {"strip", no_argument, nullptr, kOptStrip},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"page", required_argument, nullptr, kOptPage},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// Edits (insertions, deletions, changes and swaps of neighbours) between
// two words: how far a mistyped option is from a known one.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i letters of `a` into the first j of `b`.
    // Each cell needs only cells above it or to its left, so filling row by row is enough.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty word the distance is the length: i deletions here, j insertions in the next
    // line.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            // The cheapest of three ways: drop a letter of `a`, add one of `b`, or go on from both
            // prefixes, which is free when the letters agree.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
            // Two neighbours in the wrong order count as one edit, not two changes. "sede" against
            // "seed" at i = j = 4: the last two letters are crossed, so the result is d[2][2] + 1
            // = 1. The tests on i and j keep the indexes with - 2 from going below zero.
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
        // Strictly less, so that among equally near names the first in the table wins.
        if (distance < best) {
            best = distance;
            nearest = o;
        }
    }
    // One letter is too little to guess from. Otherwise two edits are allowed for a name of any
    // length, and more for long names, up to a third of the letters: for "continue-sequence" with
    // 17 letters, 5 edits pass (15 <= 17) and 6 do not (18).
    const bool close = nearest != nullptr && word.size() > 1 &&
                       (best <= 2 || best * 3 <= std::strlen(nearest->name));
    return close ? nearest : nullptr;
}

// The message for an argument getopt_long refused: `arg` is the element it
// stopped at; `letter` the short option it could not take, or 0.
std::string RefusedOption(const std::string& arg, int letter) {
    const bool long_form = arg.compare(0, 2, "--") == 0;
    // The name alone, without its dashes and without "=value": "--strenght=5" gives "strenght",
    // with '=' at 10 and 10 - 2 = 8 letters. Without '=' find returns npos, and the count stays so
    // large that substr takes all the rest.
    const std::string word = arg.substr(long_form ? 2 : 1, arg.find('=') - (long_form ? 2 : 1));
    const std::string shown = Printable(long_form ? "--" + word : arg);
    if (long_form) {
        std::string names;
        int32_t matches = 0;
        for (const option* o = kLongOptions; o->name != nullptr; ++o) {
            const std::string name = o->name;
            // The name is right, so the fault must be the value attached to it, as in "--quiet=1".
            if (name == word && o->has_arg == no_argument) {
                return "option '--" + name + "' takes no value";
            }
            // getopt_long accepts a shortened name when it fits one option only. The names that
            // begin with the word are gathered here to show why it could not choose: "--str" gives
            // "--strength, --strip".
            if (!word.empty() && name.compare(0, word.size(), word) == 0) {
                names += (matches++ > 0 ? ", --" : "--") + name;
            }
        }
        // A single match is not ambiguous, so it falls through to the suggestion below.
        if (matches > 1) return "option '" + shown + "' is ambiguous (" + names + ")";
    }
    // A long name after one dash (-strength) is the commonest slip; a bundle
    // of letters (-qx) has only the one unknown.
    const option* nearest = NearestOption(word);
    // For "-qx" no option name is near "qx", so only the letter x is named. For "-strength" the
    // distance to "strength" is 0, and the message suggests the long form instead of complaining
    // about the letter s.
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
    // In "-xq" the x is refused while q is still to come, and optind still stands at the bundle;
    // in "-qx" the x was the last letter and optind has moved on. Hence both places are tried, the
    // current one first.
    for (int i : {optind, optind - 1}) {
        // optind may already equal argc, so the index is checked before argv is read. The element
        // must be a short bundle that does contain the refused letter, or it is not the one at
        // fault.
        if (i > 0 && i < argc && argv[i][0] == '-' && argv[i][1] != '-' &&
            std::strchr(argv[i] + 1, letter) != nullptr) {
            return argv[i];
        }
    }
    // Neither element fits: the letter alone is still enough for a message.
    return std::string("-") + static_cast<char>(letter);
}

// The folder that holds `path`: "." for a bare name, "/" for one in the root.
std::string ParentFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so "out/new/" is searched as "out/new" and gives "out",
    // not "out/new" again.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // A slash at position 0 has nothing before it, and substr would give an empty name; "/new"
    // therefore gives "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Returns the exit status, so that a caller can print the message and leave in one return
// statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "qz-noise: %s\n%sTry 'qz-noise --help' for more information.\n",
                 message.c_str(), kUsage);
    return kExitUsage;
}

// Reads the options into `options`, and the remaining arguments into its paths. Returns -1 when
// the program should go on, else the exit status to end with, as after --help or an error. Each
// option is checked by itself here; what depends on several of them, or on the file system, is
// left to CheckArguments, which must run afterwards. An option given twice keeps the later value.
int ParseArguments(int argc, char** argv, Options* options) {
    opterr = 0;  // our own messages
    // getopt_long keeps its position in this global; setting it starts the scan at the first
    // argument after the program's name.
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        // optopt holds the short letter that was refused and is 0 for an unknown long name, which
        // is what both helpers go by.
        if (c == '?') return UsageError(RefusedOption(RefusedArgument(argc, argv, optopt), optopt));
        if (c == ':') {
            // A value can be missing only at the end of the line, so the option is the element
            // just passed.
            const std::string arg = argv[optind - 1];
            // A long option is shown as it was typed; of a bundle only the letter concerned is
            // shown, so "-qj" gives "-j".
            const std::string name =
                arg.compare(0, 2, "--") == 0 ? arg : std::string("-") + static_cast<char>(optopt);
            return UsageError("option " + Printable(name) + " needs a value");
        }
        // optarg is null for an option without a value, and a std::string must not be made from a
        // null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        uint64_t number = 0;
        switch (c) {
            // Help, version and the lists act as soon as they are met: a wrong option before them
            // is reported instead, and one after them is never looked at.
            case 'h': return PrintHelp();
            case kOptVersion:
                std::printf("qz-noise %s\n", QZ_NOISE_VERSION);
                return FinishStandardOutput("version");
            case kOptListModes:
                for (const NoiseKind& kind : kNoiseKinds) std::printf("%d %s\n", kind.mode, kind.name);
                return FinishStandardOutput("list of modes");
            case kOptListFormats:
                // The formats --format takes: those the tool writes.
                for (const ImageFormat& format : ImageFormats()) {
                    if (!CanWrite(format)) continue;
                    std::printf("%s", format.name);
                    for (const char* ext : format.extensions) {
                        if (ext != nullptr) std::printf(" %s", ext);
                    }
                    std::printf("\n");
                }
                return FinishStandardOutput("list of formats");
            case 'q': options->quiet = true; break;
            case 'v': options->run.verbose = true; break;
            case 'n': options->run.no_clobber = true; break;
            case 'p': options->run.preserve_timestamps = true; break;
            case kOptContinueSequence: options->continue_sequence = true; break;
            case kOptStrip: options->run.strip = true; break;
            case kOptSettingsDir:
                options->has_settings_dir = true;
                options->settings_dir = value;
                break;
            case kOptStrength:
                if (!ParseNumber(value, 1, 100, &number)) {
                    return UsageError("--strength takes a whole number from 1 to 100, not '" +
                                      Printable(value) + "'");
                }
                // The flag and the value are set together, and only after the range check, so a
                // set flag means a strength from 1 to 100.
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
                // Giving a directory is what makes the run a batch, even for one file;
                // CheckArguments then takes every path as an INPUT.
                options->run.batch = true;
                options->output_dir = value;
                break;
            case kOptFormat:
                options->run.format = FindFormat(value);
                if (options->run.format == nullptr) {
                    // Non-empty when there is more to say about the name than that it is unknown;
                    // it is then added to the list of accepted names.
                    const std::string gray = GrayOnlyOutput(value);
                    return UsageError("--format takes " + FormatNames() + ", not '" +
                                      Printable(value) + "'" + (gray.empty() ? "" : ": " + gray));
                }
                // A format can be known and still be read only. That gets its own reason, as the
                // list of names would not explain it.
                if (!CanWrite(*options->run.format)) {
                    return UsageError("--format " + Printable(value) + ": " +
                                      ReadOnlyReason(*options->run.format));
                }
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
                // The output's format may not be known yet, since it can come from a file name
                // later on the line. The one number is therefore stored for every encoder that
                // might need it.
                options->run.encode.jpeg_quality = static_cast<int32_t>(number);
                options->run.encode.webp_quality = static_cast<int32_t>(number);
                options->run.encode.lossy_quality = static_cast<int32_t>(number);
                break;
            case kOptPage:
                // The upper bound is one below INT32_MAX, so that the page's number plus one still
                // fits in 32 bits.
                if (!ParseNumber(value, 0, INT32_MAX - 1, &number)) {
                    return UsageError("--page takes a page's number, counted from 0, not '" +
                                      Printable(value) + "'");
                }
                options->run.page = static_cast<int32_t>(number);
                break;
            case kOptSampling: {
                // J:a:b as the luma's sampling factors over the chroma's.
                struct Sampling {
                    const char* name;
                    int32_t h;
                    int32_t v;
                };
                // 4:2:2 has one chroma sample for two pixels across (2, 1); 4:2:0 has one for a
                // block of two by two (2, 2); 4:4:4 has one for each pixel.
                const Sampling kSamplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}};
                const Sampling* found = nullptr;
                for (const Sampling& sampling : kSamplings) {
                    if (value == sampling.name) found = &sampling;
                }
                if (found == nullptr) {
                    return UsageError("--sampling takes 4:4:4, 4:2:2 or 4:2:0, not '" +
                                      Printable(value) + "'");
                }
                options->run.encode.jpeg_h_subsampling = found->h;
                options->run.encode.jpeg_v_subsampling = found->v;
                break;
            }
            case kOptCompression:
                if (!ParseNumber(value, 0, 9, &number)) {
                    return UsageError("--compression takes a whole number from 0 to 9, not '" +
                                      Printable(value) + "'");
                }
                options->run.encode.png_compression = static_cast<int32_t>(number);
                break;
            case kOptEffort:
                if (!ParseNumber(value, 0, 9, &number)) {
                    return UsageError("--effort takes a whole number from 0 to 9, not '" +
                                      Printable(value) + "'");
                }
                options->run.encode.webp_effort = static_cast<int32_t>(number);
                break;
            case kOptMaxPixels:
                if (!ParseNumber(value, 1, uint64_t{1} << 62, &number)) {
                    return UsageError("--max-pixels takes a positive whole number, not '" +
                                      Printable(value) + "'");
                }
                options->run.limits.max_pixels = number;
                break;
            case kOptMaxMemory:
                if (!ParseNumber(value, 1, uint64_t{1} << 40, &number)) {
                    return UsageError("--max-memory takes a positive whole number of MiB, not '" +
                                      Printable(value) + "'");
                }
                // MiB to bytes. The bound of 2^40 above keeps the shifted number at 2^60 or less,
                // so no bits are lost; 2048 gives 2147483648.
                options->run.limits.max_bytes = number << 20;
                break;
            case kOptSeed:
                // The bounds are exactly those of uint32_t, so the cast below changes nothing. 0
                // is a seed like the others.
                if (!ParseNumber(value, 0, UINT32_MAX, &number)) {
                    return UsageError("--seed takes a whole number from 0 to 4294967295, not '" +
                                      Printable(value) + "'");
                }
                options->seed = static_cast<uint32_t>(number);
                break;
            // Reached by an option that is in the tables above but has no case here.
            default: return UsageError("unknown option");
        }
    }
    // By default GNU getopt_long moves the other arguments behind the options as it scans, so here
    // they stand together from optind on, in the order given. A lone "-" counts as one of them,
    // and so does everything after "--".
    for (int i = optind; i < argc; ++i) options->paths.push_back(argv[i]);
    // No exit status: it tells the caller to go on.
    return -1;
}

// Checks what ParseArguments gathered as a whole, before a picture is read. Returns -1 when it
// holds together, else the status of the usage error. The one thing it changes in `options` is
// make_output_dir.
int CheckArguments(Options* options) {
    if (options->run.batch) {
        if (options->paths.empty()) return UsageError("no INPUT given");
        if (!IsDirectory(options->output_dir)) {
            const std::string dir = Printable(options->output_dir);
            // Something other than a directory has the name already, or there is no name at all;
            // neither can be created.
            if (options->output_dir.empty() || PathExists(options->output_dir)) {
                return UsageError("output directory '" + dir + "' is not a directory");
            }
            // A folder not yet there is created, in one that is.
            const std::string parent = ParentFolder(options->output_dir);
            // Only the last part of the path may be missing: for "out/a/b" the folder "out/a" has
            // to exist. A mistyped path is thus reported rather than built as a new tree.
            if (!IsDirectory(parent)) {
                return UsageError("output directory '" + dir + "': no such folder '" +
                                  Printable(parent) + "' to create it in");
            }
            // Only noted here, so that a usage error found further down leaves no new folder
            // behind.
            options->make_output_dir = true;
        }
        for (const std::string& path : options->paths) {
            // In a batch the output's name comes from the input's, and "-" has none.
            if (path == kStandardStream) {
                return UsageError("standard input ('-') has no name to write under in DIR; "
                                  "give it as INPUT OUTPUT");
            }
        }
    } else if (options->paths.size() != 2) {
        return UsageError(options->paths.size() < 2 ? "INPUT and OUTPUT are needed"
                                                    : "too many files (use -o DIR for a batch)");
    } else if (options->run.format == nullptr && options->paths[1] == kStandardStream) {
        // "-" has no extension to tell the format from. This has to come before the test by file
        // name, whose message would be less to the point.
        return UsageError("standard output ('-') needs --format");
    } else if (options->run.format == nullptr && !IsDirectory(options->paths[1]) &&
               FormatForFileName(options->paths[1]) == nullptr) {
        // OUTPUT is not a directory and its name fits no known format. A directory is let through
        // by these tests, since its own name says nothing about a format.
        const std::string gray = GrayOnlyOutput(options->paths[1]);
        if (!gray.empty()) {
            return UsageError("cannot write '" + Printable(options->paths[1]) + "': " + gray);
        }
        return UsageError("cannot tell the format of '" + Printable(options->paths[1]) +
                          "' from its name (use " + FormatExtensions() + ", or --format)");
    } else if (options->run.format == nullptr && !IsDirectory(options->paths[1]) &&
               !CanWrite(*FormatForFileName(options->paths[1]))) {
        // The branch before has already taken the names without a format, so FormatForFileName
        // does not return null here or in the condition above.
        return UsageError(Printable(options->paths[1]) + ": " +
                          ReadOnlyReason(*FormatForFileName(options->paths[1])));
    }
    if (options->has_settings_dir) {
        // The length is measured with the separator added, as that takes up room too. This is why
        // the message gives a limit one byte lower than the constant.
        const std::string dir = WithSeparator(options->settings_dir);
        if (dir.size() > static_cast<size_t>(kMaxSettingsDirLength)) {
            return UsageError("settings directory '" + Printable(options->settings_dir) +
                              "' is too long (at most " +
                              std::to_string(kMaxSettingsDirLength - 1) + " bytes)");
        }
        // Unlike the output directory, this one is never created: without it there would be no
        // settings to take.
        if (!IsDirectory(options->settings_dir)) {
            return UsageError("settings directory '" + Printable(options->settings_dir) +
                              "' is not a directory");
        }
    }
    // As in ParseArguments, -1 means that nothing stands in the way of the run.
    return -1;
}

