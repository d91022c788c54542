// What the scan server's tests share: a test document with known colours and
// the colour expected at any place of the glass, decoding what the server
// sends (with the front end tests' decoders), the server as a child process (the real program) or in this
// process over a virtual scanner the test controls, and a small HTTP helper.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <pugixml.hpp>

#include "sim/virtual_scanner.h"
#include "support/image_decode.h"
#include "support/test_support.h"
#include "tools/scand/driver_engine.h"
#include "tools/scand/http_server.h"
#include "tools/scand/job_board.h"

extern char **environ;

namespace escl_support {

// The document: 4 x 5 inch at 300 dpi in four coloured quarters, so that any
// area of a scan has colours known from where it lies on the glass. Outside
// it the scanner sees its white lid.
constexpr int DOC_WIDTH = 1200;
constexpr int DOC_HEIGHT = 1500;
struct Rgb { int r, g, b; };
constexpr Rgb QUARTERS[4] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {120, 120, 120}};
constexpr Rgb LID = {255, 255, 255};

// Colour at glass position (x, y) in 1/300 inch.
inline Rgb documentColour(int x, int y) {
    if (x < 0 || y < 0 || x >= DOC_WIDTH || y >= DOC_HEIGHT) return LID;
    return QUARTERS[(y >= DOC_HEIGHT / 2 ? 2 : 0) + (x >= DOC_WIDTH / 2 ? 1 : 0)];
}

inline int greyOf(Rgb c) { return c.g; }  // one-plane scans see the green channel

