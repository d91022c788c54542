// Parsing of the do418z-scan command line with getopt_long, and the option
// list of -A.
#include "tools/scan/scan_options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sstream>

// Printed unchanged for -h. The ranges it states for --device (0..126), --document-dpi (50..1200)
// and --batch-count (1..100000), and the 300 dpi default, match the checks in parseCommandLine
// below.
const char USAGE_TEXT[] =
    "usage: do418z-scan [options]\n"
    "Scans with the DO418Z through its driver libdo418z.so and writes the image.\n"
    "\n"
    "  -L, --list-devices      list the scanners that answer, then exit\n"
    "  -d, --device N          scanner instance N (default: the first that answers)\n"
    "      --simulate[=FILE]   scan from a virtual scanner started in this program,\n"
    "                          with FILE (an image file) on the glass, else a test\n"
    "                          chart; FILE may also be the next word\n"
    "      --document-dpi N    resolution of the --simulate document, 50..1200\n"
    "                          (default: the file's own, else 300)\n"
    "      --mode MODE         lineart, halftone, diffusion, gray, color (default);\n"
    "                          any case (Lineart, Halftone, Gray, Color), and\n"
    "                          grey, colour\n"
    "      --resolution DPI    dots per inch (default 300; \"300dpi\" too)\n"
    "      --x-resolution DPI  horizontal resolution (up to 600)\n"
    "      --y-resolution DPI  vertical resolution (up to 1200)\n"
    "  -l MM                   left edge of the area in millimetres (default 0)\n"
    "  -t MM                   top edge of the area (default 0)\n"
    "  -x MM                   width of the area (default: to the glass's edge)\n"
    "  -y MM                   height of the area (default: to the glass's end)\n"
    "      --preview           a fast, low-resolution scan (75 dpi unless a\n"
    "                          resolution is given)\n"
    "      --format FORMAT     pnm, png, tiff, jpeg or pdf (default: from the\n"
    "                          output name; PNM to standard output)\n"
    "  -o, --output FILE       write to FILE (default and \"-\": standard output);\n"
    "                          with --batch-count, %d in FILE is the scan's number\n"
    "  -p, --progress          show the steps and a progress bar on standard error\n"
    "      --calibrate         calibrate the scanner before scanning\n"
    "      --gamma FILE        gamma tables: 256 or 768 numbers 0..255 (all\n"
    "                          channels, or red, green, blue)\n"
    "      --wait-for-button   wait for the scanner's button before each scan\n"
    "      --batch-count N     make N scans (PDF: one file, one page per scan)\n"
    "  -n, --dont-scan         open the scanner, apply the options, and exit\n"
    "  -A, --all-options       list every option with its allowed and current values\n"
    "  -v, --verbose           say each step (opening, initialising, calibrating,\n"
    "                          scanning, writing) with its time, and sum up lines,\n"
    "                          bytes, reading time and speed, total time and peak\n"
    "                          memory at the end\n"
    "      --version           print the version and exit\n"
    "  -h, --help              this text\n"
    "\n"
    "The scanner is found in $DO418Z_DEVICE_DIR (default /run/do418z).\n"
    "A file is written under a temporary name beside it and renamed when complete,\n"
    "so nothing is left behind when a scan fails or is interrupted; a symbolic link\n"
    "stays a link (its target is replaced), a device or pipe is written directly.\n"
    "An interrupted or failed PDF batch keeps its finished pages.\n"
    "\n"
    "Exit status: 0 done; 1 the scanner or driver failed (the message names the\n"
    "driver's code); 2 a bad option or value; 3 a scan the scanner cannot do (area\n"
    "larger than the glass, resolution out of range); 4 no driver or no scanner;\n"
    "5 the output cannot be written; 130 interrupted (SIGINT or SIGTERM).\n";

