// The scan server end to end over the virtual scanner: scans in every mode
// and format decode to the area asked for; bad requests, a second job, a
// cancelled job, a client that goes away, a driver failure and a scan program
// killed mid-scan on the same scanner each leave the server serving and the
// scanner idle, ready for the next scan.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "escl_support.h"

namespace {

using namespace escl_support;

// One scan through the eSCL interface; the file's bytes, or "" with *error.
std::string scanOnce(httplib::Client &client, const std::string &settings, std::string *error) {
    // Only a 201 counts as a created job. The error carries the status, or -1 when no response
    // came back at all, followed by the body so that the server's stated reason shows in the
    // failure message.
    auto posted = client.Post("/eSCL/ScanJobs", settings, "text/xml");
    if (!posted || posted->status != 201) {
        *error = "POST answered " + std::to_string(posted ? posted->status : -1) + (posted ? " " + posted->body : "");
        return "";
    }
    // jobPath turns the Location header into the path this client uses for the job; NextDocument
    // under that path delivers the file.
    std::string path = jobPath(posted->get_header_value("Location"));
    auto doc = client.Get(path + "/NextDocument");
    if (!doc || doc->status != 200) {
        *error = "NextDocument answered " + std::to_string(doc ? doc->status : -1);
        return "";
    }
    // A job yields exactly one document, so a second fetch must answer 404. If it does not, the
    // error is set but the bytes are still returned, so a caller that checks error.empty() fails
    // while still holding the file.
    auto again = client.Get(path + "/NextDocument");
    if (!again || again->status != 404) *error = "a second NextDocument was not refused";
    return doc->body;
}

// One server process over the simulated scanner is started once for the whole suite, so every test
// here runs against the same server in turn. Each test must therefore leave the scanner idle and
// serving for the next one.
struct EsclServer : ::testing::Test {
    static ServerProcess *server;
    static testing_support::TempDir *dir;
    // The document file must exist before the server starts, because its path is handed over with
    // --simulate. If writeDocument fails, the ASSERT returns early and server stays null.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir;
        std::string document = dir->path + "/document.ppm";
        ASSERT_TRUE(writeDocument(document));
        server = new ServerProcess;
        ASSERT_TRUE(server->start({"--simulate", document})) << server->firstLine;
    }
    // The null check covers a setup that failed before the server was created. Otherwise stop must
    // report exit status 0.
    static void TearDownTestSuite() {
        if (server) {
            EXPECT_EQ(server->stop(), 0) << "the server did not stop cleanly";
        }
        delete server;
        delete dir;
        server = nullptr;
    }
    // Each test gets its own client with a 120-second read timeout, long enough for a whole
    // document to stream.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server->port);
        c.set_read_timeout(120, 0);
        return c;
    }
};
ServerProcess *EsclServer::server = nullptr;
testing_support::TempDir *EsclServer::dir = nullptr;

// The coordinates, size and resolution go unchanged to both settingsXml and compareWithDocument,
// so the request and the check always describe the same area.
struct ScanCase {
    const char *name;
    int left, top, width, height, dpi;
    const char *mode;
    const char *format;
};

TEST_F(EsclServer, ScansDecodeToTheAreaAsked) {
    // Between them, the cases cover both modes, both image formats and resolutions from 75 to 600
    // dpi, including areas that reach past the document's edges.
    const ScanCase cases[] = {
        {"colour PNG across all four quarters", 300, 450, 600, 600, 150, "RGB24", "image/png"},
        {"grey PNG of the top left quarter and the lid", 0, 0, 900, 300, 100, "Grayscale8", "image/png"},
        {"colour JPEG across the document's right edge", 900, 600, 600, 300, 75, "RGB24", "image/jpeg"},
        {"grey JPEG at 200 dpi", 400, 600, 450, 330, 200, "Grayscale8", "image/jpeg"},
        {"colour PNG at 600 dpi, small", 560, 710, 80, 80, 600, "RGB24", "image/png"},
    };
    // One client serves all five scans in order, so a scan that leaves the connection or the
    // scanner in a bad state shows up in the next case.
    httplib::Client c = client();
    for (const ScanCase &k : cases) {
        SCOPED_TRACE(k.name);
        std::string error;
        std::string bytes = scanOnce(c, settingsXml(k.left, k.top, k.width, k.height, k.dpi, k.mode, k.format), &error);
        // An ASSERT inside the loop ends the whole test at the first failing case; SCOPED_TRACE
        // names which case it was.
        ASSERT_TRUE(error.empty()) << error;
        Image image;
        bool png = std::string(k.format) == "image/png";
        ASSERT_TRUE(decodeBytes(bytes, png ? "image/png" : "image/jpeg", &image));
        // The channel count follows the mode: RGB24 must decode to 3 channels, and Grayscale8 to
        // 1.
        EXPECT_EQ(image.channels, std::string(k.mode) == "RGB24" ? 3u : 1u);
        EXPECT_EQ(compareWithDocument(image, k.left, k.top, k.width, k.height, k.dpi), "");
        // The scanner must already be Idle once the document has been fetched, not merely at some
        // later point.
        EXPECT_EQ(scannerState(c), "Idle");
    }
}

