// Scan requests and the do418z-scan command line: millimetres, modes and
// areas into the driver's record and the delivered image's shape, checked
// against the capability record the driver reports; options, batch names
// and gamma files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/frontend/error_text.h"
#include "tools/frontend/scan_request.h"
#include "tools/scan/scan_options.h"

using namespace frontend;

namespace {

// The limits every DO418Z reports (GetScannerAbilityEx).
CapabilityRecordEx capability() {
    // The glass the tests expect is 20416 by 28064 units of 1/2400 inch, which is maxWidth and
    // maxLength times 8 (2552 × 8, 3508 × 8). That is about 216.07 by 297.01 mm. The resolution
    // limits of 600 across and 1200 down are the ones the refusal tests run into.
    CapabilityRecordEx record{};
    record.maxWidth = 2552;
    record.maxLength = 3508;
    record.maxWidthSource1 = 2552;
    record.maxLengthSource1 = 4200;
    record.maxXResolution = 600;
    record.maxYResolution = 1200;
    record.maxXResolutionColour = 600;
    record.maxYResolutionColour = 1200;
    return record;
}

// parseMillimetres turns a decimal text into micrometres. The cases show at most three decimals,
// digits only (no sign or unit), a leading dot allowed but a lone dot refused, and 10001 refused
// while 215.9 passes.
TEST(ScanRequest, MillimetreTexts) {
    struct Case {
        const char *text;
        bool ok;
        int32_t um;
    };
    const Case cases[] = {{"0", true, 0},         {"12", true, 12000},   {"12.5", true, 12500},
                          {"0.125", true, 125},   {"215.9", true, 215900}, {".5", true, 500},
                          {"1.2345", false, 0},   {"", false, 0},        {"-3", false, 0},
                          {"3mm", false, 0},      {".", false, 0},       {"10001", false, 0}};
    for (const Case &c : cases) {
        // Starts at -1 so a parse that succeeds without writing is caught; the value is compared
        // only when the text is accepted.
        int32_t um = -1;
        EXPECT_EQ(parseMillimetres(c.text, &um), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(um, c.um) << c.text;
        }
    }
}

// Each row traces one request through buildScanParameters: the mode's codes in the driver's
// record, the pixels and 1/2400-inch width asked of the driver, and the shape of the image the
// program keeps.
TEST(ScanRequest, RecordAndShapeForEachMode) {
    struct Case {
        ScanMode mode;
        uint32_t xDpi, yDpi;
        int32_t widthUm, heightUm;
        // The expected codes are imageMode 4 colour, 2 grey, 0 lineart and 1 halftone or
        // diffusion. halftoneSelect is 1 for halftone and 2 for diffusion, 0 otherwise.
        uint8_t imageMode, bits, halftoneSelect;
        uint32_t width, height, bytesPerLine;
        uint32_t scanPixels;   // pixels per line asked of the driver
        uint16_t scanWidth;    // area width in 1/2400 inch asked of the driver
    };
    // Pixel counts drop the fraction: 13 mm at 75 dpi is 38.39 pixels, so 38, and 10 mm gives 29.5
    // lines, so 29. 1-bit widths round up to a multiple of 8, and each pixel is 2400/dpi units, so
    // 300 halftone pixels become 304 × 8 = 2432 units. Bytes per line round up: 300 bits need 38
    // bytes.
    const Case cases[] = {
        // A letter page at 300 dpi: 20400 x 26400 units of 1/2400 inch.
        {ScanMode::Color, 300, 300, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 4, 24, 0, 2550, 3300, 7650, 2550, 20400},
        {ScanMode::Gray, 150, 150, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 2, 8, 0, 1275, 1650, 1275, 1275, 20400},
        // 1-bit images have the width of the others: 2552 pixels scanned
        // over 20416 units, 2550 kept.
        {ScanMode::Lineart, 300, 300, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 0, 1, 0, 2550, 3300, 319, 2552, 20416},
        {ScanMode::Halftone, 300, 600, 25400, 25400, 1, 1, 1, 300, 600, 38, 304, 2432},
        {ScanMode::Diffusion, 100, 100, 25400, 50800, 1, 1, 2, 100, 200, 13, 104, 2496},
        // 13 mm at 75 dpi: 38 pixels in every mode (40 scanned over 1280 units).
        {ScanMode::Lineart, 75, 75, 13000, 10000, 0, 1, 0, 38, 29, 5, 40, 1280},
        {ScanMode::Gray, 75, 75, 13000, 10000, 2, 8, 0, 38, 29, 38, 38, 1228},
        // A multiple of 8 is scanned as it is.
        {ScanMode::Lineart, 100, 100, 24384, 25400, 0, 1, 0, 96, 100, 12, 96, 2304},
        // Separate resolutions, 1200 dpi vertically.
        {ScanMode::Color, 600, 1200, 10000, 10000, 4, 24, 0, 236, 472, 708, 236, 945},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(scanModeName(c.mode)) + " " + std::to_string(c.xDpi) + " " +
                     std::to_string(c.widthUm));
        ScanRequest request;
        request.mode = c.mode;
        request.xDpi = c.xDpi;
        request.yDpi = c.yDpi;
        request.widthUm = c.widthUm;
        request.heightUm = c.heightUm;
        ScanParameters p;
        ImageShape shape;
        std::string message;
        // The capability record is passed on every call, so limits and glass size come only from
        // it.
        ASSERT_TRUE(buildScanParameters(request, capability(), &p, &shape, &message)) << message;
        EXPECT_EQ(p.imageMode, c.imageMode);
        EXPECT_EQ(p.bitsPerPixel, c.bits);
        EXPECT_EQ(p.halftoneSelect, c.halftoneSelect);
        // A plain request carries only the unit flag; the preview test shows the extra flags that
        // a preview adds.
        EXPECT_EQ(p.scanFlags, SP_UNITS_2400);
        EXPECT_EQ(p.source, 0);
        EXPECT_EQ(p.pixelsPerLine, c.scanPixels);
        EXPECT_EQ(p.width, c.scanWidth);
        EXPECT_EQ(p.left, 0);
        // The driver is asked for exactly the image's line count, so no lines are cut vertically.
        EXPECT_EQ(p.lineCount, c.height);
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.height, c.height);
        EXPECT_EQ(shape.bytesPerLine, c.bytesPerLine);
        // For 1-bit modes the driver delivers whole scanned lines, 2552 / 8 = 319 bytes for
        // lineart at 300 dpi. Deeper modes deliver the kept bytes per line.
        EXPECT_EQ(shape.deliveredBytesPerLine(), c.bits == 1 ? c.scanPixels / 8 : c.bytesPerLine);
        EXPECT_EQ(shape.channels, c.mode == ScanMode::Color ? 3 : 1);
        EXPECT_EQ(shape.xDpi, c.xDpi);
        EXPECT_EQ(shape.yDpi, c.yDpi);
    }
}

