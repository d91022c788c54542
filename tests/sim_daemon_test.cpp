// Tests of the virtual scanner daemon, do418z-simd, run as a real process on
// a private directory: its options and --help, its refusal of bad documents,
// a clean stop on SIGTERM and SIGINT, real library processes (do418z-peer)
// served one after the other and at the same time, and misbehaving clients
// that must not stop it serving the others.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/document_files.h"
#include "support/peer_process.h"
#include "support/protocol_client.h"
#include "support/test_support.h"

using testing_support::Peer;
using testing_support::ProtocolClient;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

const char DAEMON_PATH[] = DO418Z_BIN_DIR "/do418z-simd";
constexpr int OUTPUT_TIMEOUT_MS = 60000;  // a hung daemon fails the test instead of hanging it
constexpr char INITIALISED[] = "7a412bf7";  // the capability stamp after a full initialisation

// The daemon as a child process with its stdout and stderr on pipes.
struct Daemon {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string stdoutText, stderrText;

    // deviceDir: DO418Z_DEVICE_DIR for the daemon (empty: unset).
    bool start(const std::vector<std::string> &options, const std::string &deviceDir = "") {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
        if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> args{DAEMON_PATH};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "DO418Z_DEVICE_DIR=", 18) != 0) env.emplace_back(*e);
        if (!deviceDir.empty()) env.push_back("DO418Z_DEVICE_DIR=" + deviceDir);
        std::vector<char *> envp;
        for (std::string &entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int spawned = posix_spawn(&pid, DAEMON_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        out = outPipe[0];
        err = errPipe[0];
        if (spawned != 0) pid = -1;
        return spawned == 0;
    }

    // Takes what the daemon printed; false once both pipes are at their end
    // or nothing came within the timeout.
    bool pump() {
        pollfd fds[2];
        int n = 0;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        if (n == 0) return false;
        int ready = poll(fds, nfds_t(n), OUTPUT_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            char chunk[512];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            int &fd = fds[i].fd == out ? out : err;
            std::string &text = fds[i].fd == out ? stdoutText : stderrText;
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                text.append(chunk, size_t(got));
            }
        }
        return true;
    }

    // Waits until the daemon says it is serving (its socket is then bound).
    bool waitServing() {
        while (stderrText.find("serving ") == std::string::npos)
            if (!pump()) return false;
        return true;
    }

    // Collects the rest of the output and the exit status (128 + signal when
    // killed by one; -1 when it would not end).
    int finish() {
        while (pump()) {
        }
        if (pid < 0) return -1;
        if (out >= 0 || err >= 0) kill(pid, SIGKILL);  // hung with its pipes open
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int stop(int signal) {
        if (pid > 0) kill(pid, signal);
        return finish();
    }

    // A run that should end by itself (help, bad options, bad documents).
    int run(const std::vector<std::string> &options) {
        if (!start(options)) return -1;
        return finish();
    }

    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
};

bool socketExists(const std::string &dir, int instance = 0) {
    std::error_code ignored;
    return std::filesystem::is_socket(dir + "/do418z" + std::to_string(instance), ignored);
}

void writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

Bytes bytesOf(const std::string &text, size_t extra = 0, uint8_t fill = 0x80) {
    Bytes b(text.begin(), text.end());
    b.insert(b.end(), extra, fill);
    return b;
}

