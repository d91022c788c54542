// A short load on the loopback: many clients poll the status while a few
// compete for scan jobs, for a bounded time. Every job either completes with
// a file that matches the document or is refused busy; the server's memory
// stays flat and its job list bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "escl_support.h"

namespace {

using namespace escl_support;
using Clock = std::chrono::steady_clock;

constexpr int POLLERS = 16;
constexpr int SCANNERS = 3;
constexpr auto WARM_UP = std::chrono::seconds(4);
constexpr auto DURATION = std::chrono::seconds(20);
// Resident memory may move by allocator noise, never by the number of jobs.
// Under AddressSanitizer freed memory is held back on purpose (quarantine),
// so resident size says nothing there and is only reported.
constexpr long RSS_SLACK_KB = 12 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_MEANINGFUL = false;
#else
constexpr bool RSS_MEANINGFUL = true;
#endif

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Tally {
    std::atomic<int> completed{0}, busy{0}, wrong{0}, statusPolls{0}, statusFailures{0};
};

// One client competing for jobs until `until`: areas vary so that a file
// that belongs to another job would not match.
void competeForJobs(int port, int who, Clock::time_point until, Tally *tally, std::string *firstError) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    int round = 0;
    while (Clock::now() < until) {
        int left = 150 * ((who + round) % 5), top = 200 * ((who * 3 + round) % 5);
        const char *mode = round % 2 ? "Grayscale8" : "RGB24";
        ++round;
        auto posted = c.Post("/eSCL/ScanJobs", settingsXml(left, top, 450, 450, 75, mode, "image/png"), "text/xml");
        if (posted && posted->status == 503) {
            ++tally->busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * who));
            continue;
        }
        if (!posted || posted->status != 201) {
            ++tally->wrong;
            if (firstError->empty()) *firstError = "POST answered " + std::to_string(posted ? posted->status : -1);
            continue;
        }
        auto doc = c.Get(jobPath(posted->get_header_value("Location")) + "/NextDocument");
        Image image;
        std::string problem;
        if (!doc || doc->status != 200) problem = "NextDocument answered " + std::to_string(doc ? doc->status : -1);
        else if (!decodeBytes(doc->body, "image/png", &image)) problem = "the file does not decode";
        else problem = compareWithDocument(image, left, top, 450, 450, 75);
        if (problem.empty()) {
            ++tally->completed;
        } else {
            ++tally->wrong;
            if (firstError->empty()) *firstError = problem;
        }
    }
}

void pollStatus(int port, Clock::time_point until, Tally *tally) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    while (Clock::now() < until) {
        std::string state = scannerState(c);
        ++tally->statusPolls;
        if (state != "Idle" && state != "Processing") ++tally->statusFailures;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void runLoad(int port, std::chrono::seconds duration, Tally *tally, std::string *firstError) {
    Clock::time_point until = Clock::now() + duration;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(SCANNERS);
    for (int i = 0; i < POLLERS; ++i) threads.emplace_back(pollStatus, port, until, tally);
    for (int i = 0; i < SCANNERS; ++i) threads.emplace_back(competeForJobs, port, i, until, tally, &errors[i]);
    for (std::thread &t : threads) t.join();
    for (const std::string &e : errors)
        if (firstError->empty() && !e.empty()) *firstError = e;
}

TEST(EsclLoad, PollersAndCompetingJobsOnTheLoopback) {
    testing_support::TempDir dir;
    std::string document = dir.path + "/document.ppm";
    ASSERT_TRUE(writeDocument(document));
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;

    Tally warm;
    std::string error;
    runLoad(server.port, std::chrono::duration_cast<std::chrono::seconds>(WARM_UP), &warm, &error);
    long before = residentKb(server.pid);

    // Resident size sampled through the run: it must level off, not climb
    // with every job.
    Tally tally;
    std::vector<long> samples;
    std::atomic<bool> loadDone{false};
    std::thread sampler([&] {
        while (!loadDone) {
            samples.push_back(residentKb(server.pid));
            for (int i = 0; i < 20 && !loadDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    runLoad(server.port, DURATION, &tally, &error);
    loadDone = true;
    sampler.join();
    long after = residentKb(server.pid);
    std::string trace;
    for (long kb : samples) trace += " " + std::to_string(kb);

    std::printf("load: %d jobs completed, %d refused busy, %d wrong; %d status polls (%d failed); "
                "resident %ld kB after warm-up, %ld kB at the end; samples (kB):%s\n",
                tally.completed.load(), tally.busy.load(), tally.wrong.load(), tally.statusPolls.load(),
                tally.statusFailures.load(), before, after, trace.c_str());
    EXPECT_EQ(tally.wrong.load(), 0) << error;
    EXPECT_GT(tally.completed.load(), SCANNERS);
    EXPECT_GT(tally.busy.load(), 0) << "the clients never competed";
    EXPECT_EQ(tally.statusFailures.load(), 0);
    ASSERT_GT(before, 0);
    if (RSS_MEANINGFUL) {
        EXPECT_LT(after - before, RSS_SLACK_KB);
    }

    httplib::Client c("127.0.0.1", server.port);
    EXPECT_TRUE(waitForState(c, "Idle", 30));
    auto status = c.Get("/eSCL/ScannerStatus");
    ASSERT_TRUE(status);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(status->body.c_str()));
    EXPECT_LE(doc.select_nodes("//*[local-name()='JobInfo']").size(), scand::BoardLimits{}.maxJobsListed);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
