// The scan server against hostile clients and hostile pages, on the
// loopback: slow and flooding clients, signals in the middle of both,
// requests from foreign pages and foreign host names, ambiguous framing,
// pipelining, a port in use, IPv6. Every test ends with a normal scan that
// must still give the right image. The long trickle runs once, in the
// Release build; under the sanitizers resident sizes and timings mean
// nothing, so it is skipped there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "escl_support.h"

namespace {

using namespace escl_support;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True when the build defines the GCC-style address or thread sanitizer macros; the trickle test
// is then skipped and the flood test drops its memory bounds, because the sanitizers' shadow
// memory and slowdown swamp the server's own figures.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Measured on the steady clock, so a change of wall-clock time during a test cannot shorten or
// stretch a deadline.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the VmRSS line of the process's status file; atol skips the spaces after "VmRSS:" and
// stops at " kB", so a line "VmRSS:   5120 kB" gives 5120. It returns -1 when the file cannot be
// read (the process is gone) or has no such line.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A TCP connection to a numeric loopback address, optionally from a given
// source address (127.0.0.0/8 has many: one client address per group).
int connectTo(const std::string &address, int port, const char *source = nullptr) {
    // One sockaddr_storage holds either family; the v4 and v6 pointers are two views of the same
    // bytes, and only the one matching the parsed address is filled in.
    sockaddr_storage to{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
    // The text is tried as IPv4 first, then as IPv6; anything else, a host name included, gives -1
    // before any socket is opened.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The source is bound as an IPv4 address with port 0, so the kernel picks the port; the tests
    // pass a source only with IPv4 loopback targets. A failed bind closes the socket and reports
    // -1.
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    // A blocking connect: on return the connection is established or the socket has been closed
    // and -1 returned.
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the bytes, so it loops until all are out; MSG_NOSIGNAL makes a peer
// that has closed yield an error instead of a SIGPIPE that would kill the test. It returns false
// on an error or a zero-byte send.
bool sendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What arrives until the server closes, or `ms` pass.
std::string readFor(int fd, int ms) {
    // The poll timeout is recomputed each round from the fixed end, so the total wait never
    // exceeds `ms` however many pieces arrive.
    std::string out;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd entry{fd, POLLIN, 0};
        // max(left, 1) keeps a remainder under one millisecond from becoming a zero timeout that
        // would return at once; a timeout or poll error ends the read with what has arrived.
        if (poll(&entry, 1, std::max(left, 1)) <= 0) break;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero from recv is the server's close and ends the read early, which is why requests
        // built with Connection: close return well before `ms`.
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// One parsed HTTP answer; status stays 0 only if the status line has no number.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// The answers in a byte stream, in order (bodies by length or chunked;
// `noBody` for answers to HEAD).
std::vector<Answer> parseAnswers(const std::string &bytes, bool noBody = false) {
    // `at` walks the stream answer by answer; parsing stops at the first place without a complete
    // head or not starting with "HTTP/", so a partial trailing answer is dropped rather than
    // returned half-read.
    std::vector<Answer> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || bytes.compare(at, 5, "HTTP/") != 0) break;
        Answer a;
        // "HTTP/1.1 " is nine characters, so the status code starts at offset 9: "HTTP/1.1 404 Not
        // Found" gives 404.
        a.status = std::atoi(bytes.c_str() + at + 9);
        // Header lines begin after the status line's CRLF and run up to the blank line found at
        // `end`.
        size_t line = bytes.find("\r\n", at) + 2;
        while (line < end) {
            size_t next = bytes.find("\r\n", line);
            std::string field = bytes.substr(line, next - line);
            size_t colon = field.find(':');
            if (colon != std::string::npos) {
                std::string name = field.substr(0, colon);
                for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The value starts at the first non-space after the colon; a name given twice
                // keeps its last value in the map.
                a.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
            }
            line = next + 2;
        }
        at = end + 4;
        // With a Content-Length the body is the next n bytes; substr clips it if fewer arrived,
        // and `at` still moves past them, ending the loop.
        if (!noBody && a.headers.count("content-length")) {
            size_t n = std::strtoul(a.headers["content-length"].c_str(), nullptr, 10);
            a.body = bytes.substr(at, n);
            at += n;
        } else if (!noBody && a.headers["transfer-encoding"] == "chunked") {
            for (;;) {
                size_t eol = bytes.find("\r\n", at);
                // A size line without its CRLF means the stream was cut off, so the rest is
                // consumed and parsing ends after this answer.
                if (eol == std::string::npos) { at = bytes.size(); break; }
                size_t n = std::strtoul(bytes.c_str() + at, nullptr, 16);
                at = eol + 2;
                if (n == 0) { at += 2; break; }
                a.body += bytes.substr(at, n);
                at += n + 2;
            }
        }
        // Answers without a length or chunking, HEAD answers included, are pushed with an empty
        // body and parsing continues right after their head.
        out.push_back(a);
    }
    return out;
}

// One request on its own connection; the answers to it (none when the
// server closed without answering).
std::vector<Answer> exchange(const std::string &address, int port, const std::string &request, int ms = 5000) {
    // Each call opens a fresh connection; an empty result means the connection failed or nothing
    // parseable came back within `ms`.
    int fd = connectTo(address, port);
    if (fd < 0) return {};
    sendAll(fd, request);
    std::string bytes = readFor(fd, ms);
    close(fd);
    // A request starting "HEAD " tells the parser not to look for a body, since a HEAD answer
    // carries a Content-Length but no body bytes.
    return parseAnswers(bytes, request.rfind("HEAD ", 0) == 0);
}

std::string hostOf(const std::string &address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Content-Length is taken from the body actually sent; `extra` is spliced in before Connection and
// must end each of its lines with CRLF.
std::string post(const std::string &host, const std::string &body, const std::string &extra = "",
                 const std::string &type = "text/xml") {
    return "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// `method` lets the same builder make HEAD requests; Connection: close makes the server end the
// exchange after one answer.
std::string get(const std::string &path, const std::string &host, const char *method = "GET") {
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// Gives "unreachable" for no answer or a status other than 200, "malformed" for a body that does
// not parse as XML, else the State text; local-name() matches whatever namespace prefix the server
// uses, and a missing State element yields "".
std::string statusState(const std::string &address, int port) {
    auto answers = exchange(address, port, get("/eSCL/ScannerStatus", hostOf(address, port)));
    if (answers.empty() || answers[0].status != 200) return "unreachable";
    pugi::xml_document doc;
    if (!doc.load_string(answers[0].body.c_str())) return "malformed";
    return doc.select_node("/*[local-name()='ScannerStatus']/*[local-name()='State']").node().child_value();
}

// Polls the status ten times a second, so `seconds` of 30 means up to 300 attempts.
bool waitIdle(const std::string &address, int port, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (statusState(address, port) == "Idle") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A normal scan over plain sockets (any address family): "" when the file
// decodes to the area of the document asked for.
std::string normalScan(const std::string &address, int port) {
    // The area is in 1/300 inch and scanned at 150 dpi: 600 x 600 units is 2 x 2 inches, 300 x 300
    // pixels, starting 1 inch from the left and 1.5 inches from the top.
    const int left = 300, top = 450, width = 600, height = 600, dpi = 150;
    std::string host = hostOf(address, port);
    auto posted = exchange(address, port, post(host, settingsXml(left, top, width, height, dpi, "RGB24", "image/png")));
    if (posted.empty()) return "POST unanswered";
    if (posted[0].status != 201) return "POST answered " + std::to_string(posted[0].status) + " " + posted[0].body;
    // Later requests for the job use the path from the Location the server gave, not a path built
    // here.
    std::string path = jobPath(posted[0].headers["location"]);
    // Sixty seconds because the answer only completes once the page has been scanned, which takes
    // far longer than a status request.
    auto doc = exchange(address, port, get(path + "/NextDocument", host), 60000);
    if (doc.empty() || doc[0].status != 200) return "NextDocument unanswered or refused";
    Image image;
    if (!decodeBytes(doc[0].body, "image/png", &image)) return "the file does not decode";
    // compareWithDocument gives "" on a match, so a passing scan makes the whole function return
    // "".
    return compareWithDocument(image, left, top, width, height, dpi);
}

// --- A server with a document, as a program.

struct Hostile : ::testing::Test {
    // A fresh temporary directory per test; the document written into it is what every server in
    // this fixture puts on the glass.
    testing_support::TempDir dir;
    std::string document;
    void SetUp() override {
        document = dir.path + "/document.ppm";
        // ASSERT in SetUp ends the test before its body if the document cannot be written.
        ASSERT_TRUE(writeDocument(document));
    }
};

// Trickling clients: 200 connections from eight client addresses, each
// sending one header line every 5 s for 30 s and connecting again whenever
// the server closes it. Status requests from another address are answered
// promptly throughout; the server stays small; the head deadline closes the
// tricklers.
TEST_F(Hostile, TwoHundredTricklingClientsDoNotStopService) {
    // GTEST_SKIP reports the test as skipped, not passed, and returns before any server is
    // started.
    if (SANITIZED) GTEST_SKIP() << "timings and resident sizes mean nothing under the sanitizers";
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    // 200 connections over 8 source addresses is 25 per address.
    constexpr int CLIENTS = 200, ADDRESSES = 8;
    constexpr auto DURATION = std::chrono::seconds(30), LINE_EVERY = std::chrono::seconds(5);
    std::string host = hostOf("127.0.0.1", server.port);
    struct Trickler { int fd = -1; std::string source; Clock::time_point next; };
    std::vector<Trickler> tricklers(CLIENTS);
    int closedByServer = 0, connectFailures = 0;
    // The request line and Host are sent but no blank line, so the head is never complete; the
    // next header line falls due five seconds later.
    auto open = [&](Trickler &t) {
        t.fd = connectTo("127.0.0.1", server.port, t.source.c_str());
        if (t.fd < 0) { ++connectFailures; return; }
        sendAll(t.fd, "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: " + host + "\r\n");
        t.next = Clock::now() + LINE_EVERY;
    };
    for (int i = 0; i < CLIENTS; ++i) {
        tricklers[i].source = "127.0.0." + std::to_string(2 + i % ADDRESSES);
        open(tricklers[i]);
    }
    ASSERT_EQ(connectFailures, 0);

    // The prober writes latencies, unanswered and peakKb alone, and the main thread reads them
    // only after join, so no lock is needed.
    std::atomic<bool> done{false};
    std::vector<double> latencies;
    long peakKb = 0;
    int unanswered = 0;
    std::thread prober([&] {
        while (!done) {
            Clock::time_point t = Clock::now();
            std::string state = statusState("127.0.0.1", server.port);
            double s = secondsSince(t);
            // Anything but "Idle" counts as unanswered, "unreachable" and "malformed" included.
            if (state != "Idle") ++unanswered;
            latencies.push_back(s);
            peakKb = std::max(peakKb, residentKb(server.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Each round waits at most 100 ms, so due header lines go out on time even when no socket is
    // readable; entries with fd -1 are ignored by poll.
    Clock::time_point end = Clock::now() + DURATION;
    int line = 0;
    while (Clock::now() < end) {
        std::vector<pollfd> entries;
        for (auto &t : tricklers) entries.push_back(pollfd{t.fd, POLLIN, 0});
        poll(entries.data(), entries.size(), 100);
        for (size_t i = 0; i < tricklers.size(); ++i) {
            Trickler &t = tricklers[i];
            // Readable, hung up or in error means the server has answered or closed; MSG_DONTWAIT
            // keeps one socket from blocking the loop, and bytes received (a refusal, say) are
            // discarded while the connection stays in use.
            if (t.fd >= 0 && (entries[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                if (recv(t.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    close(t.fd);
                    ++closedByServer;
                    // A failed reconnect leaves fd at -1, and that trickler then sends nothing for
                    // the rest of the run.
                    open(t);  // and again, as an attacker would
                    continue;
                }
            }
            // Line numbers are shared by all tricklers; adding LINE_EVERY to `next`, not to now,
            // keeps each on a fixed five-second schedule even when a round runs late.
            if (t.fd >= 0 && Clock::now() >= t.next) {
                sendAll(t.fd, "X-Trickle-" + std::to_string(line++) + ": x\r\n");
                t.next += LINE_EVERY;
            }
        }
    }
    done = true;
    prober.join();
    for (auto &t : tricklers)
        if (t.fd >= 0) close(t.fd);
    // Sorting lets the median be the element at size / 2 and the worst the last.
    std::sort(latencies.begin(), latencies.end());
    ASSERT_FALSE(latencies.empty());
    double median = latencies[latencies.size() / 2], worst = latencies.back();
    std::printf("trickle: %zu status requests, median %.4f s, worst %.4f s, peak RSS %ld kB, "
                "%d trickling connections closed by the server\n",
                latencies.size(), median, worst, peakKb, closedByServer);
    EXPECT_EQ(unanswered, 0);
    // Asked: under 1 s. The bound asserted leaves room for a loaded machine;
    // the figures above are what the README reports.
    EXPECT_LT(median, 1.0);
    EXPECT_LT(worst, 2.0);
    // 64 * 1024 kB is 64 MiB.
    EXPECT_LT(peakKb, 64 * 1024);
    // At least one close per trickler on average within 30 s; with lines every 5 s, only a
    // deadline counted from the start of the head, not renewed by each line, can bring this about.
    EXPECT_GE(closedByServer, CLIENTS) << "the head deadline closed no trickler";
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
    // stop gives the server's exit status; 0 means it ended cleanly after all of the above.
    EXPECT_EQ(server.stop(), 0);
}

// A client that trickles its head, or its body, a byte at a time is closed
// at the deadline, however steadily it sends.
TEST_F(Hostile, HeadAndBodyDeadlinesCloseTricklers) {
    // Head and body deadlines of two seconds each; the 30-second keep-alive keeps the idle limit
    // from being what closes the connections.
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document, "--head-timeout=2", "--body-timeout=2",
                              "--keepalive-timeout=30"})) << server.firstLine;
    const std::string own = hostOf("127.0.0.1", server.port);
    struct Case { const char *name; std::string start; };
    // The head case stops in the middle of a header value; the body case promises 1000 bytes and
    // sends one, then a byte per round.
    const Case cases[] = {
        {"a head", "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: " + own + "\r\nX-Slow: "},
        {"a body", "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + own +
                       "\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n<"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fd = connectTo("127.0.0.1", server.port);
        ASSERT_GE(fd, 0);
        sendAll(fd, k.start);
        Clock::time_point t = Clock::now();
        bool closed = false;
        // A byte goes out about every 400 ms (the poll timeout) until the server closes or 8 s
        // pass; a deadline renewed by each byte would keep the connection open the full 8 s.
        while (!closed && secondsSince(t) < 8) {
            sendAll(fd, "a");
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 400) > 0) {
                char buffer[4096];
                // Only a close or error counts; any answer the server sends first is read and the
                // loop goes on until the close follows.
                closed = recv(fd, buffer, sizeof buffer, 0) <= 0;
            }
        }
        double seconds = secondsSince(t);
        close(fd);
        EXPECT_TRUE(closed) << "still open after " << seconds << " s";
        // Two seconds of deadline plus slack: a close after five seconds fails even though it
        // came.
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(statusState("127.0.0.1", server.port), "Idle");
    }
    // A kept-alive connection that rests between two requests longer than
    // the head deadline, but not the idle time, is still served.
    {
        int fd = connectTo("127.0.0.1", server.port);
        ASSERT_GE(fd, 0);
        // No Connection: close, so the server keeps the connection for a second request.
        const std::string get = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: " + own + "\r\n\r\n";
        // Reads until the closing ScannerStatus tag arrives or 5 s pass; a close before that
        // counts as not answered, and the answer must start with a 200 status line.
        const auto answered = [&] {
            std::string got;
            Clock::time_point t = Clock::now();
            while (got.find("</scan:ScannerStatus>") == std::string::npos && secondsSince(t) < 5) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 200) <= 0) continue;
                char buffer[4096];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return false;
                got.append(buffer, size_t(n));
            }
            return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("</scan:ScannerStatus>") != std::string::npos;
        };
        sendAll(fd, get);
        EXPECT_TRUE(answered()) << "first request";
        // 3.5 s is longer than the two-second head deadline and shorter than the 30-second
        // keep-alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        sendAll(fd, get);
        EXPECT_TRUE(answered()) << "a request after a rest longer than the head deadline";
        close(fd);
    }
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
}

// Header floods: 16 clients send header lines as fast as they can. Each is
// answered 431 or closed; the server grows by less than 16 MB and shrinks
// back.
TEST_F(Hostile, HeaderFloodsAreRefusedAndMemoryComesBack) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    ASSERT_EQ(statusState("127.0.0.1", server.port), "Idle");
    // Taken after a status request has been served, so the baseline includes what serving one
    // request costs.
    long baseKb = residentKb(server.pid);
    constexpr int FLOODERS = 16;
    // 64u << 20 is 64 MiB per flooder, 1 GiB over all sixteen; the 20-second limit below usually
    // ends the sending first.
    constexpr size_t BUDGET = 64u << 20;  // bytes one client may try to send
    // Atomic because sixteen flooder threads update them at once.
    std::atomic<int> refused{0}, closed{0}, other{0};
    // Only the sampler writes the peak, so the separate load and store cannot lose a larger value.
    std::atomic<long> peakKb{baseKb};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peakKb = std::max(peakKb.load(), residentKb(server.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> flooders;
    std::string host = hostOf("127.0.0.1", server.port);
    for (int i = 0; i < FLOODERS; ++i) {
        flooders.emplace_back([&, i] {
            int fd = connectTo("127.0.0.1", server.port, ("127.0.0." + std::to_string(20 + i)).c_str());
            if (fd < 0) { ++other; return; }
            std::string lines = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: " + host + "\r\n";
            // Two thousand lines of roughly 55 bytes each, about 110 kB per block, with no blank
            // line ever sent, so the head never ends.
            for (int n = 0; n < 2000; ++n) lines += "X-Flood-" + std::to_string(n) + ": " + std::string(40, 'f') + "\r\n";
            size_t sent = 0;
            Clock::time_point end = Clock::now() + std::chrono::seconds(20);
            while (sent < BUDGET && Clock::now() < end) {
                // Non-blocking send: when the socket buffer is full, poll waits for room or for
                // the server; data, a hangup or an error from the server means it has answered or
                // closed, and sending stops.
                ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd entry{fd, POLLOUT | POLLIN, 0};
                    poll(&entry, 1, 100);
                    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) break;
                    continue;
                }
                // Any other error, a reset included, also stops sending; the answer is read next
                // either way.
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // Up to 3 s for the answer: a 431 status line counts as refused, nothing at all as
            // closed, anything else as other, which fails the test.
            std::string answer = readFor(fd, 3000);
            close(fd);
            if (answer.rfind("HTTP/1.1 431", 0) == 0) ++refused;
            else if (answer.empty()) ++closed;
            else ++other;
        });
    }
    for (auto &t : flooders) t.join();
    // Two seconds for the server to release memory before the sampler stops and the last reading
    // is taken.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    sampler.join();
    long afterKb = residentKb(server.pid);
    std::printf("header floods: %d answered 431, %d closed; RSS %ld kB before, peak %ld kB, %ld kB after\n",
                refused.load(), closed.load(), baseKb, peakKb.load(), afterKb);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(refused + closed, FLOODERS);
    if (!SANITIZED) {
        // Peak growth under 16 MiB and growth left afterwards under 4 MiB, in kB.
        EXPECT_LT(peakKb - baseKb, 16 * 1024);
        EXPECT_LT(afterKb - baseKb, 4 * 1024) << "the memory did not come back";
    }
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
}

// One client address holds at most --max-per-address connections; others
// are still served.
TEST_F(Hostile, OneAddressCannotTakeEveryConnection) {
    ServerProcess server;
    // At most four connections per client address.
    ASSERT_TRUE(server.start({"--simulate", document, "--max-per-address=4"})) << server.firstLine;
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(connectTo("127.0.0.1", server.port, "127.0.0.7"));
    for (int fd : held) ASSERT_GE(fd, 0);
    // The pause lets the server accept and count the four held connections before the fifth
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Another address is served; a fifth from the same address is closed
    // at once, unanswered.
    auto other = exchange("127.0.0.1", server.port, get("/eSCL/ScannerStatus", hostOf("127.0.0.1", server.port)));
    int fd = connectTo("127.0.0.1", server.port, "127.0.0.7");
    ASSERT_GE(fd, 0);
    sendAll(fd, get("/eSCL/ScannerStatus", hostOf("127.0.0.1", server.port)));
    EXPECT_EQ(readFor(fd, 2000), "");
    close(fd);
    ASSERT_EQ(other.size(), 1u) << "another address was refused";
    EXPECT_EQ(other[0].status, 200);
    for (int h : held) close(h);
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
}

// Foreign pages and foreign host names, ambiguous framing: each refused
// with its status, and no job is created.
TEST_F(Hostile, ForeignRequestsAndAmbiguousFramingAreRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    const int port = server.port;
    const std::string own = hostOf("127.0.0.1", port);
    // A Host name the server was not told to allow, with the server's own port.
    const std::string foreign = "rebind.attacker.example:" + std::to_string(port);
    const std::string settings = settingsXml(0, 0, 300, 300, 75, "RGB24", "image/png");
    // A job id that was never created: the expected statuses are 403 and 421, not 404, so these
    // checks happen before any job lookup.
    const std::string job = "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000";
    std::string nested = settings;
    // "<pwg:ScanRegion>" is 16 characters and "</pwg:ScanRegion>" 17, so each replace swaps
    // exactly the tag for the tag plus a wrapper element.
    nested.replace(nested.find("<pwg:ScanRegion>"), 16, "<pwg:Wrapper><pwg:ScanRegion>");
    nested.replace(nested.find("</pwg:ScanRegion>"), 17, "</pwg:ScanRegion></pwg:Wrapper>");
    // Head lines passed in must end in CRLF; raw adds the blank line and no Connection: close, so
    // exchange waits until the server closes or 3 s pass.
    auto raw = [&](const std::string &head, const std::string &body) {
        return "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: " + own + "\r\nContent-Type: text/xml\r\n" + head + "\r\n" + body;
    };
    struct Case { const char *name; std::string request; int status; };
    const Case cases[] = {
        {"cross-origin POST", post(own, settings, "Origin: http://example.test\r\n"), 403},
        {"cross-origin POST from another loopback port",
         post(own, settings, "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n"), 403},
        {"POST with an opaque origin", post(own, settings, "Origin: null\r\n"), 403},
        {"cross-origin DELETE", "DELETE " + job + " HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://example.test\r\n\r\n", 403},
        {"settings as text/plain", post(own, settings, "", "text/plain"), 415},
        {"settings as a form", post(own, settings, "", "application/x-www-form-urlencoded"), 415},
        {"foreign Host: capabilities", get("/eSCL/ScannerCapabilities", foreign), 421},
        {"foreign Host: status", get("/eSCL/ScannerStatus", foreign), 421},
        {"foreign Host: the page", get("/", foreign), 421},
        {"foreign Host: the script", get("/app.js", foreign), 421},
        {"foreign Host: the style", get("/style.css", foreign), 421},
        {"foreign Host: a job's document", get(job + "/NextDocument", foreign), 421},
        {"foreign Host: HEAD of a document", get(job + "/NextDocument", foreign, "HEAD"), 421},
        {"foreign Host: a new job", post(foreign, settings), 421},
        {"foreign Host: deleting a job", "DELETE " + job + " HTTP/1.1\r\nHost: " + foreign + "\r\n\r\n", 421},
        {"an own name on another port", get("/eSCL/ScannerStatus", "127.0.0.1:1"), 421},
        {"two Content-Length", raw("Content-Length: 5\r\nContent-Length: 6\r\n", "<abc/>"), 400},
        {"Content-Length 700abc", raw("Content-Length: 700abc\r\n", settings), 400},
        {"Content-Length +5", raw("Content-Length: +5\r\n", "<a/>x"), 400},
        {"Content-Length 2^64-1", raw("Content-Length: 18446744073709551615\r\n", "<a/>"), 400},
        {"Transfer-Encoding list", raw("Transfer-Encoding: identity, chunked\r\n", "4\r\n<a/>\r\n0\r\n\r\n"), 400},
        {"Transfer-Encoding with a space before the colon", raw("Transfer-Encoding : chunked\r\n", "4\r\n<a/>\r\n0\r\n\r\n"), 400},
        {"length and chunked", raw("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "4\r\n<a/>\r\n0\r\n\r\n"), 400},
        {"POST without a length", raw("", ""), 411},
        {"settings over the limit", raw("Content-Length: 200000\r\n", ""), 413},
        {"a ScanRegion wrapped in another element", post(own, nested), 400},
        {"a method not offered", "PUT /eSCL/ScanJobs HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 0\r\n\r\n", 405},
    };
    // Each case uses its own connection, and the status check after it shows that no refused
    // request left a scan running.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto answers = exchange("127.0.0.1", port, k.request, 3000);
        ASSERT_GE(answers.size(), 1u) << "no answer";
        EXPECT_EQ(answers[0].status, k.status) << answers[0].body;
        EXPECT_EQ(statusState("127.0.0.1", port), "Idle") << "a refused request started a scan";
    }
    // The server's own origin may post.
    auto mine = exchange("127.0.0.1", port, post(own, settings, "Origin: http://" + own + "\r\n"));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].status, 201);
    // Deleting the job cancels it; 30 s allows for the cancel to be carried out on the scanner
    // before the answer.
    auto cancelled = exchange("127.0.0.1", port, "DELETE " + jobPath(mine[0].headers["location"]) +
                                                     " HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                                                     "\r\nConnection: close\r\n\r\n", 30000);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].status, 200);
    // Waits until the cancelled job has let go of the scanner before the final scan.
    EXPECT_TRUE(waitIdle("127.0.0.1", port));
    EXPECT_EQ(normalScan("127.0.0.1", port), "");
}

// The names the server goes by, the Location it gives and the page's headers.
TEST_F(Hostile, LocationIsTheServersOwnAddressAndThePageCannotBeFramed) {
    ServerProcess server;
    // Adds scanner.test to the names the server accepts beside its own.
    ASSERT_TRUE(server.start({"--simulate", document, "--allow-host=scanner.test"})) << server.firstLine;
    const int port = server.port;
    const std::string p = ":" + std::to_string(port);
    // Accepted forms: localhost in any case, the numeric address, the allowed name, each with the
    // port, and the numeric address with no port.
    for (const std::string &host : std::vector<std::string>{"localhost" + p, "127.0.0.1" + p, "LOCALHOST" + p, "scanner.test" + p, "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto answers = exchange("127.0.0.1", port, get("/eSCL/ScannerStatus", host));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 200);
    }
    // A job asked for as "scanner.test" is at the address the client reached.
    auto posted = exchange("127.0.0.1", port, post("scanner.test" + p, settingsXml(0, 0, 300, 300, 75, "RGB24", "image/png")));
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].status, 201);
    EXPECT_EQ(posted[0].headers["location"].rfind("http://127.0.0.1" + p + "/eSCL/ScanJobs/", 0), 0u)
        << posted[0].headers["location"];
    // Fetching the document completes the job, so the scanner is free for the final scan.
    auto doc = exchange("127.0.0.1", port, get(jobPath(posted[0].headers["location"]) + "/NextDocument", "127.0.0.1" + p), 60000);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0].status, 200);
    auto page = exchange("127.0.0.1", port, get("/", "127.0.0.1" + p));
    ASSERT_EQ(page.size(), 1u);
    // DENY and frame-ancestors 'none' both keep other pages from framing the server's page.
    EXPECT_EQ(page[0].headers["x-frame-options"], "DENY");
    const std::string policy = page[0].headers["content-security-policy"];
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(normalScan("127.0.0.1", port), "");
}

// HEAD on a document answers like GET without a body and leaves the job
// as it was: the GET after it gets the file.
TEST_F(Hostile, HeadOnNextDocumentLeavesTheJobFetchable) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    const std::string own = hostOf("127.0.0.1", server.port);
    // The same area and resolution as normalScan, so the image can be checked against the document
    // afterwards.
    auto posted = exchange("127.0.0.1", server.port, post(own, settingsXml(300, 450, 600, 600, 150, "RGB24", "image/png")));
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].status, 201);
    std::string path = jobPath(posted[0].headers["location"]);
    // Two HEADs in a row: the second would fail if the first had taken the document.
    for (int i = 0; i < 2; ++i) {
        auto head = exchange("127.0.0.1", server.port, get(path + "/NextDocument", own, "HEAD"));
        ASSERT_EQ(head.size(), 1u);
        EXPECT_EQ(head[0].status, 200);
        EXPECT_EQ(head[0].headers["content-type"], "image/png");
        // Empty because the HEAD answer is parsed without a body, not because the header claims
        // none.
        EXPECT_EQ(head[0].body, "");
    }
    auto doc = exchange("127.0.0.1", server.port, get(path + "/NextDocument", own), 60000);
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc[0].status, 200);
    Image image;
    ASSERT_TRUE(decodeBytes(doc[0].body, "image/png", &image));
    EXPECT_EQ(compareWithDocument(image, 300, 450, 600, 600, 150), "");
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
}