// Where the widened 1-bit area would pass the glass's right edge it keeps
// that edge and skips pixels at the start of each line; where even the whole
// glass cannot hold the next multiple of 8, the pixels past the multiple
// below are white.
TEST(ScanRequest, OneBitAreasAtTheGlassEdge) {
    // Each row is a lineart request whose widened scan would pass 20416 units.
    struct Case {
        const char *what;
        int32_t leftUm, widthUm;
        uint32_t xDpi;
        uint16_t left, width, scanPixels;
        // skip is the number of scanned pixels dropped at each line's start, and taken is the
        // number copied after them. Pixels past taken stay white. A taken of 0 is what the test
        // expects when the scanned line already has the image's width.
        uint32_t imageWidth, skip, taken;
    };
    const Case cases[] = {
        // 13 mm (1228 units) from 19178, 10 units before the edge (20416):
        // 40 pixels need 1280 units, so the area starts at 19136 and the
        // 42 units before the asked edge are 1 pixel (of 32 units) to skip.
        {"at the edge", 202968, 13000, 75, 19136, 1280, 40, 38, 1, 38},
        // From 150 mm (14173) to the edge: 6243 units, 195 pixels; 200
        // need 6400 units from 14016, and 157 units are 4.9 pixels: 5.
        {"to the edge", 150000, TO_GLASS_EDGE, 75, 14016, 6400, 200, 195, 5, 195},
        // The whole glass at 75 dpi: 638 pixels; 640 do not fit, 632 are
        // scanned and 6 stay white.
        {"whole glass", 0, TO_GLASS_EDGE, 75, 0, 20224, 632, 638, 0, 632},
        // The whole glass at 300 dpi is 2552 pixels: nothing to round.
        {"whole glass at 300", 0, TO_GLASS_EDGE, 300, 0, 20416, 2552, 2552, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScanRequest request;
        request.mode = ScanMode::Lineart;
        request.xDpi = request.yDpi = c.xDpi;
        request.leftUm = c.leftUm;
        request.widthUm = c.widthUm;
        request.heightUm = 10000;
        ScanParameters p;
        ImageShape shape;
        std::string message;
        ASSERT_TRUE(buildScanParameters(request, capability(), &p, &shape, &message)) << message;
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(p.width, c.width);
        // This is the invariant for every row: the area asked of the driver ends on the glass or
        // before it.
        EXPECT_LE(p.left + p.width, 20416);
        EXPECT_EQ(p.pixelsPerLine, c.scanPixels);
        EXPECT_EQ(shape.width, c.imageWidth);
        EXPECT_EQ(shape.scanSkip, c.skip);
        EXPECT_EQ(shape.scanPixels, c.taken);
    }
}

// fitBilevelLine copies bits skip .. skip+taken−1 of a delivered line to the front of the image
// line and clears the rest. Clear bits are white.
TEST(ScanRequest, FittingADeliveredOneBitLine) {
    // 24 delivered pixels, alternating bytes; the image is 13 pixels wide.
    const uint8_t delivered[3] = {0xF0, 0x0F, 0xAA};
    struct Case {
        uint32_t skip, taken;
        uint8_t first, second;
    };
    const Case cases[] = {
        {0, 13, 0xF0, 0x08},   // the first 13 pixels, the padding bits clear
        {3, 13, 0x80, 0x78},   // 3 pixels skipped: bits 3..15 moved to the front
        {0, 8, 0xF0, 0x00},    // 8 scanned, 5 white
        {5, 10, 0x01, 0xC0},   // bits 5..14, then white
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.taken));
        ImageShape shape;
        shape.width = 13;
        shape.bitsPerSample = 1;
        shape.bytesPerLine = 2;
        shape.scanBytesPerLine = 3;
        shape.scanSkip = c.skip;
        shape.scanPixels = c.taken;
        // The line is filled with 0x55 first, so every bit the function leaves unwritten shows up
        // as a mismatch.
        uint8_t line[2] = {0x55, 0x55};
        fitBilevelLine(shape, delivered, line);
        EXPECT_EQ(line[0], c.first);
        EXPECT_EQ(line[1], c.second);
    }
}

