// Jobs, the hand-over of a scan's file from the scanning thread to the
// fetching client, and the janitor that times out abandoned jobs and expires
// old ones. One rule holds the scanner: `active` is the job in hand until it
// is final (completed, cancelled or aborted) and its scan has returned;
// whichever of the two happens last lets go.
#include "tools/scand/job_board.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace scand {
namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;
constexpr auto JANITOR_PERIOD = std::chrono::milliseconds(200);

// The board's lock; when it is let go, the wakers that became due under it
// are called (a waker may resume a request, which must never happen under
// the lock: the request's own thread takes it).
struct Locked {
    JobBoard &board;
    std::unique_lock<std::mutex> guard;
    explicit Locked(JobBoard &b) : board(b), guard(b.lock) {}
    ~Locked() {
        std::vector<Waker> due;
        due.swap(board.dueWakes);
        guard.unlock();
        for (Waker &w : due) w();
    }
};

// Every request waiting on the job is called back (once).
void wakeJob(JobBoard &board, Job &job) {
    for (auto &entry : job.wakers) board.dueWakes.push_back(std::move(entry.second));
    job.wakers.clear();
}

void watch(Job &job, uint64_t token, Waker wake) {
    for (auto &entry : job.wakers)
        if (entry.first == token) {
            entry.second = std::move(wake);
            return;
        }
    job.wakers.emplace_back(token, std::move(wake));
}

std::string newUuid() {
    static std::mutex randomLock;
    static std::mt19937_64 generator{std::random_device{}()};
    uint64_t a, b;
    {
        std::lock_guard<std::mutex> guard(randomLock);
        a = generator();
        b = generator();
    }
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

bool isFinal(JobState state) {
    return state == JobState::Completed || state == JobState::Canceled || state == JobState::Aborted;
}

std::shared_ptr<Job> findJob(JobBoard &board, const std::string &uuid) {
    for (auto &job : board.jobs)
        if (job->uuid == uuid) return job;
    return nullptr;
}

// Lets go of the scanner when `job` holds it and both conditions are met.
void releaseIfDone(JobBoard &board, Job &job) {
    if (board.active.get() == &job && isFinal(job.state) && job.scanDone) board.active.reset();
}

// Makes a job final (once), drops what it still holds, wakes every waiter.
void finishJob(JobBoard &board, Job &job, JobState state, const char *reason) {
    if (!isFinal(job.state)) {
        job.state = state;
        job.reason = reason;
        job.finished = Clock::now();
        if (state != JobState::Completed) job.cancel = true;
    }
    if (state != JobState::Completed) {
        job.chunks.clear();
        job.chunks.shrink_to_fit();
        job.queuedBytes = 0;
    }
    releaseIfDone(board, job);
    wakeJob(board, job);
    board.changed.notify_all();
}

void runScan(JobBoard *board, std::shared_ptr<Job> job) {
    ScanCallbacks callbacks;
    callbacks.cancel = &job->cancel;
    callbacks.progress = [board, &job](uint64_t done, uint64_t total) {
        Locked locked(*board);
        job->percent = total ? static_cast<uint32_t>(std::min<uint64_t>(done, total) * 100 / total) : 0;
    };
    callbacks.write = [board, &job](const uint8_t *data, size_t length) {
        Locked locked(*board);
        // Wait for room, unless the queue is empty: a piece larger than the
        // whole queue still goes through, alone.
        board->changed.wait(locked.guard, [&] {
            return job->cancel.load() || job->queuedBytes == 0 ||
                   job->queuedBytes + length <= board->limits.queueBytes;
        });
        if (job->cancel) return false;
        const char *bytes = reinterpret_cast<const char *>(data);
        if (!job->chunks.empty() && job->chunks.back().size() < CHUNK_BYTES)
            job->chunks.back().append(bytes, length);
        else
            job->chunks.emplace_back(bytes, length);
        job->queuedBytes += length;
        wakeJob(*board, *job);
        board->changed.notify_all();
        return true;
    };
    std::string message;
    int code = board->engine.run(board->engine.context, job->order, callbacks, &message);

    Locked locked(*board);
    job->scanDone = true;
    if (job->cancel) {
        finishJob(*board, *job, JobState::Canceled, "JobCanceledByUser");
    } else if (code != 0) {
        job->failure = message.empty() ? "scan failed, driver error " + std::to_string(code) : message;
        finishJob(*board, *job, JobState::Aborted, "AbortedBySystem");
    } else {
        job->percent = 100;
        job->reason = "JobScanningComplete";
    }
    releaseIfDone(*board, *job);
    wakeJob(*board, *job);
    board->changed.notify_all();
}

void janitorLoop(JobBoard *board) {
    for (;;) {
        Locked locked(*board);
        if (board->stopping) break;
        board->changed.wait_for(locked.guard, JANITOR_PERIOD);
        if (board->stopping) break;
        Clock::time_point now = Clock::now();
        if (auto job = board->active) {
            // A reader waiting for the first bytes longer than allowed is
            // called back to be told so.
            if (job->readerAttached && job->queuedBytes == 0 && !job->scanDone && !job->delivered &&
                now - job->attached > std::chrono::milliseconds(board->limits.firstBytesWaitMs))
                wakeJob(*board, *job);
            // Bytes are waiting (or the scan is over) and no client has come
            // for them: the client is gone, so free the scanner.
            bool waiting = job->queuedBytes > 0 || job->scanDone;
            if (!isFinal(job->state) && !job->readerAttached && waiting &&
                now - job->lastDrain > std::chrono::milliseconds(board->limits.idleLimitMs))
                finishJob(*board, *job, JobState::Canceled, "JobTimedOut");
        }
        auto expired = [&](const std::shared_ptr<Job> &job) {
            return isFinal(job->state) && job != board->active && !job->readerAttached &&
                   now - job->finished > std::chrono::seconds(board->limits.expirySeconds);
        };
        board->jobs.remove_if(expired);
        // Beyond the listed maximum the oldest finished jobs go first.
        while (board->jobs.size() > board->limits.maxJobsListed) {
            auto victim = std::find_if(board->jobs.rbegin(), board->jobs.rend(), [&](const std::shared_ptr<Job> &j) {
                return isFinal(j->state) && j != board->active && !j->readerAttached;
            });
            if (victim == board->jobs.rend()) break;
            board->jobs.erase(std::next(victim).base());
        }
    }
}

}  // namespace