namespace {

// Accepts only plain decimal digits: no sign, spaces or prefix, and "" is rejected. At most 10
// digits are read, so the uint64_t accumulator cannot overflow (9999999999 < 2^64). Leading zeros
// are fine: "0300" gives 300.
bool parseUnsigned(const std::string &text, uint32_t max, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // The limit is checked before narrowing to uint32_t. "4294967296" therefore fails instead of
    // wrapping to 0.
    if (value > max) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// "300" or "300dpi" (any case).
bool parseDpi(std::string text, uint32_t *out) {
    // Only a word longer than three characters loses a "dpi" tail, so "300DPI" becomes "300". A
    // bare "dpi" is left whole and then fails as a non-number.
    if (text.size() > 3) {
        std::string tail = text.substr(text.size() - 3);
        for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == "dpi") text.resize(text.size() - 3);
    }
    // This bound only keeps the figure sane. Options with a tighter range, such as --document-dpi,
    // check it themselves.
    return parseUnsigned(text, 100000, out);
}

// Long-only options get codes from 1000 up, beyond any character. This lets the code < 256 and
// optopt >= 256 tests in parseCommandLine tell them from short options.
enum LongOnly : int {
    OPT_VERSION = 1000,
    OPT_SIMULATE,
    OPT_DOCUMENT_DPI,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_X_RESOLUTION,
    OPT_Y_RESOLUTION,
    OPT_PREVIEW,
    OPT_FORMAT,
    OPT_CALIBRATE,
    OPT_GAMMA,
    OPT_WAIT_FOR_BUTTON,
    OPT_BATCH_COUNT,
};

// The leading '+' stops at the first non-option word. The leading ':' makes getopt_long return ':'
// rather than '?' for a missing value. The "+:" prefix is skipped as SHORT_OPTIONS + 2 in the '?'
// case.
const char SHORT_OPTIONS[] = "+:hLd:l:t:x:y:o:pvnA";

// A null flag pointer makes getopt_long return val itself. The all-null last entry ends the loop
// in longName.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"list-devices", no_argument, nullptr, 'L'},
    {"device", required_argument, nullptr, 'd'},
    {"simulate", optional_argument, nullptr, OPT_SIMULATE},
    {"document-dpi", required_argument, nullptr, OPT_DOCUMENT_DPI},
    {"mode", required_argument, nullptr, OPT_MODE},
    {"resolution", required_argument, nullptr, OPT_RESOLUTION},
    {"x-resolution", required_argument, nullptr, OPT_X_RESOLUTION},
    {"y-resolution", required_argument, nullptr, OPT_Y_RESOLUTION},
    {"preview", no_argument, nullptr, OPT_PREVIEW},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"output", required_argument, nullptr, 'o'},
    {"progress", no_argument, nullptr, 'p'},
    {"calibrate", no_argument, nullptr, OPT_CALIBRATE},
    {"gamma", required_argument, nullptr, OPT_GAMMA},
    {"wait-for-button", no_argument, nullptr, OPT_WAIT_FOR_BUTTON},
    {"batch-count", required_argument, nullptr, OPT_BATCH_COUNT},
    {"dont-scan", no_argument, nullptr, 'n'},
    {"all-options", no_argument, nullptr, 'A'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Maps a returned code back to its long name, using the first entry with that val. It also serves
// short codes: 'p' gives "--progress". "?" comes back when no entry matches.
std::string longName(int value) {
    for (const option *o = LONG_OPTIONS; o->name; ++o)
        if (o->val == value) return std::string("--") + o->name;
    return "?";
}

}  // namespace

