// The scan jobs of the server: one scan at a time through the driver, its
// encoded image handed from the scanning thread to the client that fetches
// it through a bounded queue, and the list of recent jobs that expires.
// Nothing here blocks an HTTP handler: a request that must wait for a job
// (its first bytes, its next bytes, its scan to stop) registers a waker under
// a token of its own and is called back once, outside the board's lock, on
// the job's next change. Everything shared sits behind the board's lock.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/scand/escl_xml.h"

namespace scand {

// What a scan reports while it runs.
struct ScanCallbacks {
    // Takes the next bytes of the encoded file; false once the job no longer
    // wants them (cancelled): the scan then stops.
    std::function<bool(const uint8_t *data, size_t length)> write;
    // Image bytes delivered by the driver so far, of `total`.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Set once the job is cancelled (DELETE, client gone, timeout).
    const std::atomic<bool> *cancel = nullptr;
};

// How the board reaches the scanner: a record of plain functions, so the
// server runs on the driver and a test can watch what is asked of it.
struct ScanEngine {
    void *context = nullptr;
    // Runs one scan of `order` from start to stop, the file through
    // callbacks.write. Returns 0, or a driver error code with *message.
    int (*run)(void *context, const ScanOrder &order, const ScanCallbacks &callbacks,
               std::string *message) = nullptr;
    // Whether the driver would take `order`; false with *message. Asked
    // before a job is created, so an impossible setting never becomes one.
    bool (*check)(void *context, const ScanOrder &order, std::string *message) = nullptr;
};

using Clock = std::chrono::steady_clock;
// Called once, from any thread, without the board's lock held.
using Waker = std::function<void()>;

struct Job {
    std::string uuid;
    ScanOrder order;
    JobState state = JobState::Processing;
    std::string reason = "JobScanning";
    std::string failure;            // driver message of an aborted job
    Clock::time_point created;
    Clock::time_point finished;
    Clock::time_point lastDrain;    // last time a client took bytes (or creation)
    uint32_t percent = 0;
    std::deque<std::string> chunks;
    size_t queuedBytes = 0;
    bool scanDone = false;          // the scan has returned (whatever its result)
    bool readerAttached = false;    // a NextDocument response is streaming it
    bool delivered = false;         // the whole file went to a client
    Clock::time_point attached;     // when the reader attached
    std::atomic<bool> cancel{false};
    std::vector<std::pair<uint64_t, Waker>> wakers;  // requests waiting for a change
};

struct BoardLimits {
    size_t queueBytes = 4u << 20;        // encoded bytes held for the client
    uint32_t idleLimitMs = 30000;        // a finished or full queue nobody fetches
    uint32_t expirySeconds = 300;        // finished jobs stay listed this long
    size_t maxJobsListed = 32;           // and at most this many of them
    uint32_t firstBytesWaitMs = 120000;  // NextDocument waits this long for a scan to start
};

struct JobBoard {
    ScanEngine engine;
    DeviceDescription device;
    BoardLimits limits;
    std::mutex lock;
    std::condition_variable changed;
    std::list<std::shared_ptr<Job>> jobs;   // newest first
    std::shared_ptr<Job> active;            // the job holding the scanner
    std::thread worker;
    std::thread janitor;
    bool stopping = false;
    std::vector<Waker> dueWakes;            // taken from jobs, called once the lock is let go
};

void boardStart(JobBoard &board);
// Refuses new jobs and cancels the one in hand without waiting, so that a
// response streaming its file ends at once: the first step of a shutdown.
void boardShutdown(JobBoard &board);
// The same, then waits for the scan to stop and ends the janitor.
void boardStop(JobBoard &board);

enum class SubmitResult : uint8_t { Started, Busy };
// Starts a scan of `order` unless one is in hand. *uuid names the new job.
SubmitResult boardSubmit(JobBoard &board, const ScanOrder &order, std::string *uuid);

bool boardBusy(JobBoard &board);
std::vector<JobSummary> boardSummaries(JobBoard &board);

enum class CancelResult : uint8_t { Cancelled, Unknown };
// Cancels a job that is not finished (*job: the job, to wait for its scan).
CancelResult boardCancel(JobBoard &board, const std::string &uuid, std::shared_ptr<Job> *job);
// Whether the job's scan has returned; when not, `wake` is registered
// under `token` and called once it has (or on another change of the job).
bool boardScanStopped(JobBoard &board, Job &job, uint64_t token, Waker wake);
// Drops whatever `token` registered (its request is over).
void boardForget(JobBoard &board, Job &job, uint64_t token);

// Fetching a job's file.
enum class FetchStart : uint8_t { Ready, Unknown, Finished, Failed, InUse, NotYet, Wait };
// Attaches the caller as the job's reader (when *job is null, the job named
// `uuid`; a caller called back after Wait passes the job it got) and tells
// whether its first bytes are there (or its scan finished): Ready, or Wait
// with `wake` registered. A reader that waited longer than the board's
// first-bytes limit gets NotYet and is detached. On Failed, *message tells why.
FetchStart fetchAttach(JobBoard &board, const std::string &uuid, std::shared_ptr<Job> *job,
                       std::string *message, uint64_t token, Waker wake);
// What a fetch would get now, attaching nothing (an answer to HEAD).
FetchStart fetchPeek(JobBoard &board, const std::string &uuid, DocumentFormat *format);
enum class FetchStep : uint8_t { Data, Wait, End, Broken };
// Takes the next chunk: Data (*out filled), Wait (nothing yet: `wake` is
// registered), End (all delivered: the job is complete), Broken (the scan
// failed or the job was cancelled: cut the response).
FetchStep fetchNext(JobBoard &board, Job &job, std::string *out, uint64_t token, Waker wake);
// The client took (or failed to take) the chunk; a failed write cancels the
// job: a client that goes away stops the scan.
void fetchWritten(JobBoard &board, Job &job, bool ok);
// The response is over (at the end or cut); an unfinished job is cancelled.
void fetchDetach(JobBoard &board, Job &job);

}  // namespace scand
