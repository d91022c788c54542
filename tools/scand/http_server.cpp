// Routes of the scan server on libmicrohttpd. One polling thread (epoll)
// serves every connection; no handler ever blocks it: a request that must
// wait for a job (its first bytes, its next bytes, its scan to stop) is
// suspended and resumed by the job board's waker. Every answer is decided
// by the job board; this file turns its results into status codes, headers
// and documents, and guards the door: the Host a client names, the Origin
// of state-changing requests, the framing of bodies, and deadlines for
// request heads and bodies that libmicrohttpd's own idle time-out (which
// each byte resets) cannot give. The page's files come from memory
// (web_assets.h): no request path ever reaches the file system.
#include "tools/scand/http_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <microhttpd.h>

#include "tools/scand/web_assets.h"

namespace scand {

namespace {

using HttpClock = std::chrono::steady_clock;

constexpr const char *XML_TYPE = "text/xml";
constexpr const char *JOBS_PREFIX = "/eSCL/ScanJobs/";
constexpr size_t UUID_LENGTH = 36;
constexpr size_t DOCUMENT_BLOCK = 32 * 1024;
constexpr auto REAPER_PERIOD = std::chrono::milliseconds(100);
// The page may load only its own files; the preview and the scan are shown
// from blob: URLs the page makes itself.
constexpr const char *PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Where a connection is in its current request; the reaper closes those
// over their deadline. Idle: a kept-alive connection after an answer, whose
// next request may first wait the idle time and then take the head time
// (when its first byte comes is not seen here; the library's own idle
// time-out closes one that sends nothing).
enum class Phase : int { Head, Body, Answer, Idle };

struct Connection {
    std::atomic<int> phase{static_cast<int>(Phase::Head)};
    std::atomic<int64_t> since{0};  // HttpClock ticks when the phase began
    int fd = -1;
};

int64_t nowTicks() { return HttpClock::now().time_since_epoch().count(); }

enum class Route : uint8_t { None, Capabilities, Status, Jobs, Job, NextDocument, Asset };

// One request's state, from its head to its completion.
struct Request {
    uint64_t token = 0;
    Route route = Route::None;
    std::string uuid;
    const WebAsset *asset = nullptr;
    bool head = false;       // a HEAD request
    bool answered = false;   // a response is queued
    bool overflow = false;   // the body outgrew the limit
    bool closeAfter = false; // refused before its body was read: the connection ends
    std::string body;
    std::shared_ptr<Job> job;    // attached reader, or a cancelled job awaited
    std::string chunk;           // of the document, being sent
    size_t offset = 0;
    Connection *connection = nullptr;
    MHD_Connection *mhd = nullptr;
    std::string local;           // this server's address as the client reached it
    HttpCore *core = nullptr;
};

}  // namespace

struct HttpCore {
    HttpServer *http = nullptr;
    MHD_Daemon *daemon = nullptr;
    int listenFd = -1;
    int family = AF_INET;         // of the listening socket
    std::set<std::string> hosts;  // Host values served, lower case
    std::atomic<uint64_t> nextToken{1};

    // Suspended requests by token; a waker resumes its own, once. Closed
    // once the daemon is stopping: nothing is resumed after that.
    std::recursive_mutex suspendLock;
    std::map<uint64_t, MHD_Connection *> suspended;
    bool closed = false;

    std::mutex connectionsLock;
    std::set<Connection *> connections;

    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopRequested = false;
    std::thread reaper;
};

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Text of a numeric address with its port; IPv6 in brackets, an IPv4-mapped
// IPv6 address as the IPv4 address it is.
std::string addressText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    char out[INET6_ADDRSTRLEN + 16] = "";
    if (address.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        std::snprintf(out, sizeof out, "%s:%u", text, unsigned{ntohs(a->sin_port)});
        return out;
    }
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        std::snprintf(out, sizeof out, "%s:%u", text, unsigned{ntohs(a->sin6_port)});
        return out;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::snprintf(out, sizeof out, "[%s]:%u", text, unsigned{ntohs(a->sin6_port)});
    return out;
}