// All results go into a local CommandLine, and *line is assigned only after every check passes, so
// a failed parse leaves *line as it was. The three resolutions are held aside and combined after
// the loop, so --preview and --resolution work in any order.
bool parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error) {
    CommandLine result;
    bool xGiven = false, yGiven = false, resolutionGiven = false;
    uint32_t resolution = 300, xResolution = 300, yResolution = 300;
    // opterr = 0 silences getopt's own messages; every error is worded here instead.
    opterr = 0;
    optind = 0;  // a fresh scan of a new argv (glibc)
    int code;
    // getopt_long sets index only when it matched a long option.
    int index = -1;
    while ((code = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &index)) != -1) {
        const std::string value = optarg ? optarg : "";
        const std::string name = index >= 0 ? std::string("--") + LONG_OPTIONS[index].name
                                 : code < 256 ? std::string("-") + static_cast<char>(code)
                                              : longName(code);
        // Reset after each option so that a short option that follows is not named after the
        // previous long one.
        index = -1;
        auto bad = [&](const char *what) {
            *error = std::string(what) + " for " + name + ": " + value;
            return false;
        };
        switch (code) {
        case 'h': result.help = true; break;
        case OPT_VERSION: result.version = true; break;
        case 'L': result.listDevices = true; break;
        case 'A': result.allOptions = true; break;
        case 'n': result.dontScan = true; break;
        case 'v': result.verbose = true; break;
        case 'p': result.progress = true; break;
        case OPT_CALIBRATE: result.calibrate = true; break;
        case OPT_WAIT_FOR_BUTTON: result.waitForButton = true; break;
        case OPT_PREVIEW: result.request.preview = true; break;
        // "--simulate=FILE" sets optarg, and "--simulate=" gives an empty optarg that is rejected.
        // Otherwise the next word is taken as the document if it is non-empty and does not start
        // with '-'. optind is advanced past it, so "--simulate page.png -o out.pdf" works.
        case OPT_SIMULATE:
            result.simulate = true;
            if (optarg) {
                if (value.empty()) return bad("empty document name");
                result.simulateDocument = value;
            } else if (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0') {
                result.simulateDocument = argv[optind++];
            }
            break;
        case 'd': {
            uint32_t n = 0;
            // Instances run from 0 to 126. result.device keeps its default (a negative value, per
            // allOptionsText) when -d is not given.
            if (!parseUnsigned(value, 126, &n)) return bad("bad instance (0..126)");
            result.device = static_cast<int>(n);
            break;
        }
        case OPT_DOCUMENT_DPI:
            // The "dpi" suffix is accepted here too, so "600dpi" passes; the range is then
            // 50..1200.
            if (!parseDpi(value, &result.documentDpi) || result.documentDpi < 50 || result.documentDpi > 1200)
                return bad("bad resolution (50..1200)");
            break;
        case OPT_MODE:
            if (!frontend::parseScanMode(value, &result.request.mode))
                return bad("unknown mode (lineart, halftone, diffusion, gray, color)");
            break;
        case OPT_RESOLUTION:
            if (!parseDpi(value, &resolution)) return bad("bad resolution");
            resolutionGiven = true;
            break;
        case OPT_X_RESOLUTION:
            if (!parseDpi(value, &xResolution)) return bad("bad resolution");
            xGiven = true;
            break;
        case OPT_Y_RESOLUTION:
            if (!parseDpi(value, &yResolution)) return bad("bad resolution");
            yGiven = true;
            break;
        // One case serves all four edges; the parsed length lands in the micrometre field of the
        // matching edge.
        case 'l': case 't': case 'x': case 'y': {
            int32_t um = 0;
            if (!frontend::parseMillimetres(value, &um)) return bad("bad length in millimetres");
            if (code == 'l') result.request.leftUm = um;
            if (code == 't') result.request.topUm = um;
            if (code == 'x') result.request.widthUm = um;
            if (code == 'y') result.request.heightUm = um;
            break;
        }
        case OPT_FORMAT:
            if (!frontend::parseImageFormat(value, &result.format)) return bad("unknown format");
            result.formatGiven = true;
            break;
        case 'o':
            if (value.empty()) return bad("empty file name");
            // "-" is stored as the empty name, which the scan treats as standard output.
            result.output = value == "-" ? "" : value;
            break;
        case OPT_GAMMA:
            if (value.empty()) return bad("empty file name");
            result.gammaFile = value;
            break;
        case OPT_BATCH_COUNT:
            if (!parseUnsigned(value, 100000, &result.batchCount) || result.batchCount == 0)
                return bad("bad count (1..100000)");
            break;
        // A long option whose val is a letter (--output → 'o') reports a letter in optopt. The
        // word actually typed, argv[optind - 1], decides between "--output" and "-o" in the
        // message.
        case ':': {
            // A value missing at the end: optopt is the option's code.
            std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            *error = "missing value for " + (optopt >= 256                ? longName(optopt)
                                             : word.rfind("--", 0) == 0 ? word
                                                                         : std::string("-") + char(optopt));
            return false;
        }
        // In the middle branch, optopt != ':' is needed because SHORT_OPTIONS holds ':' after each
        // letter that takes a value, and strchr would otherwise find it. "--progress=x" thus
        // reports "--progress takes no value" through longName('p').
        default: {
            // '?': optopt 0 for an unknown or ambiguous long option (the
            // word before optind); the code of a long option given a value
            // it does not take; else an unknown short option.
            if (optopt == 0) {
                // The text from '=' on is cut off, so "--colour=1" is reported as "--colour".
                std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
                *error = "unknown option " + word.substr(0, word.find('='));
            } else if (optopt >= 256 || (optopt != ':' && std::strchr(SHORT_OPTIONS + 2, optopt) != nullptr)) {
                *error = longName(optopt) + " takes no value";
            } else {
                *error = std::string("unknown option -") + static_cast<char>(optopt);
            }
            // Returning at the first bad option leaves *line untouched.
            return false;
        }
        }
    }
    // The program takes no operands; after "--" the one word left may be
    // the document of a bare --simulate (a name that starts with '-').
    if (optind < argc) {
        // getopt_long steps over "--", so argv[optind - 1] is "--" only when that marker ended the
        // options. "--simulate -- -page.png" gives the document "-page.png"; any other leftover
        // word is an error.
        if (result.simulate && result.simulateDocument.empty() && optind + 1 == argc &&
            std::strcmp(argv[optind - 1], "--") == 0 && argv[optind][0] != '\0') {
            result.simulateDocument = argv[optind];
        } else {
            *error = std::string("unexpected argument ") + argv[optind];
            return false;
        }
    }
    // A preview is scanned at PREVIEW_DPI in the directions no resolution
    // was given for.
    const uint32_t base = resolutionGiven ? resolution : result.request.preview ? PREVIEW_DPI : 300;
    // Counts as given if any of the three resolution options appeared, even when its value equals
    // a default.
    result.resolutionGiven = resolutionGiven || xGiven || yGiven;
    // Example: "--preview --x-resolution 200" gives 200 across and PREVIEW_DPI down. "--resolution
    // 600 --y-resolution 1200" gives 600x1200.
    result.request.xDpi = xGiven ? xResolution : base;
    result.request.yDpi = yGiven ? yResolution : base;

    // The format is guessed from the name only when neither --format nor standard output applies.
    // Writing to standard output without --format keeps the CommandLine default.
    if (!result.formatGiven && !result.output.empty() &&
        !frontend::imageFormatFromPath(result.output, &result.format)) {
        *error = "cannot tell the format from the name " + result.output + "; give --format";
        return false;
    }
    // A multi-page format puts every scan into one output, standard output included. Any other
    // format needs a separate file per scan, named through %d.
    if (result.batchCount > 1 && !frontend::imageFormatMultiPage(result.format)) {
        if (result.output.empty()) {
            *error = std::string("--batch-count ") + std::to_string(result.batchCount) +
                     " makes several images, and standard output takes one " +
                     frontend::imageFormatName(result.format) + " image: give -o NAME%d or PDF";
            return false;
        }
        if (result.output.find("%d") == std::string::npos) {
            *error = "--batch-count needs %d in the output name (or PDF, one page per scan)";
            return false;
        }
    }
    *line = result;
    return true;
}

