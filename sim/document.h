// Document images for the virtual scanner's glass: loading binary PNM (P4,
// P5, P6) and PNG files into one 8-bit RGB raster, and the built-in test
// chart used when no document is given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DocumentImage {
    uint32_t width = 0;          // pixels
    uint32_t height = 0;
    std::vector<uint8_t> rgb;    // width * height * 3 bytes, row after row
};

// Loads path. False with *error naming the file and the problem (missing,
// truncated, not an image, unsupported kind, absurd size); *out is left
// untouched then. PNM: P4 (1 is black), P5 and P6 with maxval up to 65535,
// scaled to 8 bits. PNG: any colour type and depth, 16-bit samples scaled to
// 8, transparency composited over white. At most 20000 x 30000 pixels and
// 1 GiB of raster.
bool loadDocument(const std::string &path, DocumentImage *out, std::string *error);

// A registration mark of the test chart: a small black cross centred here.
struct ChartMark {
    uint32_t x;  // chart pixels
    uint32_t y;
};

// The built-in test chart at `dpi`, letter size (8.5 x 11 inch): grey steps,
// colour patches, fine lines in both directions and registration marks.
DocumentImage makeTestChart(uint32_t dpi);
// Where makeTestChart(dpi) puts its registration marks.
std::vector<ChartMark> testChartMarks(uint32_t dpi);

// Writes img as binary P6 (the tests and the front end's checks use it).
bool writePnm(const std::string &path, const DocumentImage &img, std::string *error);

}  // namespace sim