// An 8 x 8 grey PNG, written with libpng.
bool pngBody(FILE *f, png_structp png, png_infop info, png_bytep *rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, 8, 8, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Bytes greyPng(const std::string &scratch) {
    FILE *f = fopen(scratch.c_str(), "wb");
    if (!f) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes pixels(64);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 4);
    png_bytep rows[8];
    for (int y = 0; y < 8; ++y) rows[y] = pixels.data() + 8 * y;
    bool ok = pngBody(f, png, info, rows);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    if (!ok) return {};
    std::ifstream in(scratch, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The results a peer printed for `commands`, one line each, and its exit status.
struct PeerRun {
    std::vector<std::string> lines;
    int status = -1;
};

PeerRun collect(Peer &peer, size_t lines) {
    PeerRun run;
    for (size_t i = 0; i < lines; ++i) run.lines.push_back(peer.line());
    run.status = peer.finish();
    return run;
}

PeerRun runPeer(const std::string &dir, const std::vector<std::string> &commands) {
    Peer peer;
    if (!peer.start(commands, dir)) return {};
    return collect(peer, commands.size());
}

std::vector<std::string> expectedFullRun() { return {"init 1 0", std::string("ability 1 ") + INITIALISED, "status 1 0"}; }

// ---------------------------------------------------------------------------
// Options

TEST(SimDaemonOptions, HelpNamesEveryOption) {
    for (const char *help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        TempDir dir;
        Daemon daemon;
        ASSERT_EQ(daemon.run({"--dir", dir.path, help}), 0) << daemon.stderrText;
        for (const char *option : {"--dir", "--instance", "--document", "--dpi", "--speed", "--bus-rate", "--seed",
                                   "--trace", "--help"})
            EXPECT_NE(daemon.stdoutText.find(option), std::string::npos) << option << "\n" << daemon.stdoutText;
        for (const char *kind : {"P4", "P5", "P6", "PNG", "JPEG", "TIFF", "SIGINT", "SIGTERM", "--dpi=150", "-d,", "-i,",
                                 "-n,", "-h,"})
            EXPECT_NE(daemon.stdoutText.find(kind), std::string::npos) << kind;
        EXPECT_FALSE(socketExists(dir.path));
    }
}

TEST(SimDaemonOptions, BadOptionsAreRefusedWithTheOffenderNamed) {
    const struct {
        std::vector<std::string> options;
        std::string named;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--instance", "127"}, "127"},
        {{"--instance", "-1"}, "-1"},
        {{"--instance", "seven"}, "seven"},
        {{"--dpi", "0"}, "0"},
        {{"--speed", "0"}, "0"},
        {{"--speed", "2.5"}, "2.5"},
        {{"--speed", "99999999999"}, "99999999999"},
        {{"--bus-rate", "fast"}, "fast"},
        {{"--seed", "-3"}, "-3"},
        {{"--dir", ""}, "directory"},
        {{"--trace"}, "--trace"},  // no value
        {{"--dpi=0"}, "0"},
        {{"--dpi", "9601"}, "9601"},
        {{"-i", "127"}, "127"},
        {{"-ni127"}, "127"},
        {{"-x"}, "-x"},
        {{"-nx"}, "-x"},
        {{"-i"}, "-i"},  // no value
        {{"--dir="}, "directory"},
        {{"--noiseless=yes"}, "--noiseless=yes"},
        {{"--help=1"}, "--help=1"},
        {{"--d", "x"}, "--d"},  // ambiguous: --dir, --document, --dpi
        {{"--bogus=1"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--", "--noiseless"}, "--noiseless"},  // after "--" nothing is an option
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.front());
        TempDir dir;
        std::vector<std::string> options{"--dir", dir.path};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Daemon daemon;
        EXPECT_EQ(daemon.run(options), 2) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find(c.named), std::string::npos) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find("usage"), std::string::npos) << daemon.stderrText;
        // One line, pointing at --help, not the whole usage text.
        EXPECT_EQ(std::count(daemon.stderrText.begin(), daemon.stderrText.end(), '\n'), 1) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find("--help"), std::string::npos) << daemon.stderrText;
        EXPECT_EQ(daemon.stdoutText, "");
        EXPECT_FALSE(socketExists(dir.path));
    }
}

// Values after '=' or as the next word, short options alone, bundled or
// with their value attached, and "--" at the end.
TEST(SimDaemonOptions, GnuFormsOfEveryKindAreTaken) {
    TempDir docs;
    const std::string png = docs.path + "/page.png";
    ASSERT_TRUE(testing_support::writePng(png, nullptr));
    const struct {
        std::vector<std::string> options;  // "DIR" stands for the test's directory
        int instance;
        const char *says;                  // on stderr before serving
    } cases[] = {
        {{"--dir=DIR"}, 0, "test chart at 300 dpi"},
        {{"--dir", "DIR", "--instance=3"}, 3, "test chart"},
        {{"-d", "DIR", "-i", "4"}, 4, "test chart"},
        {{"-dDIR", "-i5"}, 5, "test chart"},
        {{"-ndDIR", "--instance", "6"}, 6, "test chart"},
        {{"-d", "DIR", "-ni7", "--"}, 7, "test chart"},
        {{"--dir=DIR", "--dpi=150"}, 0, "test chart at 150 dpi"},
        {{"--dir=DIR", "--document=" + png, "--dpi=75"}, 0, "page.png at 75 dpi"},
        {{"--di=DIR", "--doc", png, "--no"}, 0, "page.png at 300 dpi"},  // unambiguous abbreviations
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.front());
        TempDir dir;
        std::vector<std::string> options;
        for (std::string option : c.options) {
            const size_t at = option.find("DIR");
            if (at != std::string::npos) option.replace(at, 3, dir.path);
            options.push_back(option);
        }
        Daemon daemon;
        ASSERT_TRUE(daemon.start(options));
        ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;
        EXPECT_TRUE(socketExists(dir.path, c.instance)) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find(c.says), std::string::npos) << daemon.stderrText;
        EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    }
}