void boardStart(JobBoard &board) {
    board.janitor = std::thread(janitorLoop, &board);
}

void boardShutdown(JobBoard &board) {
    Locked locked(board);
    board.stopping = true;
    if (board.active) finishJob(board, *board.active, JobState::Canceled, "ServiceOffLine");
    board.changed.notify_all();
}

void boardStop(JobBoard &board) {
    boardShutdown(board);
    if (board.worker.joinable()) board.worker.join();
    if (board.janitor.joinable()) board.janitor.join();
}

SubmitResult boardSubmit(JobBoard &board, const ScanOrder &order, std::string *uuid) {
    Locked locked(board);
    std::unique_lock<std::mutex> &guard = locked.guard;
    if (board.active || board.stopping) return SubmitResult::Busy;
    // The previous scan has returned (it let go of `active`); its thread
    // is at most finishing its last statement. It is taken out under the
    // lock, so that two requests arriving together never both join it.
    if (board.worker.joinable()) {
        std::thread previous = std::move(board.worker);
        guard.unlock();
        previous.join();
        guard.lock();
        if (board.active || board.stopping) return SubmitResult::Busy;
    }
    auto job = std::make_shared<Job>();
    job->uuid = newUuid();
    job->order = order;
    job->created = job->lastDrain = Clock::now();
    board.jobs.push_front(job);
    board.active = job;
    *uuid = job->uuid;
    board.worker = std::thread(runScan, &board, job);
    return SubmitResult::Started;
}

bool boardBusy(JobBoard &board) {
    Locked locked(board);
    return board.active != nullptr;
}

std::vector<JobSummary> boardSummaries(JobBoard &board) {
    Locked locked(board);
    std::vector<JobSummary> out;
    Clock::time_point now = Clock::now();
    for (auto &job : board.jobs) {
        JobSummary s;
        s.uuid = job->uuid;
        s.state = job->state;
        s.reason = job->reason;
        s.ageSeconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - job->created).count());
        s.imagesCompleted = job->scanDone && job->state != JobState::Aborted && job->state != JobState::Canceled ? 1 : 0;
        s.imagesToTransfer = isFinal(job->state) ? 0 : 1;
        s.percent = job->percent;
        out.push_back(s);
    }
    return out;
}

