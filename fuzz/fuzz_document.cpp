// Fuzzes the virtual scanner's document readers (binary PNM, PNG, JPEG and
// TIFF, with the resolution each records): each input is a file handed to
// loadDocument. A load either fails with a message and leaves the output
// alone, or gives a raster whose size matches its dimensions within the
// documented bounds and a resolution that is placed on the glass or refused
// with a message. The decoders' own error paths must neither end the process
// nor leak (LeakSanitizer watches).
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "sim/document.h"

namespace {

int fileFd = -1;
std::string filePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // An in-memory file, reached by path as the loader wants it.
    fileFd = memfd_create("do418z-fuzz-document", MFD_CLOEXEC);
    FUZZ_CHECK(fileFd >= 0, "memfd_create failed");
    filePath = "/proc/self/fd/" + std::to_string(fileFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(ftruncate(fileFd, 0) == 0, "ftruncate failed");
    size_t written = 0;
    while (written < size) {
        ssize_t n = pwrite(fileFd, data + written, size - written, off_t(written));
        FUZZ_CHECK(n > 0, "pwrite failed");
        written += size_t(n);
    }
    sim::DocumentImage image;
    image.width = 7;  // untouched by a failed load
    image.dpiX = 5;
    std::string error;
    if (sim::loadDocument(filePath, &image, &error)) {
        FUZZ_CHECK(image.width > 0 && image.height > 0, "empty image %ux%u", image.width, image.height);
        FUZZ_CHECK(image.width <= 20000 && image.height <= 30000, "image %ux%u", image.width, image.height);
        FUZZ_CHECK(image.rgb.size() == size_t(image.width) * image.height * 3, "raster of %zu bytes for %ux%u",
                   image.rgb.size(), image.width, image.height);
        FUZZ_CHECK(std::isfinite(image.dpiX) && image.dpiX >= 0 && std::isfinite(image.dpiY) && image.dpiY >= 0,
                   "resolution %g x %g", image.dpiX, image.dpiY);
        uint32_t dpi = 0;
        std::string why;
        if (sim::documentPlacementDpi(image, 0, &dpi, &why))
            FUZZ_CHECK(dpi >= sim::MIN_DOCUMENT_DPI && dpi <= sim::MAX_DOCUMENT_DPI, "placed at %u dpi", dpi);
        else
            FUZZ_CHECK(!why.empty(), "a refused resolution without a message");
        FUZZ_CHECK(sim::documentPlacementDpi(image, 150, &dpi, &why) && dpi == 150, "a given resolution not taken");
    } else {
        FUZZ_CHECK(!error.empty(), "a failed load without a message");
        FUZZ_CHECK(image.width == 7 && image.dpiX == 5 && image.rgb.empty(), "a failed load changed the output");
    }
    return 0;
}
