// Fuzzes the virtual scanner's document readers (binary PNM and PNG): each
// input is a file handed to loadDocument. A load either fails with a message
// and leaves the output alone, or gives a raster whose size matches its
// dimensions within the documented bounds.
#include <sys/mman.h>
#include <unistd.h>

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
    std::string error;
    if (sim::loadDocument(filePath, &image, &error)) {
        FUZZ_CHECK(image.width > 0 && image.height > 0, "empty image %ux%u", image.width, image.height);
        FUZZ_CHECK(image.width <= 20000 && image.height <= 30000, "image %ux%u", image.width, image.height);
        FUZZ_CHECK(image.rgb.size() == size_t(image.width) * image.height * 3, "raster of %zu bytes for %ux%u",
                   image.rgb.size(), image.width, image.height);
    } else {
        FUZZ_CHECK(!error.empty(), "a failed load without a message");
        FUZZ_CHECK(image.width == 7 && image.rgb.empty(), "a failed load changed the output");
    }
    return 0;
}
