// The scan server driven by an eSCL client written elsewhere: the packaged
// sane-airscan backend, loaded here through the SANE C interface (declared
// below from the public SANE standard), pointed at the server's URL with
// discovery off. It must list the device, read its options, and scan grey
// and colour pages whose pixels match the document on the virtual glass.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "escl_support.h"

// Under the leak checker: what the packaged backend and the libraries it
// brings along keep until the process ends is theirs, not ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libsane-airscan\nleak:libavahi\nleak:libgnutls\nleak:libxml2\n";
}

namespace {

using namespace escl_support;

// --- The SANE C interface (SANE standard, version 1).
using SANE_Int = int;
using SANE_Word = int;
using SANE_Bool = int;
using SANE_Byte = unsigned char;
using SANE_String_Const = const char *;
using SANE_Handle = void *;
using SANE_Status = int;
constexpr SANE_Status SANE_STATUS_GOOD = 0;
constexpr SANE_Status SANE_STATUS_EOF = 5;
struct SANE_Device { SANE_String_Const name, vendor, model, type; };
using SANE_Auth_Callback = void (*)(SANE_String_Const, char *, char *);
enum SANE_Frame { SANE_FRAME_GRAY, SANE_FRAME_RGB, SANE_FRAME_RED, SANE_FRAME_GREEN, SANE_FRAME_BLUE };
struct SANE_Parameters {
    SANE_Frame format;
    SANE_Bool last_frame;
    SANE_Int bytes_per_line;
    SANE_Int pixels_per_line;
    SANE_Int lines;
    SANE_Int depth;
};
enum SANE_Value_Type { SANE_TYPE_BOOL, SANE_TYPE_INT, SANE_TYPE_FIXED, SANE_TYPE_STRING, SANE_TYPE_BUTTON, SANE_TYPE_GROUP };
struct SANE_Range { SANE_Word min, max, quant; };
struct SANE_Option_Descriptor {
    SANE_String_Const name, title, desc;
    SANE_Value_Type type;
    int unit;
    SANE_Int size;
    SANE_Int cap;
    int constraint_type;
    union {
        const SANE_String_Const *string_list;
        const SANE_Word *word_list;
        const SANE_Range *range;
    } constraint;
};
constexpr int SANE_CONSTRAINT_WORD_LIST = 2;
constexpr int SANE_CONSTRAINT_STRING_LIST = 3;
constexpr int SANE_ACTION_GET_VALUE = 0;
constexpr int SANE_ACTION_SET_VALUE = 1;
constexpr SANE_Word saneFix(double v) { return static_cast<SANE_Word>(v * (1 << 16)); }

struct Sane {
    void *library = nullptr;
    SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*getDevices)(const SANE_Device ***, SANE_Bool) = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle *) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor *(*describe)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control)(SANE_Handle, SANE_Int, int, void *, SANE_Int *) = nullptr;
    SANE_Status (*parameters)(SANE_Handle, SANE_Parameters *) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;

    bool load(std::string *error) {
        library = dlopen("/usr/lib/x86_64-linux-gnu/sane/libsane-airscan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) { *error = dlerror(); return false; }
        auto get = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
            if (!fn) *error += std::string(" missing ") + name;
        };
        get(init, "sane_init"); get(exit, "sane_exit"); get(getDevices, "sane_get_devices");
        get(open, "sane_open"); get(close, "sane_close"); get(describe, "sane_get_option_descriptor");
        get(control, "sane_control_option"); get(parameters, "sane_get_parameters");
        get(start, "sane_start"); get(read, "sane_read"); get(cancel, "sane_cancel");
        return error->empty();
    }
};