// With TO_GLASS_EDGE the width or height runs from the given edge to the glass's end. An explicit
// width is kept as asked.
TEST(ScanRequest, TheDefaultAreaIsTheWholeGlass) {
    struct Case {
        const char *what;
        int32_t leftUm, topUm, widthUm, heightUm;
        uint16_t width, height;   // 1/2400 inch
    };
    // 50 mm is 4724.4 units and rounds to 4724; 100 mm is 9448.8 and rounds to 9449.
    const Case cases[] = {
        {"default", 0, 0, TO_GLASS_EDGE, TO_GLASS_EDGE, 20416, 28064},
        // A left or top edge alone takes what remains: 100 mm is 9449 units.
        {"left alone", 100000, 0, TO_GLASS_EDGE, TO_GLASS_EDGE, 20416 - 9449, 28064},
        {"top alone", 0, 100000, TO_GLASS_EDGE, TO_GLASS_EDGE, 20416, 28064 - 9449},
        {"width given", 100000, 0, 50000, TO_GLASS_EDGE, 4724, 28064},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScanRequest request;
        request.leftUm = c.leftUm;
        request.topUm = c.topUm;
        request.widthUm = c.widthUm;
        request.heightUm = c.heightUm;
        ScanParameters p;
        ImageShape shape;
        std::string message;
        ASSERT_TRUE(buildScanParameters(request, capability(), &p, &shape, &message)) << message;
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.left + p.width <= 20416, true);
        EXPECT_EQ(p.top + p.height <= 28064, true);
    }
    // An edge beyond the glass leaves nothing to scan.
    ScanRequest beyond;
    // 220 mm is past the glass's 216.07 mm, so nothing remains to the edge and the request is
    // refused.
    beyond.leftUm = 220000;
    ScanParameters p;
    ImageShape shape;
    std::string message;
    EXPECT_FALSE(buildScanParameters(beyond, capability(), &p, &shape, &message));
    EXPECT_NE(message.find("beyond the glass"), std::string::npos) << message;
}