// Three requests in one write get three answers, in order; a request
// followed by a half-close gets its answer.
TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrder) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    const std::string own = hostOf("127.0.0.1", server.port);
    // No Connection: close, so the server must keep the connection open across all three requests.
    auto keep = [&](const char *path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + own + "\r\n\r\n"; };
    int fd = connectTo("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    // All three go out in a single send, so the server receives them together.
    ASSERT_TRUE(sendAll(fd, keep("/eSCL/ScannerStatus") + keep("/eSCL/ScannerCapabilities") + keep("/eSCL/Nothing")));
    std::string bytes;
    std::vector<Answer> answers;
    // Reads in 100 ms slices, up to 50 of them (5 s), reparsing all bytes so far each time until
    // three answers are complete; the connection stays open, so readFor cannot end on a close.
    for (int i = 0; i < 50 && answers.size() < 3; ++i) {
        bytes += readFor(fd, 100);
        answers = parseAnswers(bytes);
    }
    close(fd);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_NE(answers[0].body.find("ScannerStatus"), std::string::npos);
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_NE(answers[1].body.find("ScannerCapabilities"), std::string::npos);
    // An unknown path under /eSCL/ is answered 404 in its place, after the two valid answers.
    EXPECT_EQ(answers[2].status, 404);
    // A client that half-closes after its request is still answered.
    fd = connectTo("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, keep("/eSCL/ScannerStatus")));
    // SHUT_WR ends the client's sending side only; the server sees the end of input after a
    // complete request and must still answer it.
    shutdown(fd, SHUT_WR);
    answers = parseAnswers(readFor(fd, 3000));
    close(fd);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
}

// A second server on a port in use refuses to start; the first serves on.
TEST_F(Hostile, ASecondServerOnTheSamePortExitsAndTheFirstServesOn) {
    ServerProcess first;
    ASSERT_TRUE(first.start({"--simulate", document})) << first.firstLine;
    ServerProcess second;
    // The second server's error output goes to this file, read below for the reason it gave.
    second.errorPath = dir.path + "/second.err";
    // Start must fail, because the first server already holds this port.
    EXPECT_FALSE(second.start({"--simulate", document, "--listen", "127.0.0.1:" + std::to_string(first.port)}));
    int status = 0;
    // Up to ten seconds, in 100 ms steps, for the second process to end.
    for (int i = 0; i < 100 && !second.ended(&status); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(second.pid, -1) << "the second server is still running";
    // It must exit normally with status 1, not be killed by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::string message = testing_support::readFile(second.errorPath);
    EXPECT_NE(message.find("in use"), std::string::npos) << message;
    EXPECT_EQ(statusState("127.0.0.1", first.port), "Idle");
    EXPECT_EQ(normalScan("127.0.0.1", first.port), "");
}

// Binding the IPv6 loopback with port 0 shows whether this host has one; the socket is closed at
// once either way.
bool loopback6() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// IPv6: [::1] serves IPv6 clients; [::] both families; an IPv4-mapped
// loopback address counts as the loopback.
TEST_F(Hostile, ListensOnIpv6) {
    if (!loopback6()) GTEST_SKIP() << "no IPv6 loopback here";
    {
        ServerProcess server;
        // Port 0 lets the system choose the port, which the fixture then reports in server.port.
        ASSERT_TRUE(server.start({"--simulate", document, "--listen=[::1]:0"})) << server.firstLine;
        EXPECT_EQ(server.host, "[::1]");
        EXPECT_EQ(statusState("::1", server.port), "Idle");
        EXPECT_EQ(normalScan("::1", server.port), "");
        EXPECT_EQ(server.stop(), 0);
    }
    {
        ServerProcess server;
        // The unspecified IPv6 address; the test requires both the IPv6 and the IPv4 loopback to
        // reach it.
        ASSERT_TRUE(server.start({"--simulate", document, "--listen", "[::]:0"})) << server.firstLine;
        EXPECT_EQ(statusState("::1", server.port), "Idle");
        EXPECT_EQ(statusState("127.0.0.1", server.port), "Idle");
        // The Location names the address each client reached.
        auto posted = exchange("127.0.0.1", server.port,
                               post(hostOf("127.0.0.1", server.port), settingsXml(0, 0, 300, 300, 75, "RGB24", "image/png")));
        ASSERT_EQ(posted.size(), 1u);
        ASSERT_EQ(posted[0].status, 201);
        EXPECT_EQ(posted[0].headers["location"].rfind("http://127.0.0.1:" + std::to_string(server.port) + "/", 0), 0u)
            << posted[0].headers["location"];
        auto doc = exchange("127.0.0.1", server.port,
                            get(jobPath(posted[0].headers["location"]) + "/NextDocument", hostOf("127.0.0.1", server.port)), 60000);
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0].status, 200);
        EXPECT_EQ(normalScan("::1", server.port), "");
        EXPECT_EQ(server.stop(), 0);
    }
    {
        ServerProcess server;
        ASSERT_TRUE(server.start({"--simulate", document, "--listen", "[::ffff:127.0.0.1]:0"})) << server.firstLine;
        // Collects whatever the server prints after starting, beginning with server.rest and
        // stopping once 500 ms pass with nothing new.
        pollfd entry{server.output, POLLIN, 0};
        std::string more = server.rest;
        char chunk[256];
        while (poll(&entry, 1, 500) > 0) {
            ssize_t n = read(server.output, chunk, sizeof chunk);
            if (n <= 0) break;
            more.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(more.find("beyond the loopback"), std::string::npos) << more;
        EXPECT_EQ(statusState("127.0.0.1", server.port), "Idle");
        EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
    }
}

// --- SIGTERM with a virtual scanner shared by successive server processes.

constexpr uint32_t SLOW_BUS = 1500;  // bytes per millisecond: a whole-glass colour scan lasts many seconds

// A virtual scanner outlives the server processes of one test; the servers are started with no
// options and reach it through the device directory.
struct SharedScanner : Hostile {
    sim::VirtualScanner *scanner = nullptr;
    void SetUp() override {
        Hostile::SetUp();
        sim::VirtualScannerOptions options;
        options.directory = dir.path + "/dev";
        ASSERT_EQ(mkdir(options.directory.c_str(), 0700), 0);
        options.documentPath = document;
        // MAX_SPEED_FACTOR runs the scanner as fast as it allows; only the bus-rate fault slows a
        // test down.
        options.speedFactor = sim::MAX_SPEED_FACTOR;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(scanner, nullptr) << error;
        // Set before any server starts, so every server process inherits the directory of this
        // test's scanner.
        setenv("DO418Z_DEVICE_DIR", options.directory.c_str(), 1);
    }
    // scanner is null when SetUp failed before starting it.
    void TearDown() override {
        if (scanner) sim::stopVirtualScanner(scanner);
        unsetenv("DO418Z_DEVICE_DIR");
    }
    // SIGTERM; the seconds until the process has ended (-1: it did not end).
    double terminate(ServerProcess &server) {
        Clock::time_point t = Clock::now();
        kill(server.pid, SIGTERM);
        int status = 0;
        while (secondsSince(t) < 10) {
            if (server.ended(&status)) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                return secondsSince(t);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // The next server process on the same scanner scans the right image.
    void expectNextProcessScans() {
        // Default ChipFaults clears every fault, so the next process scans at full speed.
        sim::virtualSetFaults(scanner, sim::ChipFaults{});
        ServerProcess next;
        ASSERT_TRUE(next.start({})) << next.firstLine;
        EXPECT_EQ(normalScan("127.0.0.1", next.port), "");
    }
};

// Twenty connections from one address, each stopped in the middle of a header value.
TEST_F(SharedScanner, SigtermDuringATrickleEndsWithinTwoSeconds) {
    ServerProcess server;
    ASSERT_TRUE(server.start({})) << server.firstLine;
    std::vector<int> tricklers;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo("127.0.0.1", server.port, "127.0.0.3");
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /eSCL/ScannerStatus HTTP/1.1\r\nX-Slow: ");
        tricklers.push_back(fd);
    }
    // After 300 ms one more byte each, so every trickler is mid-head when the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : tricklers) sendAll(fd, "a");
    double seconds = terminate(server);
    std::printf("exit %.3f s after SIGTERM during a trickle\n", seconds);
    EXPECT_GE(seconds, 0.0) << "did not exit";
    EXPECT_LT(seconds, 2.0);
    for (int fd : tricklers) close(fd);
    expectNextProcessScans();
}

TEST_F(SharedScanner, SigtermDuringAScanEndsWithinTwoSecondsAndParksTheScanner) {
    ServerProcess server;
    ASSERT_TRUE(server.start({})) << server.firstLine;
    const std::string own = hostOf("127.0.0.1", server.port);
    sim::ChipFaults slow;
    // Whole glass in colour at 300 dpi is 2552 x 3508 x 3 = 26,857,248 bytes; at 1500 bytes per
    // millisecond, if every pixel byte crosses the bus, that is about 18 s.
    slow.busRate = SLOW_BUS;
    sim::virtualSetFaults(scanner, slow);
    auto posted = exchange("127.0.0.1", server.port, post(own, settingsXml(0, 0, 2552, 3508, 300, "RGB24", "image/png")));
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].status, 201);
    int fd = connectTo("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    sendAll(fd, get(jobPath(posted[0].headers["location"]) + "/NextDocument", own));
    std::string first;
    // Reads up to 60 s for 20000 bytes, so the signal is sent while the document is being sent.
    for (int i = 0; i < 600 && first.size() < 20000; ++i) first += readFor(fd, 100);
    ASSERT_GE(first.size(), 20000u) << "the document did not begin";
    double seconds = terminate(server);
    std::printf("exit %.3f s after SIGTERM during a scan\n", seconds);
    EXPECT_GE(seconds, 0.0) << "did not exit";
    EXPECT_LT(seconds, 2.0);
    close(fd);
    // The next process must scan correctly on the same scanner, which shows that the terminated
    // one left it in a usable state.
    expectNextProcessScans();
}

// Options the GNU way.
TEST_F(Hostile, OptionsParseTheGnuWay) {
    // Only the argument lists differ; each must give a server that scans the document.
    struct Case { std::vector<std::string> args; };
    // Each way of naming the document puts it on the glass: the scan of
    // its area matches it (the built-in chart would not).
    const Case serving[] = {
        {{"--simulate=" + document}},
        {{"--simulate", "--idle-timeout", "20", document}},
        {{"--listen=127.0.0.1:0", "--simulate", "--", document}},
        {{"-l127.0.0.1:0", "--simulate=" + document, "--document-dpi=300", "--max-connections", "64"}},
    };
    // The arguments joined with spaces name the failing case in the trace.
    for (const Case &k : serving) {
        std::string shown;
        for (const std::string &a : k.args) shown += a + " ";
        SCOPED_TRACE(shown);
        ServerProcess server;
        // Each list, whether the document is given with "=", after another option's value, after
        // "--" or beside short and mixed options, must start a server.
        ASSERT_TRUE(server.start(k.args)) << server.firstLine;
        EXPECT_EQ(normalScan("127.0.0.1", server.port), "");
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