// Between the backend and the server: forwards every connection as it is
// and counts the DELETE requests whose answer the backend has taken (it
// closes its connection once it has: it opens one per request). Its DELETE
// is the last thing the backend does for a job, so the count tells the test
// when the backend has let go of its jobs.
struct Relay {
    int listenFd = -1;
    int port = 0;
    int target = 0;
    std::atomic<int> deletesTaken{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    struct Link {
        int client = -1, server = -1;
        std::string head;      // the request's first bytes
        bool answered = false; // the server has sent something back
    };

    // Takes a port first (the server must be told the name the backend uses
    // for it), then forwards to the server's once started.
    bool listenOnLoopback() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenFd, 16) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    void forwardTo(int targetPort) {
        target = targetPort;
        thread = std::thread([this] { run(); });
    }

    // Forwards what `from` has; false once it has closed. The server names
    // its own address in a new job's Location; the relay's is put there, so
    // that the backend's requests for the job come through it as well.
    bool pass(int from, int to, Link *link, bool fromClient) {
        char buffer[16384];
        ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        std::string data(buffer, static_cast<size_t>(n));
        if (fromClient && link->head.size() < 8) link->head += data.substr(0, 8);
        if (!fromClient) {
            if (!link->answered) {
                std::string theirs = "Location: http://127.0.0.1:" + std::to_string(target) + "/";
                size_t at = data.find(theirs);
                if (at != std::string::npos && at < data.find("\r\n\r\n"))
                    data.replace(at, theirs.size(), "Location: http://127.0.0.1:" + std::to_string(port) + "/");
            }
            link->answered = true;
        }
        for (size_t sent = 0; sent < data.size();) {
            ssize_t k = send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (k <= 0) return false;
            sent += static_cast<size_t>(k);
        }
        return true;
    }

    void run() {
        std::vector<Link> links;
        while (!stop) {
            std::vector<pollfd> entries{pollfd{listenFd, POLLIN, 0}};
            for (const Link &l : links) {
                entries.push_back(pollfd{l.client, POLLIN, 0});
                entries.push_back(pollfd{l.server, POLLIN, 0});  // -1 once closed: not polled
            }
            if (poll(entries.data(), entries.size(), 50) <= 0) continue;
            std::vector<Link> kept;
            for (size_t i = 0; i < links.size(); ++i) {
                Link &l = links[i];
                bool open = true;
                if (l.server >= 0 && entries[2 + 2 * i].revents && !pass(l.server, l.client, &l, false)) {
                    // The server is done; the backend still reads what it sent.
                    shutdown(l.client, SHUT_WR);
                    close(l.server);
                    l.server = -1;
                }
                if (entries[1 + 2 * i].revents) {
                    if (l.server >= 0) {
                        open = pass(l.client, l.server, &l, true);
                    } else {
                        char dropped[4096];
                        open = recv(l.client, dropped, sizeof dropped, 0) > 0;
                    }
                    // The backend closed its side: it is done with the answer.
                    if (!open && l.answered && l.head.rfind("DELETE ", 0) == 0) ++deletesTaken;
                }
                if (open) {
                    kept.push_back(l);
                } else {
                    close(l.client);
                    if (l.server >= 0) close(l.server);
                }
            }
            links.swap(kept);
            if (entries[0].revents & POLLIN) {
                Link l;
                l.client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(target));
                l.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (l.client >= 0 && l.server >= 0 &&
                    connect(l.server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                    links.push_back(l);
                } else {
                    if (l.client >= 0) close(l.client);
                    if (l.server >= 0) close(l.server);
                }
            }
        }
        for (const Link &l : links) {
            close(l.client);
            if (l.server >= 0) close(l.server);
        }
    }

    // Waits (boundedly) until the backend has taken `count` DELETE answers.
    bool waitForDeletes(int count, int seconds) {
        for (int i = 0; i < seconds * 20 && deletesTaken < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return deletesTaken >= count;
    }

    ~Relay() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listenFd >= 0) close(listenFd);
    }
};

struct EsclAirscan : ::testing::Test {
    testing_support::TempDir dir;
    ServerProcess server;
    Relay relay;
    Sane sane;
    bool initialised = false;