TEST(ScanRequest, AreaAndPreviewInTheRecord) {
    ScanRequest request;
    request.leftUm = 10000;   // 944.88 units: rounds to 945
    request.topUm = 25400;    // one inch
    request.widthUm = 50800;
    request.heightUm = 25400;
    request.preview = true;
    ScanParameters p;
    ImageShape shape;
    std::string message;
    ASSERT_TRUE(buildScanParameters(request, capability(), &p, &shape, &message));
    EXPECT_EQ(p.left, 945);
    EXPECT_EQ(p.top, 2400);
    EXPECT_EQ(p.width, 4800);
    EXPECT_EQ(p.height, 2400);
    // preview adds SP_EXTENDED and SP_PREVIEW on top of the unit flag.
    EXPECT_EQ(p.scanFlags, SP_UNITS_2400 | SP_EXTENDED | SP_PREVIEW);
}

TEST(ScanRequest, RefusedRequestsSayWhy) {
    struct Case {
        const char *what;
        ScanRequest request;
        const char *message;
    };
    // Builds a default request and applies one change, so each row differs from the defaults in a
    // single way.
    auto make = [](auto change) {
        ScanRequest r;
        change(r);
        return r;
    };
    // Limits traced: 216.1 mm and 1 + 215.9 mm pass the glass's 216.07 mm width, and 298 mm passes
    // its 297.01 mm length. 50 µm of lineart at 300 dpi is 0.59 pixel, which is less than one.
    const Case cases[] = {
        {"wider than the glass", make([](ScanRequest &r) { r.widthUm = 216100; }), "larger than the glass"},
        {"right edge beyond", make([](ScanRequest &r) { r.leftUm = 1000; r.widthUm = LETTER_WIDTH_UM; }),
         "larger than the glass"},
        {"longer than the glass", make([](ScanRequest &r) { r.heightUm = 298000; }), "larger than the glass"},
        {"empty", make([](ScanRequest &r) { r.widthUm = 0; }), "empty"},
        {"x too fine", make([](ScanRequest &r) { r.xDpi = 1200; }), "horizontal resolution 1200"},
        {"y too fine", make([](ScanRequest &r) { r.yDpi = 2400; }), "vertical resolution 2400"},
        {"too coarse", make([](ScanRequest &r) { r.xDpi = 10; }), "out of range"},
        {"below a pixel", make([](ScanRequest &r) { r.mode = ScanMode::Lineart; r.widthUm = 50; }), "smaller than one pixel"},
    };
    for (const Case &c : cases) {
        ScanParameters p;
        ImageShape shape;
        std::string message;
        EXPECT_FALSE(buildScanParameters(c.request, capability(), &p, &shape, &message)) << c.what;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
    // The whole glass itself is allowed.
    ScanRequest whole;
    // 216067 µm is 20415.9 units and 297011 µm is 28063.97, so both round up to the glass itself
    // and are allowed.
    whole.widthUm = 216067;
    whole.heightUm = 297011;
    ScanParameters p;
    ImageShape shape;
    std::string message;
    EXPECT_TRUE(buildScanParameters(whole, capability(), &p, &shape, &message)) << message;
    EXPECT_EQ(p.width, 20416);
    EXPECT_EQ(p.height, 28064);
}

// errorText formats a code as its name, the number in brackets, then a sentence. errorName gives
// "unknown error" for a code it does not know, such as 99.
TEST(ErrorText, NamesAndSentences) {
    EXPECT_EQ(errorText(176), "ERR_HOME_TIMEOUT (176): the carriage did not return home");
    EXPECT_EQ(std::string(errorName(155)), "ERR_DEVICE_IO");
    EXPECT_EQ(std::string(errorName(99)), "unknown error");
    // Every code in this list has a name beginning with ERR_.
    for (uint32_t code : {7u, 150u, 151u, 152u, 155u, 173u, 174u, 175u, 176u, 177u, 251u})
        EXPECT_EQ(std::string(errorName(code)).rfind("ERR_", 0), 0u) << code;
}

// The vector is taken by value, so inserting the program name as argv[0] leaves the caller's list
// untouched.
bool parse(std::vector<const char *> words, CommandLine *line, std::string *error) {
    words.insert(words.begin(), "do418z-scan");
    // const_cast is needed because parseCommandLine takes char ** while the words are string
    // literals.
    return parseCommandLine(static_cast<int>(words.size()), const_cast<char **>(words.data()), line, error);
}

TEST(CommandLineOptions, Accepted) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parse({"-L"}, &line, &error));
    EXPECT_TRUE(line.listDevices);

    // Millimetre values go through the same parser as above, so "20.5" becomes 20500 µm. A single
    // --resolution sets both axes.
    ASSERT_TRUE(parse({"--simulate", "page.png", "--mode", "gray", "--resolution=150", "-l", "10", "-t", "20.5",
                       "-x", "100", "-y", "50", "-o", "out.TIF", "-p", "-v", "--calibrate", "--wait-for-button",
                       "-d", "3", "--preview"},
                      &line, &error))
        << error;
    EXPECT_TRUE(line.simulate);
    EXPECT_EQ(line.simulateDocument, "page.png");
    EXPECT_EQ(line.request.mode, ScanMode::Gray);
    EXPECT_EQ(line.request.xDpi, 150u);
    EXPECT_EQ(line.request.yDpi, 150u);
    EXPECT_EQ(line.request.leftUm, 10000);
    EXPECT_EQ(line.request.topUm, 20500);
    EXPECT_EQ(line.request.widthUm, 100000);
    EXPECT_EQ(line.request.heightUm, 50000);
    // The format follows the output name's extension regardless of case: out.TIF gives Tiff.
    EXPECT_EQ(line.format, ImageFormat::Tiff);
    EXPECT_TRUE(line.progress && line.verbose && line.calibrate && line.waitForButton && line.request.preview);
    EXPECT_EQ(line.device, 3);

    // --simulate without a document, separate resolutions, explicit format.
    ASSERT_TRUE(parse({"--simulate", "--x-resolution", "600", "--y-resolution", "1200", "--format", "jpeg",
                       "-o", "scan.bin"},
                      &line, &error))
        << error;
    EXPECT_TRUE(line.simulate);
    EXPECT_EQ(line.simulateDocument, "");
    EXPECT_EQ(line.request.xDpi, 600u);
    EXPECT_EQ(line.request.yDpi, 1200u);
    EXPECT_EQ(line.format, ImageFormat::Jpeg);

    // A batch with a PNG name needs %d in it, since "-o a.png" with a count of 2 is refused below.
    // A PDF batch is accepted without one.
    ASSERT_TRUE(parse({"--batch-count", "3", "-o", "page%d.png"}, &line, &error)) << error;
    EXPECT_EQ(line.batchCount, 3u);
    ASSERT_TRUE(parse({"--batch-count", "3", "-o", "all.pdf"}, &line, &error)) << error;
    // batchOutputName replaces every %d with the number, as "a%d-%d" shows.
    EXPECT_EQ(batchOutputName("page%d.png", 12), "page12.png");
    EXPECT_EQ(batchOutputName("a%d-%d", 2), "a2-2");
}

