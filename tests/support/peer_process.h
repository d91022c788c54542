// A second process for the multi-process tests: do418z-peer, which loads
// the real shared library and runs the calls named on its command line,
// with its stdin and stdout on pipes.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testing_support {

constexpr int PEER_LINE_TIMEOUT_MS = 60000;  // a hung peer fails the test instead of hanging it

struct Peer {
    pid_t pid = -1;
    int input = -1;   // the peer's stdin; closing it ends a "wait"
    int output = -1;  // the peer's stdout
    std::string pending;

    // deviceDir: DO418Z_DEVICE_DIR for the peer (empty: inherit this process's).
    bool start(const std::vector<std::string> &commands, const std::string &deviceDir = "") {
        int toPeer[2], fromPeer[2];
        if (pipe2(toPeer, O_CLOEXEC) != 0) return false;
        if (pipe2(fromPeer, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        std::vector<std::string> args{DO418Z_PEER_PATH};
        args.insert(args.end(), commands.begin(), commands.end());
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            if (!deviceDir.empty() && std::strncmp(*e, "DO418Z_DEVICE_DIR=", 18) == 0) continue;
            env.emplace_back(*e);
        }
        if (!deviceDir.empty()) env.push_back("DO418Z_DEVICE_DIR=" + deviceDir);
        std::vector<char *> envp;
        for (std::string &entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int spawned = posix_spawn(&pid, DO418Z_PEER_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(toPeer[0]);
        close(fromPeer[1]);
        input = toPeer[1];
        output = fromPeer[0];
        if (spawned != 0) pid = -1;
        return spawned == 0;
    }

    // The next line the peer printed, without its newline; "" at its end.
    std::string line() {
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string result = pending.substr(0, end);
                pending.erase(0, end + 1);
                return result;
            }
            pollfd entry{output, POLLIN, 0};
            if (poll(&entry, 1, PEER_LINE_TIMEOUT_MS) <= 0) return "";
            char chunk[256];
            ssize_t got = read(output, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return "";
            pending.append(chunk, static_cast<size_t>(got));
        }
    }

    void closeInput() {
        if (input >= 0) close(input);
        input = -1;
    }

    // The exit status, or 128 + signal.
    int finish() {
        closeInput();
        int status = 0;
        if (pid < 0) return -1;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void kill9() {
        if (pid > 0) kill(pid, SIGKILL);
    }

    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
        closeInput();
        if (output >= 0) close(output);
    }
};

}  // namespace testing_support