TEST_F(EsclServer, PdfHoldsOnePageOfTheArea) {
    httplib::Client c = client();
    std::string error;
    std::string bytes = scanOnce(c, settingsXml(0, 0, 600, 450, 100, "RGB24", "application/pdf"), &error);
    ASSERT_TRUE(error.empty()) << error;
    // rfind at position 0 is a prefix test: the bytes must begin with the PDF header.
    EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
    // Rendered back at the scan's resolution by poppler, the page is the area.
    std::string pdf = dir->path + "/scan.pdf", page = dir->path + "/page";
    FILE *f = std::fopen(pdf.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The page is rendered at 100 dpi, the same resolution as the scan, so it comes back at the
    // area's pixel size. With -singlefile the output is written to page plus ".png" with no page
    // number, and any nonzero exit from the command fails the test.
    ASSERT_EQ(std::system(("pdftoppm -r 100 -png -singlefile '" + pdf + "' '" + page + "'").c_str()), 0);
    Image image;
    ASSERT_TRUE(testing_support::decodePng(page + ".png", &image));
    EXPECT_EQ(compareWithDocument(image, 0, 0, 600, 450, 100), "");
}

TEST_F(EsclServer, CapabilitiesComeFromTheDriver) {
    httplib::Client c = client();
    auto res = c.Get("/eSCL/ScannerCapabilities");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(res->body.c_str()));
    // The lookup matches the first element anywhere whose local name fits, whatever its namespace.
    // An element that is absent yields an empty node, whose child_value is "".
    auto value = [&](const char *name) {
        return std::string(doc.select_node((std::string("//*[local-name()='") + name + "']").c_str()).node().child_value());
    };
    EXPECT_EQ(value("MakeAndModel"), "RUVUR DE-41729V");
    EXPECT_EQ(value("FirmwareVersion"), "1.12");
    // These two maxima are the same 2552 by 3508 that startLongJob below requests as its
    // whole-glass area.
    EXPECT_EQ(value("MaxWidth"), "2552");
    EXPECT_EQ(value("MaxHeight"), "3508");
    EXPECT_EQ(value("MaxOpticalXResolution"), "600");
}

struct BadRequest {
    const char *name;
    const char *method;
    std::string path;
    std::string body;
    int status;
};