struct HeaderCount {
    size_t fields = 0;
    size_t bytes = 0;
    size_t contentLengths = 0;
    size_t transferEncodings = 0;
    bool badName = false;
};

MHD_Result countHeader(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto *count = static_cast<HeaderCount *>(cls);
    ++count->fields;
    std::string k = key ? key : "";
    count->bytes += k.size() + (value ? std::strlen(value) : 0) + 4;
    for (char c : k)
        if (c == ' ' || c == '\t') count->badName = true;
    if (strcasecmp(k.c_str(), MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++count->contentLengths;
    if (strcasecmp(k.c_str(), MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) ++count->transferEncodings;
    return MHD_YES;
}

std::string header(MHD_Connection *c, const char *name) {
    const char *v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

bool hasHeader(MHD_Connection *c, const char *name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name) != nullptr;
}

void commonHeaders(MHD_Response *r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Cache-Control", "no-cache");
}

MHD_Result queue(Request &req, unsigned status, MHD_Response *r) {
    commonHeaders(r);
    // What follows a refused head (its body, or bytes of uncertain framing)
    // is never read as another request.
    if (req.closeAfter) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ok = MHD_queue_response(req.mhd, status, r);
    MHD_destroy_response(r);
    req.answered = true;
    if (req.connection) req.connection->phase = static_cast<int>(Phase::Answer);
    return ok;
}

MHD_Result text(Request &req, unsigned status, const std::string &message,
                const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    std::string body = message + "\n";
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    for (auto &h : extra) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
    return queue(req, status, r);
}

MHD_Result document(Request &req, unsigned status, const std::string &body, const char *type) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return queue(req, status, r);
}

MHD_Result busy(Request &req) {
    return text(req, MHD_HTTP_SERVICE_UNAVAILABLE, "the scanner is busy with another job",
                {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
}

// Resumes a suspended request (from any thread, never under the board's lock).
Waker wakerFor(HttpCore *core, uint64_t token) {
    return [core, token] {
        std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
        if (core->closed) return;
        auto it = core->suspended.find(token);
        if (it == core->suspended.end()) return;
        MHD_Connection *c = it->second;
        core->suspended.erase(it);
        MHD_resume_connection(c);
    };
}

void suspend(HttpCore *core, Request &req) {
    core->suspended[req.token] = req.mhd;
    MHD_suspend_connection(req.mhd);
}

// The document, as the scan makes it: chunked, bounded by the board's queue.
// With nothing to send yet the connection is suspended until the scan
// delivers more (or ends, or the job is cancelled).
ssize_t readDocument(void *cls, uint64_t, char *buffer, size_t max) {
    auto *req = static_cast<Request *>(cls);
    HttpCore *core = req->core;
    JobBoard &board = *core->http->board;
    while (req->offset >= req->chunk.size()) {
        std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
        req->chunk.clear();
        req->offset = 0;
        switch (fetchNext(board, *req->job, &req->chunk, req->token, wakerFor(core, req->token))) {
        case FetchStep::Data: break;
        case FetchStep::Wait:
            suspend(core, *req);
            return 0;
        case FetchStep::End: return MHD_CONTENT_READER_END_OF_STREAM;
        case FetchStep::Broken: return MHD_CONTENT_READER_END_WITH_ERROR;  // the client sees a cut file
        }
    }
    size_t n = std::min(max, req->chunk.size() - req->offset);
    std::memcpy(buffer, req->chunk.data() + req->offset, n);
    req->offset += n;
    fetchWritten(board, *req->job, true);
    return static_cast<ssize_t>(n);
}

MHD_Result serveNextDocument(HttpCore *core, Request &req) {
    JobBoard &board = *core->http->board;
    if (req.head) {
        // What a GET would get now; nothing is attached, nothing changes.
        DocumentFormat format = DocumentFormat::Jpeg;
        switch (fetchPeek(board, req.uuid, &format)) {
        case FetchStart::Unknown: return text(req, MHD_HTTP_NOT_FOUND, "no such job");
        case FetchStart::Finished: return text(req, MHD_HTTP_NOT_FOUND, "the job has no more documents");
        case FetchStart::Failed: return text(req, MHD_HTTP_INTERNAL_SERVER_ERROR, "the scan failed");
        case FetchStart::InUse:
            return text(req, MHD_HTTP_CONFLICT, "the document is being fetched by another client",
                        {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
        default: break;
        }
        MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, formatMimeType(format));
        return queue(req, MHD_HTTP_OK, r);
    }
    std::string message;
    std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
    switch (fetchAttach(board, req.uuid, &req.job, &message, req.token, wakerFor(core, req.token))) {
    case FetchStart::Unknown: return text(req, MHD_HTTP_NOT_FOUND, "no such job");
    case FetchStart::Finished: return text(req, MHD_HTTP_NOT_FOUND, "the job has no more documents");
    case FetchStart::Failed: return text(req, MHD_HTTP_INTERNAL_SERVER_ERROR, "the scan failed: " + message);
    case FetchStart::InUse:
        return text(req, MHD_HTTP_CONFLICT, "the document is being fetched by another client",
                    {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
    case FetchStart::NotYet: return busy(req);
    case FetchStart::Wait:
        suspend(core, req);
        return MHD_YES;
    case FetchStart::Ready: break;
    }
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, DOCUMENT_BLOCK, readDocument, &req, nullptr);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, formatMimeType(req.job->order.format));
    MHD_add_response_header(r, "Content-Location", (std::string(JOBS_PREFIX) + req.uuid + "/1").c_str());
    return queue(req, MHD_HTTP_OK, r);
}

MHD_Result serveCancel(HttpCore *core, Request &req) {
    JobBoard &board = *core->http->board;
    std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
    if (!req.job && boardCancel(board, req.uuid, &req.job) == CancelResult::Unknown)
        return text(req, MHD_HTTP_NOT_FOUND, "no such running job");
    // Answered once the scanner is free again.
    if (!boardScanStopped(board, *req.job, req.token, wakerFor(core, req.token))) {
        suspend(core, req);
        return MHD_YES;
    }
    return text(req, MHD_HTTP_OK, "cancelled");
}

MHD_Result serveSubmit(HttpCore *core, Request &req) {
    JobBoard &board = *core->http->board;
    if (req.overflow) return text(req, MHD_HTTP_CONTENT_TOO_LARGE, "scan settings too large");
    ScanOrder order;
    std::string reason;
    if (!parseScanSettings(req.body, board.device, &order, &reason)) return text(req, MHD_HTTP_BAD_REQUEST, reason);
    if (board.engine.check && !board.engine.check(board.engine.context, order, &reason))
        return text(req, MHD_HTTP_BAD_REQUEST, reason);
    std::string uuid;
    if (boardSubmit(board, order, &uuid) == SubmitResult::Busy) return busy(req);
    // The job's address is this server's own, never what the client named.
    return text(req, MHD_HTTP_CREATED, "created",
                {{MHD_HTTP_HEADER_LOCATION, "http://" + req.local + JOBS_PREFIX + uuid}});
}

MHD_Result serve(HttpCore *core, Request &req) {
    JobBoard &board = *core->http->board;
    switch (req.route) {
    case Route::Capabilities:
        return document(req, MHD_HTTP_OK, capabilitiesXml(board.device, "http://" + req.local + "/"), XML_TYPE);
    case Route::Status:
        return document(req, MHD_HTTP_OK, statusXml(boardBusy(board), boardSummaries(board)), XML_TYPE);
    case Route::Jobs: return serveSubmit(core, req);
    case Route::Job: return serveCancel(core, req);
    case Route::NextDocument: return serveNextDocument(core, req);
    case Route::Asset: {
        MHD_Response *r = MHD_create_response_from_buffer(req.asset->size, const_cast<uint8_t *>(req.asset->data),
                                                          MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, req.asset->type);
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
        MHD_add_response_header(r, "Content-Security-Policy", PAGE_POLICY);
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        return queue(req, MHD_HTTP_OK, r);
    }
    case Route::None: break;
    }
    return text(req, MHD_HTTP_NOT_FOUND, "not found");
}

bool isUuid(const std::string &s) {
    if (s.size() != UUID_LENGTH) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

// The route of a path, and the methods it takes (GET also answers HEAD).
Route routeOf(const std::string &url, Request &req, const char **allowed) {
    *allowed = "GET, HEAD";
    if (url == "/eSCL/ScannerCapabilities") return Route::Capabilities;
    if (url == "/eSCL/ScannerStatus") return Route::Status;
    if (url == "/eSCL/ScanJobs") {
        *allowed = "POST";
        return Route::Jobs;
    }
    if (url.rfind(JOBS_PREFIX, 0) == 0) {
        std::string rest = url.substr(std::strlen(JOBS_PREFIX));
        std::string uuid = rest.substr(0, std::min(rest.size(), UUID_LENGTH));
        if (!isUuid(uuid)) return Route::None;
        req.uuid = uuid;
        if (rest.size() == UUID_LENGTH) {
            *allowed = "DELETE";
            return Route::Job;
        }
        if (rest.substr(UUID_LENGTH) == "/NextDocument") return Route::NextDocument;
        return Route::None;
    }
    for (const WebAsset &asset : webAssets()) {
        if (url == asset.path) {
            req.asset = &asset;
            return Route::Asset;
        }
    }
    return Route::None;
}

bool methodAllowed(Route route, const std::string &method) {
    switch (route) {
    case Route::Jobs: return method == "POST";
    case Route::Job: return method == "DELETE";
    default: return method == "GET" || method == "HEAD";
    }
}

bool isXmlType(const std::string &value) {
    std::string type = lower(trim(value.substr(0, value.find(';'))));
    return type == "text/xml" || type == "application/xml";
}

bool allDigits(const std::string &s) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Checks a request's head; a refusal is queued and true returned.
bool refuseHead(HttpCore *core, Request &req, const char *version) {
    MHD_Connection *c = req.mhd;
    const HttpLimits &limits = core->http->limits;
    HeaderCount count;
    MHD_get_connection_values(c, MHD_HEADER_KIND, countHeader, &count);
    if (count.fields > limits.maxHeaderLines || count.bytes > limits.maxHeaderBytes) {
        text(req, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request head too large");
        return true;
    }
    if (count.badName) {
        text(req, MHD_HTTP_BAD_REQUEST, "malformed header name");
        return true;
    }
    // Only the names this server goes by: a page on another name that
    // resolves here (DNS rebinding) gets nothing.
    if (!hasHeader(c, MHD_HTTP_HEADER_HOST)) {
        if (std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0) {
            text(req, MHD_HTTP_BAD_REQUEST, "no Host");
            return true;
        }
    } else if (!core->hosts.count(lower(trim(header(c, MHD_HTTP_HEADER_HOST))))) {
        text(req, MHD_HTTP_MISDIRECTED_REQUEST, "this server does not serve that host name");
        return true;
    }
    // Framing: one length, or chunked alone; anything else is ambiguous.
    if (count.contentLengths > 1 || count.transferEncodings > 1 ||
        (count.contentLengths && count.transferEncodings)) {
        text(req, MHD_HTTP_BAD_REQUEST, "conflicting message framing");
        return true;
    }
    if (count.contentLengths && !allDigits(trim(header(c, MHD_HTTP_HEADER_CONTENT_LENGTH)))) {
        text(req, MHD_HTTP_BAD_REQUEST, "malformed Content-Length");
        return true;
    }
    if (count.transferEncodings && lower(trim(header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING))) != "chunked") {
        text(req, MHD_HTTP_BAD_REQUEST, "unsupported Transfer-Encoding");
        return true;
    }
    return false;
}

// Cross-origin state changes are refused: a browser names the page's origin
// on them, and the server's own page has the origin of the Host it used.
bool foreignOrigin(MHD_Connection *c) {
    if (!hasHeader(c, "Origin")) return false;  // not sent by a browser
    return lower(trim(header(c, "Origin"))) != "http://" + lower(trim(header(c, MHD_HTTP_HEADER_HOST)));
}

MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *methodText, const char *version,
                     const char *upload, size_t *uploadSize, void **requestState) {
    auto *core = static_cast<HttpCore *>(cls);
    auto *req = static_cast<Request *>(*requestState);
    const std::string method = methodText;
    if (!req) {
        // The head is complete: the body's deadline begins.
        req = new Request;
        *requestState = req;
        req->core = core;
        req->mhd = c;
        req->token = core->nextToken++;
        req->head = method == "HEAD";
        req->closeAfter = (method != "GET" && method != "HEAD") || hasHeader(c, MHD_HTTP_HEADER_CONTENT_LENGTH) ||
                          hasHeader(c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        const MHD_ConnectionInfo *socketInfo = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        req->connection = socketInfo ? static_cast<Connection *>(socketInfo->socket_context) : nullptr;
        if (req->connection) {
            req->connection->phase = static_cast<int>(Phase::Body);
            req->connection->since = nowTicks();
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (getsockname(req->connection->fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
                req->local = addressText(local);
        }
        if (refuseHead(core, *req, version)) return MHD_YES;
        const char *allowed = nullptr;
        req->route = routeOf(url, *req, &allowed);
        if (req->route == Route::None) {
            text(*req, MHD_HTTP_NOT_FOUND, "not found");
            return MHD_YES;
        }
        if (!methodAllowed(req->route, method)) {
            text(*req, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed", {{"Allow", allowed}});
            return MHD_YES;
        }
        if ((method == "POST" || method == "DELETE") && foreignOrigin(c)) {
            text(*req, MHD_HTTP_FORBIDDEN, "cross-origin requests may not change anything");
            return MHD_YES;
        }
        if (method == "POST") {
            if (!isXmlType(header(c, MHD_HTTP_HEADER_CONTENT_TYPE))) {
                text(*req, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "scan settings must be text/xml or application/xml");
                return MHD_YES;
            }
            bool chunked = hasHeader(c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
            if (!chunked && !hasHeader(c, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                text(*req, MHD_HTTP_LENGTH_REQUIRED, "scan settings need a Content-Length");
                return MHD_YES;
            }
            if (!chunked && std::strtoull(header(c, MHD_HTTP_HEADER_CONTENT_LENGTH).c_str(), nullptr, 10) >
                                core->http->limits.maxBodyBytes) {
                text(*req, MHD_HTTP_CONTENT_TOO_LARGE, "scan settings too large");
                return MHD_YES;
            }
        }
        req->closeAfter = false;  // accepted: the body is read whole
        return MHD_YES;           // the body (if any) follows, then the final call
    }
    if (*uploadSize > 0) {
        // A refused request's body is read and dropped; a body beyond the
        // limit (chunked, so not known before) is dropped and refused at the end.
        if (!req->answered && !req->overflow) {
            if (req->body.size() + *uploadSize > core->http->limits.maxBodyBytes) {
                req->overflow = true;
                req->body.clear();
                req->body.shrink_to_fit();
            } else {
                req->body.append(upload, *uploadSize);
            }
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (req->answered) return MHD_YES;
    if (req->connection) {
        req->connection->phase = static_cast<int>(Phase::Answer);
        req->connection->since = nowTicks();
    }
    return serve(core, *req);
}

void onCompleted(void *cls, MHD_Connection *, void **requestState, MHD_RequestTerminationCode) {
    auto *core = static_cast<HttpCore *>(cls);
    auto *req = static_cast<Request *>(*requestState);
    if (!req) return;
    *requestState = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
        core->suspended.erase(req->token);
    }
    if (req->job) {
        boardForget(*core->http->board, *req->job, req->token);
        // A reader that leaves before the end cancels its job.
        if (req->route == Route::NextDocument && !req->head) fetchDetach(*core->http->board, *req->job);
    }
    if (req->connection) {
        req->connection->since = nowTicks();
        req->connection->phase = static_cast<int>(Phase::Idle);
    }
    delete req;
}

void onConnection(void *cls, MHD_Connection *c, void **socketContext, MHD_ConnectionNotificationCode code) {
    auto *core = static_cast<HttpCore *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *conn = new Connection;
        conn->since = nowTicks();
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        conn->fd = info ? info->connect_fd : -1;
        *socketContext = conn;
        std::lock_guard<std::mutex> guard(core->connectionsLock);
        core->connections.insert(conn);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto *conn = static_cast<Connection *>(*socketContext);
        if (!conn) return;
        {
            std::lock_guard<std::mutex> guard(core->connectionsLock);
            core->connections.erase(conn);
        }
        delete conn;
        *socketContext = nullptr;
    }
}

// Closes connections whose head or body is overdue: a client that trickles
// its request a byte at a time holds nothing for longer than the deadline.
// The socket is shut down (the polling thread then closes the connection as
// it would for a client that left); it stays open until then, so the
// descriptor is never another connection's.
void reaperLoop(HttpCore *core) {
    const HttpLimits &limits = core->http->limits;
    const int64_t head = std::chrono::duration_cast<HttpClock::duration>(std::chrono::seconds(limits.headSeconds)).count();
    const int64_t body = std::chrono::duration_cast<HttpClock::duration>(std::chrono::seconds(limits.bodySeconds)).count();
    const int64_t idle = std::chrono::duration_cast<HttpClock::duration>(std::chrono::seconds(limits.idleSeconds)).count();
    std::unique_lock<std::mutex> stopGuard(core->stopLock);
    while (!core->stopRequested) {
        core->stopChanged.wait_for(stopGuard, REAPER_PERIOD);
        int64_t now = nowTicks();
        std::lock_guard<std::mutex> guard(core->connectionsLock);
        for (Connection *conn : core->connections) {
            Phase phase = static_cast<Phase>(conn->phase.load());
            int64_t age = now - conn->since.load();
            if ((phase == Phase::Head && age > head) || (phase == Phase::Body && age > body) ||
                (phase == Phase::Idle && age > idle + head)) {
                if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
                conn->phase = static_cast<int>(Phase::Answer);  // once
            }
        }
    }
}

bool parseNumeric(const std::string &host, sockaddr_storage *out, socklen_t *length, int port) {
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            // An IPv4 address written as IPv6 is bound as the IPv4 address it is.
            in_addr mapped;
            std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], sizeof mapped);
            std::memset(out, 0, sizeof *out);
            v4->sin_family = AF_INET;
            v4->sin_addr = mapped;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            *length = sizeof *v4;
            return true;
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// The Host values served: the names of the address listened on, with the port.
void collectHosts(HttpServer &http, const sockaddr_storage &bound) {
    std::set<std::string> names;
    for (const std::string &n : http.allowHosts) names.insert(lower(n));
    std::string self = addressText(bound);
    names.insert(lower(self.substr(0, self.rfind(':'))));
    bool wildcard = http.host == "0.0.0.0" || http.host == "::";
    if (isLoopbackAddress(http.host) || wildcard) {
        names.insert("localhost");
        names.insert("127.0.0.1");
        names.insert("[::1]");
    }
    if (wildcard) {
        // Every address of the machine, and its names.
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
                sockaddr_storage a{};
                std::memcpy(&a, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&a)->sin6_scope_id = 0;
                std::string t = addressText(a);
                names.insert(lower(t.substr(0, t.rfind(':'))));
            }
            freeifaddrs(list);
        }
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
            names.insert(lower(name));
            names.insert(lower(std::string(name) + ".local"));
        }
    }
    auto *core = http.core.get();
    // With this port, or without one (clients that leave the port out mean
    // the one they connected to; the name is what a rebinding page cannot fake).
    for (const std::string &n : names) {
        core->hosts.insert(n + ":" + std::to_string(http.port));
        core->hosts.insert(n);
    }
}

}  // namespace

bool isLoopbackAddress(const std::string &host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() {
    httpStop(*this);
    if (core && core->listenFd >= 0) close(core->listenFd);
}

bool httpBind(HttpServer &http, JobBoard &board, const std::string &hostText, int port, std::string *error) {
    std::string host = hostText == "localhost" ? "127.0.0.1" : hostText;
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    auto fail = [&](const std::string &why) {
        *error = "cannot listen on " + shown + ":" + std::to_string(port) + ": " + why;
        return false;
    };
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!parseNumeric(host, &address, &length, port)) return fail("not a numeric IPv4 or IPv6 address");
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::strerror(errno));
    // Restarting right after a stop must work (connections in TIME_WAIT);
    // a port another server listens on is still refused.
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool wildcard6 = false;
    if (address.ss_family == AF_INET6) {
        wildcard6 = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
        // [::] takes IPv4 clients too; any other IPv6 address only its own family.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, wildcard6 ? &zero : &one, sizeof one);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 128) != 0) {
        int e = errno;
        close(fd);
        return fail(e == EADDRINUSE ? "the port is in use (another server listens there)" : std::strerror(e));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    http.board = &board;
    http.host = host;
    http.dualStack = wildcard6;
    http.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    http.core = std::make_unique<HttpCore>();
    http.core->http = &http;
    http.core->listenFd = fd;
    http.core->family = address.ss_family;
    collectHosts(http, bound);
    return true;
}

bool httpServe(HttpServer &http) {
    HttpCore *core = http.core.get();
    if (!core) return false;
    {
        std::lock_guard<std::mutex> guard(core->stopLock);
        if (core->stopRequested) return true;
    }
    const HttpLimits &limits = http.limits;
    // Room for the head (and its bookkeeping) and the answer's head; a
    // larger head is refused by libmicrohttpd with 431.
    size_t memory = std::max<size_t>(limits.maxHeaderBytes * 2 + 8192, 16384);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (core->family == AF_INET6) flags |= MHD_USE_IPv6;
    core->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, onRequest, core,
        MHD_OPTION_LISTEN_SOCKET, core->listenFd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits.maxPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
        MHD_OPTION_NOTIFY_COMPLETED, onCompleted, core,
        MHD_OPTION_NOTIFY_CONNECTION, onConnection, core,
        MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_END);
    if (!core->daemon) {
        std::fprintf(stderr, "do418z-scand: the HTTP server did not start\n");
        return false;
    }
    core->listenFd = -1;  // the daemon's now
    core->reaper = std::thread(reaperLoop, core);
    {
        std::unique_lock<std::mutex> guard(core->stopLock);
        core->stopChanged.wait(guard, [&] { return core->stopRequested; });
    }
    core->reaper.join();
    {
        // Nothing is resumed from here on; the daemon resumes and closes
        // every suspended request itself.
        std::lock_guard<std::recursive_mutex> guard(core->suspendLock);
        core->closed = true;
        core->suspended.clear();
    }
    MHD_stop_daemon(core->daemon);
    core->daemon = nullptr;
    return true;
}

void httpStop(HttpServer &http) {
    if (!http.core) return;
    std::lock_guard<std::mutex> guard(http.core->stopLock);
    http.core->stopRequested = true;
    http.core->stopChanged.notify_all();
}

}  // namespace scand
