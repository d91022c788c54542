// The scan server's documents: scan settings as clients write them (prefixes,
// missing elements, bad and hostile input) read into orders or refused with a
// reason, and capabilities and status that parse back to what was offered.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "tools/scand/escl_xml.h"

namespace {

using scand::ColourMode;
using scand::DocumentFormat;

// A fixed device that every test parses against. Its glass is 2552 by 3508 in the same units as
// region() uses, so a document with no region becomes an order for the whole glass.
scand::DeviceDescription device() {
    scand::DeviceDescription d;
    d.make = "RUVUR";
    d.model = "DE-41729V";
    d.version = "1.12";
    d.uuid = "01234567-89ab-4cde-8f01-23456789abcd";
    // These bounds decide the edge cases. 2533 + 19 = 2552 fits exactly. 2000 + 553 = 2553 and
    // 3000 + 509 = 3509 each go one unit past the glass and are refused.
    d.platenWidth = 2552;
    d.platenHeight = 3508;
    d.maxOpticalResolution = 600;
    // Only these values are accepted. 250 is missing, so it is refused, and 1200 is both missing
    // and above the 600 maximum. The 300 default is in the list.
    d.resolutions = {75, 100, 150, 200, 300, 400, 600};
    return d;
}

// A settings document with the given inner elements, under the prefixes most
// clients bind.
std::string settings(const std::string &inner) {
    // The Version element always comes first and the caller's elements follow it. settings("") is
    // therefore a document with no scan elements at all, which the parser reads as all defaults.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>" +
           inner + "</scan:ScanSettings>";
}

// The units element always says three-hundredths of an inch. Numbers go in through std::to_string
// unchanged, so the parser sees the literal text "-5" or "70000" and must refuse it itself.
std::string region(int x, int y, int w, int h) {
    return "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
           "</pwg:ContentRegionUnits><pwg:XOffset>" + std::to_string(x) + "</pwg:XOffset><pwg:YOffset>" +
           std::to_string(y) + "</pwg:YOffset><pwg:Width>" + std::to_string(w) + "</pwg:Width><pwg:Height>" +
           std::to_string(h) + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

// One accepted case: a label for SCOPED_TRACE, the document text, and the order that parsing must
// produce.
struct Accepted {
    const char *name;
    std::string text;
    scand::ScanOrder expected;
};

// The parameters are uint16_t, so every expected coordinate and resolution here stays below 65536.
scand::ScanOrder order(uint16_t l, uint16_t t, uint16_t w, uint16_t h, uint16_t r, ColourMode m, DocumentFormat f) {
    scand::ScanOrder o;
    o.left = l; o.top = t; o.width = w; o.height = h; o.resolution = r; o.mode = m; o.format = f;
    return o;
}

// The defaults traced through the first case: no region gives 0, 0, 2552, 3508; no resolution
// gives 300; no mode gives Rgb24; and no format gives Jpeg.
TEST(EsclSettings, AcceptedDocumentsGiveTheOrderAsked) {
    // Three rules show in these cases. Prefixes are free as long as the namespace URI is the eSCL
    // one. Values are trimmed of surrounding whitespace. DocumentFormatExt overrides
    // DocumentFormat. An X resolution alone also sets Y, so no mismatch is reported.
    const Accepted cases[] = {
        {"everything missing: whole glass, 300 dpi, colour JPEG", settings(""),
         order(0, 0, 2552, 3508, 300, ColourMode::Rgb24, DocumentFormat::Jpeg)},
        {"a region, grey PNG at 150",
         settings(region(100, 200, 850, 1100) + "<pwg:InputSource>Platen</pwg:InputSource>"
                  "<scan:ColorMode>Grayscale8</scan:ColorMode><pwg:DocumentFormat>image/png</pwg:DocumentFormat>"
                  "<scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>"),
         order(100, 200, 850, 1100, 150, ColourMode::Grey8, DocumentFormat::Png)},
        {"the region touching both far edges", settings(region(2552 - 19, 3508 - 19, 19, 19)),
         order(2533, 3489, 19, 19, 300, ColourMode::Rgb24, DocumentFormat::Jpeg)},
        {"the newer format element wins",
         settings("<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
                  "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"),
         order(0, 0, 2552, 3508, 300, ColourMode::Rgb24, DocumentFormat::Pdf)},
        {"other prefixes, whitespace around values",
         "<s:ScanSettings xmlns:s=\"http://schemas.hp.com/imaging/escl/2011/05/03\" xmlns:p=\"x\">"
         "<s:XResolution> 600 </s:XResolution><s:ColorMode>\nRGB24\n</s:ColorMode></s:ScanSettings>",
         order(0, 0, 2552, 3508, 600, ColourMode::Rgb24, DocumentFormat::Jpeg)},
        {"only x given: y follows", settings("<scan:XResolution>75</scan:XResolution>"),
         order(0, 0, 2552, 3508, 75, ColourMode::Rgb24, DocumentFormat::Jpeg)},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(c.name);
        scand::ScanOrder got;
        std::string reason;
        // ASSERT ends the test at the first refusal and prints the parser's reason.
        ASSERT_TRUE(scand::parseScanSettings(c.text, device(), &got, &reason)) << reason;
        // Each field is compared on its own line, so a failure names the field that differs.
        EXPECT_EQ(got.left, c.expected.left);
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.resolution, c.expected.resolution);
        EXPECT_EQ(got.mode, c.expected.mode);
        EXPECT_EQ(got.format, c.expected.format);
    }
}

// reasonPart only has to appear somewhere in the reason text; the rest of the message may change
// freely.
struct Refused {
    const char *name;
    std::string text;
    const char *reasonPart;
};

TEST(EsclSettings, RefusedDocumentsLeaveTheOrderAlone) {
    // The document is valid apart from 70 KiB of whitespace, so its refusal can only come from its
    // length.
    const std::string huge = settings(std::string(70 * 1024, ' '));
    // Width 18 is refused while the accepted 19 passes. The entity case would expand b to 80
    // letters if expanded, but the expected reason is the colour mode, so the reference is never
    // turned into a known mode.
    const Refused cases[] = {
        {"not XML", "this is not xml", "malformed"},
        {"unclosed element", settings("<scan:ColorMode>RGB24"), "malformed"},
        {"empty body", "", "malformed"},
        {"another document", "<scan:ScannerStatus xmlns:scan=\"x\"/>", "not a ScanSettings"},
        {"too large", huge, "too large"},
        {"past the right edge", settings(region(2000, 0, 553, 100)), "outside the glass"},
        {"past the bottom", settings(region(0, 3000, 100, 509)), "outside the glass"},
        {"too narrow", settings(region(0, 0, 18, 100)), "too small"},
        {"zero height", settings(region(0, 0, 100, 0)), "too small"},
        {"negative offset", settings(region(-5, 0, 100, 100)), "bad XOffset"},
        {"offset beyond 16 bits", settings(region(70000, 0, 100, 100)), "bad XOffset"},
        {"resolution not offered", settings("<scan:XResolution>250</scan:XResolution>"), "not offered"},
        {"resolution above the sensor", settings("<scan:XResolution>1200</scan:XResolution>"), "not offered"},
        {"x and y differ", settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>600</scan:YResolution>"),
         "different"},
        {"resolution not a number", settings("<scan:XResolution>3e2</scan:XResolution>"), "bad XResolution"},
        {"unknown colour mode", settings("<scan:ColorMode>CMYK32</scan:ColorMode>"), "colour mode"},
        {"line art not offered", settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"), "colour mode"},
        {"unknown format", settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"), "format"},
        {"feeder source", settings("<pwg:InputSource>Feeder</pwg:InputSource>"), "input source"},
        {"two regions",
         settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>"
                  "</pwg:ScanRegion><pwg:ScanRegion><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>"
                  "</pwg:ScanRegion></pwg:ScanRegions>"),
         "more than one"},
        {"millimetre units",
         settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:Millimeters"
                  "</pwg:ContentRegionUnits><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>"
                  "</pwg:ScanRegion></pwg:ScanRegions>"),
         "units"},
        {"a region wrapped in another element",
         settings("<pwg:ScanRegions><pwg:Group><pwg:ScanRegion><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>"
                  "</pwg:ScanRegion></pwg:Group></pwg:ScanRegions>"),
         "outside ScanRegions"},
        {"a region without ScanRegions",
         settings("<pwg:ScanRegion><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height></pwg:ScanRegion>"),
         "outside ScanRegions"},
        {"a second region wrapped beside the first",
         settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>"
                  "</pwg:ScanRegion><x><pwg:ScanRegion><pwg:Width>200</pwg:Width><pwg:Height>200</pwg:Height>"
                  "</pwg:ScanRegion></x></pwg:ScanRegions>"),
         "outside ScanRegions"},
        {"region without a width",
         settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>100</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"),
         "without Width"},
        {"entity expansion is not performed",
         "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
             settings("<scan:ColorMode>&b;</scan:ColorMode>"),
         "colour mode"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        // Every field starts at a sentinel that no default matches. A refused parse that wrote
        // anything to the order would show up in the three fields checked below.
        scand::ScanOrder got = order(1, 2, 3, 4, 5, ColourMode::Grey8, DocumentFormat::Png);
        std::string reason;
        EXPECT_FALSE(scand::parseScanSettings(c.text, device(), &got, &reason));
        // npos means the expected fragment is missing from the reason.
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
        EXPECT_EQ(got.left, 1);
        EXPECT_EQ(got.resolution, 5);
        EXPECT_EQ(got.format, DocumentFormat::Png);
    }
}

// This collects the first text child of each XPath match, in document order. pugixml's XPath
// compares element names as plain strings, prefix included, so these queries depend on the
// generator's exact prefixes (scan:, pwg:, dz:).
std::vector<std::string> texts(const pugi::xml_document &doc, const char *xpath) {
    std::vector<std::string> out;
    for (const pugi::xpath_node &n : doc.select_nodes(xpath)) out.push_back(n.node().child_value());
    return out;
}

// Built with a placeholder base URL. MakeAndModel joins make and model with one space, and
// resolutions come out in the device's own order. Only Grayscale8 and RGB24 are offered, which
// matches the refusal of BlackAndWhite1.
TEST(EsclDocuments, CapabilitiesOfferWhatTheDeviceDescribes) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(scand::capabilitiesXml(device(), "http://h/").c_str()));
    EXPECT_EQ(texts(doc, "/scan:ScannerCapabilities/pwg:MakeAndModel"), std::vector<std::string>{"RUVUR DE-41729V"});
    EXPECT_EQ(texts(doc, "//scan:PlatenInputCaps/scan:MaxWidth"), std::vector<std::string>{"2552"});
    EXPECT_EQ(texts(doc, "//scan:PlatenInputCaps/scan:MaxHeight"), std::vector<std::string>{"3508"});
    EXPECT_EQ(texts(doc, "//scan:ColorMode"), (std::vector<std::string>{"Grayscale8", "RGB24"}));
    EXPECT_EQ(texts(doc, "//scan:DiscreteResolution/scan:XResolution"),
              (std::vector<std::string>{"75", "100", "150", "200", "300", "400", "600"}));
    EXPECT_EQ(texts(doc, "//scan:DocumentFormatExt"),
              (std::vector<std::string>{"image/jpeg", "image/png", "application/pdf"}));
    EXPECT_EQ(texts(doc, "//scan:FirmwareVersion"), std::vector<std::string>{"1.12"});
    // Because XPath matched the prefix only as text, this line ties the scan prefix to the eSCL
    // namespace URI.
    EXPECT_EQ(doc.document_element().attribute("xmlns:scan").value(),
              std::string("http://schemas.hp.com/imaging/escl/2011/05/03"));
}