    void SetUp() override {
        std::string document = dir.path + "/document.ppm";
        ASSERT_TRUE(writeDocument(document));
        ASSERT_TRUE(relay.listenOnLoopback());
        ASSERT_TRUE(server.start({"--simulate", document, "--allow-host=127.0.0.1:" + std::to_string(relay.port)}))
            << server.firstLine;
        relay.forwardTo(server.port);
        std::string conf = dir.path + "/airscan.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "[devices]\n\"test\" = http://127.0.0.1:%d/eSCL/, eSCL\n[options]\ndiscovery = disable\n",
                     relay.port);
        std::fclose(f);
        setenv("SANE_CONFIG_DIR", dir.path.c_str(), 1);
        std::string error;
        ASSERT_TRUE(sane.load(&error)) << error;
        SANE_Int version = 0;
        ASSERT_EQ(sane.init(&version, nullptr), SANE_STATUS_GOOD);
        initialised = true;
    }
    void TearDown() override {
        if (initialised) sane.exit();
        // The backend's threads are gone after sane_exit; the library stays
        // loaded (unloading a library that started threads is not safe).
        unsetenv("SANE_CONFIG_DIR");
    }

    int optionIndex(SANE_Handle h, const char *name) {
        for (int i = 1; i < 200; ++i) {
            const SANE_Option_Descriptor *d = sane.describe(h, i);
            if (!d) break;
            if (d->name && std::strcmp(d->name, name) == 0) return i;
        }
        return -1;
    }
};

TEST_F(EsclAirscan, ListsTheDeviceAndItsOptions) {
    const SANE_Device **devices = nullptr;
    ASSERT_EQ(sane.getDevices(&devices, 0), SANE_STATUS_GOOD);
    ASSERT_NE(devices, nullptr);
    ASSERT_NE(devices[0], nullptr) << "no device listed";
    EXPECT_EQ(devices[1], nullptr);
    EXPECT_NE(std::string(devices[0]->name).find("test"), std::string::npos) << devices[0]->name;
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane.open(devices[0]->name, &h), SANE_STATUS_GOOD);

    int mode = optionIndex(h, "mode");
    ASSERT_GT(mode, 0);
    const SANE_Option_Descriptor *md = sane.describe(h, mode);
    ASSERT_EQ(md->constraint_type, SANE_CONSTRAINT_STRING_LIST);
    std::vector<std::string> modes;
    for (const SANE_String_Const *m = md->constraint.string_list; *m; ++m) modes.push_back(*m);
    EXPECT_EQ(modes, (std::vector<std::string>{"Color", "Gray"}));

    int resolution = optionIndex(h, "resolution");
    ASSERT_GT(resolution, 0);
    const SANE_Option_Descriptor *rd = sane.describe(h, resolution);
    ASSERT_EQ(rd->constraint_type, SANE_CONSTRAINT_WORD_LIST);
    std::vector<int> resolutions(rd->constraint.word_list + 1, rd->constraint.word_list + 1 + rd->constraint.word_list[0]);
    EXPECT_EQ(resolutions, (std::vector<int>{75, 100, 150, 200, 300, 400, 600}));

    // The glass: 2552 x 3508 in 1/300 inch is 216.07 x 297.01 mm.
    int brX = optionIndex(h, "br-x"), brY = optionIndex(h, "br-y");
    ASSERT_GT(brX, 0);
    ASSERT_GT(brY, 0);
    EXPECT_NEAR(sane.describe(h, brX)->constraint.range->max / 65536.0, 216.07, 0.2);
    EXPECT_NEAR(sane.describe(h, brY)->constraint.range->max / 65536.0, 297.01, 0.2);
    sane.close(h);
}

struct AirscanCase {
    const char *name;
    const char *mode;
    int dpi;
    int left, top, width, height;  // 1/300 inch
};