// Without --dir the daemon serves $DO418Z_DEVICE_DIR, at the instance asked.
TEST(SimDaemonOptions, DeviceDirectoryFromTheEnvironmentAndInstance) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start({"--instance", "5", "--speed", "1000"}, dir.path));
    ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;
    EXPECT_TRUE(socketExists(dir.path, 5));
    ProtocolClient client;
    ASSERT_TRUE(client.connect(dir.path, 5));
    EXPECT_EQ(client.receive(0x8A), 0x00);  // cold: port not ready
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    EXPECT_FALSE(socketExists(dir.path, 5));
}

// ---------------------------------------------------------------------------
// Documents

TEST(SimDaemonDocument, BadDocumentStopsItWithTheFileAndTheProblemNamed) {
    TempDir dir;
    const Bytes png = greyPng(dir.path + "/scratch.png");
    ASSERT_GT(png.size(), 40u);
    const struct {
        const char *name;
        bool create;
        Bytes bytes;
        const char *problem;
    } cases[] = {
        {"missing.pnm", false, {}, "cannot open"},
        {"empty.pnm", true, {}, "empty"},
        {"words.pnm", true, bytesOf("This is a letter, not a picture.\n"), "not an image"},
        {"short-header.ppm", true, bytesOf("P6\n4 "), "truncated"},
        {"short-data.ppm", true, bytesOf("P6\n4 4\n255\n", 47), "truncated"},
        {"short-data.pgm", true, bytesOf("P5\n4 4\n255\n", 15), "truncated"},
        {"short-data.pbm", true, bytesOf("P4\n16 4\n", 7), "truncated"},
        {"short.png", true, Bytes(png.begin(), png.begin() + long(png.size() / 2)), "truncated"},
        {"signature.png", true, Bytes(png.begin(), png.begin() + 8), "truncated"},
        {"ascii.pgm", true, bytesOf("P2\n1 1\n255\n0\n"), "unsupported"},
        {"picture.gif", true, bytesOf("GIF89a\x01\x00\x01\x00"), "PNM (P4, P5, P6), PNG, JPEG or TIFF"},
        {"short.jpg", true, bytesOf("\xFF\xD8\xFF\xE0"), "JPEG"},
        {"short.tif", true, bytesOf("II*\x00\x08\x00\x00\x00"), "TIFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/" + c.name;
        if (c.create) writeFile(path, c.bytes);
        Daemon daemon;
        EXPECT_EQ(daemon.run({"--dir", dir.path, "--document", path}), 1) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find(path), std::string::npos) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find(c.problem), std::string::npos) << daemon.stderrText;
        EXPECT_FALSE(socketExists(dir.path));
    }
    // a directory where the file should be
    Daemon daemon;
    EXPECT_EQ(daemon.run({"--dir", dir.path, "--document", dir.path}), 1) << daemon.stderrText;
    EXPECT_NE(daemon.stderrText.find(dir.path + ":"), std::string::npos) << daemon.stderrText;
}

TEST(SimDaemonDocument, EveryImageKindIsServed) {
    TempDir dir;
    const Bytes png = greyPng(dir.path + "/grey.png");
    ASSERT_FALSE(png.empty());
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"doc.pbm", bytesOf("P4\n16 4\n", 8, 0xA5)},
        {"doc.pgm", bytesOf("P5\n4 4\n255\n", 16)},
        {"doc.ppm", bytesOf("P6\n4 4\n65535\n", 96)},
        {"doc.png", png},
        {"doc.jpg", testing_support::writeJpeg(dir.path + "/scratch.jpg", {}) ? testing_support::readBytes(dir.path + "/scratch.jpg") : Bytes{}},
        {"doc.tif", testing_support::writeTiff(dir.path + "/scratch.tif", {}) ? testing_support::readBytes(dir.path + "/scratch.tif") : Bytes{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/" + c.name;
        writeFile(path, c.bytes);
        Daemon daemon;
        ASSERT_TRUE(daemon.start({"--dir", dir.path, "--document", path, "--dpi", "150"}));
        ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;
        ProtocolClient client;
        ASSERT_TRUE(client.connect(dir.path));
        ASSERT_TRUE(client.wake());
        EXPECT_EQ(client.readRegister(2), 0x02);  // carriage at home
        EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    }
}