TEST(CommandLineOptions, Refused) {
    // The refusals cover an unknown option, a bad or missing value, a device of 127, an unknown
    // extension or format, a batch count of 0, a value after '=' on a short option, a document dpi
    // of 10 and an empty output name.
    const std::vector<std::vector<const char *>> cases = {
        {"--bogus"},           {"--mode", "sepia"},          {"--mode"},
        {"-d", "127"},         {"-d", "x"},                  {"--resolution", "abc"},
        {"-x", "-5"},          {"-o", "scan.gif"},           {"--format", "bmp"},
        {"--batch-count", "0"}, {"--batch-count", "2", "-o", "a.png"}, {"-p=1"},
        {"--document-dpi", "10"}, {"-o", ""},
    };
    for (const auto &words : cases) {
        CommandLine line;
        std::string error;
        EXPECT_FALSE(parse(words, &line, &error)) << words[0];
        EXPECT_FALSE(error.empty()) << words[0];
    }
}

// getopt_long's conventions: values after '=' or as the next word, bundled
// short options with their value attached, "--" ending the options; and the
// names and forms other scanning programs' users type.
TEST(CommandLineOptions, TheGnuWayAndFamiliarSpellings) {
    struct Case {
        std::vector<const char *> words;
        std::function<void(const CommandLine &)> check;
    };
    // Each row parses one command line and checks only the fields it names. Resolutions accept a
    // "dpi" suffix in either case.
    const Case cases[] = {
        {{"--resolution=150"}, [](const CommandLine &l) { EXPECT_EQ(l.request.xDpi, 150u); }},
        {{"--resolution", "150"}, [](const CommandLine &l) { EXPECT_EQ(l.request.yDpi, 150u); }},
        {{"--resolution", "300dpi"}, [](const CommandLine &l) { EXPECT_EQ(l.request.xDpi, 300u); }},
        {{"--x-resolution=600DPI", "--y-resolution", "1200dpi"},
         [](const CommandLine &l) {
             EXPECT_EQ(l.request.xDpi, 600u);
             EXPECT_EQ(l.request.yDpi, 1200u);
         }},
        {{"-x10", "-y", "20.5", "-l5", "-t", "7"},
         [](const CommandLine &l) {
             EXPECT_EQ(l.request.widthUm, 10000);
             EXPECT_EQ(l.request.heightUm, 20500);
             EXPECT_EQ(l.request.leftUm, 5000);
             EXPECT_EQ(l.request.topUm, 7000);
         }},
        {{"-pv"}, [](const CommandLine &l) { EXPECT_TRUE(l.progress && l.verbose); }},
        {{"-pvo", "a.png"},
         [](const CommandLine &l) {
             EXPECT_TRUE(l.progress && l.verbose);
             EXPECT_EQ(l.output, "a.png");
             EXPECT_EQ(l.format, ImageFormat::Png);
         }},
        {{"-oa.tif"}, [](const CommandLine &l) { EXPECT_EQ(l.output, "a.tif"); }},
        {{"--output=a.pdf"}, [](const CommandLine &l) { EXPECT_EQ(l.format, ImageFormat::Pdf); }},
        {{"-o", "-"},
         [](const CommandLine &l) {
             // "-o -" means standard output. output stays empty and the format falls to PNM
             // whatever the extension.
             EXPECT_EQ(l.output, "");
             EXPECT_EQ(l.format, ImageFormat::Pnm);
         }},
        {{"--simulate=page.png"}, [](const CommandLine &l) { EXPECT_EQ(l.simulateDocument, "page.png"); }},
        {{"--simulate", "page.png", "-v"},
         [](const CommandLine &l) {
             EXPECT_EQ(l.simulateDocument, "page.png");
             EXPECT_TRUE(l.verbose);
         }},
        {{"--simulate", "-v"},
         [](const CommandLine &l) {
             EXPECT_TRUE(l.simulate);
             EXPECT_EQ(l.simulateDocument, "");
             EXPECT_TRUE(l.verbose);
         }},
        {{"--simulate", "--", "-odd.png"}, [](const CommandLine &l) { EXPECT_EQ(l.simulateDocument, "-odd.png"); }},
        {{"-v", "--"}, [](const CommandLine &l) { EXPECT_TRUE(l.verbose); }},
        {{"--simulate"}, [](const CommandLine &l) { EXPECT_EQ(l.documentDpi, 0u); }},
        {{"--document-dpi=200"}, [](const CommandLine &l) { EXPECT_EQ(l.documentDpi, 200u); }},
        {{"-n"}, [](const CommandLine &l) { EXPECT_TRUE(l.dontScan); }},
        {{"--dont-scan"}, [](const CommandLine &l) { EXPECT_TRUE(l.dontScan); }},
        {{"-A"}, [](const CommandLine &l) { EXPECT_TRUE(l.allOptions); }},
        {{"--all-options"}, [](const CommandLine &l) { EXPECT_TRUE(l.allOptions); }},
        // A preview is a fast scan: 75 dpi unless a resolution is given.
        {{"--preview"},
         [](const CommandLine &l) {
             EXPECT_TRUE(l.request.preview);
             EXPECT_EQ(l.request.xDpi, 75u);
             EXPECT_EQ(l.request.yDpi, 75u);
         }},
        {{"--preview", "--resolution", "150"}, [](const CommandLine &l) { EXPECT_EQ(l.request.xDpi, 150u); }},
        {{"--preview", "--y-resolution", "100"},
         [](const CommandLine &l) {
             // Only the given axis changes; the other keeps the preview's 75 dpi.
             EXPECT_EQ(l.request.xDpi, 75u);
             EXPECT_EQ(l.request.yDpi, 100u);
         }},
        {{}, [](const CommandLine &l) {
             EXPECT_EQ(l.request.xDpi, 300u);
             EXPECT_EQ(l.request.widthUm, TO_GLASS_EDGE);
             EXPECT_EQ(l.request.heightUm, TO_GLASS_EDGE);
         }},
        {{"--batch-count", "2", "--format", "pdf"}, [](const CommandLine &l) { EXPECT_EQ(l.batchCount, 2u); }},
    };
    for (const Case &c : cases) {
        std::string text;
        for (const char *word : c.words) text += std::string(word) + " ";
        SCOPED_TRACE(text);
        CommandLine line;
        std::string error;
        ASSERT_TRUE(parse(c.words, &line, &error)) << error;
        c.check(line);
    }

    struct ModeName {
        const char *text;
        ScanMode mode;
    };
    // Mode names are matched without regard to case, and "colour" and "grey" are accepted too.
    const ModeName modes[] = {{"Color", ScanMode::Color},       {"colour", ScanMode::Color},
                              {"Gray", ScanMode::Gray},         {"grey", ScanMode::Gray},
                              {"GRAY", ScanMode::Gray},         {"Lineart", ScanMode::Lineart},
                              {"Halftone", ScanMode::Halftone}, {"Diffusion", ScanMode::Diffusion}};
    for (const ModeName &m : modes) {
        CommandLine line;
        std::string error;
        ASSERT_TRUE(parse({"--mode", m.text}, &line, &error)) << m.text << ": " << error;
        EXPECT_EQ(line.request.mode, m.mode) << m.text;
    }
}