// Writes the document as binary PPM; false when the file cannot be written.
inline bool writeDocument(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", DOC_WIDTH, DOC_HEIGHT);
    std::vector<unsigned char> row(DOC_WIDTH * 3);
    for (int y = 0; y < DOC_HEIGHT; ++y) {
        for (int x = 0; x < DOC_WIDTH; ++x) {
            Rgb c = documentColour(x, y);
            row[x * 3] = static_cast<unsigned char>(c.r);
            row[x * 3 + 1] = static_cast<unsigned char>(c.g);
            row[x * 3 + 2] = static_cast<unsigned char>(c.b);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    return std::fclose(f) == 0;
}

// Decoded images are the front end tests' records, read by their decoders.
using Image = testing_support::Decoded;

inline int sampleAt(const Image &img, int x, int y, int c) {
    return img.samples[(static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * img.channels + static_cast<size_t>(c)];
}

// Decodes a file received in memory (PNG or JPEG) through a temporary file.
inline bool decodeBytes(const std::string &bytes, const std::string &type, Image *out) {
    char path[] = "/tmp/do418z-escl-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    bool ok = written && (type == "image/png"    ? testing_support::decodePng(path, out)
                          : type == "image/jpeg" ? testing_support::decodeJpeg(path, out)
                                                 : false);
    unlink(path);
    return ok;
}

// Mean of channel c over a small block around (x, y) of an image.
inline int blockMean(const Image &img, int x, int y, int c, int radius = 2) {
    long sum = 0, n = 0;
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    for (int j = y - radius; j <= y + radius; ++j)
        for (int i = x - radius; i <= x + radius; ++i)
            if (i >= 0 && j >= 0 && i < w && j < h) { sum += sampleAt(img, i, j, c); ++n; }
    return n ? static_cast<int>(sum / n) : -1;
}

// Checks an image of the area (left, top, width, height in 1/300 inch) at
// `dpi` against the document: its size, and its colour at points placed away
// from every colour edge (edges blur by a pixel or two). Returns "" or what
// is wrong.
inline std::string compareWithDocument(const Image &img, int left, int top, int width, int height, int dpi,
                                       int tolerance = 28, int sizeSlack = 0) {
    int expectW = width * dpi / 300, expectH = height * dpi / 300;
    const int imgW = static_cast<int>(img.width), imgH = static_cast<int>(img.height);
    const int channels = static_cast<int>(img.channels);
    if (std::abs(imgW - expectW) > sizeSlack || std::abs(imgH - expectH) > sizeSlack)
        return "size " + std::to_string(imgW) + "x" + std::to_string(imgH) + ", expected " +
               std::to_string(expectW) + "x" + std::to_string(expectH);
    int checked = 0;
    for (int gy = 1; gy < 8; ++gy) {
        for (int gx = 1; gx < 8; ++gx) {
            int px = imgW * gx / 8, py = imgH * gy / 8;
            // Glass position of the pixel centre, in 1/300 inch.
            int x = left + (2 * px + 1) * 300 / (2 * dpi);
            int y = top + (2 * py + 1) * 300 / (2 * dpi);
            int margin = 12 + 600 / dpi;
            Rgb c = documentColour(x, y);
            bool nearEdge = false;
            for (int d : {-margin, margin}) {
                Rgb a = documentColour(x + d, y), b = documentColour(x, y + d);
                if (a.r != c.r || a.g != c.g || b.r != c.r || b.g != c.g) nearEdge = true;
            }
            if (nearEdge) continue;
            ++checked;
            int want[3] = {c.r, c.g, c.b};
            for (int ch = 0; ch < channels; ++ch) {
                int expect = channels == 1 ? greyOf(c) : want[ch];
                int got = blockMean(img, px, py, ch);
                if (std::abs(got - expect) > tolerance)
                    return "pixel " + std::to_string(px) + "," + std::to_string(py) + " channel " +
                           std::to_string(ch) + " is " + std::to_string(got) + ", expected " + std::to_string(expect);
            }
        }
    }
    return checked >= 4 ? "" : "too few points away from colour edges";
}

inline std::string settingsXml(int left, int top, int width, int height, int dpi, const char *mode,
                               const char *format) {
    char text[1400];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                  "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
                  "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
                  "</pwg:ContentRegionUnits><pwg:XOffset>%d</pwg:XOffset><pwg:YOffset>%d</pwg:YOffset>"
                  "<pwg:Width>%d</pwg:Width><pwg:Height>%d</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
                  "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>%s</scan:ColorMode>"
                  "<pwg:DocumentFormat>%s</pwg:DocumentFormat><scan:XResolution>%d</scan:XResolution>"
                  "<scan:YResolution>%d</scan:YResolution></scan:ScanSettings>",
                  left, top, width, height, mode, format, dpi, dpi);
    return text;
}

// The job path of a 201 answer's Location (absolute or not).
inline std::string jobPath(const std::string &location) {
    size_t at = location.find("/eSCL/ScanJobs/");
    return at == std::string::npos ? std::string() : location.substr(at);
}

inline std::string scannerState(httplib::Client &client) {
    auto res = client.Get("/eSCL/ScannerStatus");
    if (!res || res->status != 200) return "unreachable";
    pugi::xml_document doc;
    if (!doc.load_string(res->body.c_str())) return "malformed";
    return doc.select_node("/*[local-name()='ScannerStatus']/*[local-name()='State']").node().child_value();
}

// State of one job in the status list ("" when not listed).
inline std::string jobState(httplib::Client &client, const std::string &path) {
    auto res = client.Get("/eSCL/ScannerStatus");
    if (!res || res->status != 200) return "unreachable";
    pugi::xml_document doc;
    if (!doc.load_string(res->body.c_str())) return "malformed";
    for (const pugi::xpath_node &info : doc.select_nodes("//*[local-name()='JobInfo']")) {
        pugi::xml_node n = info.node();
        if (n.select_node("*[local-name()='JobUri']").node().child_value() == path)
            return n.select_node("*[local-name()='JobState']").node().child_value();
    }
    return "";
}

// Polls until the scanner reports `state` (at most `seconds`).
inline bool waitForState(httplib::Client &client, const std::string &state, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (scannerState(client) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The program under test: the one built beside the tests, or the one named
// by DO418Z_SCAND_PROGRAM (to run these tests against another build).
inline std::string scandProgram() {
    const char *other = std::getenv("DO418Z_SCAND_PROGRAM");
    return other && *other ? other : DO418Z_SCAND_PATH;
}

// The real program as a child process: started with "--listen 127.0.0.1:0"
// and `args` (a later --listen wins), its address read from the line it
// prints when ready. Its standard error goes to `errorPath` when given.
struct ServerProcess {
    pid_t pid = -1;
    int output = -1;
    int port = 0;
    std::string host;  // as printed: 127.0.0.1, [::1], [::]
    std::string firstLine;
    std::string rest;  // what it printed after the first line, so far
    std::string errorPath;

    bool start(const std::vector<std::string> &extra) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        if (!errorPath.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = scandProgram();
        std::vector<std::string> args{program, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        output = pipeFds[0];
        if (rc != 0) { pid = -1; return false; }
        std::string text;
        while (text.find('\n') == std::string::npos) {
            pollfd entry{output, POLLIN, 0};
            if (poll(&entry, 1, 60000) <= 0) return false;
            char chunk[256];
            ssize_t got = read(output, chunk, sizeof chunk);
            if (got <= 0) return false;
            text.append(chunk, static_cast<size_t>(got));
        }
        firstLine = text.substr(0, text.find('\n'));
        rest = text.substr(text.find('\n') + 1);
        size_t at = firstLine.find("http://");
        if (at == std::string::npos) return false;
        size_t slash = firstLine.find('/', at + 7);
        size_t colon = firstLine.rfind(':', slash);
        if (slash == std::string::npos || colon == std::string::npos || colon < at + 7) return false;
        host = firstLine.substr(at + 7, colon - at - 7);
        port = std::atoi(firstLine.c_str() + colon + 1);
        return port > 0;
    }
    // Whether the process has ended (its status in *status).
    bool ended(int *status) {
        if (pid <= 0) return true;
        if (waitpid(pid, status, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }
    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                if (output >= 0) close(output);
                output = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~ServerProcess() {
        stop();
        if (output >= 0) close(output);
    }
};

// The server in this process, over a virtual scanner this test controls
// (faults, bus rate): the same driver engine, job board and routes the
// program uses.
struct InProcessServer {
    testing_support::TempDir dir;
    sim::VirtualScanner *scanner = nullptr;
    scand::DriverEngine engine;
    scand::JobBoard board;
    scand::HttpServer http;
    std::thread serving;
    bool engineOpen = false;
    bool boardStarted = false;

    // An empty error means it runs.
    std::string start(uint32_t busRate, const scand::BoardLimits &limits = {}) {
        std::string document = dir.path + "/document.ppm";
        if (!writeDocument(document)) return "cannot write the document";
        sim::VirtualScannerOptions options;
        options.directory = dir.path + "/dev";
        if (mkdir(options.directory.c_str(), 0700) != 0) return "cannot make the device directory";
        options.documentPath = document;
        options.speedFactor = sim::MAX_SPEED_FACTOR;
        options.busRate = busRate;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        if (!scanner) return error;
        setenv("DO418Z_DEVICE_DIR", options.directory.c_str(), 1);
        if (!scand::driverEngineOpen(engine, scand::DriverEngineOptions{}, &error)) return error;
        engineOpen = true;
        board.engine = scand::driverScanEngine(engine);
        board.device = scand::driverEngineDescribe(engine);
        board.limits = limits;
        if (!scand::httpBind(http, board, "127.0.0.1", 0, &error)) return error;
        scand::boardStart(board);
        boardStarted = true;
        serving = std::thread([this] { scand::httpServe(http); });
        return "";
    }
    ~InProcessServer() {
        if (boardStarted) scand::boardShutdown(board);
        scand::httpStop(http);
        if (serving.joinable()) serving.join();
        if (boardStarted) scand::boardStop(board);
        if (engineOpen) scand::driverEngineClose(engine);
        if (scanner) sim::stopVirtualScanner(scanner);
        unsetenv("DO418Z_DEVICE_DIR");
    }
};

}  // namespace escl_support
