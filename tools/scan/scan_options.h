// The command line of do418z-scan: every option, its value checked, into one
// record. No scanner is touched here.
#pragma once
#include <cstdint>
#include <string>

#include "tools/frontend/image_writer.h"
#include "tools/frontend/scan_request.h"

// Exit statuses, also listed by --help.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_SCAN_FAILED = 1,     // the scanner or the driver failed
    EXIT_USAGE = 2,           // a bad option or value
    EXIT_BAD_REQUEST = 3,     // a scan the scanner cannot do (area, resolution)
    EXIT_NO_SCANNER = 4,      // no driver or no scanner answers
    EXIT_OUTPUT_FAILED = 5,   // the output cannot be written
    EXIT_INTERRUPTED = 130,   // stopped by SIGINT or SIGTERM
};

struct CommandLine {
    bool help = false;
    bool version = false;
    bool listDevices = false;
    bool allOptions = false;         // -A: print every option and its values, then exit
    bool dontScan = false;           // -n: open the scanner, apply the options, exit
    bool verbose = false;
    bool progress = false;
    bool calibrate = false;
    bool waitForButton = false;
    int device = -1;                 // -1: the first instance that answers
    bool simulate = false;
    std::string simulateDocument;    // empty: the built-in test chart
    uint32_t documentDpi = 0;        // 0: from the document file, else 300
    frontend::ScanRequest request;
    bool resolutionGiven = false;    // --resolution, --x-resolution or --y-resolution
    bool formatGiven = false;
    frontend::ImageFormat format = frontend::ImageFormat::Pnm;
    std::string output;              // empty: standard output
    std::string gammaFile;
    uint32_t batchCount = 1;
};

extern const char USAGE_TEXT[];

// The resolution of --preview when none is given.
constexpr uint32_t PREVIEW_DPI = 75;

// The command line the GNU way (getopt_long): "--opt=value" and "--opt
// value" for required values, bundled short options ("-x10", "-pv"), "--"
// ends the options. --simulate takes its optional document after "=", or
// as the next word when that is not an option (the program has no other
// operands). False with *error, one line naming the option and what is wrong.
bool parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error);

// Every option a scan uses, one per line: its name, the values it allows
// (from the scanner's capability record) and its value on this command line.
std::string allOptionsText(const CommandLine &line, const CapabilityRecordEx &capability);

// The output name of scan `number` (1-based) of a batch: every "%d" replaced.
std::string batchOutputName(const std::string &pattern, uint32_t number);

// A gamma file: 256 numbers (one table for every channel) or 768 (red,
// green, blue), each 0..255, separated by white space; '#' starts a comment.
// Fills 768 bytes. False with *error naming the file and the problem.
bool loadGammaFile(const std::string &path, uint8_t *tables, std::string *error);
