// Many processes against one virtual scanner daemon: several real library
// processes (do418z-peer) call entry points in random order, scan sessions
// and calibration runs among them, for a bounded time. What must hold:
// never two scan sessions at once, every refusal is 150, every image that
// is delivered whole equals the one a process alone gets for the same
// request, and afterwards the shared counters are back at 0 and a fresh
// process scans as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "api/shared_state.h"
#include "platform/linux/device_socket.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::Peer;
using testing_support::TempDir;

namespace {

const char DAEMON_PATH[] = DO418Z_BIN_DIR "/do418z-simd";
constexpr int PEERS = 4;
constexpr int STORM_MS = 15000;  // a session takes about a second, a grey one about three

// The daemon, fast and without read noise (so that equal requests give
// equal bytes whoever scans), stopped with SIGTERM at the end.
struct Daemon {
    pid_t pid = -1;
    bool start(const std::string &dir) {
        std::vector<std::string> args{DAEMON_PATH, "--dir", dir, "--speed", "1000000", "--noiseless"};
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawn(&pid, DAEMON_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid = -1;
            return false;
        }
        // Ready once its socket takes a connection.
        for (int tries = 0; tries < 1000; ++tries) {
            DeviceSocket probe;
            if (socketConnect(probe, deviceSocketPath(dir, 0))) {
                socketClose(probe);
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    ~Daemon() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Every line a peer printed until it ended.
std::vector<std::string> allLines(Peer &peer) {
    std::vector<std::string> lines;
    for (std::string line = peer.line(); !line.empty(); line = peer.line()) lines.push_back(line);
    return lines;
}

struct ManyProcesses : ::testing::Test {
    TempDir dir;
    Daemon daemon;
    std::string witness;
    std::unique_ptr<DeviceDirScope> scope;

    void SetUp() override {
        ASSERT_TRUE(daemon.start(dir.path));
        // This process stays attached throughout, so that the shared block
        // (and what the peers leave in it) outlives every peer.
        scope = std::make_unique<DeviceDirScope>(dir.path);
        ASSERT_TRUE(processAttach());
        // Four zero bytes that every peer maps and counts its sessions in.
        witness = dir.path + "/sessions";
        int fd = open(witness.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 4));
        close(fd);
    }
    void TearDown() override {
        processDetach();
        scope.reset();
    }

    // The images of a process alone: {kind -> hash}.
    std::map<std::string, std::string> referenceImages() {
        Peer peer;
        EXPECT_TRUE(peer.start({"init", "scan", "grey", "scan", "colour"}, dir.path));
        std::map<std::string, std::string> hashes;
        for (const std::string &line : allLines(peer)) {
            std::vector<std::string> w = words(line);
            if (w.size() == 3 && w[0] == "init") {
                EXPECT_EQ("1", w[1]) << line;
            }
            if (w.size() == 5 && w[0] == "scan") {
                EXPECT_EQ("1", w[2]) << line;
                hashes[w[1]] = w[4];
            }
        }
        EXPECT_EQ(0, peer.finish());
        return hashes;
    }
};

TEST_F(ManyProcesses, RandomCallsKeepOneSessionAndCorrectImages) {
    std::map<std::string, std::string> reference = referenceImages();
    ASSERT_EQ(2u, reference.size());
    // The same request gives the same bytes again: otherwise comparing
    // images across processes would prove nothing.
    ASSERT_EQ(reference, referenceImages());

    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < PEERS; ++p) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->start(
            {"storm", std::to_string(1000 + p), std::to_string(STORM_MS), witness}, dir.path));
    }
    unsigned refusals = 0, images = 0, calls = 0, calibrations = 0;
    std::map<std::string, unsigned> imagesOfKind;
    for (int p = 0; p < PEERS; ++p) {
        SCOPED_TRACE("peer " + std::to_string(p));
        bool summary = false;
        for (const std::string &line : allLines(*peers[p])) {
            std::vector<std::string> w = words(line);
            ASSERT_FALSE(w.empty());
            if (w[0] == "image") {
                ASSERT_EQ(3u, w.size()) << line;
                EXPECT_EQ(reference[w[1]], w[2]) << "a " << w[1] << " image differs from the reference";
                ++imagesOfKind[w[1]];
            } else if (w[0] == "storm") {
                ASSERT_EQ(6u, w.size()) << line;
                calls += std::stoul(w[1]);
                refusals += std::stoul(w[2]);
                images += std::stoul(w[3]);
                calibrations += std::stoul(w[5]);
                summary = true;
            } else {
                ADD_FAILURE() << line;  // "bad ...", "overlap", or anything unexpected
            }
        }
        EXPECT_TRUE(summary) << "the peer did not finish its storm";
        EXPECT_EQ(0, peers[p]->finish());
    }
    // The run really had the processes compete and scan (both kinds are
    // checked again below, after the storm).
    EXPECT_GT(refusals, 0u);
    EXPECT_GE(imagesOfKind["grey"] + imagesOfKind["colour"], 2u);
    // Calibration runs among the sessions, and the images after them
    // still equal the reference.
    EXPECT_GT(calibrations, 0u);
    RecordProperty("calls", static_cast<int>(calls));
    RecordProperty("refusals", static_cast<int>(refusals));
    RecordProperty("images", static_cast<int>(images));
    RecordProperty("calibrations", static_cast<int>(calibrations));

    // Every peer is gone: the counters they shared with this process are
    // back at rest.
    EXPECT_EQ(1, shared().processCount);
    EXPECT_EQ(0, shared().busyCount);
    EXPECT_EQ(0, shared().scanCount);
    // And a fresh process scans exactly as before the storm.
    EXPECT_EQ(reference, referenceImages());
}

}  // namespace
