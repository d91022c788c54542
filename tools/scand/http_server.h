// The HTTP face of the scan server: the eSCL resources under /eSCL/ and the
// web page at /, over a job board.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/scand/job_board.h"

namespace httplib { class Server; }

namespace scand {

struct HttpServer {
    std::unique_ptr<httplib::Server> server;
    JobBoard *board = nullptr;
    int port = 0;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> serving{false};   // httpServe has been entered
    std::atomic<bool> served{false};    // and has returned
    HttpServer();
    ~HttpServer();  // where httplib::Server is complete
};

// Binds host:port (port 0: any free port, stored in http.port) and installs
// the routes. False with *error when the address cannot be used.
bool httpBind(HttpServer &http, JobBoard &board, const std::string &host, int port, std::string *error);
// Serves until httpStop (from another thread or a signal watcher).
void httpServe(HttpServer &http);
// Ends httpServe, also one that is only about to start listening (a stop
// asked for before the listener runs must not be lost).
void httpStop(HttpServer &http);

// Seconds a client told "busy" should wait before it asks again.
constexpr int RETRY_AFTER_SECONDS = 2;

}  // namespace scand