// The document lies at the resolution its file records unless --dpi says
// otherwise; 300 dpi when the file records none.
TEST(SimDaemonDocument, ResolutionFromTheFileUnlessGiven) {
    using testing_support::JpegLayout;
    using testing_support::Phys;
    using testing_support::TiffLayout;
    TempDir dir;
    const Phys dpi150{5906, 5906, PNG_RESOLUTION_METER};
    ASSERT_TRUE(testing_support::writePng(dir.path + "/150.png", &dpi150));
    ASSERT_TRUE(testing_support::writePng(dir.path + "/none.png", nullptr));
    TiffLayout centimetres;
    centimetres.resolutionTags = true;
    centimetres.xResolution = centimetres.yResolution = 40;  // per cm: 101.6 dpi
    centimetres.unit = RESUNIT_CENTIMETER;
    ASSERT_TRUE(testing_support::writeTiff(dir.path + "/102.tif", centimetres));
    JpegLayout jfif;
    jfif.densityUnit = 1;
    jfif.xDensity = jfif.yDensity = 72;
    ASSERT_TRUE(testing_support::writeJpeg(dir.path + "/72.jpg", jfif));
    const struct {
        const char *file;
        std::vector<std::string> extra;
        const char *says;
    } cases[] = {
        {"150.png", {}, "150.png at 150 dpi"},
        {"150.png", {"--dpi", "600"}, "150.png at 600 dpi"},
        {"none.png", {}, "none.png at 300 dpi"},
        {"102.tif", {}, "102.tif at 102 dpi"},
        {"72.jpg", {}, "72.jpg at 72 dpi"},
        {"72.jpg", {"--dpi=200"}, "72.jpg at 200 dpi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> options{"--dir", dir.path, "--document", dir.path + "/" + c.file};
        options.insert(options.end(), c.extra.begin(), c.extra.end());
        Daemon daemon;
        ASSERT_TRUE(daemon.start(options));
        ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find(c.says), std::string::npos) << daemon.stderrText;
        EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    }
    // A resolution the glass cannot take is refused, unless one is given.
    const Phys uneven{5906, 11811, PNG_RESOLUTION_METER};
    const std::string unevenPath = dir.path + "/uneven.png";
    ASSERT_TRUE(testing_support::writePng(unevenPath, &uneven));
    Daemon refused;
    EXPECT_EQ(refused.run({"--dir", dir.path, "--document", unevenPath}), 1) << refused.stderrText;
    EXPECT_NE(refused.stderrText.find(unevenPath), std::string::npos) << refused.stderrText;
    EXPECT_NE(refused.stderrText.find("150 x 300"), std::string::npos) << refused.stderrText;
    EXPECT_FALSE(socketExists(dir.path));
    Daemon given;
    ASSERT_TRUE(given.start({"--dir", dir.path, "--document", unevenPath, "--dpi", "150"}));
    ASSERT_TRUE(given.waitServing()) << given.stderrText;
    EXPECT_EQ(given.stop(SIGTERM), 0) << given.stderrText;
}

// ---------------------------------------------------------------------------
// Stopping

