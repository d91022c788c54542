// Routes of the scan server on cpp-httplib. Every answer is decided by the
// job board; this file only turns its results into status codes, headers
// and documents. The page's files come from memory (web_assets.h): no
// request path ever reaches the file system.
#include "tools/scand/http_server.h"

#include <chrono>
#include <thread>

#include <httplib.h>

#include "tools/scand/web_assets.h"

namespace scand {
namespace {

constexpr const char *XML_TYPE = "text/xml";
constexpr const char *JOBS_PATH = "/eSCL/ScanJobs/";
// Connections are served by a pool: status pollers, a streaming download and
// the page's own requests must never wait for one another.
constexpr size_t SERVER_THREADS = 24;

void plain(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain");
}

void busy(httplib::Response &res) {
    res.set_header("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
    plain(res, 503, "the scanner is busy with another job");
}

// The origin clients used to reach us, for absolute URIs in answers.
std::string originOf(const httplib::Request &req) {
    std::string host = req.get_header_value("Host");
    return host.empty() ? std::string() : "http://" + host;
}

void serveNextDocument(JobBoard &board, const std::string &uuid, httplib::Response &res) {
    std::shared_ptr<Job> job;
    std::string message;
    switch (fetchAttach(board, uuid, &job, &message)) {
    case FetchStart::Unknown: return plain(res, 404, "no such job");
    case FetchStart::Finished: return plain(res, 404, "the job has no more documents");
    case FetchStart::Failed: return plain(res, 500, "the scan failed: " + message);
    case FetchStart::InUse:
        res.set_header("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
        return plain(res, 409, "the document is being fetched by another client");
    case FetchStart::NotYet: return busy(res);
    case FetchStart::Ready: break;
    }
    JobBoard *b = &board;
    const char *type = formatMimeType(job->order.format);
    res.set_header("Content-Location", std::string(JOBS_PATH) + uuid + "/1");
    res.set_chunked_content_provider(
        type,
        [b, job](size_t, httplib::DataSink &sink) {
            std::string chunk;
            switch (fetchNext(*b, *job, &chunk)) {
            case FetchStep::Data: {
                bool ok = sink.write(chunk.data(), chunk.size());
                fetchWritten(*b, *job, ok);
                return ok;
            }
            case FetchStep::Wait: return true;  // asked again, unless the server is stopping
            case FetchStep::End: sink.done(); return true;
            case FetchStep::Broken: return false;  // cut: the client sees an incomplete file
            }
            return false;
        },
        [b, job](bool) { fetchDetach(*b, *job); });
}

void installRoutes(httplib::Server &server, JobBoard &board) {
    JobBoard *b = &board;
    server.Get("/eSCL/ScannerCapabilities", [b](const httplib::Request &req, httplib::Response &res) {
        res.set_content(capabilitiesXml(b->device, originOf(req) + "/"), XML_TYPE);
    });
    server.Get("/eSCL/ScannerStatus", [b](const httplib::Request &, httplib::Response &res) {
        res.set_content(statusXml(boardBusy(*b), boardSummaries(*b)), XML_TYPE);
    });
    server.Post("/eSCL/ScanJobs", [b](const httplib::Request &req, httplib::Response &res) {
        ScanOrder order;
        std::string reason;
        if (!parseScanSettings(req.body, b->device, &order, &reason)) return plain(res, 400, reason);
        if (b->engine.check && !b->engine.check(b->engine.context, order, &reason)) return plain(res, 400, reason);
        std::string uuid;
        if (boardSubmit(*b, order, &uuid) == SubmitResult::Busy) return busy(res);
        res.status = 201;
        res.set_header("Location", originOf(req) + JOBS_PATH + uuid);
    });
    server.Get(R"(/eSCL/ScanJobs/([0-9a-f-]{36})/NextDocument)",
               [b](const httplib::Request &req, httplib::Response &res) {
                   serveNextDocument(*b, req.matches[1], res);
               });
    server.Delete(R"(/eSCL/ScanJobs/([0-9a-f-]{36}))", [b](const httplib::Request &req, httplib::Response &res) {
        if (boardCancel(*b, req.matches[1]) == CancelResult::Unknown) return plain(res, 404, "no such running job");
        plain(res, 200, "cancelled");
    });
    for (const WebAsset &asset : webAssets()) {
        const WebAsset *a = &asset;
        // Routes are patterns: the dots of a file name must match only dots.
        std::string pattern;
        for (const char *c = asset.path; *c; ++c) pattern += *c == '.' ? std::string("\\.") : std::string(1, *c);
        server.Get(pattern, [a](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
        });
    }
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
        }
    });
}

}  // namespace

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

bool httpBind(HttpServer &http, JobBoard &board, const std::string &host, int port, std::string *error) {
    http.server = std::make_unique<httplib::Server>();
    http.board = &board;
    http.server->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    http.server->set_payload_max_length(MAX_SETTINGS_BYTES);
    http.server->set_read_timeout(10, 0);
    http.server->set_write_timeout(10, 0);
    installRoutes(*http.server, board);
    int bound = port;
    if (port == 0) {
        bound = http.server->bind_to_any_port(host);
        if (bound < 0) bound = 0;
    } else if (!http.server->bind_to_port(host, port)) {
        bound = 0;
    }
    if (bound <= 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(port);
        http.server.reset();
        return false;
    }
    http.port = bound;
    return true;
}

void httpServe(HttpServer &http) {
    http.serving = true;
    if (!http.stopRequested) http.server->listen_after_bind();
    http.served = true;
}

void httpStop(HttpServer &http) {
    if (!http.server) return;
    http.stopRequested = true;
    // The listener only takes a stop once it runs: wait for it to run (then
    // stop it), or to have returned, or to be skipped by httpServe.
    for (int i = 0; i < 1000 && !http.served; ++i) {
        if (http.server->is_running()) {
            http.server->stop();
            return;
        }
        if (!http.serving && i >= 200) return;  // nobody serves: nothing to stop
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace scand