CancelResult boardCancel(JobBoard &board, const std::string &uuid, std::shared_ptr<Job> *out) {
    Locked locked(board);
    auto job = findJob(board, uuid);
    if (!job || isFinal(job->state)) return CancelResult::Unknown;
    finishJob(board, *job, JobState::Canceled, "JobCanceledByUser");
    *out = job;
    return CancelResult::Cancelled;
}

bool boardScanStopped(JobBoard &board, Job &job, uint64_t token, Waker wake) {
    Locked locked(board);
    if (job.scanDone) return true;
    watch(job, token, std::move(wake));
    return false;
}

void boardForget(JobBoard &board, Job &job, uint64_t token) {
    Locked locked(board);
    job.wakers.erase(std::remove_if(job.wakers.begin(), job.wakers.end(),
                                    [token](const std::pair<uint64_t, Waker> &e) { return e.first == token; }),
                     job.wakers.end());
}

FetchStart fetchAttach(JobBoard &board, const std::string &uuid, std::shared_ptr<Job> *out,
                       std::string *message, uint64_t token, Waker wake) {
    Locked locked(board);
    std::shared_ptr<Job> job = *out;
    if (!job) {
        job = findJob(board, uuid);
        if (!job) return FetchStart::Unknown;
        if (job->state == JobState::Aborted) {
            *message = job->failure;
            return FetchStart::Failed;
        }
        if (isFinal(job->state) || job->delivered) return FetchStart::Finished;
        if (job->readerAttached) return FetchStart::InUse;
        job->readerAttached = true;
        job->attached = Clock::now();
        *out = job;
    }
    // The first bytes (or the end of the scan) are awaited, so that a scan
    // that fails before it delivers anything is answered with an error
    // status rather than a cut file.
    if (job->state == JobState::Aborted || isFinal(job->state)) {
        job->readerAttached = false;
        out->reset();
        if (job->state != JobState::Aborted) return FetchStart::Finished;
        *message = job->failure;
        return FetchStart::Failed;
    }
    if (job->queuedBytes > 0 || job->scanDone) return FetchStart::Ready;
    if (Clock::now() - job->attached > std::chrono::milliseconds(board.limits.firstBytesWaitMs)) {
        job->readerAttached = false;
        job->lastDrain = Clock::now();
        out->reset();
        return FetchStart::NotYet;
    }
    watch(*job, token, std::move(wake));
    return FetchStart::Wait;
}

FetchStart fetchPeek(JobBoard &board, const std::string &uuid, DocumentFormat *format) {
    Locked locked(board);
    auto job = findJob(board, uuid);
    if (!job) return FetchStart::Unknown;
    *format = job->order.format;
    if (job->state == JobState::Aborted) return FetchStart::Failed;
    if (isFinal(job->state) || job->delivered) return FetchStart::Finished;
    if (job->readerAttached) return FetchStart::InUse;
    return FetchStart::Ready;
}

FetchStep fetchNext(JobBoard &board, Job &job, std::string *out, uint64_t token, Waker wake) {
    Locked locked(board);
    if (job.state == JobState::Aborted || job.state == JobState::Canceled) return FetchStep::Broken;
    if (!job.chunks.empty()) {
        *out = std::move(job.chunks.front());
        job.chunks.pop_front();
        job.queuedBytes -= out->size();
        job.lastDrain = Clock::now();
        board.changed.notify_all();
        return FetchStep::Data;
    }
    if (job.scanDone) {
        job.delivered = true;
        finishJob(board, job, JobState::Completed, "JobCompletedSuccessfully");
        return FetchStep::End;
    }
    watch(job, token, std::move(wake));
    return FetchStep::Wait;
}

void fetchWritten(JobBoard &board, Job &job, bool ok) {
    Locked locked(board);
    job.lastDrain = Clock::now();
    if (!ok) finishJob(board, job, JobState::Canceled, "JobCanceledByUser");
}

void fetchDetach(JobBoard &board, Job &job) {
    Locked locked(board);
    job.readerAttached = false;
    job.lastDrain = Clock::now();
    if (!isFinal(job.state)) finishJob(board, job, JobState::Canceled, "JobCanceledByUser");
}

}  // namespace scand
