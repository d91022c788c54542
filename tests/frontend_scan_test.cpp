// do418z-scan run as a program against a virtual scanner: every mode and
// every format gives a file that decodes to the expected size, depth and
// resolution and shows the test chart's grey steps and colour patches; gamma,
// calibration, preview, batches, instance choice, the button (through the
// daemon's control signals), the steps of -v and -p, -n and -A, devices,
// pipes and links as the output; and the failures: bad options, an area
// larger than the glass, an unwritable file, no scanner, a scanner lost
// mid-scan and Ctrl-C, each with its exit status and no file left behind
// (an interrupted PDF batch keeps its finished pages).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/virtual_scanner.h"
#include "support/image_decode.h"
#include "support/test_support.h"
#include "tools/frontend/driver_api.h"

extern char **environ;

using namespace frontend;
using namespace testing_support;

namespace {

const std::string PROGRAM = std::string(DO418Z_BIN_DIR) + "/do418z-scan";
const std::string DAEMON = std::string(DO418Z_BIN_DIR) + "/do418z-simd";

// A program started with its output and errors going to files.
struct ProgramRun {
    pid_t pid = -1;
    std::string outPath, errPath;
    int status = -1;  // exit status once finished

    std::string out() const { return readFile(outPath); }
    std::string err() const { return readFile(errPath); }
};

ProgramRun start(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
          const std::string &logDir) {
    static int counter = 0;
    ProgramRun run;
    ++counter;
    run.outPath = logDir + "/out" + std::to_string(counter);
    run.errPath = logDir + "/err" + std::to_string(counter);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    DeviceDirScope scope(dir);
    if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

bool finish(ProgramRun &run, int timeoutMs = 120000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
    return false;
}

// Waits until the program's error output holds text.
bool waitForText(const ProgramRun &run, const std::string &text, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (run.err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' || std::string(e->d_name).find(".part-") != std::string::npos)
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The grey steps of the test chart: eleven half-inch steps from black to
// white, 1 to 6.5 inch across, 1 to 1.75 inch down. The area takes their
// middle half inch.
const std::vector<std::string> STEPS_AREA = {"-l", "25.4", "-t", "28.575", "-x", "139.7", "-y", "12.7"};
constexpr uint32_t STEPS_DPI = 100;

// Mean 8-bit value (grey, or every channel) of the middle of each step, and
// the share of dark pixels there.
struct StepMeasure {
    double mean[11];
    double dark[11];
};

StepMeasure measureSteps(const Decoded &d) {
    StepMeasure m{};
    const uint32_t stepWidth = STEPS_DPI / 2;
    for (int k = 0; k < 11; ++k) {
        uint64_t sum = 0, count = 0, dark = 0;
        for (uint32_t y = d.height / 5; y < d.height * 4 / 5; ++y)
            for (uint32_t x = k * stepWidth + stepWidth / 5; x < (k + 1) * stepWidth - stepWidth / 5 && x < d.width; ++x)
                for (uint32_t c = 0; c < d.channels; ++c) {
                    uint8_t v = d.samples[(size_t{y} * d.width + x) * d.channels + c];
                    sum += v;
                    dark += v < 128;
                    ++count;
                }
        m.mean[k] = count ? double(sum) / count : 0;
        m.dark[k] = count ? double(dark) / count : 0;
    }
    return m;
}

class ScanProgram : public testing::Test {
protected:
    static sim::VirtualScanner *scanner;
    static DriverApi held;

    // One virtual scanner for the suite, and the driver held loaded by this
    // process on it, so every run of the program finds the scanner
    // initialised and calibrated (the driver's shared state lives while any
    // process has it loaded).
    static void SetUpTestSuite() {
        sim::VirtualScannerOptions options;
        options.speedFactor = sim::MAX_SPEED_FACTOR;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(scanner, nullptr) << error;
        DeviceDirScope scope(sim::virtualScannerDirectory(scanner));
        ASSERT_TRUE(driverLoadFrom(held, std::string(DO418Z_BIN_DIR) + "/../lib/libdo418z.so", &error)) << error;
        ASSERT_EQ(held.InitializeScanner(), 1);
    }
    static void TearDownTestSuite() {
        driverUnload(held);
        if (scanner) sim::stopVirtualScanner(scanner);
        scanner = nullptr;
    }

    TempDir out;
    std::string deviceDir() { return sim::virtualScannerDirectory(scanner); }

    ProgramRun scan(const std::vector<std::string> &args, const std::string &dir = "") {
        ProgramRun run = start(PROGRAM, args, dir.empty() ? deviceDir() : dir, out.path);
        EXPECT_TRUE(finish(run)) << "the program did not finish";
        return run;
    }
};

sim::VirtualScanner *ScanProgram::scanner = nullptr;
DriverApi ScanProgram::held;

struct ModeFormat {
    const char *mode;
    const char *file;       // output name; empty: standard output (PNM)
    ImageFormat format;
};

TEST_F(ScanProgram, EveryModeAndFormatDecodesToTheChart) {
    const ModeFormat cases[] = {
        {"color", "c.png", ImageFormat::Png},    {"gray", "g.png", ImageFormat::Png},
        {"lineart", "l.png", ImageFormat::Png},  {"halftone", "h.png", ImageFormat::Png},
        {"diffusion", "d.png", ImageFormat::Png}, {"color", "c.tif", ImageFormat::Tiff},
        {"gray", "g.tiff", ImageFormat::Tiff},   {"lineart", "l.tif", ImageFormat::Tiff},
        {"color", "c.jpg", ImageFormat::Jpeg},   {"gray", "g.jpeg", ImageFormat::Jpeg},
        {"lineart", "l.jpg", ImageFormat::Jpeg}, {"color", "c.pdf", ImageFormat::Pdf},
        {"gray", "g.pdf", ImageFormat::Pdf},     {"diffusion", "d.pdf", ImageFormat::Pdf},
        {"color", "", ImageFormat::Pnm},         {"gray", "g.pgm", ImageFormat::Pnm},
        {"halftone", "h.pbm", ImageFormat::Pnm},
    };
    for (const ModeFormat &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + (*c.file ? c.file : "stdout"));
        std::vector<std::string> args = STEPS_AREA;
        args.insert(args.end(), {"--mode", c.mode, "--resolution", std::to_string(STEPS_DPI)});
        if (*c.file) args.insert(args.end(), {"-o", out.path + "/" + c.file});
        ProgramRun run = scan(args);
        ASSERT_EQ(run.status, 0) << run.err();

        std::string mode = c.mode;
        bool bilevel = mode == "lineart" || mode == "halftone" || mode == "diffusion";
        ImageShape shape;
        shape.width = 550;  // every mode alike: 1-bit lines are scanned to 552 pixels and cut
        (void)bilevel;
        shape.height = 50;
        shape.channels = mode == "color" ? 3 : 1;
        shape.xDpi = shape.yDpi = STEPS_DPI;
        std::string path = *c.file ? out.path + "/" + c.file : run.outPath;
        Decoded d;
        int pages = 0;
        ASSERT_TRUE(decodeImageFile(c.format, path, shape, &d, &pages));
        EXPECT_EQ(pages, 1);
        EXPECT_EQ(d.width, shape.width);
        EXPECT_EQ(d.height, shape.height);
        EXPECT_EQ(d.channels, shape.channels);
        EXPECT_EQ(d.xDpi, STEPS_DPI);
        EXPECT_EQ(d.yDpi, STEPS_DPI);
        if (c.format == ImageFormat::Png || c.format == ImageFormat::Tiff || c.format == ImageFormat::Pnm) {
            EXPECT_EQ(d.bits, bilevel ? 1u : 8u);
        }
        ASSERT_EQ(d.samples.size(), size_t{d.width} * d.height * d.channels);

        StepMeasure m = measureSteps(d);
        if (!bilevel) {
            // Rising from black to white; the lightest steps may both reach 255.
            for (int k = 0; k < 10; ++k) EXPECT_LE(m.mean[k], m.mean[k + 1] + 2) << "step " << k;
            for (int k = 0; k < 6; ++k) EXPECT_LT(m.mean[k], m.mean[k + 1]) << "step " << k;
            EXPECT_LT(m.mean[0], 60);
            EXPECT_GT(m.mean[5], 60);
            EXPECT_LT(m.mean[5], 200);
            EXPECT_GT(m.mean[10], 180);
        } else if (mode == "lineart") {
            EXPECT_GT(m.dark[0], 0.95);
            EXPECT_LT(m.dark[10], 0.05);
        } else {
            // Halftones: the share of dark dots falls from black to white.
            EXPECT_GT(m.dark[0], 0.85);
            EXPECT_GT(m.dark[5], 0.2);
            EXPECT_LT(m.dark[5], 0.8);
            EXPECT_LT(m.dark[10], 0.15);
        }
    }
    EXPECT_TRUE(filesIn(out.path).size() >= 16u);
}

TEST_F(ScanProgram, ColourPatchesKeepTheirColours) {
    // Red, green, blue, cyan, magenta, yellow half-inch patches every 3/4
    // inch from 1 inch across, 2 to 2.5 inch down.
    ProgramRun run = scan({"-l", "25.4", "-t", "53.975", "-x", "127", "-y", "6.35", "--resolution", "100", "-o",
                    out.path + "/patches.png"});
    ASSERT_EQ(run.status, 0) << run.err();
    Decoded d;
    ASSERT_TRUE(decodePng(out.path + "/patches.png", &d));
    ASSERT_EQ(d.channels, 3u);
    const int expected[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
    for (uint32_t p = 0; p < 6; ++p) {
        double mean[3] = {0, 0, 0};
        int count = 0;
        for (uint32_t y = 1; y + 1 < d.height; ++y)
            for (uint32_t x = p * 75u + 15; x < p * 75u + 35; ++x, ++count)
                for (int c = 0; c < 3; ++c) mean[c] += d.samples[(size_t{y} * d.width + x) * 3 + c];
        for (int c = 0; c < 3; ++c) {
            mean[c] /= count;
            if (expected[p][c]) {
                EXPECT_GT(mean[c], 120) << "patch " << p << " channel " << c;
            } else {
                EXPECT_LT(mean[c], 90) << "patch " << p << " channel " << c;
            }
        }
    }
}

TEST_F(ScanProgram, GammaCalibrationAndPreview) {
    // An inverting gamma table turns the steps around.
    std::string gamma;
    for (int i = 0; i < 256; ++i) gamma += std::to_string(255 - i) + "\n";
    std::ofstream(out.path + "/invert.gamma") << gamma;
    std::vector<std::string> args = STEPS_AREA;
    args.insert(args.end(), {"--mode", "gray", "--resolution", "100", "--gamma", out.path + "/invert.gamma",
                             "--calibrate", "-o", out.path + "/inverted.pgm"});
    ProgramRun run = scan(args);
    ASSERT_EQ(run.status, 0) << run.err();
    Decoded d;
    ASSERT_TRUE(decodePnm(readFile(out.path + "/inverted.pgm"), &d));
    StepMeasure m = measureSteps(d);
    for (int k = 0; k < 10; ++k) EXPECT_GE(m.mean[k] + 2, m.mean[k + 1]) << "step " << k;
    for (int k = 0; k < 6; ++k) EXPECT_GT(m.mean[k], m.mean[k + 1]) << "step " << k;
    EXPECT_GT(m.mean[0], 195);
    EXPECT_LT(m.mean[10], 75);

    // The identity again for the scans that follow.
    gamma.clear();
    for (int i = 0; i < 256; ++i) gamma += std::to_string(i) + " ";
    std::ofstream(out.path + "/identity.gamma") << gamma;
    args = STEPS_AREA;
    args.insert(args.end(), {"--mode", "gray", "--resolution", "100", "--gamma", out.path + "/identity.gamma",
                             "--preview", "-o", out.path + "/preview.pgm"});
    run = scan(args);
    ASSERT_EQ(run.status, 0) << run.err();
    ASSERT_TRUE(decodePnm(readFile(out.path + "/preview.pgm"), &d));
    EXPECT_EQ(d.width, 550u);
    m = measureSteps(d);
    EXPECT_LT(m.mean[0], m.mean[10]);
}

TEST_F(ScanProgram, BatchesGiveFilesOrPages) {
    std::vector<std::string> args = STEPS_AREA;
    args.insert(args.end(), {"--mode", "gray", "--resolution", "50", "--batch-count", "2", "-o",
                             out.path + "/page%d.png"});
    ProgramRun run = scan(args);
    ASSERT_EQ(run.status, 0) << run.err();
    for (const char *name : {"/page1.png", "/page2.png"}) {
        Decoded d;
        ASSERT_TRUE(decodePng(out.path + name, &d)) << name;
        EXPECT_EQ(d.width, 275u);
    }

    args = STEPS_AREA;
    args.insert(args.end(), {"--resolution", "50", "--batch-count", "3", "-o", out.path + "/all.pdf"});
    run = scan(args);
    ASSERT_EQ(run.status, 0) << run.err();
    ImageShape shape;
    shape.width = 275;
    shape.height = 25;
    shape.channels = 3;
    shape.xDpi = shape.yDpi = 50;
    Decoded d;
    int pages = 0;
    ASSERT_TRUE(decodePdf(out.path + "/all.pdf", shape, &d, &pages));
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(d.width, 275u);
    EXPECT_EQ(d.height, 25u);
}

TEST_F(ScanProgram, ListsAndChoosesInstances) {
    sim::VirtualScannerOptions options;
    options.directory = deviceDir();
    options.instance = 3;
    options.speedFactor = sim::MAX_SPEED_FACTOR;
    std::string error;
    sim::VirtualScanner *second = sim::startVirtualScanner(options, &error);
    ASSERT_NE(second, nullptr) << error;
    ProgramRun list = scan({"-L"});
    EXPECT_EQ(list.status, 0) << list.err();
    EXPECT_NE(list.out().find("device 0: DO418Z 1.12"), std::string::npos) << list.out();
    EXPECT_NE(list.out().find("device 3: DO418Z 1.12"), std::string::npos) << list.out();

    ProgramRun chosen = scan({"-d", "3", "--mode", "gray", "--resolution", "50", "-x", "20", "-y", "10", "-o",
                       out.path + "/three.png"});
    EXPECT_EQ(chosen.status, 0) << chosen.err();
    EXPECT_GT(sim::virtualLinesProduced(second), 0u);
    sim::stopVirtualScanner(second);

    ProgramRun absent = scan({"-d", "5", "-o", out.path + "/five.png"});
    EXPECT_EQ(absent.status, 4);
    EXPECT_NE(absent.err().find("no scanner answers"), std::string::npos) << absent.err();
}

// Without XDG_RUNTIME_DIR the selection of an instance lives under /tmp,
// where any user may create folders: one made beforehand by another user
// under the name a front end of this user would choose must not keep it
// from the instance.
TEST_F(ScanProgram, AnotherUsersFolderDoesNotKeepAnInstanceFromThisUser) {
    if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    sim::VirtualScannerOptions options;
    options.directory = deviceDir();
    options.instance = 3;
    options.speedFactor = sim::MAX_SPEED_FACTOR;
    std::string error;
    sim::VirtualScanner *second = sim::startVirtualScanner(options, &error);
    ASSERT_NE(second, nullptr) << error;

    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = runtime ? runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    // The name a front end of this user chose before; one of this user's
    // own, if there is one, is put aside for the test and back after it.
    const std::string squatted = "/tmp/do418z-select-" + std::to_string(getuid());
    const std::string aside = out.path + "/own-selection";
    struct stat info {};
    const bool hadOwn = lstat(squatted.c_str(), &info) == 0;
    if (hadOwn) {
        ASSERT_EQ(0, rename(squatted.c_str(), aside.c_str()));
    }
    const bool made = mkdir(squatted.c_str(), 0755) == 0 && chown(squatted.c_str(), 65534, 65534) == 0;

    ProgramRun chosen = made ? scan({"-d", "3", "--mode", "gray", "--resolution", "50", "-x", "20", "-y", "10",
                                     "-o", out.path + "/three.png"})
                             : ProgramRun{};

    rmdir(squatted.c_str());
    if (hadOwn) rename(aside.c_str(), squatted.c_str());
    if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    ASSERT_TRUE(made) << "cannot make " << squatted << " another user's";
    EXPECT_EQ(chosen.status, 0) << chosen.err();
    EXPECT_GT(sim::virtualLinesProduced(second), 0u);
    sim::stopVirtualScanner(second);
}

TEST_F(ScanProgram, RefusalsExitWithTheirStatusAndWriteNothing) {
    TempDir empty;
    struct Case {
        std::vector<std::string> args;
        std::string dir;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {{"--resolution", "fine", "-o", out.path + "/a.png"}, "", 2, "bad resolution"},
        {{"--colour-mode", "x", "-o", out.path + "/a.png"}, "", 2, "unknown option"},
        {{"-x", "220", "-o", out.path + "/a.png"}, "", 3, "larger than the glass"},
        {{"-t", "200", "-y", "100", "-o", out.path + "/a.png"}, "", 3, "larger than the glass"},
        {{"--resolution", "1200", "-o", out.path + "/a.png"}, "", 3, "horizontal resolution 1200"},
        {{"-x", "10", "-y", "10", "-o", out.path + "/no/such/dir/a.png"}, "", 5, "cannot write"},
        {{"-x", "10", "-y", "10", "-o", out.path + "/a.png"}, empty.path, 4, "no scanner answers"},
        {{"--gamma", out.path + "/missing.gamma", "-o", out.path + "/a.png"}, "", 2, "gamma file"},
        // Several PNM images cannot go to standard output: refused before
        // anything is scanned.
        {{"--batch-count", "2", "-x", "10", "-y", "10"}, "", 2, "standard output"},
        {{"--mode=Sepia", "-o", out.path + "/a.png"}, "", 2, "unknown mode"},
    };
    const uint64_t linesBefore = sim::virtualLinesProduced(scanner);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramRun run = scan(c.args, c.dir);
        EXPECT_EQ(run.status, c.status) << run.err();
        EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
        EXPECT_TRUE(run.out().empty()) << run.out().size() << " bytes on standard output";
        // An option error is one line and a pointer to --help, not the usage text.
        const std::string err = run.err();
        if (c.status == 2 && c.message != std::string("gamma file")) {
            EXPECT_EQ(err.find("usage:"), std::string::npos) << err;
            EXPECT_NE(err.find("Try 'do418z-scan --help'"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        }
    }
    EXPECT_EQ(sim::virtualLinesProduced(scanner), linesBefore) << "a refused request was scanned";
    for (const std::string &name : filesIn(out.path))
        EXPECT_TRUE(name.rfind("out", 0) == 0 || name.rfind("err", 0) == 0) << "left behind: " << name;
}

TEST_F(ScanProgram, VerboseSummaryAndAnInterruptedScan) {
    // -v names each step as it begins and gives its time when it ends; the
    // summary tells the reading time from the time in all.
    ProgramRun run = scan({"-v", "--calibrate", "--mode", "gray", "--resolution", "50dpi", "-x50", "-y", "50", "-o",
                           out.path + "/v.png"});
    ASSERT_EQ(run.status, 0) << run.err();
    std::string err = run.err();
    for (const char *word : {"98 lines", "bytes", " s, ", "MB/s", "peak memory", "opening the scanner ...\n",
                             "opening the scanner: ", "initialising the scanner ...\n", "initialising the scanner: ",
                             "calibrating ...\n", "calibrating: ", "scanning ...\n", "scanning: ", "writing ",
                             "v.png: ", "read in ", " s in all"})
        EXPECT_NE(err.find(word), std::string::npos) << word << " in " << err;
    EXPECT_LT(err.find("initialising the scanner: "), err.find("calibrating ..."));
    EXPECT_LT(err.find("calibrating: "), err.find("scanning ..."));

    // A slow bus keeps the scan going long enough to interrupt it.
    sim::ChipFaults slow;
    slow.busRate = 2000;
    sim::virtualSetFaults(scanner, slow);
    ProgramRun interrupted = start(PROGRAM, {"-p", "--resolution", "300", "-o", out.path + "/i.png"}, deviceDir(), out.path);
    EXPECT_TRUE(waitForText(interrupted, "progress"));
    kill(interrupted.pid, SIGINT);
    EXPECT_TRUE(finish(interrupted));
    sim::virtualSetFaults(scanner, sim::ChipFaults{});
    EXPECT_EQ(interrupted.status, 130) << interrupted.err();
    EXPECT_NE(interrupted.err().find("interrupted"), std::string::npos);
    // The progress bar shows the steps before the image.
    err = interrupted.err();
    EXPECT_LT(err.find("initialising the scanner ..."), err.find("progress")) << err;
    EXPECT_LT(err.find("scanning ..."), err.find("progress")) << err;
    for (int i = 0; i < 500 && sim::virtualCarriageY(scanner) >= 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(sim::virtualCarriageY(scanner), 2u) << "the carriage is not home";
    for (const std::string &name : filesIn(out.path))
        EXPECT_TRUE(name.rfind("out", 0) == 0 || name.rfind("err", 0) == 0 || name == "v.png") << "left: " << name;

    // The session was closed: the next scan runs.
    run = scan({"--resolution", "50", "-x", "20", "-y", "10", "-o", out.path + "/after.png"});
    EXPECT_EQ(run.status, 0) << run.err();
}

// scanimage's habits: --preview is a 75 dpi scan, a left or top edge alone
// takes the rest of the glass, modes in any case, "-o -" is standard output.
TEST_F(ScanProgram, PreviewEdgesAloneAndStandardOutput) {
    ProgramRun run = scan({"--preview", "--mode", "Gray", "-l", "200", "-t", "280", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err();
    Decoded d;
    ASSERT_TRUE(decodePnm(run.out(), &d));
    // 200 mm is 18898 units of 1/2400 inch: 1518 remain of the glass's
    // 20416, 47 pixels at 75 dpi; 280 mm leaves 1608 of 28064, 50 lines.
    EXPECT_EQ(d.width, 47u);
    EXPECT_EQ(d.height, 50u);
    EXPECT_EQ(d.channels, 1u);
    EXPECT_EQ(d.xDpi, 75u);
    EXPECT_EQ(d.yDpi, 75u);
}

// -n opens the scanner and applies the options without scanning; -A lists
// every option with its allowed and current values.
TEST_F(ScanProgram, DontScanAndAllOptions) {
    // The area is 1181 lines at 300 dpi; -n may calibrate (setting up a
    // scan calibrates a mode that has no record yet), which reads a few
    // lines of the white strip, but it never reads the area's lines.
    ProgramRun run = scan({"-n", "--mode", "gray", "-x", "10", "-y", "100", "-o", out.path + "/never.png"});
    EXPECT_EQ(run.status, 0) << run.err();
    EXPECT_TRUE(run.out().empty()) << run.out().size() << " bytes on standard output";
    EXPECT_EQ(access((out.path + "/never.png").c_str(), F_OK), -1) << "-n wrote a file";
    EXPECT_LT(sim::virtualLinesProduced(scanner), 1181u) << "-n scanned the area";
    const uint64_t linesBefore = sim::virtualLinesProduced(scanner);
    run = scan({"--dont-scan", "-x", "300"});
    EXPECT_EQ(run.status, 3) << run.err();
    EXPECT_NE(run.err().find("larger than the glass"), std::string::npos) << run.err();
    EXPECT_EQ(sim::virtualLinesProduced(scanner), linesBefore) << "a refused -n moved the scanner";

    run = scan({"-A", "--mode", "Color", "--resolution", "150dpi", "-t", "10"});
    EXPECT_EQ(run.status, 0) << run.err();
    std::string text = run.out();
    for (const char *line : {"--mode lineart|halftone|diffusion|gray|color [color]\n",
                             "--resolution 25..600dpi [150]\n", "-x 0..216.06mm [216.06]\n",
                             "-y 0..297.01mm [287.01]\n", "--format pnm|png|tiff|jpeg|pdf [pnm]\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // One option a line: its name, its values, its current value in brackets.
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("  -", 0), 0u) << line;
        EXPECT_EQ(line.back(), ']') << line;
    }
    EXPECT_GE(count, 12);
}

// -o writes into a device or a pipe directly, follows a symbolic link to
// the file it names (the link stays a link), and replaces only regular files.
TEST_F(ScanProgram, OutputIntoDevicesPipesAndLinks) {
    enum class Kind { Regular, Link, DanglingLink, NullDevice, FullDevice, Pipe };
    struct Case {
        const char *name;
        Kind kind;
        int status;
    };
    const Case cases[] = {
        {"plain.pnm", Kind::Regular, 0},    {"link.pnm", Kind::Link, 0},     {"dangling.pnm", Kind::DanglingLink, 0},
        {"null", Kind::NullDevice, 0},      {"full", Kind::FullDevice, 5},   {"pipe", Kind::Pipe, 0},
    };
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/" + c.name;
        std::string target = path;  // where the image must end up
        switch (c.kind) {
        case Kind::Regular: std::ofstream(path) << "old"; break;
        case Kind::Link:
            std::ofstream(dir.path + "/sub/target.pnm") << "old";
            ASSERT_EQ(symlink("sub/target.pnm", path.c_str()), 0);
            target = dir.path + "/sub/target.pnm";
            break;
        case Kind::DanglingLink:
            ASSERT_EQ(symlink("sub/new.pnm", path.c_str()), 0);
            target = dir.path + "/sub/new.pnm";
            break;
        case Kind::NullDevice:
        case Kind::FullDevice:
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, c.kind == Kind::NullDevice ? 3 : 7)) != 0) {
                std::printf("no device node (%s): %s not tried\n", std::strerror(errno), c.name);
                continue;
            }
            break;
        case Kind::Pipe: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        }
        // The pipe's reader, from before the program opens it until it ends.
        std::atomic<bool> ended{false};
        std::string piped;
        std::thread reader;
        if (c.kind == Kind::Pipe) {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            reader = std::thread([fd, &ended, &piped]() {
                char buffer[65536];
                for (;;) {
                    ssize_t got = read(fd, buffer, sizeof buffer);
                    if (got > 0) {
                        piped.append(buffer, static_cast<size_t>(got));
                        continue;
                    }
                    if (ended.load()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                close(fd);
            });
        }
        ProgramRun run = scan({"--mode", "gray", "--resolution", "50", "-x", "10", "-y", "10", "--format", "pnm",
                               "-o", path});
        ended.store(true);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(run.status, c.status) << run.err();

        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        Decoded d;
        switch (c.kind) {
        case Kind::Regular:
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_TRUE(decodePnm(readFile(path), &d));
            break;
        case Kind::Link:
        case Kind::DanglingLink: {
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
            struct stat targetInfo {};
            ASSERT_EQ(lstat(target.c_str(), &targetInfo), 0);
            EXPECT_TRUE(S_ISREG(targetInfo.st_mode));
            EXPECT_TRUE(decodePnm(readFile(target), &d));
            break;
        }
        case Kind::NullDevice:
        case Kind::FullDevice:
            EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device node was replaced";
            if (c.kind == Kind::FullDevice) {
                EXPECT_NE(run.err().find("cannot write"), std::string::npos) << run.err();
            }
            break;
        case Kind::Pipe:
            EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced";
            EXPECT_TRUE(decodePnm(piped, &d)) << piped.size() << " bytes through the pipe";
            break;
        }
        if (c.kind != Kind::NullDevice && c.kind != Kind::FullDevice) {
            EXPECT_EQ(d.width, 19u);
            EXPECT_EQ(d.height, 19u);
        }
    }
    for (const std::string &name : filesIn(dir.path))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << "left behind: " << name;
    for (const std::string &name : filesIn(dir.path + "/sub"))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << "left behind: " << name;
}

// Ctrl-C during the third page of a PDF batch: the two finished pages are
// kept as a complete PDF, and the program says so.
TEST_F(ScanProgram, InterruptedPdfBatchKeepsItsFinishedPages) {
    sim::ChipFaults slow;
    slow.busRate = 2000;
    sim::virtualSetFaults(scanner, slow);
    const std::string path = out.path + "/pages.pdf";
    ProgramRun run = start(PROGRAM, {"-p", "--batch-count", "5", "--resolution", "300", "-y", "25", "-o", path},
                           deviceDir(), out.path);
    EXPECT_TRUE(waitForText(run, "scan 3/5 progress"));
    kill(run.pid, SIGINT);
    EXPECT_TRUE(finish(run));
    sim::virtualSetFaults(scanner, sim::ChipFaults{});
    EXPECT_EQ(run.status, 130) << run.err();
    EXPECT_NE(run.err().find("pages.pdf keeps the 2 finished pages"), std::string::npos) << run.err();
    ImageShape shape;
    shape.width = 2552;
    shape.height = 295;
    shape.channels = 3;
    shape.xDpi = shape.yDpi = 300;
    Decoded d;
    int pages = 0;
    ASSERT_TRUE(decodePdf(path, shape, &d, &pages));
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(d.width, 2552u);
    EXPECT_EQ(d.height, 295u);
    for (const std::string &name : filesIn(out.path))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << "left behind: " << name;
}

TEST_F(ScanProgram, ScannerLostMidScan) {
    sim::ChipFaults slow;
    slow.busRate = 2000;
    sim::virtualSetFaults(scanner, slow);
    ProgramRun run = start(PROGRAM, {"-p", "--resolution", "300", "-o", out.path + "/lost.tif"}, deviceDir(), out.path);
    EXPECT_TRUE(waitForText(run, "progress"));
    sim::virtualDropAtNextRequest(scanner);
    EXPECT_TRUE(finish(run));
    sim::virtualSetFaults(scanner, sim::ChipFaults{});
    EXPECT_EQ(run.status, 1) << run.err();
    EXPECT_NE(run.err().find("ERR_"), std::string::npos) << run.err();
    for (const std::string &name : filesIn(out.path))
        EXPECT_TRUE(name.rfind("out", 0) == 0 || name.rfind("err", 0) == 0) << "left behind: " << name;
}

TEST_F(ScanProgram, LetterPageAt600DpiInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
    ProgramRun run = scan({"-v", "--mode", "color", "--resolution", "600", "-x", "215.9", "-y", "279.4", "-o",
                           out.path + "/letter.png"});
    ASSERT_EQ(run.status, 0) << run.err();
    std::string err = run.err();
    size_t at = err.find("peak memory ");
    ASSERT_NE(at, std::string::npos) << err;
    double mib = std::atof(err.c_str() + at + 12);
    std::printf("600 dpi colour letter page to PNG: %s", err.substr(err.rfind("do418z-scan:")).c_str());
    EXPECT_LT(mib, 32.0);
    Decoded d;
    ASSERT_TRUE(decodePng(out.path + "/letter.png", &d));
    EXPECT_EQ(d.width, 5100u);
    EXPECT_EQ(d.height, 6600u);
}

// The button, pressed through the daemon's control signals.
TEST(ScanProgramDaemon, WaitsForTheButtonBeforeEachScan) {
    TempDir dir, out;
    ProgramRun simd = start(DAEMON, {"--dir", dir.path, "--speed", "1000000"}, dir.path, out.path);
    ASSERT_TRUE(waitForText(simd, "serving"));
    std::vector<std::string> args = STEPS_AREA;
    args.insert(args.end(), {"-p", "--wait-for-button", "--batch-count", "2", "--mode", "gray", "--resolution",
                             "50", "-o", out.path + "/button%d.pgm"});
    ProgramRun run = start(PROGRAM, args, dir.path, out.path);
    EXPECT_TRUE(waitForText(run, "press the scanner's button to scan (1 of 2)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(run.err().find("progress") == std::string::npos) << "scanned before the button";
    kill(simd.pid, SIGUSR1);
    EXPECT_TRUE(waitForText(run, "progress"));
    kill(simd.pid, SIGUSR2);
    EXPECT_TRUE(waitForText(run, "(2 of 2)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(access((out.path + "/button2.pgm").c_str(), F_OK), -1) << "scanned before the second press";
    kill(simd.pid, SIGUSR1);
    EXPECT_TRUE(finish(run));
    EXPECT_EQ(run.status, 0) << run.err();
    kill(simd.pid, SIGTERM);
    EXPECT_TRUE(finish(simd));
    for (const char *name : {"/button1.pgm", "/button2.pgm"}) {
        Decoded d;
        ASSERT_TRUE(decodePnm(readFile(out.path + name), &d)) << name;
        EXPECT_EQ(d.width, 275u);
        EXPECT_EQ(d.height, 25u);
    }
}

}  // namespace
