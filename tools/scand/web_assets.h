// The web page's files, compiled into the server from tools/scand/www/ so
// that the program needs no data directory and serves nothing else.
#pragma once
#include <cstddef>
#include <vector>

namespace scand {

struct WebAsset {
    const char *path;           // request path, "/" for the page itself
    const char *type;           // content type
    const unsigned char *data;
    size_t size;
};

const std::vector<WebAsset> &webAssets();

}  // namespace scand