// Current values come from the parsed line. Limits come from the driver's capability record, so
// the listing reflects the connected scanner.
std::string allOptionsText(const CommandLine &line, const CapabilityRecordEx &capability) {
    const frontend::ScanRequest &r = line.request;
    auto millimetres = [](int64_t um) {
        char text[32];
        // Rounds to the nearest hundredth of a millimetre: 215904 µm gives 21590, printed as
        // "215.90".
        const int64_t hundredths = (um + 5) / 10;
        std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                      static_cast<long long>(hundredths % 100));
        return std::string(text);
    };
    // Glass limits in micrometres (the record has 1/300 inch), rounded down
    // so that the figure shown is an area that is accepted.
    const int64_t glassWidth = int64_t{capability.maxWidth} * 25400 / 300 / 10 * 10;
    // Each unit is 25400/300 µm, and the truncation to a multiple of 10 µm keeps the +5 rounding
    // in millimetres from overshooting. For example, 2551 units is 215984 µm, truncated to 215980
    // and shown as 215.98; 215985 would have printed as 215.99.
    const int64_t glassLength = int64_t{capability.maxLength} * 25400 / 300 / 10 * 10;
    // Colour mode has its own resolution maxima in the record; every other mode shares the plain
    // ones.
    const uint32_t maxX = r.mode == frontend::ScanMode::Color ? capability.maxXResolutionColour
                                                              : capability.maxXResolution;
    const uint32_t maxY = r.mode == frontend::ScanMode::Color ? capability.maxYResolutionColour
                                                              : capability.maxYResolution;
    // For a width or height left to the glass edge, this shows what remains past the area's start.
    // With the left edge at 10 mm on 215.90 mm of glass, it shows 205.90.
    auto size = [&](int32_t given, int32_t edge, int64_t glass) {
        return given == frontend::TO_GLASS_EDGE ? millimetres(glass - edge) : millimetres(given);
    };
    auto yesNo = [](bool on) { return on ? "yes" : "no"; };
    std::ostringstream out;
    out << "  --mode lineart|halftone|diffusion|gray|color [" << frontend::scanModeName(r.mode) << "]\n";
    // --resolution sets both directions, so it lists the horizontal limit and current value, the
    // same as --x-resolution.
    out << "  --resolution " << frontend::MIN_DPI << ".." << maxX << "dpi [" << r.xDpi << "]\n";
    out << "  --x-resolution " << frontend::MIN_DPI << ".." << maxX << "dpi [" << r.xDpi << "]\n";
    out << "  --y-resolution " << frontend::MIN_DPI << ".." << maxY << "dpi [" << r.yDpi << "]\n";
    out << "  -l 0.." << millimetres(glassWidth) << "mm [" << millimetres(r.leftUm) << "]\n";
    out << "  -t 0.." << millimetres(glassLength) << "mm [" << millimetres(r.topUm) << "]\n";
    out << "  -x 0.." << millimetres(glassWidth) << "mm [" << size(r.widthUm, r.leftUm, glassWidth) << "]\n";
    out << "  -y 0.." << millimetres(glassLength) << "mm [" << size(r.heightUm, r.topUm, glassLength) << "]\n";
    out << "  --preview yes|no [" << yesNo(r.preview) << "]\n";
    out << "  --calibrate yes|no [" << yesNo(line.calibrate) << "]\n";
    out << "  --gamma FILE of 256 or 768 numbers 0..255 ["
        << (line.gammaFile.empty() ? std::string("identity") : line.gammaFile) << "]\n";
    out << "  --format pnm|png|tiff|jpeg|pdf [" << frontend::imageFormatName(line.format) << "]\n";
    out << "  --output FILE|- [" << (line.output.empty() ? std::string("-") : line.output) << "]\n";
    out << "  --batch-count 1..100000 [" << line.batchCount << "]\n";
    out << "  --wait-for-button yes|no [" << yesNo(line.waitForButton) << "]\n";
    // A negative device means none was chosen and the first answering instance is used.
    out << "  --device 0..126 [" << (line.device < 0 ? std::string("first answering") : std::to_string(line.device))
        << "]\n";
    return out.str();
}