TEST(SimDaemonStop, SignalsStopItCleanlyWithTheSocketRemovedAndTheTraceWritten) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir dir;
        const std::string trace = dir.path + "/trace.txt";
        Daemon daemon;
        ASSERT_TRUE(daemon.start({"--dir", dir.path, "--trace", trace, "--seed", "9", "--speed", "1000"}));
        ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;
        ASSERT_TRUE(socketExists(dir.path));
        ProtocolClient client, idle, partial;
        ASSERT_TRUE(client.connect(dir.path));
        ASSERT_TRUE(client.wake());
        ASSERT_TRUE(client.writeRegister(112, 0x73));
        EXPECT_EQ(client.readRegister(112), 0x73);
        // still connected when the signal comes: one idle, one halfway through a header
        ASSERT_TRUE(idle.connect(dir.path));
        ASSERT_TRUE(partial.connect(dir.path));
        const uint8_t half[5] = {1, 0, 0, 0, 0x83};
        ASSERT_TRUE(partial.sendAll(half, sizeof half));

        EXPECT_EQ(daemon.stop(signal), 0) << daemon.stderrText;
        EXPECT_NE(daemon.stderrText.find("stopped"), std::string::npos) << daemon.stderrText;
        EXPECT_FALSE(socketExists(dir.path));
        std::ifstream file(trace);
        ASSERT_TRUE(file.good()) << trace;
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("request conn 1 op 1 code 0x85 length 1 [73] -> 1"), std::string::npos) << text;
        EXPECT_NE(text.find("register 112 written 0x73"), std::string::npos) << text;
        EXPECT_NE(text.find("register 112 read 0x73"), std::string::npos) << text;
        // the connections it had are closed: the client sees the end
        EXPECT_EQ(client.request(2, 0x8A, 1, nullptr, 0, nullptr, 0), -1);
    }
}

TEST(SimDaemonStop, TraceFileThatCannotBeWrittenIsAnError) {
    TempDir dir;
    const std::string trace = dir.path + "/no-such-directory/trace.txt";
    Daemon daemon;
    EXPECT_EQ(daemon.run({"--dir", dir.path, "--trace", trace}), 1) << daemon.stderrText;
    EXPECT_NE(daemon.stderrText.find(trace), std::string::npos) << daemon.stderrText;
    EXPECT_FALSE(socketExists(dir.path));
}

TEST(SimDaemonStop, SecondDaemonOnALiveSocketIsRefused) {
    TempDir dir;
    Daemon first;
    ASSERT_TRUE(first.start({"--dir", dir.path}));
    ASSERT_TRUE(first.waitServing()) << first.stderrText;
    Daemon second;
    EXPECT_EQ(second.run({"--dir", dir.path}), 1) << second.stderrText;
    EXPECT_NE(second.stderrText.find("in use"), std::string::npos) << second.stderrText;
    // the first one is unharmed and still owns its socket
    ProtocolClient client;
    ASSERT_TRUE(client.connect(dir.path));
    EXPECT_EQ(client.receive(0x8A), 0x00);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_FALSE(socketExists(dir.path));
}

// ---------------------------------------------------------------------------
// Real library processes

TEST(SimDaemonLibrary, ServesLibraryProcessesOneAfterAnotherAndTogether) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start({"--dir", dir.path, "--speed", "1000000"}));
    ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;

    // one after the other: each is the only process, so each runs the full
    // initialisation on a warm chip
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PeerRun run = runPeer(dir.path, {"init", "ability", "status"});
        EXPECT_EQ(run.lines, expectedFullRun());
        EXPECT_EQ(run.status, 0);
    }

    // together: both loaded and connected, then let go at the same moment;
    // the library keeps them apart, so one may find the device busy
    {
        Peer a, b;
        ASSERT_TRUE(a.start({"mark", "wait", "init", "ability", "status"}, dir.path));
        ASSERT_TRUE(b.start({"mark", "wait", "init", "ability", "status"}, dir.path));
        ASSERT_EQ(a.line(), "mark");
        ASSERT_EQ(b.line(), "mark");
        a.closeInput();
        b.closeInput();
        PeerRun runs[2] = {collect(a, 3), collect(b, 3)};
        int initialised = 0;
        for (const PeerRun &run : runs) {
            ASSERT_EQ(run.lines.size(), 3u);
            EXPECT_TRUE(run.lines[0] == "init 1 0" || run.lines[0] == "init 0 150") << run.lines[0];
            initialised += run.lines[0] == "init 1 0";
            EXPECT_EQ(run.lines[1].rfind("ability 1 ", 0), 0u) << run.lines[1];
            EXPECT_EQ(run.lines[2], "status 1 0");
            EXPECT_EQ(run.status, 0);
        }
        EXPECT_GE(initialised, 1);
    }

    // one holds its connection across another's whole life: the second finds
    // the scanner initialised by the first and only homes the carriage
    {
        Peer holder;
        ASSERT_TRUE(holder.start({"init", "wait", "ability", "status"}, dir.path));
        ASSERT_EQ(holder.line(), "init 1 0");
        PeerRun other = runPeer(dir.path, {"init", "ability", "status"});
        EXPECT_EQ(other.lines, expectedFullRun());
        holder.closeInput();
        PeerRun rest = collect(holder, 2);
        EXPECT_EQ(rest.lines, (std::vector<std::string>{std::string("ability 1 ") + INITIALISED, "status 1 0"}));
        EXPECT_EQ(rest.status, 0);
    }

    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    EXPECT_FALSE(socketExists(dir.path));
}

