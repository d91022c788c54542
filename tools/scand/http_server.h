// The HTTP face of the scan server: the eSCL resources under /eSCL/ and the
// web page at /, over a job board, on libmicrohttpd. What the server spends
// on clients is bounded by its limits, never by what clients send.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/scand/job_board.h"

namespace scand {

// Limits on what clients may hold of the server; over one, a request gets
// the matching status (411, 413, 431) or its connection is closed.
struct HttpLimits {
    unsigned maxConnections = 256;     // at once, all clients
    unsigned maxPerAddress = 32;       // at once, from one client address
    unsigned headSeconds = 10;         // to send a whole request head
    unsigned bodySeconds = 10;         // to send a request body
    unsigned idleSeconds = 15;         // a kept-alive connection may idle (and a client may stall)
    size_t maxHeaderBytes = 8192;      // names and values of a request head
    unsigned maxHeaderLines = 64;      // header fields of a request head
    size_t maxBodyBytes = 64 * 1024;   // a request body (scan settings)
};

struct HttpCore;

struct HttpServer {
    HttpLimits limits;
    // Host names served besides those of the address listened on (a bind
    // on the loopback serves localhost, 127.0.0.1 and [::1]).
    std::vector<std::string> allowHosts;
    JobBoard *board = nullptr;
    int port = 0;
    std::string host;                  // the address listened on, numeric
    bool dualStack = false;            // [::]: IPv6 and IPv4 clients
    std::unique_ptr<HttpCore> core;
    HttpServer();
    ~HttpServer();
};

// Binds host:port (a numeric address; port 0: any free port, stored in
// http.port) with http.limits and http.allowHosts. False with *error when
// the address cannot be used (in use, not an address of this machine).
bool httpBind(HttpServer &http, JobBoard &board, const std::string &host, int port, std::string *error);
// Serves until httpStop (from another thread or a signal watcher). False
// when the server could not start.
bool httpServe(HttpServer &http);
// Ends httpServe, also one that has not started yet; every connection is
// closed, whatever its client does.
void httpStop(HttpServer &http);

// Whether a numeric address is on the loopback (127.0.0.0/8, ::1, and
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address).
bool isLoopbackAddress(const std::string &host);

// Seconds a client told "busy" should wait before it asks again.
constexpr int RETRY_AFTER_SECONDS = 2;

}  // namespace scand
