// A small self-checking harness for the Windows test programs: each check
// prints a line when it fails, and the program ends with "N passed, N failed"
// and a non-zero status when anything failed.
#pragma once
#include <cstdio>
#include <string>

namespace check {

inline int &passed() {
    static int n = 0;
    return n;
}
inline int &failed() {
    static int n = 0;
    return n;
}

inline bool that(bool condition, const std::string &what, const char *file, int line) {
    if (condition) {
        ++passed();
    } else {
        ++failed();
        std::printf("FAILED %s:%d: %s\n", file, line, what.c_str());
        std::fflush(stdout);
    }
    return condition;
}

inline int summary(const char *program) {
    std::printf("%s: %d passed, %d failed\n", program, passed(), failed());
    std::fflush(stdout);
    return failed() == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK(condition, what) check::that((condition), (what), __FILE__, __LINE__)
// Each side is evaluated once (a status call reports its code only once).
#define CHECK_EQ(expected, actual, what)                                                                      \
    [&] {                                                                                                     \
        const auto e = (expected);                                                                            \
        const auto a = (actual);                                                                              \
        return check::that(e == a, std::string(what) + ": expected " + std::to_string(e) + ", got " +          \
                                       std::to_string(a),                                                     \
                           __FILE__, __LINE__);                                                               \
    }()
