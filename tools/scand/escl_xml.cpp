// Capabilities, status and scan settings as the eSCL documents clients
// exchange, written and read with pugixml. Elements are matched by local
// name: clients differ in the prefixes they bind, never in the names.
#include "tools/scand/escl_xml.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>

namespace scand {
namespace {

constexpr const char *NS_SCAN = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char *NS_PWG = "http://www.pwg.org/schemas/2010/12/sm";
// Our own additions (scan progress) live in a namespace of their own so that
// clients that do not know them skip them.
constexpr const char *NS_OWN = "urn:do418z:scand";
constexpr const char *ESCL_VERSION = "2.63";
constexpr uint16_t DEFAULT_RESOLUTION = 300;

// Strips any prefix before the last colon, so "scan:Width" gives "Width" and a name without a
// colon is returned unchanged.
const char *localName(const char *name) {
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// First element under `parent` (any depth) with this local name.
pugi::xml_node findLocal(pugi::xml_node parent, const char *name) {
    // find_node searches depth first and returns the first match. It returns an empty node, which
    // tests false, when nothing matches.
    return parent.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(localName(n.name()), name) == 0;
    });
}

// Counts only the direct children of `parent`, unlike findLocal, which searches at any depth.
size_t countLocal(pugi::xml_node parent, const char *name) {
    size_t count = 0;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && std::strcmp(localName(n.name()), name) == 0) ++count;
    return count;
}

