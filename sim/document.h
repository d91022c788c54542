// Document images for the virtual scanner's glass: loading binary PNM (P4,
// P5, P6), PNG, JPEG and TIFF files into one 8-bit RGB raster with the
// resolution the file records, and the built-in test chart used when no
// document is given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct DocumentImage {
    uint32_t width = 0;          // pixels
    uint32_t height = 0;
    std::vector<uint8_t> rgb;    // width * height * 3 bytes, row after row
    // The resolution the file records, dots per inch across and down; 0 when
    // it records none (PNM, a PNG without pHYs or with an aspect ratio only,
    // a TIFF without resolution tags or with unit "none", a JPEG whose JFIF
    // density has no unit). Never negative or infinite.
    double dpiX = 0;
    double dpiY = 0;
};

// What the formats the loader reads are called in messages and help texts.
inline constexpr char DOCUMENT_FORMATS[] = "binary PNM (P4, P5, P6), PNG, JPEG or TIFF";

// Document resolutions the virtual scanner places on its glass.
constexpr uint32_t MIN_DOCUMENT_DPI = 1;
constexpr uint32_t MAX_DOCUMENT_DPI = 9600;
// The resolution of a document whose file records none.
constexpr uint32_t DOCUMENT_DPI_WHEN_UNRECORDED = 300;

// Loads path. False with *error naming the file and the problem (missing,
// truncated, corrupt, not an image, unsupported kind, absurd size); *out is
// left untouched then. PNM: P4 (1 is black), P5 and P6 with maxval up to
// 65535, scaled to 8 bits. PNG: any colour type and depth, 16-bit samples
// scaled to 8, transparency composited over white. JPEG: grey, YCbCr, RGB,
// CMYK and YCCK, baseline or progressive; a warning of the decoder (corrupt
// or truncated data) fails the load. TIFF: the first image, in every kind
// libtiff turns into RGBA, transparency composited over white. The
// resolution comes from pHYs (PNG), XResolution / YResolution with
// ResolutionUnit (TIFF), the JFIF density, else the EXIF resolution (JPEG).
// At most 20000 x 30000 pixels and 1 GiB of raster.
bool loadDocument(const std::string &path, DocumentImage *out, std::string *error);

// The resolution at which `document` lies on the glass: `requested` when it
// is not 0, else the one its file records, else DOCUMENT_DPI_WHEN_UNRECORDED.
// False with *error (without the file name) when the file's own resolution
// is to be taken but cannot be: different across and down (the glass places
// a document at one resolution), or outside MIN_DOCUMENT_DPI ..
// MAX_DOCUMENT_DPI once rounded to whole dots per inch.
bool documentPlacementDpi(const DocumentImage &document, uint32_t requested, uint32_t *dpi,
                          std::string *error);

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
