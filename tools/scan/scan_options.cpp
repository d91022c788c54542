// Parsing of the do418z-scan command line. Long options take their value as
// the next word or after '='; --simulate takes an optional document, which
// must then be the next word and not start with '-'.
#include "tools/scan/scan_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

const char USAGE_TEXT[] =
    "usage: do418z-scan [options]\n"
    "Scans with the DO418Z through its driver libdo418z.so and writes the image.\n"
    "\n"
    "  -L, --list-devices      list the scanners that answer, then exit\n"
    "  -d, --device N          scanner instance N (default: the first that answers)\n"
    "      --simulate [FILE]   scan from a virtual scanner started in this program,\n"
    "                          with FILE (PNM or PNG) on the glass, else a test chart\n"
    "      --document-dpi N    resolution of the --simulate document (default 300)\n"
    "      --mode MODE         lineart, halftone, diffusion, gray or color (default color)\n"
    "      --resolution DPI    resolution in dots per inch (default 300)\n"
    "      --x-resolution DPI  horizontal resolution (up to 600)\n"
    "      --y-resolution DPI  vertical resolution (up to 1200)\n"
    "  -l MM                   left edge of the area, millimetres from the glass corner (0)\n"
    "  -t MM                   top edge of the area (0)\n"
    "  -x MM                   width of the area (215.9, a letter page)\n"
    "  -y MM                   height of the area (279.4)\n"
    "      --preview           a fast preview scan\n"
    "      --format FORMAT     pnm, png, tiff, jpeg or pdf (default: from the output\n"
    "                          name's extension; PNM when writing to standard output)\n"
    "  -o, --output FILE       write to FILE (default: standard output); with\n"
    "                          --batch-count, %d in FILE is the scan's number\n"
    "  -p, --progress          show progress on standard error\n"
    "      --calibrate         calibrate the scanner before scanning\n"
    "      --gamma FILE        gamma tables: 256 or 768 numbers 0..255 (all channels,\n"
    "                          or red, green, blue)\n"
    "      --wait-for-button   wait for the scanner's button before each scan\n"
    "      --batch-count N     make N scans (PDF: one file, one page per scan)\n"
    "  -v, --verbose           say what happens, and sum up lines, bytes, time, speed\n"
    "                          and peak memory at the end\n"
    "      --version           print the version and exit\n"
    "  -h, --help              this text\n"
    "\n"
    "The scanner is found in $DO418Z_DEVICE_DIR (default /run/do418z).\n"
    "The file is written under a temporary name and renamed when complete;\n"
    "nothing is left behind when a scan fails or is interrupted.\n"
    "\n"
    "Exit status: 0 done; 1 the scanner or driver failed (the message names the\n"
    "driver's code); 2 a bad option or value; 3 a scan the scanner cannot do (area\n"
    "larger than the glass, resolution out of range); 4 no driver or no scanner;\n"
    "5 the output cannot be written; 130 interrupted (SIGINT or SIGTERM).\n";