// The first field becomes the end of the job URI, the second the JobState, and the last the
// dz:Progress value. The remaining fields are not checked here.
TEST(EsclDocuments, StatusListsJobsWithTheirState) {
    scand::JobSummary running{"u1", scand::JobState::Processing, "JobScanning", 3, 0, 1, 42};
    scand::JobSummary done{"u2", scand::JobState::Aborted, "AbortedBySystem", 9, 0, 0, 10};
    pugi::xml_document doc;
    // A true first argument makes the scanner State read Processing. Jobs are listed in the order
    // given, finished ones included.
    ASSERT_TRUE(doc.load_string(scand::statusXml(true, {running, done}).c_str()));
    EXPECT_EQ(texts(doc, "/scan:ScannerStatus/pwg:State"), std::vector<std::string>{"Processing"});
    EXPECT_EQ(texts(doc, "//scan:JobInfo/pwg:JobUri"),
              (std::vector<std::string>{"/eSCL/ScanJobs/u1", "/eSCL/ScanJobs/u2"}));
    EXPECT_EQ(texts(doc, "//scan:JobInfo/pwg:JobState"), (std::vector<std::string>{"Processing", "Aborted"}));
    EXPECT_EQ(texts(doc, "//scan:JobInfo/dz:Progress"), (std::vector<std::string>{"42", "10"}));
    pugi::xml_document idle;
    // With false and no jobs, the State is Idle and not a single JobInfo element is written.
    ASSERT_TRUE(idle.load_string(scand::statusXml(false, {}).c_str()));
    EXPECT_EQ(texts(idle, "/scan:ScannerStatus/pwg:State"), std::vector<std::string>{"Idle"});
    EXPECT_TRUE(texts(idle, "//scan:JobInfo").empty());
}

}  // namespace
