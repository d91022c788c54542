// What each image writer costs on a 600 dpi colour letter page (5100 x 6600
// pixels, 101 MB of lines) and on the same page in grey and line art: time,
// MB/s of lines taken in, bytes out and the peak resident memory of a process
// that does nothing else (each format runs in a child of its own, measured
// with wait4). Lines are made up (a smooth gradient with fine detail), so the
// compressors have work like a scanned page's.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/frontend/image_writer.h"

using namespace frontend;

namespace {

struct Kind {
    const char *name;
    uint8_t channels, bits;
};

int writePage(ImageFormat format, const Kind &kind, double *seconds, uint64_t *written) {
    ImageShape s;
    s.width = 5100;
    s.height = 6600;
    s.channels = kind.channels;
    s.bitsPerSample = kind.bits;
    s.xDpi = s.yDpi = 600;
    s.bytesPerLine = kind.bits == 1 ? s.width / 8 : s.width * s.channels;
    uint64_t bytes = 0;
    std::string error;
    ImageWriter *w = imageWriterOpen(format, [&](const uint8_t *, size_t n) { bytes += n; return true; }, &error);
    std::vector<uint8_t> line(s.bytesPerLine);
    auto start = std::chrono::steady_clock::now();
    bool ok = imageWriterBeginPage(w, s, &error);
    for (uint32_t y = 0; ok && y < s.height; ++y) {
        for (uint32_t i = 0; i < s.bytesPerLine; ++i)
            line[i] = static_cast<uint8_t>((i * 7 / 64 + y / 32) + ((i ^ y) & 7));
        ok = imageWriterWriteLine(w, line.data(), &error);
    }
    ok = ok && imageWriterEndPage(w, &error) && imageWriterClose(w, &error);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *written = bytes;
    if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    const Kind kinds[] = {{"colour", 3, 8}, {"grey", 1, 8}, {"line art", 1, 1}};
    const ImageFormat formats[] = {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Jpeg,
                                   ImageFormat::Pdf};
    std::printf("| Page 600 dpi letter | Format | Seconds | MB/s in | MB out | Peak RSS MiB |\n|---|---|---|---|---|---|\n");
    for (const Kind &kind : kinds)
        for (ImageFormat format : formats) {
            int pipeFds[2];
            if (pipe(pipeFds) != 0) return 1;
            pid_t child = fork();
            if (child == 0) {
                close(pipeFds[0]);
                double seconds = 0;
                uint64_t written = 0;
                int status = writePage(format, kind, &seconds, &written);
                char text[128];
                int n = std::snprintf(text, sizeof text, "%f %llu", seconds, static_cast<unsigned long long>(written));
                if (write(pipeFds[1], text, static_cast<size_t>(n)) != n) status = 1;
                _exit(status);
            }
            close(pipeFds[1]);
            char text[128] = {0};
            ssize_t got = read(pipeFds[0], text, sizeof text - 1);
            close(pipeFds[0]);
            int status = 0;
            rusage usage{};
            wait4(child, &status, 0, &usage);
            double seconds = 0;
            unsigned long long written = 0;
            if (got <= 0 || std::sscanf(text, "%lf %llu", &seconds, &written) != 2 || status != 0) {
                std::printf("| %s | %s | failed | | | |\n", kind.name, imageFormatName(format));
                continue;
            }
            double in = 5100.0 * 6600 * kind.channels * kind.bits / 8 / 1e6;
            std::printf("| %s | %s | %.2f | %.0f | %.1f | %.1f |\n", kind.name, imageFormatName(format), seconds,
                        in / seconds, written / 1e6, usage.ru_maxrss / 1024.0);
            std::fflush(stdout);
        }
    return 0;
}
