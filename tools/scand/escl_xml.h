// The scan server's documents: what the scanner offers (capabilities), what
// it is doing (status and job list), and the reading of a client's scan
// settings into a checked scan order. Pure text in, text out: nothing here
// touches the driver or the network.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scand {

enum class ColourMode : uint8_t { Grey8, Rgb24 };
enum class DocumentFormat : uint8_t { Jpeg, Png, Pdf };

// What the server offers, filled once from the driver's capability record.
struct DeviceDescription {
    std::string make;        // capability record vendor
    std::string model;       // capability record product
    std::string version;     // capability record version
    std::string uuid;        // stable per instance, for clients that remember devices
    uint16_t platenWidth;    // 1/300 inch
    uint16_t platenHeight;   // 1/300 inch
    uint16_t maxOpticalResolution;
    std::vector<uint16_t> resolutions;  // same in x and y
};

// One checked scan: area in 1/300 inch inside the platen, a resolution of the
// offered list, a mode and a format.
struct ScanOrder {
    uint16_t left = 0;
    uint16_t top = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t resolution = 0;
    ColourMode mode = ColourMode::Rgb24;
    DocumentFormat format = DocumentFormat::Jpeg;
};

// Smallest area side accepted, 1/300 inch (1/16 inch: below it a 75 dpi scan
// has fewer than five pixels).
constexpr uint16_t MIN_AREA_SIDE = 19;
// Scan settings larger than this are refused before parsing.
constexpr size_t MAX_SETTINGS_BYTES = 64 * 1024;

const char *formatMimeType(DocumentFormat format);

// Pixels across and down of an order (what the driver delivers).
uint32_t orderPixelsPerLine(const ScanOrder &order);
uint32_t orderLines(const ScanOrder &order);

// Reads a ScanSettings document. Missing elements take defaults (whole
// platen, 300 dpi or the nearest offered, colour, JPEG). False with a
// one-line reason for malformed XML, an unknown mode or format, an area
// outside the platen or too small, a resolution not offered, x differing
// from y, a source other than the platen, or more than one region.
bool parseScanSettings(const std::string &text, const DeviceDescription &device, ScanOrder *order,
                       std::string *reason);

std::string capabilitiesXml(const DeviceDescription &device, const std::string &adminUri);

enum class JobState : uint8_t { Pending, Processing, Completed, Canceled, Aborted };
const char *jobStateName(JobState state);

// One line of the status job list.
struct JobSummary {
    std::string uuid;
    JobState state;
    std::string reason;          // pwg:JobStateReason
    uint32_t ageSeconds;
    uint32_t imagesCompleted;
    uint32_t imagesToTransfer;
    uint32_t percent;            // 0..100, scan progress
};

std::string statusXml(bool busy, const std::vector<JobSummary> &jobs);

}  // namespace scand