TEST_F(EsclServer, BadRequestsAreRefusedAndTheServerGoesOn) {
    // This id has the shape of a UUID but belongs to no job. It is used both to fetch a document
    // and to cancel.
    const std::string unknownJob = "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000";
    // Bodies the server cannot use answer 400, and an oversized body answers 413. Any path outside
    // the page's own files answers 404, including one whose dots are percent-encoded, as do
    // unknown or malformed job ids.
    const BadRequest cases[] = {
        {"malformed XML", "POST", "/eSCL/ScanJobs", "<scan:ScanSettings><oops>", 400},
        {"not XML at all", "POST", "/eSCL/ScanJobs", std::string(5000, '\x01'), 400},
        {"oversized settings", "POST", "/eSCL/ScanJobs", std::string(200 * 1024, ' '), 413},
        {"area outside the glass", "POST", "/eSCL/ScanJobs", settingsXml(2000, 3000, 600, 600, 300, "RGB24", "image/png"), 400},
        {"unsupported resolution", "POST", "/eSCL/ScanJobs", settingsXml(0, 0, 300, 300, 1200, "RGB24", "image/png"), 400},
        {"unsupported format", "POST", "/eSCL/ScanJobs", settingsXml(0, 0, 300, 300, 300, "RGB24", "image/gif"), 400},
        {"unknown path", "GET", "/eSCL/Nothing", "", 404},
        {"a path out of the page", "GET", "/../../etc/passwd", "", 404},
        {"an encoded path out of the page", "GET", "/%2e%2e/%2e%2e/etc/passwd", "", 404},
        {"the page's files only", "GET", "/index.html.bak", "", 404},
        {"unknown job document", "GET", unknownJob + "/NextDocument", "", 404},
        {"malformed job id", "GET", "/eSCL/ScanJobs/xyz/NextDocument", "", 404},
        {"cancelling an unknown job", "DELETE", unknownJob, "", 404},
    };
    httplib::Client c = client();
    for (const BadRequest &k : cases) {
        SCOPED_TRACE(k.name);
        // The method string picks the call; any method other than POST or DELETE is sent as a GET.
        httplib::Result res = std::string(k.method) == "POST" ? c.Post(k.path, k.body, "text/xml")
                              : std::string(k.method) == "DELETE" ? c.Delete(k.path)
                                                                 : c.Get(k.path);
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->status, k.status);
        // After each refusal the scanner is still Idle, which shows the refused request created no
        // job.
        EXPECT_EQ(scannerState(c), "Idle");
        // Closing the socket makes the next case open a fresh connection.
        c.stop();  // a refused upload may leave the connection unusable
    }
    // After every refusal, a real scan on the same client must still complete and decode.
    std::string error;
    std::string bytes = scanOnce(c, settingsXml(100, 100, 300, 300, 75, "Grayscale8", "image/png"), &error);
    EXPECT_TRUE(error.empty()) << error;
    Image image;
    EXPECT_TRUE(decodeBytes(bytes, "image/png", &image));
}