// Strips spaces, tabs, CR and LF at both ends, and returns an empty string for all-blank text.
std::string trimmed(const char *text) {
    std::string s(text);
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A whole number 0..65535 written in decimal digits only.
bool readNumber(pugi::xml_node node, uint16_t *out) {
    std::string s = trimmed(node.child_value());
    // Rejecting more than five characters keeps v below 100000 in the loop, so the 32-bit sum
    // cannot overflow. For example, "70000" passes this length check but fails the range check
    // below, and " 300 " reads as 300.
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// `reason` may be null, so a caller can ask only for the verdict.
bool fail(std::string *reason, const std::string &text) {
    if (reason) *reason = text;
    return false;
}

void addText(pugi::xml_node parent, const char *name, const std::string &text) {
    parent.append_child(name).text().set(text.c_str());
}

void addNumber(pugi::xml_node parent, const char *name, uint32_t value) {
    parent.append_child(name).text().set(value);
}

// Indents with two spaces and always writes UTF-8.
std::string documentText(const pugi::xml_document &doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

pugi::xml_node addRoot(pugi::xml_document &doc, const char *name) {
    // The declaration is prepended so it stays ahead of the root element appended next.
    pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child(name);
    // Both prefixes are bound once on the root, so every child can be created under its prefixed
    // name as plain text.
    root.append_attribute("xmlns:scan") = NS_SCAN;
    root.append_attribute("xmlns:pwg") = NS_PWG;
    addText(root, "pwg:Version", ESCL_VERSION);
    return root;
}

}  // namespace

const char *formatMimeType(DocumentFormat format) {
    switch (format) {
    case DocumentFormat::Jpeg: return "image/jpeg";
    case DocumentFormat::Png: return "image/png";
    case DocumentFormat::Pdf: return "application/pdf";
    }
    return "application/octet-stream";
}

// The width is in 1/300 inch, so at 300 dpi each unit is one pixel. For example, 2550 units at 75
// dpi give 2550*75/300 = 637 after truncation. The 32-bit product cannot overflow: at most
// 65535*65535 is below 2^32.
uint32_t orderPixelsPerLine(const ScanOrder &order) {
    return static_cast<uint32_t>(order.width) * order.resolution / 300;
}

uint32_t orderLines(const ScanOrder &order) {
    return static_cast<uint32_t>(order.height) * order.resolution / 300;
}

bool parseScanSettings(const std::string &text, const DeviceDescription &device, ScanOrder *order,
                       std::string *reason) {
    // The size limit is checked before anything is parsed.
    if (text.size() > MAX_SETTINGS_BYTES) return fail(reason, "scan settings too large");
    pugi::xml_document doc;
    // Default parsing: no document type processing, only the five predefined
    // entities, so a settings document cannot make the parser fetch or grow.
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) return fail(reason, std::string("malformed XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (!root || std::strcmp(localName(root.name()), "ScanSettings") != 0)
        return fail(reason, "not a ScanSettings document");

    // Without a region, the order covers the whole glass from its corner.
    ScanOrder result;
    result.left = 0;
    result.top = 0;
    result.width = device.platenWidth;
    result.height = device.platenHeight;
    result.resolution = DEFAULT_RESOLUTION;
    // 300 dpi is used when it is offered, otherwise the last resolution listed. With an empty list
    // it stays 300, and the resolution check below then refuses every order.
    if (std::find(device.resolutions.begin(), device.resolutions.end(), DEFAULT_RESOLUTION) ==
            device.resolutions.end() && !device.resolutions.empty())
        result.resolution = device.resolutions.back();

    // InputSource is optional, but when present it must be exactly "Platen" after trimming.
    if (pugi::xml_node source = findLocal(root, "InputSource")) {
        if (trimmed(source.child_value()) != "Platen") return fail(reason, "input source not offered");
    }

    // A region is read only where it belongs (a child of ScanRegions); one
    // anywhere else would be a region silently ignored: a whole-glass scan
    // the client did not ask for.
    size_t allRegions = 0;
    // The predicate never matches, which makes find_node visit every element and count each
    // ScanRegion at any depth.
    root.find_node([&](pugi::xml_node n) {  // visits every element, finds none
        if (n.type() == pugi::node_element && std::strcmp(localName(n.name()), "ScanRegion") == 0) ++allRegions;
        return false;
    });
    pugi::xml_node regions = findLocal(root, "ScanRegions");
    // For example, one region inside ScanRegions plus another directly under the root counts 2
    // against 1 and is refused.
    if (allRegions > (regions ? countLocal(regions, "ScanRegion") : 0))
        return fail(reason, "a scan region outside ScanRegions");
    if (regions) {
        size_t n = countLocal(regions, "ScanRegion");
        if (n > 1) return fail(reason, "more than one scan region");
        if (n == 1) {
            // Because the count check above found no extra regions, the only ScanRegion here is
            // the direct child.
            pugi::xml_node region = findLocal(regions, "ScanRegion");
            if (pugi::xml_node units = findLocal(region, "ContentRegionUnits")) {
                std::string u = trimmed(units.child_value());
                // The units text also goes through localName, so a prefixed value such as
                // "pwg:ThreeHundredthsOfInches" is accepted. An absent units element is taken as
                // 1/300 inch.
                if (std::strcmp(localName(u.c_str()), "ThreeHundredthsOfInches") != 0)
                    return fail(reason, "region units not offered");
            }
            struct Field { const char *name; uint16_t *target; };
            const Field fields[] = {{"XOffset", &result.left}, {"YOffset", &result.top},
                                    {"Width", &result.width}, {"Height", &result.height}};
            for (const Field &f : fields) {
                pugi::xml_node node = findLocal(region, f.name);
                if (!node) {
                    // Width and Height are required. A missing offset leaves it at 0.
                    if (f.target == &result.width || f.target == &result.height)
                        return fail(reason, std::string("region without ") + f.name);
                    continue;
                }
                if (!readNumber(node, f.target)) return fail(reason, std::string("bad ") + f.name);
            }
        }
    }
    if (result.width < MIN_AREA_SIDE || result.height < MIN_AREA_SIDE)
        return fail(reason, "scan region too small");
    // The sums are compared as 32-bit values, so an offset of 65000 plus a width of 1000 is
    // checked as 66000 and does not wrap at 16 bits.
    if (static_cast<uint32_t>(result.left) + result.width > device.platenWidth ||
        static_cast<uint32_t>(result.top) + result.height > device.platenHeight)
        return fail(reason, "scan region outside the glass");

    pugi::xml_node xr = findLocal(root, "XResolution");
    pugi::xml_node yr = findLocal(root, "YResolution");
    uint16_t x = result.resolution, y = result.resolution;
    if (xr && !readNumber(xr, &x)) return fail(reason, "bad XResolution");
    if (yr && !readNumber(yr, &y)) return fail(reason, "bad YResolution");
    // When only one axis is given, it sets both. With neither, both keep the default chosen above.
    if (xr && !yr) y = x;
    if (yr && !xr) x = y;
    if (x != y) return fail(reason, "different x and y resolutions");
    if (std::find(device.resolutions.begin(), device.resolutions.end(), x) == device.resolutions.end())
        return fail(reason, "resolution not offered");
    result.resolution = x;

    // Without a ColorMode element, the order keeps the mode that ScanOrder starts with.
    if (pugi::xml_node mode = findLocal(root, "ColorMode")) {
        std::string m = trimmed(mode.child_value());
        if (m == "RGB24") result.mode = ColourMode::Rgb24;
        else if (m == "Grayscale8") result.mode = ColourMode::Grey8;
        else return fail(reason, "colour mode not offered");
    }

    // The newer element wins when a client sends both.
    pugi::xml_node format = findLocal(root, "DocumentFormatExt");
    // The plain DocumentFormat element is read only when DocumentFormatExt is absent.
    if (!format) format = findLocal(root, "DocumentFormat");
    if (format) {
        std::string f = trimmed(format.child_value());
        if (f == "image/jpeg") result.format = DocumentFormat::Jpeg;
        else if (f == "image/png") result.format = DocumentFormat::Png;
        else if (f == "application/pdf") result.format = DocumentFormat::Pdf;
        else return fail(reason, "document format not offered");
    }
    // A region that passes the size check can still round to zero pixels at a low resolution. For
    // example, a width of 3 units at 75 dpi gives 3*75/300 = 0.
    if (orderPixelsPerLine(result) == 0 || orderLines(result) == 0)
        return fail(reason, "scan region too small");
    *order = result;
    return true;
}

std::string capabilitiesXml(const DeviceDescription &device, const std::string &adminUri) {
    pugi::xml_document doc;
    pugi::xml_node root = addRoot(doc, "scan:ScannerCapabilities");
    addText(root, "pwg:MakeAndModel", device.make + " " + device.model);
    // The serial number is the first eight characters of the UUID.
    addText(root, "pwg:SerialNumber", device.uuid.substr(0, 8));
    addText(root, "scan:Manufacturer", device.make);
    addText(root, "scan:UUID", device.uuid);
    addText(root, "scan:AdminURI", adminUri);
    addText(root, "scan:FirmwareVersion", device.version);
    pugi::xml_node caps = root.append_child("scan:Platen").append_child("scan:PlatenInputCaps");
    addNumber(caps, "scan:MinWidth", MIN_AREA_SIDE);
    addNumber(caps, "scan:MaxWidth", device.platenWidth);
    addNumber(caps, "scan:MinHeight", MIN_AREA_SIDE);
    addNumber(caps, "scan:MaxHeight", device.platenHeight);
    // One region at most, matching the check in parseScanSettings.
    addNumber(caps, "scan:MaxScanRegions", 1);
    pugi::xml_node profile = caps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
    pugi::xml_node modes = profile.append_child("scan:ColorModes");
    addText(modes, "scan:ColorMode", "Grayscale8");
    addText(modes, "scan:ColorMode", "RGB24");
    pugi::xml_node formats = profile.append_child("scan:DocumentFormats");
    // Each format is listed under both element names, and parseScanSettings accepts either one.
    for (DocumentFormat f : {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf}) {
        addText(formats, "pwg:DocumentFormat", formatMimeType(f));
        addText(formats, "scan:DocumentFormatExt", formatMimeType(f));
    }
    pugi::xml_node discrete =
        profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
    for (uint16_t r : device.resolutions) {
        pugi::xml_node d = discrete.append_child("scan:DiscreteResolution");
        addNumber(d, "scan:XResolution", r);
        addNumber(d, "scan:YResolution", r);
    }
    addText(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "sRGB");
    pugi::xml_node intents = caps.append_child("scan:SupportedIntents");
    // These intents are only advertised here; parseScanSettings never reads an Intent.
    for (const char *i : {"Document", "Photo", "Preview", "TextAndGraphic"}) addText(intents, "scan:Intent", i);
    addNumber(caps, "scan:MaxOpticalXResolution", device.maxOpticalResolution);
    addNumber(caps, "scan:MaxOpticalYResolution", device.maxOpticalResolution);
    return documentText(doc);
}

const char *jobStateName(JobState state) {
    switch (state) {
    case JobState::Pending: return "Pending";
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
    }
    // A value outside the enumerators is reported as Aborted.
    return "Aborted";
}

std::string statusXml(bool busy, const std::vector<JobSummary> &jobs) {
    pugi::xml_document doc;
    pugi::xml_node root = addRoot(doc, "scan:ScannerStatus");
    // Binds the dz prefix for the progress element written into each job.
    root.append_attribute("xmlns:dz") = NS_OWN;
    addText(root, "pwg:State", busy ? "Processing" : "Idle");
    pugi::xml_node list = root.append_child("scan:Jobs");
    for (const JobSummary &j : jobs) {
        pugi::xml_node info = list.append_child("scan:JobInfo");
        addText(info, "pwg:JobUri", "/eSCL/ScanJobs/" + j.uuid);
        addText(info, "pwg:JobUuid", j.uuid);
        addNumber(info, "scan:Age", j.ageSeconds);
        addNumber(info, "pwg:ImagesCompleted", j.imagesCompleted);
        addNumber(info, "pwg:ImagesToTransfer", j.imagesToTransfer);
        addText(info, "pwg:JobState", jobStateName(j.state));
        // Each job carries exactly one state reason, its `reason` text.
        addText(info.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", j.reason);
        addNumber(info, "dz:Progress", j.percent);
    }
    return documentText(doc);
}

}  // namespace scand