// Replaces every "%d" with the plain decimal number (no padding); any other '%' is copied as is.
// "page%d.png" with 3 gives "page3.png", and "a%d%d" gives "a33".
std::string batchOutputName(const std::string &pattern, uint32_t number) {
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
            name += std::to_string(number);
            ++i;
        } else {
            name += pattern[i];
        }
    }
    return name;
}

// The caller's tables must hold 768 bytes, and they are written only after the whole file has been
// checked, so a bad file leaves them unchanged.
bool loadGammaFile(const std::string &path, uint8_t *tables, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the gamma file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text, lineText;
    while (std::getline(in, lineText)) {
        size_t hash = lineText.find('#');
        // '#' starts a comment that runs to the end of its line.
        if (hash != std::string::npos) lineText.resize(hash);
        // The newline that getline strips is put back, so the last word of one line does not join
        // the first word of the next.
        text += lineText + "\n";
    }
    std::istringstream words(text);
    std::string word;
    uint32_t values[768];
    size_t count = 0;
    while (words >> word) {
        uint32_t v = 0;
        // The count is checked before storing, so a 769th number is reported instead of written
        // past values.
        if (count == 768 || !parseUnsigned(word, 255, &v)) {
            *error = "the gamma file " + path + " holds " +
                     (count == 768 ? std::string("more than 768 numbers") : "\"" + word + "\", not a number 0..255");
            return false;
        }
        values[count++] = v;
    }
    // Zero numbers (an empty or comment-only file) fail here as well.
    if (count != 256 && count != 768) {
        *error = "the gamma file " + path + " holds " + std::to_string(count) + " numbers, not 256 or 768";
        return false;
    }
    // 256 numbers are repeated for all three channels through i % 256. 768 numbers are taken in
    // order as three tables of 256 each.
    for (size_t i = 0; i < 768; ++i) tables[i] = static_cast<uint8_t>(values[count == 256 ? i % 256 : i]);
    return true;
}