namespace {

bool parseUnsigned(const std::string &text, uint32_t max, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error) {
    CommandLine result;
    bool xGiven = false, yGiven = false;
    uint32_t resolution = 300, xResolution = 300, yResolution = 300;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string name = word, value;
        bool hasInlineValue = false;
        if (word.rfind("--", 0) == 0) {
            size_t equals = word.find('=');
            if (equals != std::string::npos) {
                name = word.substr(0, equals);
                value = word.substr(equals + 1);
                hasInlineValue = true;
            }
        }
        auto flag = [&](bool *target) {
            if (hasInlineValue) {
                *error = name + " takes no value";
                return false;
            }
            *target = true;
            return true;
        };
        auto takeValue = [&]() {
            if (hasInlineValue) return true;
            if (i + 1 >= argc) {
                *error = "missing value for " + name;
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto bad = [&](const char *what) {
            *error = std::string(what) + " for " + name + ": " + value;
            return false;
        };

        if (name == "-h" || name == "--help") {
            if (!flag(&result.help)) return false;
        } else if (name == "--version") {
            if (!flag(&result.version)) return false;
        } else if (name == "-L" || name == "--list-devices") {
            if (!flag(&result.listDevices)) return false;
        } else if (name == "-v" || name == "--verbose") {
            if (!flag(&result.verbose)) return false;
        } else if (name == "-p" || name == "--progress") {
            if (!flag(&result.progress)) return false;
        } else if (name == "--calibrate") {
            if (!flag(&result.calibrate)) return false;
        } else if (name == "--wait-for-button") {
            if (!flag(&result.waitForButton)) return false;
        } else if (name == "--preview") {
            if (!flag(&result.request.preview)) return false;
        } else if (name == "--simulate") {
            result.simulate = true;
            if (hasInlineValue) {
                if (value.empty()) return bad("empty document name");
                result.simulateDocument = value;
            } else if (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
                result.simulateDocument = argv[++i];
            }
        } else if (name == "-d" || name == "--device") {
            uint32_t n = 0;
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 126, &n)) return bad("bad instance (0..126)");
            result.device = static_cast<int>(n);
        } else if (name == "--document-dpi") {
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 1200, &result.documentDpi) || result.documentDpi < 50)
                return bad("bad resolution (50..1200)");
        } else if (name == "--mode") {
            if (!takeValue()) return false;
            if (!frontend::parseScanMode(value, &result.request.mode)) return bad("unknown mode");
        } else if (name == "--resolution") {
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 100000, &resolution)) return bad("bad resolution");
        } else if (name == "--x-resolution") {
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 100000, &xResolution)) return bad("bad resolution");
            xGiven = true;
        } else if (name == "--y-resolution") {
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 100000, &yResolution)) return bad("bad resolution");
            yGiven = true;
        } else if (name == "-l" || name == "-t" || name == "-x" || name == "-y") {
            if (!takeValue()) return false;
            int32_t um = 0;
            if (!frontend::parseMillimetres(value, &um)) return bad("bad length in millimetres");
            if (name == "-l") result.request.leftUm = um;
            if (name == "-t") result.request.topUm = um;
            if (name == "-x") result.request.widthUm = um;
            if (name == "-y") result.request.heightUm = um;
        } else if (name == "--format") {
            if (!takeValue()) return false;
            if (!frontend::parseImageFormat(value, &result.format)) return bad("unknown format");
            result.formatGiven = true;
        } else if (name == "-o" || name == "--output") {
            if (!takeValue()) return false;
            if (value.empty()) return bad("empty file name");
            result.output = value;
        } else if (name == "--gamma") {
            if (!takeValue()) return false;
            if (value.empty()) return bad("empty file name");
            result.gammaFile = value;
        } else if (name == "--batch-count") {
            if (!takeValue()) return false;
            if (!parseUnsigned(value, 100000, &result.batchCount) || result.batchCount == 0)
                return bad("bad count (1..100000)");
        } else {
            *error = "unknown option " + word;
            return false;
        }
    }
    result.request.xDpi = xGiven ? xResolution : resolution;
    result.request.yDpi = yGiven ? yResolution : resolution;

    if (!result.formatGiven && !result.output.empty() &&
        !frontend::imageFormatFromPath(result.output, &result.format)) {
        *error = "cannot tell the format from the name " + result.output + "; give --format";
        return false;
    }
    if (result.batchCount > 1 && !result.output.empty() && !frontend::imageFormatMultiPage(result.format) &&
        result.output.find("%d") == std::string::npos) {
        *error = "--batch-count needs %d in the output name (or PDF, one page per scan)";
        return false;
    }
    *line = result;
    return true;
}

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

bool loadGammaFile(const std::string &path, uint8_t *tables, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the gamma file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text, lineText;
    while (std::getline(in, lineText)) {
        size_t hash = lineText.find('#');
        if (hash != std::string::npos) lineText.resize(hash);
        text += lineText + "\n";
    }
    std::istringstream words(text);
    std::string word;
    uint32_t values[768];
    size_t count = 0;
    while (words >> word) {
        uint32_t v = 0;
        if (count == 768 || !parseUnsigned(word, 255, &v)) {
            *error = "the gamma file " + path + " holds " +
                     (count == 768 ? std::string("more than 768 numbers") : "\"" + word + "\", not a number 0..255");
            return false;
        }
        values[count++] = v;
    }
    if (count != 256 && count != 768) {
        *error = "the gamma file " + path + " holds " + std::to_string(count) + " numbers, not 256 or 768";
        return false;
    }
    for (size_t i = 0; i < 768; ++i) tables[i] = static_cast<uint8_t>(values[count == 256 ? i % 256 : i]);
    return true;
}