TEST_F(EsclAirscan, ScansGreyAndColourPagesThatMatchTheDocument) {
    const SANE_Device **devices = nullptr;
    ASSERT_EQ(sane.getDevices(&devices, 0), SANE_STATUS_GOOD);
    ASSERT_TRUE(devices && devices[0]);
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane.open(devices[0]->name, &h), SANE_STATUS_GOOD);
    const AirscanCase cases[] = {
        {"colour, all four quarters", "Color", 150, 300, 300, 600, 900},
        {"grey, quarters and the lid", "Gray", 100, 600, 600, 900, 900},
    };
    // A scan that never ends must fail the test with what the server says,
    // not hang it until the runner's limit.
    struct Watchdog {
        std::atomic<bool> finished{false};
        std::thread thread;
        explicit Watchdog(int port, pid_t serverPid) : thread([this, port, serverPid] {
            for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (finished) return;
            httplib::Client c("127.0.0.1", port);
            auto status = c.Get("/eSCL/ScannerStatus");
            std::fprintf(stderr, "no end after 120 s; the server's status:\n%s\n",
                         status ? status->body.c_str() : "(none)");
            // The exit skips every destructor: the server goes with it.
            if (serverPid > 0) kill(serverPid, SIGKILL);
            std::_Exit(1);
        }) {}
        ~Watchdog() {
            finished = true;
            thread.join();
        }
    } watchdog(server.port, server.pid);
    for (const AirscanCase &k : cases) {
        SCOPED_TRACE(k.name);
        char mode[32];
        std::snprintf(mode, sizeof mode, "%s", k.mode);
        ASSERT_EQ(sane.control(h, optionIndex(h, "mode"), SANE_ACTION_SET_VALUE, mode, nullptr), SANE_STATUS_GOOD);
        SANE_Word dpi = k.dpi;
        ASSERT_EQ(sane.control(h, optionIndex(h, "resolution"), SANE_ACTION_SET_VALUE, &dpi, nullptr), SANE_STATUS_GOOD);
        struct { const char *name; int units; } area[] = {
            {"tl-x", k.left}, {"tl-y", k.top}, {"br-x", k.left + k.width}, {"br-y", k.top + k.height}};
        for (auto &a : area) {
            SANE_Word mm = saneFix(a.units * 25.4 / 300);
            ASSERT_EQ(sane.control(h, optionIndex(h, a.name), SANE_ACTION_SET_VALUE, &mm, nullptr), SANE_STATUS_GOOD)
                << a.name;
        }
        ASSERT_EQ(sane.start(h), SANE_STATUS_GOOD);
        SANE_Parameters p;
        ASSERT_EQ(sane.parameters(h, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.depth, 8);
        EXPECT_EQ(p.format, std::string(k.mode) == "Color" ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
        Image image;
        image.width = static_cast<uint32_t>(p.pixels_per_line);
        image.height = static_cast<uint32_t>(p.lines);
        image.channels = p.format == SANE_FRAME_RGB ? 3 : 1;
        std::vector<SANE_Byte> buffer(65536);
        SANE_Status status;
        for (;;) {
            SANE_Int n = 0;
            status = sane.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
            if (status != SANE_STATUS_GOOD) break;
            image.samples.insert(image.samples.end(), buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(status, SANE_STATUS_EOF);
        sane.cancel(h);
        ASSERT_EQ(image.samples.size(), static_cast<size_t>(p.bytes_per_line) * p.lines);
        ASSERT_EQ(p.bytes_per_line, p.pixels_per_line * static_cast<int>(image.channels));
        EXPECT_EQ(compareWithDocument(image, k.left, k.top, k.width, k.height, k.dpi, 28, 2), "");
    }
    // After its last image the backend ends the job by itself: it asks for
    // another document (none), then deletes the job. Closing the device in
    // the meantime races with that inside the backend: when the job ends
    // between the close's cancel request and its handling, the backend waits
    // for ever for a job that is over. So the device is closed once the
    // backend has taken the answers to both jobs' DELETEs.
    EXPECT_TRUE(relay.waitForDeletes(static_cast<int>(std::size(cases)), 30))
        << "the backend deleted " << relay.deletesTaken << " of " << std::size(cases) << " jobs";
    sane.close(h);
    httplib::Client c("127.0.0.1", server.port);
    EXPECT_TRUE(waitForState(c, "Idle", 30));
}

}  // namespace
