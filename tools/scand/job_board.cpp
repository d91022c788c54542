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
constexpr auto CANCEL_WAIT = std::chrono::seconds(30);
constexpr auto FETCH_POLL = std::chrono::milliseconds(500);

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
    board.changed.notify_all();
}

void runScan(JobBoard *board, std::shared_ptr<Job> job) {
    ScanCallbacks callbacks;
    callbacks.cancel = &job->cancel;
    callbacks.progress = [board, &job](uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> guard(board->lock);
        job->percent = total ? static_cast<uint32_t>(std::min<uint64_t>(done, total) * 100 / total) : 0;
    };
    callbacks.write = [board, &job](const uint8_t *data, size_t length) {
        std::unique_lock<std::mutex> guard(board->lock);
        // Wait for room, unless the queue is empty: a piece larger than the
        // whole queue still goes through, alone.
        board->changed.wait(guard, [&] {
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
        board->changed.notify_all();
        return true;
    };
    std::string message;
    int code = board->engine.run(board->engine.context, job->order, callbacks, &message);

    std::lock_guard<std::mutex> guard(board->lock);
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
    board->changed.notify_all();
}

void janitorLoop(JobBoard *board) {
    std::unique_lock<std::mutex> guard(board->lock);
    while (!board->stopping) {
        board->changed.wait_for(guard, JANITOR_PERIOD);
        Clock::time_point now = Clock::now();
        if (auto job = board->active) {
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
    std::lock_guard<std::mutex> guard(board.lock);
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
    std::unique_lock<std::mutex> guard(board.lock);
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
    std::lock_guard<std::mutex> guard(board.lock);
    return board.active != nullptr;
}

std::vector<JobSummary> boardSummaries(JobBoard &board) {
    std::lock_guard<std::mutex> guard(board.lock);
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

CancelResult boardCancel(JobBoard &board, const std::string &uuid) {
    std::unique_lock<std::mutex> guard(board.lock);
    auto job = findJob(board, uuid);
    if (!job || isFinal(job->state)) return CancelResult::Unknown;
    finishJob(board, *job, JobState::Canceled, "JobCanceledByUser");
    board.changed.wait_for(guard, CANCEL_WAIT, [&] { return job->scanDone; });
    return CancelResult::Cancelled;
}

FetchStart fetchAttach(JobBoard &board, const std::string &uuid, std::shared_ptr<Job> *out,
                       std::string *message) {
    std::unique_lock<std::mutex> guard(board.lock);
    auto job = findJob(board, uuid);
    if (!job) return FetchStart::Unknown;
    if (job->state == JobState::Aborted) {
        *message = job->failure;
        return FetchStart::Failed;
    }
    if (isFinal(job->state) || job->delivered) return FetchStart::Finished;
    if (job->readerAttached) return FetchStart::InUse;
    job->readerAttached = true;
    // Wait for the first bytes, so that a scan that fails before it delivers
    // anything is answered with an error status rather than a cut file.
    bool ready = board.changed.wait_for(guard, std::chrono::milliseconds(board.limits.firstBytesWaitMs), [&] {
        return job->queuedBytes > 0 || job->scanDone || isFinal(job->state);
    });
    if (job->state == JobState::Aborted) {
        job->readerAttached = false;
        *message = job->failure;
        return FetchStart::Failed;
    }
    if (isFinal(job->state)) {
        job->readerAttached = false;
        return FetchStart::Finished;
    }
    if (!ready) {
        job->readerAttached = false;
        job->lastDrain = Clock::now();
        return FetchStart::NotYet;
    }
    *out = job;
    return FetchStart::Ready;
}

FetchStep fetchNext(JobBoard &board, Job &job, std::string *out) {
    std::unique_lock<std::mutex> guard(board.lock);
    board.changed.wait_for(guard, FETCH_POLL, [&] {
        return !job.chunks.empty() || job.scanDone || isFinal(job.state);
    });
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
    return FetchStep::Wait;
}

void fetchWritten(JobBoard &board, Job &job, bool ok) {
    std::lock_guard<std::mutex> guard(board.lock);
    job.lastDrain = Clock::now();
    if (!ok) finishJob(board, job, JobState::Canceled, "JobCanceledByUser");
}

void fetchDetach(JobBoard &board, Job &job) {
    std::lock_guard<std::mutex> guard(board.lock);
    job.readerAttached = false;
    job.lastDrain = Clock::now();
    if (!isFinal(job.state)) finishJob(board, job, JobState::Canceled, "JobCanceledByUser");
}

}  // namespace scand