// Each refusal is one line naming the option and what is wrong.
TEST(CommandLineOptions, RefusalsNameTheOption) {
    struct Case {
        std::vector<const char *> words;
        const char *message;
    };
    const Case cases[] = {
        {{"--help=1"}, "--help takes no value"},
        {{"-q"}, "unknown option -q"},
        {{"-pq"}, "unknown option -q"},
        {{"--colour-mode=x"}, "unknown option --colour-mode"},
        {{"-x"}, "missing value for -x"},
        {{"--mode"}, "missing value for --mode"},
        {{"page.png"}, "unexpected argument page.png"},
        {{"-v", "--", "a", "b"}, "unexpected argument a"},
        {{"--resolution", "300dpx"}, "bad resolution for --resolution: 300dpx"},
        {{"--mode=Sepia"}, "unknown mode"},
        {{"--document-dpi", "0"}, "--document-dpi"},
        // Several images cannot go to standard output: refused before scanning.
        {{"--batch-count", "2"}, "standard output"},
        {{"--batch-count", "2", "-o", "-", "--format", "png"}, "standard output"},
    };
    // Each message must appear in the error, and the error must stay on one line.
    for (const Case &c : cases) {
        CommandLine line;
        std::string error;
        EXPECT_FALSE(parse(c.words, &line, &error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// allOptionsText writes one line per option with its range from the capability record and its
// current value in brackets.
TEST(CommandLineOptions, AllOptionsOnePerLineWithTheirValues) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parse({"--mode", "Gray", "--resolution", "150dpi", "-l", "10", "-o", "a.png"}, &line, &error));
    std::string text = allOptionsText(line, capability());
    // With -l 10 and the width left to the glass edge, the current -x is 216.06 − 10 = 206.06 mm.
    // The y range reaches 1200 from maxYResolution while x stops at 600.
    for (const char *expected :
         {"--mode lineart|halftone|diffusion|gray|color [gray]\n", "--resolution 25..600dpi [150]\n",
          "--y-resolution 25..1200dpi [150]\n", "-l 0..216.06mm [10.00]\n", "-x 0..216.06mm [206.06]\n",
          "-y 0..297.01mm [297.01]\n", "--format pnm|png|tiff|jpeg|pdf [png]\n", "--preview yes|no [no]\n",
          "--batch-count 1..100000 [1]\n", "--output FILE|- [a.png]\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

// loadGammaFile fills 768 entries, which are three tables of 256, from a text of numbers.
TEST(GammaFile, TablesAndMistakes) {
    testing_support::TempDir dir;
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir.path + "/" + name) << text;
        return dir.path + "/" + name;
    };
    std::string one, three;
    // 256 numbers from 255 down to 0, sixteen to a line, behind a '#' comment line that the loader
    // skips.
    for (int i = 0; i < 256; ++i) one += std::to_string(255 - i) + (i % 16 == 15 ? "\n" : " ");
    // 768 numbers, each i/3, so the entry at 300 holds 100.
    for (int i = 0; i < 768; ++i) three += std::to_string(i / 3) + " ";
    uint8_t tables[768];
    std::string error;
    ASSERT_TRUE(loadGammaFile(write("one", "# inverted\n" + one), tables, &error)) << error;
    EXPECT_EQ(tables[0], 255);
    // A single table fills all three: entry 256, the start of the second table, holds the first
    // value, 255.
    EXPECT_EQ(tables[256], 255);
    EXPECT_EQ(tables[767], 0);
    ASSERT_TRUE(loadGammaFile(write("three", three), tables, &error)) << error;
    EXPECT_EQ(tables[300], 100);
    EXPECT_FALSE(loadGammaFile(write("short", "1 2 3"), tables, &error));
    EXPECT_NE(error.find("3 numbers"), std::string::npos) << error;
    // Adding 256 to the single table makes 257 numbers, which is refused.
    EXPECT_FALSE(loadGammaFile(write("big", one + " 256"), tables, &error));
    EXPECT_FALSE(loadGammaFile(dir.path + "/missing", tables, &error));
    // A missing file's error names the path.
    EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
