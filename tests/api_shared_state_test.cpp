// The shared block across real processes: this test process attaches itself
// and starts do418z-peer (which loads the real shared library) against a
// scripted device in a private directory. Covered: a later process finds the
// work of the first, the process count, a killed process that leaves nothing
// stale behind once every process is gone, the entry guard across processes
// and a process without a device. The block's mechanism itself is also
// exercised in-process: two handles on one key behave like two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "do418z.h"
#include "platform/linux/device_socket.h"
#include "platform/shared_block.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/device_hold.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::HeldCounters;
using testing_support::Peer;
using testing_support::TempDir;

namespace {



// Detaching comes first so this process gives up its hold and the block's name goes when it was
// the last holder. Only then are the state behind shared() and the per-process record zeroed,
// which leaves each test without a counted process.
void resetState() {
    processDetach();
    std::memset(&shared(), 0, sizeof(SharedState));
    process() = ProcessState{};
}

// The result is true when every byte equals value, and also true for a size of 0.
bool allBytes(const void *data, size_t size, uint8_t value) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// The library keys its block by the device endpoint it opened (instance 0
// of the directory here).
std::string libraryBlockName(const std::string &directory) {
    // Both the endpoint path and the layout stamp go into the name, so a block of another layout
    // gets another name. KeysAndStampsSeparateBlocks checks this.
    return sharedBlockName(deviceSocketPath(directory, 0), SHARED_STATE_STAMP);
}

bool blockNameExists(const std::string &directory) {
    // The name is opened read-only and without O_CREAT, so probing for it never creates it.
    int fd = shm_open(libraryBlockName(directory).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int32_t processCount() {
    // Peers in other processes change the count at the same time, so it is read through an
    // atomic_ref, not as a plain field.
    return std::atomic_ref<int32_t>(shared().processCount).load();
}

// A scripted device in a private directory, served in this process, and this
// process attached to it as a front end would be.
class TwoProcesses : public ::testing::Test {
protected:
    TempDir dir;
    // This member is declared after dir, so it is built from dir.path. Members are destroyed in
    // reverse order, after TearDown has run.
    DeviceDirScope scope{dir.path};
    sim::ScriptedDevice device;
    sim::ProtocolServer server;

    void SetUp() override {
        // Any state left from an earlier test is dropped before the server starts, so the attach
        // below is this process's first and the count must be exactly 1.
        resetState();
        ASSERT_FALSE(dir.path.empty());
        std::string error;
        // The server runs on instance 0, the endpoint that libraryBlockName keys on. It starts
        // before processAttach, whose block is keyed by that endpoint.
        ASSERT_TRUE(sim::serverStart(server, dir.path, 0, sim::scriptedDeviceOps(device), nullptr, &error)) << error;
        ASSERT_TRUE(processAttach());
        ASSERT_EQ(processCount(), 1);
    }
    void TearDown() override {
        // Every peer has finished by now, so this detach is by the last holder and must remove the
        // name. The server stops only after the block is released.
        resetState();
        sim::serverStop(server);
        EXPECT_FALSE(blockNameExists(dir.path)) << "the last process out removes the block";
    }
};

TEST_F(TwoProcesses, ASecondProcessFindsTheWorkOfTheFirst) {
    // These values are written before the peer starts, so the peer can only see them by attaching
    // to this same block.
    std::memset(shared().calibrationArea, 0x5A, sizeof shared().calibrationArea);
    shared().initCount = 3;
    shared().scan.initialisedStamp = INITIALISED_STAMP;

    Peer peer;
    // Each entry is a command for the peer. Each line() returns one reply, in order; "mark" is its
    // first reply.
    ASSERT_TRUE(peer.start({"mark", "ability", "wait"}));
    ASSERT_EQ(peer.line(), "mark");
    // The peer stays attached while it waits, so both processes are counted.
    EXPECT_EQ(processCount(), 2);
    EXPECT_EQ(peer.line(), "ability 1 7a412bf7") << "the peer reads this process's scan state";
    EXPECT_TRUE(allBytes(shared().calibrationArea, sizeof shared().calibrationArea, 0x5A));
    EXPECT_EQ(shared().initCount, 3);
    // finish() returns the peer's exit status. 0 means it ran its unload and left normally.
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(processCount(), 1) << "the peer's unload uncounted it";
    EXPECT_TRUE(allBytes(shared().calibrationArea, sizeof shared().calibrationArea, 0x5A));
    EXPECT_EQ(shared().initCount, 3);
}

TEST_F(TwoProcesses, AttachAndDetachCountOnce) {
    // A second attach by an attached process must not raise the count.
    EXPECT_TRUE(processAttach());
    EXPECT_EQ(processCount(), 1) << "a second attach does not count the process again";
    shared().initCount = 2;
    processDetach();
    // The second detach must be harmless, as SharedBlockHandles also checks for the raw handle.
    processDetach();
    EXPECT_FALSE(process().attached);
    EXPECT_EQ(shared().initCount, 0) << "a detached process sees a zeroed block of its own";
    EXPECT_FALSE(blockNameExists(dir.path));
    // A fresh attach after a full detach makes a new block and counts from 1 again.
    ASSERT_TRUE(processAttach());
    EXPECT_EQ(processCount(), 1);
}

TEST_F(TwoProcesses, AKilledPeerStaysCountedUntilEveryProcessIsGone) {
    Peer peer;
    ASSERT_TRUE(peer.start({"mark", "wait"}));
    ASSERT_EQ(peer.line(), "mark");
    EXPECT_EQ(processCount(), 2);
    std::memset(shared().calibrationArea, 0x5A, sizeof shared().calibrationArea);
    shared().initCount = 4;
    peer.kill9();
    // finish() reports a peer killed by a signal as 128 plus the signal number.
    EXPECT_EQ(peer.finish(), 128 + SIGKILL);
    EXPECT_EQ(processCount(), 2) << "a process that dies is not uncounted";

    // The name is removed here although the count still reads 2. Removing the block therefore does
    // not depend on processCount but on who still holds it.
    processDetach();
    EXPECT_FALSE(blockNameExists(dir.path));
    ASSERT_TRUE(processAttach());
    EXPECT_EQ(processCount(), 1);
    // The re-made block carries none of the values written before the kill.
    EXPECT_TRUE(allBytes(shared().calibrationArea, sizeof shared().calibrationArea, 0));
    EXPECT_EQ(shared().initCount, 0);
}

TEST_F(TwoProcesses, ABlockLeftByAKilledLastProcessIsMadeAfresh) {
    // This process detaches first, so the peer becomes the only holder, and killing it leaves the
    // name with nobody holding it.
    processDetach();
    Peer peer;
    ASSERT_TRUE(peer.start({"mark", "wait"}));
    ASSERT_EQ(peer.line(), "mark");
    {
        // Scribble on the peer's block through a handle of our own.
        SharedBlock raw;
        // The handle is keyed by the same socket path and stamp as the library. created is false
        // because the peer's block already exists and is held.
        ASSERT_TRUE(sharedBlockAttach(raw, deviceSocketPath(dir.path, 0), sizeof(SharedState), SHARED_STATE_STAMP));
        EXPECT_FALSE(raw.created);
        auto *state = static_cast<SharedState *>(raw.base);
        EXPECT_EQ(state->processCount, 1);
        std::memset(state->calibrationArea, 0x5A, sizeof state->calibrationArea);
        state->initCount = 9;
        // A nonzero busyCount shows below that a re-made block does not inherit a call left in
        // progress.
        state->busyCount = 1;
        sharedBlockDetach(raw);
    }
    peer.kill9();
    EXPECT_EQ(peer.finish(), 128 + SIGKILL);
    EXPECT_TRUE(blockNameExists(dir.path)) << "nobody was left to remove it";

    // Attaching finds an unheld name with stale contents and starts it over: count 1, no busy
    // call, zeroed calibration.
    ASSERT_TRUE(processAttach());
    EXPECT_EQ(processCount(), 1);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(shared().initCount, 0);
    EXPECT_TRUE(allBytes(shared().calibrationArea, sizeof shared().calibrationArea, 0));
}

TEST_F(TwoProcesses, TheEntryGuardHoldsAcrossProcesses) {
    // Make the peer's InitializeScanner take the short path: chip marked
    // initialised, carriage at home, an initialisation already counted.
    {
        // device.lock guards the registers against the server thread, which serves requests at the
        // same time.
        std::lock_guard<std::mutex> guard(device.lock);
        device.registers[105] = 0x08;
        device.registers[2] = 0x02;
    }
    // An initialisation already counted in the shared block is one of the conditions for the short
    // path described above.
    shared().initCount = 1;
    // busy and scan are the counters this process holds while the peer calls. releaseAfter100ms
    // drops them while the peer's call is still pending. refused is the outcome expected.
    struct Case {
        const char *name;
        int32_t busy, scan;
        bool releaseAfter100ms;
        bool refused;
    } cases[] = {
        {"idle", 0, 0, false, false},
        {"two calls busy", 2, 0, false, true},
        {"a scan session elsewhere", 0, 1, false, true},
        {"one call busy, released", 1, 0, true, false},
        {"one call busy, held", 1, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Raised by calls of this (live) process.
        HeldCounters held(c.busy, c.scan);
        // A snapshot of the request count, so a refused call can be shown to send nothing to the
        // device.
        uint64_t requests = server.requestCount.load();
        Peer peer;
        ASSERT_TRUE(peer.start({"mark", "init"}));
        ASSERT_EQ(peer.line(), "mark");
        // A single busy call is expected to make the peer wait, not refuse. Releasing it 100 ms
        // later must then let the peer's init through.
        if (c.releaseAfter100ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held.release();
        }
        // line() blocks until the peer has reported the outcome of its init.
        std::string result = peer.line();
        EXPECT_EQ(peer.finish(), 0);
        if (c.refused) {
            EXPECT_EQ(result, "init 0 150");
            EXPECT_EQ(server.requestCount.load(), requests) << "a refused call never reaches the device";
            // A refusal leaves this process's counters exactly as held. The peer neither cleared
            // them nor added its own.
            EXPECT_EQ(busyValue(), c.busy);
            EXPECT_EQ(scanValue(), c.scan);
        } else {
            EXPECT_EQ(result, "init 1 0");
            EXPECT_GT(server.requestCount.load(), requests);
            // The peer raised the busy counter for its call and dropped it before returning.
            EXPECT_EQ(busyValue(), 0) << "released on the way out";
        }
    }
}

TEST_F(TwoProcesses, AForkedChildTakesNothingOfItsParent) {
    // The peer holds the block alone; its child inherits the connection,
    // the mapping and the descriptor that holds the block, then ends with
    // exit(), which unloads the library in it.
    {
        std::lock_guard<std::mutex> guard(device.lock);
        device.registers[105] = 0x08;  // a warm chip at home: a quick InitializeScanner
        device.registers[2] = 0x02;
    }
    shared().initCount = 1;
    // The block must belong to the peer alone, so the child's unload is the only thing that could
    // wrongly remove it or change its count.
    processDetach();
    Peer peer;
    ASSERT_TRUE(peer.start({"mark", "fork", "mark", "wait"}));
    ASSERT_EQ(peer.line(), "mark");
    // The snapshot is taken after the peer is ready, so only traffic from the fork and the child
    // can change the count.
    uint64_t requests = server.requestCount.load();
    // The child reports before the parent's "fork" line, so its refusal is read first.
    EXPECT_EQ(peer.line(), "child init 0 155") << "the child has no device of its own";
    EXPECT_EQ(peer.line(), "fork 0");
    ASSERT_EQ(peer.line(), "mark");
    EXPECT_EQ(server.requestCount.load(), requests) << "nothing went out on the parent's connection";
    EXPECT_TRUE(blockNameExists(dir.path)) << "the child's unload left the parent's block in place";
    {
        SharedBlock raw;
        // A raw handle reads the count without counting this process. created false confirms the
        // name survived the child.
        ASSERT_TRUE(sharedBlockAttach(raw, deviceSocketPath(dir.path, 0), sizeof(SharedState), SHARED_STATE_STAMP));
        EXPECT_FALSE(raw.created);
        EXPECT_EQ(std::atomic_ref<int32_t>(static_cast<SharedState *>(raw.base)->processCount).load(), 1)
            << "the child's unload uncounted nobody";
        sharedBlockDetach(raw);
    }
    EXPECT_EQ(peer.finish(), 0);
    // Once the peer exits normally it is the last holder, so its unload removes the name.
    EXPECT_FALSE(blockNameExists(dir.path));
}

TEST_F(TwoProcesses, APeerWithoutADeviceIsNotCounted) {
    // The server stops before the peer starts, so the peer's device open fails.
    sim::serverStop(server);  // the directory now holds no device
    // The stamp set here would make the peer report nonzero scan state if it shared this block.
    // Its "ability" reply shows it does not.
    shared().scan.initialisedStamp = INITIALISED_STAMP;
    Peer peer;
    ASSERT_TRUE(peer.start({"mark", "wait", "init", "button-init", "button-check", "ability", "status"}));
    ASSERT_EQ(peer.line(), "mark");
    // A peer without a device never joins the block, so only this process is counted.
    EXPECT_EQ(processCount(), 1);
    // Closing the peer's input ends its wait. The remaining commands then run and their replies
    // follow.
    peer.closeInput();
    EXPECT_EQ(peer.line(), "init 0 155");
    EXPECT_EQ(peer.line(), "button-init 0 155");
    EXPECT_EQ(peer.line(), "button-check 1 0");
    EXPECT_EQ(peer.line(), "ability 1 00000000") << "its own zeroed block, not ours";
    EXPECT_EQ(peer.line(), "status 1 0");
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(processCount(), 1);
}

TEST_F(TwoProcesses, TheDeviceSocketIsTheOwnersOnly) {
    struct stat info {};
    // lstat examines the path itself and does not follow a symbolic link, so a link standing in
    // for the socket would fail the S_ISSOCK check.
    ASSERT_EQ(lstat(server.socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ---- the block mechanism, two handles in one process ----

class SharedBlockHandles : public ::testing::Test {
protected:
    TempDir dir;
    static constexpr size_t SIZE = 4096;
    static constexpr uint32_t STAMP = 0x5EED0001;

    // The name is unlinked even when a test fails midway, so no block outlives the test. Other
    // stamps are removed by the tests that make them.
    void TearDown() override { shm_unlink(sharedBlockName(dir.path, STAMP).c_str()); }
    static bool blockNameExistsFor(const std::string &key) {
        int fd = shm_open(sharedBlockName(key, STAMP).c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
};

TEST_F(SharedBlockHandles, MadeOnceSharedAndRemovedByTheLast) {
    SharedBlock first, second;
    ASSERT_TRUE(sharedBlockAttach(first, dir.path, SIZE, STAMP));
    EXPECT_TRUE(first.created);
    auto *a = static_cast<uint8_t *>(first.base);
    uint32_t stamp;
    // The first four bytes hold the stamp. The rest of a newly made block must be zero.
    std::memcpy(&stamp, a, sizeof stamp);
    EXPECT_EQ(stamp, STAMP) << "the block carries its layout stamp";
    EXPECT_TRUE(allBytes(a + 4, SIZE - 4, 0));
    a[100] = 0x42;

    ASSERT_TRUE(sharedBlockAttach(second, dir.path, SIZE, STAMP));
    EXPECT_FALSE(second.created);
    auto *b = static_cast<uint8_t *>(second.base);
    EXPECT_EQ(b[100], 0x42);

    // The name stays while the second handle still holds the block.
    sharedBlockDetach(first);
    EXPECT_EQ(first.base, nullptr);
    EXPECT_TRUE(blockNameExistsFor(dir.path));
    b[101] = 0x43;
    sharedBlockDetach(second);
    sharedBlockDetach(second);  // a second detach changes nothing
    EXPECT_FALSE(blockNameExistsFor(dir.path));

    SharedBlock third;
    // The name went with the last detach, so this attach makes a new block. The bytes written at
    // 100 and 101 are gone.
    ASSERT_TRUE(sharedBlockAttach(third, dir.path, SIZE, STAMP));
    EXPECT_TRUE(third.created);
    EXPECT_TRUE(allBytes(static_cast<uint8_t *>(third.base) + 4, SIZE - 4, 0));
    sharedBlockDetach(third);
}

TEST_F(SharedBlockHandles, AnObjectNobodyHoldsIsMadeAfresh) {
    // What a killed last process leaves: the name, its contents, no holder.
    std::string name = sharedBlockName(dir.path, STAMP);
    // O_EXCL makes sure the test creates the object itself and does not reuse one from an earlier
    // run.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, SIZE), 0);
    std::vector<uint8_t> junk(SIZE, 0x99);
    // The stamp is correct, so only the lack of a holder separates this object from a live block.
    std::memcpy(junk.data(), &STAMP, sizeof STAMP);
    ASSERT_EQ(pwrite(fd, junk.data(), SIZE, 0), static_cast<ssize_t>(SIZE));
    close(fd);

    SharedBlock block;
    ASSERT_TRUE(sharedBlockAttach(block, dir.path, SIZE, STAMP));
    EXPECT_TRUE(block.created);
    EXPECT_TRUE(allBytes(static_cast<uint8_t *>(block.base) + 4, SIZE - 4, 0));
    sharedBlockDetach(block);
}

TEST_F(SharedBlockHandles, KeysAndStampsSeparateBlocks) {
    TempDir other;
    EXPECT_EQ(sharedBlockName(dir.path, STAMP), sharedBlockName(dir.path + "/", STAMP))
        << "two spellings of one directory meet";
    EXPECT_EQ(sharedBlockName(dir.path, STAMP), sharedBlockName(dir.path + "/./", STAMP));
    EXPECT_NE(sharedBlockName(dir.path, STAMP), sharedBlockName(other.path, STAMP));
    EXPECT_NE(sharedBlockName(dir.path, STAMP), sharedBlockName(dir.path, STAMP + 1));

    SharedBlock mine, otherLayout;
    ASSERT_TRUE(sharedBlockAttach(mine, dir.path, SIZE, STAMP));
    // A different stamp gives a different name, so the doubled size does not clash with the block
    // already held.
    ASSERT_TRUE(sharedBlockAttach(otherLayout, dir.path, SIZE * 2, STAMP + 1));
    EXPECT_TRUE(otherLayout.created) << "another layout never shares a block";
    static_cast<uint8_t *>(mine.base)[8] = 1;
    EXPECT_EQ(static_cast<uint8_t *>(otherLayout.base)[8], 0);
    sharedBlockDetach(otherLayout);
    sharedBlockDetach(mine);
    // TearDown removes only STAMP's name, so the other layout's name is removed here.
    shm_unlink(sharedBlockName(dir.path, STAMP + 1).c_str());
}

TEST_F(SharedBlockHandles, AHeldBlockOfTheWrongSizeIsNotMapped) {
    SharedBlock holder, wrong;
    ASSERT_TRUE(sharedBlockAttach(holder, dir.path, SIZE, STAMP));
    // A held block of SIZE is not resized or remade for a request of another size, and nothing is
    // mapped.
    EXPECT_FALSE(sharedBlockAttach(wrong, dir.path, SIZE + 8, STAMP));
    EXPECT_EQ(wrong.base, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(holder.base)[4], 0);
    sharedBlockDetach(holder);
    // The failed attach kept no hold, so the holder's detach still removes the name.
    EXPECT_FALSE(blockNameExistsFor(dir.path));
}

// What another user (or another build) may have left under the block's name:
// none of it is ever mapped, and a live member's block is not remade either.
TEST_F(SharedBlockHandles, AForeignObjectIsNeverMapped) {
    struct Case {
        const char *name;
        uid_t owner;           // (uid_t)-1: this user
        mode_t mode;
        uint32_t stamp;
        bool held;             // a live member holds it (its byte 0 lock)
    } cases[] = {
        {"another user's, open to all", 65534, 0666, STAMP, false},
        {"another user's, private to it", 65534, 0600, STAMP, true},
        {"ours, but writable by others", static_cast<uid_t>(-1), 0666, STAMP, false},
        {"ours, of another layout, in use", static_cast<uid_t>(-1), 0600, STAMP ^ 1, true},
    };
    const std::string name = sharedBlockName(dir.path, STAMP);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, SIZE), 0);
        std::vector<uint8_t> contents(SIZE, 0x99);
        std::memcpy(contents.data(), &c.stamp, sizeof c.stamp);
        ASSERT_EQ(pwrite(fd, contents.data(), SIZE, 0), static_cast<ssize_t>(SIZE));
        // Giving the object to another user needs privilege. GTEST_SKIP ends the whole test here,
        // including the remaining cases.
        if (c.owner != static_cast<uid_t>(-1) && fchown(fd, c.owner, c.owner) != 0) {
            close(fd);
            shm_unlink(name.c_str());
            GTEST_SKIP() << "changing an owner needs root";
        }
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        // This is the lock a live member holds on byte 0. As an open-file-description lock it
        // belongs to fd and goes away at close(fd).
        if (c.held) {
            struct flock member {};
            member.l_type = F_RDLCK;
            member.l_whence = SEEK_SET;
            member.l_start = 0;
            member.l_len = 1;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &member), 0);
        }

        SharedBlock block;
        EXPECT_FALSE(sharedBlockAttach(block, dir.path, SIZE, STAMP));
        EXPECT_EQ(block.base, nullptr);
        std::vector<uint8_t> after(SIZE);
        // The contents are read back through the test's own descriptor. The refused attach must
        // not have zeroed, restamped or resized anything.
        ASSERT_EQ(pread(fd, after.data(), SIZE, 0), static_cast<ssize_t>(SIZE));
        EXPECT_EQ(after, contents) << "left exactly as found";
        close(fd);
        shm_unlink(name.c_str());
    }
}

TEST_F(SharedBlockHandles, MadeForTheOwnerOnly) {
    SharedBlock block;
    ASSERT_TRUE(sharedBlockAttach(block, dir.path, SIZE, STAMP));
    struct stat info {};
    ASSERT_EQ(fstat(block.memoryFd, &info), 0);
    // A newly made block is open to its owner only, whatever the process's umask.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    sharedBlockDetach(block);
}

// A process that finds a block it must not use behaves as one whose device
// did not open: it is not counted, touches neither that block nor the device,
// and its device calls fail with 155.
TEST_F(TwoProcesses, APeerFindingAForeignBlockStaysOffTheDevice) {
    // SetUp's attach made the library's block. Detaching removes it, so the O_EXCL create below
    // can claim the name.
    resetState();
    const std::string name = libraryBlockName(dir.path);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, sizeof(SharedState)), 0);
    // The correct stamp sits at offset 0, so only the owner and mode mark the object as foreign.
    ASSERT_EQ(pwrite(fd, &SHARED_STATE_STAMP, sizeof SHARED_STATE_STAMP, 0), 4);
    if (fchown(fd, 65534, 65534) != 0) {
        close(fd);
        shm_unlink(name.c_str());
        GTEST_SKIP() << "changing an owner needs root";
    }
    ASSERT_EQ(fchmod(fd, 0666), 0);
    uint64_t requests = server.requestCount.load();
    Peer peer;
    ASSERT_TRUE(peer.start({"init", "button-init", "button-check", "setscan", "status"}));
    EXPECT_EQ(peer.line(), "init 0 155");
    EXPECT_EQ(peer.line(), "button-init 0 155");
    EXPECT_EQ(peer.line(), "button-check 1 0");
    EXPECT_EQ(peer.line(), "setscan 0 155");
    EXPECT_EQ(peer.line(), "status 1 0");
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_EQ(server.requestCount.load(), requests) << "the device was never touched";
    SharedState found;
    // The peer never counted itself in the foreign object, so its processCount stays 0.
    ASSERT_EQ(pread(fd, &found, sizeof found, 0), static_cast<ssize_t>(sizeof found));
    EXPECT_EQ(found.processCount, 0) << "nobody counted in it";
    close(fd);
    shm_unlink(name.c_str());
    // The foreign name is already unlinked, so this attach makes a block of this process's own,
    // and TearDown's checks run as usual.
    ASSERT_TRUE(processAttach());
}

}  // namespace