// ---------------------------------------------------------------------------
// Misbehaving clients

void sendRaw(ProtocolClient &client, const Bytes &bytes) { ASSERT_TRUE(client.sendAll(bytes.data(), bytes.size())); }

Bytes header(uint32_t op, uint32_t a, uint32_t b) {
    Bytes h;
    for (uint32_t v : {op, a, b})
        for (int k = 0; k < 4; ++k) h.push_back(uint8_t(v >> (8 * k)));
    return h;
}

// True when the server has closed the connection (a read sees its end).
bool closedByServer(ProtocolClient &client) {
    uint8_t byte = 0;
    for (;;) {
        ssize_t got = recv(client.fd, &byte, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        return got == 0;
    }
}

TEST(SimDaemonRobustness, BadClientsDoNotStopItServingTheOthers) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start({"--dir", dir.path, "--speed", "1000000"}));
    ASSERT_TRUE(daemon.waitServing()) << daemon.stderrText;

    // a library process attached before the trouble starts, used after it
    Peer peer;
    ASSERT_TRUE(peer.start({"mark", "wait", "init", "ability", "status"}, dir.path));
    ASSERT_EQ(peer.line(), "mark");

    {  // garbage: an unknown op closes that connection
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        Bytes junk = header(0x4B4F4F4C, 0xFFFFFFFF, 7);
        junk.insert(junk.end(), 100, 0xEE);
        sendRaw(c, junk);
        EXPECT_TRUE(closedByServer(c));
    }
    {  // malformed requests answered 0; the connection stays framed
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        const uint8_t two[2] = {1, 2};
        EXPECT_EQ(c.request(1, 0x85, 2, two, 2, nullptr, 0), 0);    // wrong length for the code
        EXPECT_EQ(c.request(1, 0x7F, 1, two, 1, nullptr, 0), 0);    // code outside 0x82..0x8B
        EXPECT_EQ(c.request(4, 100, 0, nullptr, 0, nullptr, 0), 0);  // read never announced
        EXPECT_EQ(c.receive(0x8A), 0x00);
    }
    {  // a payload too large to be sane closes that connection
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        uint8_t status = 0xFF;
        sendRaw(c, header(3, 1000000, 0));
        ASSERT_TRUE(c.receiveAll(&status, 1));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(closedByServer(c));
    }
    {  // gone halfway through a header
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        sendRaw(c, Bytes{1, 0, 0, 0, 0x83, 0});
    }
    {  // gone halfway through an announced memory write
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        ASSERT_TRUE(c.wake());
        ASSERT_TRUE(c.writeRegister(3, 0));
        ASSERT_TRUE(c.send(0x83, 6));
        ASSERT_TRUE(c.setup(1, 5000));
        Bytes part = header(3, 5000, 0);
        part.insert(part.end(), 1000, 0x5A);
        sendRaw(c, part);
    }
    {  // gone without taking the reply of a large FIFO read
        ProtocolClient c;
        ASSERT_TRUE(c.connect(dir.path));
        ASSERT_TRUE(c.send(0x83, 0));
        ASSERT_TRUE(c.setup(0, 61440));
        sendRaw(c, header(4, 61440, 0));
    }

    // the daemon still serves: a fresh client, and the library process
    ProtocolClient fresh;
    ASSERT_TRUE(fresh.connect(dir.path));
    ASSERT_TRUE(fresh.wake());
    ASSERT_TRUE(fresh.writeRegister(112, 0x5C));
    EXPECT_EQ(fresh.readRegister(112), 0x5C);
    uint8_t memory[4] = {};
    ASSERT_TRUE(fresh.readMemory(0, 0, memory, 4));
    EXPECT_EQ(memory[0], 0);  // the abandoned write reached nothing
    fresh.close();

    peer.closeInput();
    PeerRun run = collect(peer, 3);
    EXPECT_EQ(run.lines, expectedFullRun());
    EXPECT_EQ(run.status, 0);

    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderrText;
    EXPECT_FALSE(socketExists(dir.path));
}

}  // namespace