TEST_F(EsclServer, ThePageAndItsFilesAreServed) {
    httplib::Client c = client();
    struct Asset { const char *path; const char *type; const char *contains; };
    for (const Asset &a : {Asset{"/", "text/html", "<script src=\"/app.js\">"},
                           Asset{"/app.js", "text/javascript", "ScannerCapabilities"},
                           Asset{"/style.css", "text/css", ".glass"}}) {
        SCOPED_TRACE(a.path);
        auto res = c.Get(a.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // A prefix match accepts a parameter such as a charset after the media type.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(a.type, 0), 0u);
        EXPECT_NE(res->body.find(a.contains), std::string::npos);
    }
}

// --- Jobs that compete, are cancelled or lose their client: the server in
// this process over a slowed bus, so that a scan lasts long enough.

constexpr uint32_t SLOW_BUS = 1500;  // bytes per millisecond: a whole-glass colour scan takes many seconds

// Unlike EsclServer, this server runs inside the test process and is started afresh for each test.
// start returns an empty string on success.
struct EsclSlowServer : ::testing::Test {
    InProcessServer s;
    void SetUp() override {
        scand::BoardLimits limits;
        // With an idle limit of 3000 ms, a finished job that nobody fetches is cancelled within
        // the 60-second wait in AJobNobodyFetchesTimesOut.
        limits.idleLimitMs = 3000;
        std::string error = s.start(0, limits);
        ASSERT_EQ(error, "");
    }
    // The bus slowed (bring-up and calibration ran at full speed).
    void slowDown(uint64_t failRequest = 0) {
        sim::ChipFaults faults;
        faults.busRate = SLOW_BUS;
        faults.failRequest = failRequest;
        // The faults apply to the virtual scanner from its next request on. Bring-up has already
        // run at full speed, so only scanning is slowed.
        sim::virtualSetFaults(s.scanner, faults);
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", s.http.port);
        c.set_read_timeout(120, 0);
        return c;
    }
    // A whole-glass colour scan at 300 dpi on the slowed bus keeps the job Processing for many
    // seconds. Any refusal gives an empty path, which each caller checks with an ASSERT.
    std::string startLongJob(httplib::Client &c) {
        slowDown();
        auto res = c.Post("/eSCL/ScanJobs", settingsXml(0, 0, 2552, 3508, 300, "RGB24", "image/png"), "text/xml");
        if (!res || res->status != 201) return "";
        return jobPath(res->get_header_value("Location"));
    }
    // Scanner idle, and a small scan completes and decodes.
    void expectReady(httplib::Client &c) {
        EXPECT_TRUE(waitForState(c, "Idle", 30));
        // Faults are cleared before the check scan, so it runs at full speed and the bus cannot
        // fail it.
        sim::virtualSetFaults(s.scanner, sim::ChipFaults{});
        std::string error;
        std::string bytes = scanOnce(c, settingsXml(600, 750, 150, 150, 75, "RGB24", "image/png"), &error);
        EXPECT_EQ(error, "");
        Image image;
        ASSERT_TRUE(decodeBytes(bytes, "image/png", &image));
        EXPECT_EQ(compareWithDocument(image, 600, 750, 150, 150, 75), "");
    }
};

TEST_F(EsclSlowServer, ASecondJobIsBusyAndDeleteStopsTheFirst) {
    httplib::Client c = client();
    std::string path = startLongJob(c);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(scannerState(c), "Processing");
    auto second = c.Post("/eSCL/ScanJobs", settingsXml(0, 0, 300, 300, 75, "RGB24", "image/png"), "text/xml");
    ASSERT_TRUE(second);
    // While the first job runs, a second POST must be refused with 503, and its Retry-After header
    // must equal the server's constant.
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->get_header_value("Retry-After"), std::to_string(scand::RETRY_AFTER_SECONDS));

    // Two clients for one document: the second is told it is taken.
    httplib::Client reader = client();
    std::atomic<size_t> received{0};
    // The callback counts the bytes received and returns true to keep reading. Get returns only
    // when the response ends, which here is after the DELETE below.
    std::thread streaming([&] {
        reader.Get(path + "/NextDocument", [&](const char *, size_t n) {
            received += n;
            return true;
        });
    });
    // The test waits up to 2000 × 10 ms, that is 20 s, for the first bytes to arrive.
    for (int i = 0; i < 2000 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(received.load(), 0u) << "the document did not begin";
    bool attached = false;
    // While the reader holds the document, another fetch of it must get 409. This is polled for up
    // to 400 × 25 ms, that is 10 s.
    for (int i = 0; i < 400 && !attached; ++i) {
        auto other = c.Get(path + "/NextDocument");
        attached = other && other->status == 409;
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(attached);
    // The DELETE comes while the document is still streaming. The join then waits until the
    // reader's response has ended.
    auto cancelled = c.Delete(path);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    streaming.join();
    // A cancelled job reads Canceled, its document answers 404, and a second DELETE of it also
    // answers 404.
    EXPECT_EQ(jobState(c, path), "Canceled");
    auto gone = c.Get(path + "/NextDocument");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    auto deleteAgain = c.Delete(path);
    ASSERT_TRUE(deleteAgain);
    EXPECT_EQ(deleteAgain->status, 404);
    expectReady(c);
}

TEST_F(EsclSlowServer, AClientThatGoesAwayMidDocumentFreesTheScanner) {
    httplib::Client c = client();
    std::string path = startLongJob(c);
    ASSERT_FALSE(path.empty());
    // A raw connection that reads part of the document and hangs up.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(s.http.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string request = "GET " + path + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    size_t got = 0;
    char buffer[16384];
    // The loop reads until at least 200000 bytes have arrived, headers included. Each poll waits
    // up to 60 s, and a read of 0 or less fails the test.
    while (got < 200000) {
        pollfd entry{fd, POLLIN, 0};
        ASSERT_GT(poll(&entry, 1, 60000), 0) << "no data";
        ssize_t n = read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    // Closing mid-body must make the server cancel the job: the scanner must be Idle within 30 s
    // and the job must read Canceled.
    close(fd);
    EXPECT_TRUE(waitForState(c, "Idle", 30));
    EXPECT_EQ(jobState(c, path), "Canceled");
    expectReady(c);
}

TEST_F(EsclSlowServer, AJobNobodyFetchesTimesOut) {
    httplib::Client c = client();
    // This is a whole-glass scan at 75 dpi on the slow bus, and no client ever asks for its
    // document.
    slowDown();
    auto res = c.Post("/eSCL/ScanJobs", settingsXml(0, 0, 2552, 3508, 75, "RGB24", "image/png"), "text/xml");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
    std::string path = jobPath(res->get_header_value("Location"));
    // Nobody asks for the file: once the scan is over and the idle limit has
    // passed, the job is cancelled and the scanner freed.
    EXPECT_TRUE(waitForState(c, "Idle", 60));
    EXPECT_EQ(jobState(c, path), "Canceled");
    auto late = c.Get(path + "/NextDocument");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 404);
    expectReady(c);
}

TEST_F(EsclSlowServer, ADriverFailureMidScanIsAJobError) {
    httplib::Client c = client();
    std::string path = startLongJob(c);
    ASSERT_FALSE(path.empty());
    httplib::Client reader = client();
    std::string received;
    bool fired = false;
    // Once more than 100000 bytes have arrived, and only once, the callback counts the Request
    // events traced so far and arms a failure five requests later, while keeping the bus slowed.
    auto res = reader.Get(path + "/NextDocument", [&](const char *data, size_t n) {
        received.append(data, n);
        if (!fired && received.size() > 100000) {
            // Fail a request a little ahead of where the scan is now.
            uint64_t requests = 0;
            for (const sim::TraceEvent &e : sim::traceSnapshot(sim::virtualScannerTrace(s.scanner)))
                if (e.kind == sim::TraceKind::Request) ++requests;
            slowDown(requests + 5);
            fired = true;
        }
        return true;
    });
    // fired shows that more than 100000 bytes arrived before the response ended.
    ASSERT_TRUE(fired);
    // The file is cut (no complete response), the job is an error, and the
    // scanner is free again.
    EXPECT_FALSE(res && res->status == 200 && res.error() == httplib::Error::Success &&
                 received.size() > 0 && received.find("IEND") != std::string::npos);
    EXPECT_TRUE(waitForState(c, "Idle", 60));
    // A driver failure leaves the job Aborted, and its document then answers 500, unlike the 404
    // of a cancelled job.
    EXPECT_EQ(jobState(c, path), "Aborted");
    auto after = c.Get(path + "/NextDocument");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 500);
    expectReady(c);
}

// A scan program on the same scanner, killed with SIGKILL in the middle of
// its scan, leaves its session and its hold in the driver's shared state.
// The server, which kept the driver loaded all along, takes the dead hold
// over on its next job: the job completes with the right image, without a
// restart.
TEST_F(EsclSlowServer, AScanProgramKilledMidScanDoesNotStopTheServer) {
    httplib::Client c = client();
    slowDown();
    const std::string program = std::string(DO418Z_BIN_DIR) + "/do418z-scan";
    const std::string errPath = s.dir.path + "/killed.err";
    std::vector<std::string> args{program, "-p", "--mode", "color", "--resolution", "300",
                                  "-o", s.dir.path + "/killed.png"};
    std::vector<char *> argv;
    // The argv entries point into args, so args must outlive posix_spawn. data() gives a non-const
    // pointer as argv needs.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded, while standard error goes to a file so the test can watch the
    // program's progress lines.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Its progress lines say the scan is delivering lines.
    bool scanning = false;
    // The test waits up to 6000 × 10 ms, that is 60 s, for "progress" to appear in that file.
    for (int i = 0; i < 6000 && !scanning; ++i) {
        scanning = testing_support::readFile(errPath).find("progress") != std::string::npos;
        if (!scanning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The kill and the wait come before the ASSERT on scanning, so the child is killed and reaped
    // even when that check fails.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(scanning) << testing_support::readFile(errPath);
    // Death by SIGKILL shows the program was stopped mid-run rather than finishing on its own
    // first.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program ended before the kill";

    // The next job, at full speed, completes and decodes to the document.
    sim::virtualSetFaults(s.scanner, sim::ChipFaults{});
    auto posted = c.Post("/eSCL/ScanJobs", settingsXml(300, 450, 600, 600, 150, "RGB24", "image/png"), "text/xml");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201) << posted->body;
    std::string path = jobPath(posted->get_header_value("Location"));
    auto doc = c.Get(path + "/NextDocument");
    ASSERT_TRUE(doc);
    // On a failure, the job's state is printed alongside the status.
    ASSERT_EQ(doc->status, 200) << "job " << jobState(c, path);
    Image image;
    ASSERT_TRUE(decodeBytes(doc->body, "image/png", &image));
    EXPECT_EQ(compareWithDocument(image, 300, 450, 600, 600, 150), "");
    EXPECT_TRUE(waitForState(c, "Idle", 30));
    EXPECT_EQ(jobState(c, path), "Completed");
    expectReady(c);
}

}  // namespace

namespace {

// The announcement needs the Avahi daemon; without it the server says so
// and serves all the same.
TEST(EsclProgram, AdvertisingWithoutTheDaemonStillServes) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", "--advertise"})) << server.firstLine;
    // server.rest holds whatever output was read after the first line. Reading goes on until a
    // newline arrives, the stream ends, or 10 s pass with no data.
    std::string next = server.rest;
    char chunk[512];
    pollfd entry{server.output, POLLIN, 0};
    while (next.find('\n') == std::string::npos && poll(&entry, 1, 10000) > 0) {
        ssize_t n = read(server.output, chunk, sizeof chunk);
        if (n <= 0) break;
        next.append(chunk, static_cast<size_t>(n));
    }
    // Either message is accepted, so the test passes whether or not the daemon is running. Either
    // way the server must still answer and stop with status 0.
    EXPECT_TRUE(next.find("no DNS-SD announcement") != std::string::npos ||
                next.find("announced as _uscan._tcp") != std::string::npos) << next;
    httplib::Client c("127.0.0.1", server.port);
    EXPECT_EQ(scannerState(c), "Idle");
    EXPECT_EQ(server.stop(), 0);
}

struct BadOption { std::vector<std::string> args; };

TEST(EsclProgram, BadOptionsExitWithStatusTwo) {
    const BadOption cases[] = {{{"--listen", "nowhere"}}, {{"--listen", "127.0.0.1:70000"}}, {{"-d", "127"}},
                               {{"--bogus"}}, {{"-d", "0", "--simulate"}}, {{"--idle-timeout", "0"}},
                               {{"--listen=::1:80"}}, {{"-l"}}, {{"--device"}}, {{"-x"}},
                               {{"--max-connections=0"}}, {{"--document-dpi=-1"}}, {{"--head-timeout"}},
                               {{"--max-header-bytes=12abc"}}, {{"--simulate", "a.png", "b.png"}},
                               {{"--advertise", "stray"}}, {{"--allow-host="}}};
    // Each case runs the program through the shell with every argument single-quoted. Each must
    // exit normally with status 2, not crash or start serving.
    for (const BadOption &k : cases) {
        std::vector<std::string> args{scandProgram()};
        args.insert(args.end(), k.args.begin(), k.args.end());
        std::string command;
        for (const std::string &a : args) command += "'" + a + "' ";
        int status = std::system((command + ">/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
    }
}

}  // namespace

namespace {

// SIGTERM while a slow client is fetching a long scan: the scan is stopped,
// the response ends, and the program exits cleanly, without waiting for the
// scan to run out.
TEST(EsclProgram, StopsPromptlyWhileAFileIsStreaming) {
    testing_support::TempDir dir;
    std::string document = dir.path + "/document.ppm";
    ASSERT_TRUE(writeDocument(document));
    ServerProcess server;
    ASSERT_TRUE(server.start({"--simulate", document})) << server.firstLine;
    httplib::Client c("127.0.0.1", server.port);
    c.set_read_timeout(60, 0);
    // Nothing slows the bus in this separate process. Instead, the reader sleeps 20 ms per chunk,
    // so the response is still streaming when the server is stopped.
    auto posted = c.Post("/eSCL/ScanJobs", settingsXml(0, 0, 2552, 3508, 300, "RGB24", "image/png"), "text/xml");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201);
    std::atomic<size_t> received{0};
    std::thread slowReader([&] {
        httplib::Client r("127.0.0.1", server.port);
        r.set_read_timeout(60, 0);
        r.Get(jobPath(posted->get_header_value("Location")) + "/NextDocument", [&](const char *, size_t n) {
            received += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return true;
        });
    });
    // The test waits up to 3000 × 10 ms, that is 30 s, for the first bytes.
    for (int i = 0; i < 3000 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(received.load(), 0u);
    auto begin = std::chrono::steady_clock::now();
    // Timing starts just before stop, which must return exit status 0 within 10 s; the duration is
    // truncated to whole seconds.
    EXPECT_EQ(server.stop(), 0);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 10);
    // The reader's Get returns once the server has ended the response, so the join cannot outlast
    // the stop.
    slowReader.join();
}

}  // namespace
