// Scan requests and the do418z-scan command line: millimetres, modes and
// areas into the driver's record and the delivered image's shape, checked
// against the capability record the driver reports; options, batch names
// and gamma files.
#include <gtest/gtest.h>

#include <fstream>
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
        int32_t um = -1;
        EXPECT_EQ(parseMillimetres(c.text, &um), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(um, c.um) << c.text;
        }
    }
}

TEST(ScanRequest, RecordAndShapeForEachMode) {
    struct Case {
        ScanMode mode;
        uint32_t xDpi, yDpi;
        int32_t widthUm, heightUm;
        uint8_t imageMode, bits, halftoneSelect;
        uint32_t width, height, bytesPerLine;
    };
    const Case cases[] = {
        // A letter page at 300 dpi: 20400 x 26400 units of 1/2400 inch.
        {ScanMode::Color, 300, 300, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 4, 24, 0, 2550, 3300, 7650},
        {ScanMode::Gray, 150, 150, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 2, 8, 0, 1275, 1650, 1275},
        // 1-bit lines end on a byte: 2550 pixels become 2544.
        {ScanMode::Lineart, 300, 300, LETTER_WIDTH_UM, LETTER_HEIGHT_UM, 0, 1, 0, 2544, 3300, 318},
        {ScanMode::Halftone, 300, 600, 25400, 25400, 1, 1, 1, 296, 600, 37},
        {ScanMode::Diffusion, 100, 100, 25400, 50800, 1, 1, 2, 96, 200, 12},
        // Separate resolutions, 1200 dpi vertically.
        {ScanMode::Color, 600, 1200, 10000, 10000, 4, 24, 0, 236, 472, 708},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(scanModeName(c.mode)) + " " + std::to_string(c.xDpi));
        ScanRequest request;
        request.mode = c.mode;
        request.xDpi = c.xDpi;
        request.yDpi = c.yDpi;
        request.widthUm = c.widthUm;
        request.heightUm = c.heightUm;
        ScanParameters p;
        ImageShape shape;
        std::string message;
        ASSERT_TRUE(buildScanParameters(request, capability(), &p, &shape, &message)) << message;
        EXPECT_EQ(p.imageMode, c.imageMode);
        EXPECT_EQ(p.bitsPerPixel, c.bits);
        EXPECT_EQ(p.halftoneSelect, c.halftoneSelect);
        EXPECT_EQ(p.scanFlags, SP_UNITS_2400);
        EXPECT_EQ(p.source, 0);
        EXPECT_EQ(p.pixelsPerLine, c.width);
        EXPECT_EQ(p.lineCount, c.height);
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.height, c.height);
        EXPECT_EQ(shape.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(shape.channels, c.mode == ScanMode::Color ? 3 : 1);
        EXPECT_EQ(shape.xDpi, c.xDpi);
        EXPECT_EQ(shape.yDpi, c.yDpi);
    }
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
    EXPECT_EQ(p.scanFlags, SP_UNITS_2400 | SP_EXTENDED | SP_PREVIEW);
}

TEST(ScanRequest, RefusedRequestsSayWhy) {
    struct Case {
        const char *what;
        ScanRequest request;
        const char *message;
    };
    auto make = [](auto change) {
        ScanRequest r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"wider than the glass", make([](ScanRequest &r) { r.widthUm = 216100; }), "larger than the glass"},
        {"right edge beyond", make([](ScanRequest &r) { r.leftUm = 1000; }), "larger than the glass"},
        {"longer than the glass", make([](ScanRequest &r) { r.heightUm = 298000; }), "larger than the glass"},
        {"empty", make([](ScanRequest &r) { r.widthUm = 0; }), "empty"},
        {"x too fine", make([](ScanRequest &r) { r.xDpi = 1200; }), "horizontal resolution 1200"},
        {"y too fine", make([](ScanRequest &r) { r.yDpi = 2400; }), "vertical resolution 2400"},
        {"too coarse", make([](ScanRequest &r) { r.xDpi = 10; }), "out of range"},
        {"below a pixel", make([](ScanRequest &r) { r.mode = ScanMode::Lineart; r.widthUm = 500; }), "smaller than one pixel"},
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
    whole.widthUm = 216067;
    whole.heightUm = 297011;
    ScanParameters p;
    ImageShape shape;
    std::string message;
    EXPECT_TRUE(buildScanParameters(whole, capability(), &p, &shape, &message)) << message;
    EXPECT_EQ(p.width, 20416);
    EXPECT_EQ(p.height, 28064);
}

TEST(ErrorText, NamesAndSentences) {
    EXPECT_EQ(errorText(176), "ERR_HOME_TIMEOUT (176): the carriage did not return home");
    EXPECT_EQ(std::string(errorName(155)), "ERR_DEVICE_IO");
    EXPECT_EQ(std::string(errorName(99)), "unknown error");
    for (uint32_t code : {7u, 150u, 151u, 152u, 155u, 173u, 174u, 175u, 176u, 177u, 251u})
        EXPECT_EQ(std::string(errorName(code)).rfind("ERR_", 0), 0u) << code;
}

bool parse(std::vector<const char *> words, CommandLine *line, std::string *error) {
    words.insert(words.begin(), "do418z-scan");
    return parseCommandLine(static_cast<int>(words.size()), const_cast<char **>(words.data()), line, error);
}

TEST(CommandLineOptions, Accepted) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parse({"-L"}, &line, &error));
    EXPECT_TRUE(line.listDevices);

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

    ASSERT_TRUE(parse({"--batch-count", "3", "-o", "page%d.png"}, &line, &error)) << error;
    EXPECT_EQ(line.batchCount, 3u);
    ASSERT_TRUE(parse({"--batch-count", "3", "-o", "all.pdf"}, &line, &error)) << error;
    EXPECT_EQ(batchOutputName("page%d.png", 12), "page12.png");
    EXPECT_EQ(batchOutputName("a%d-%d", 2), "a2-2");
}

TEST(CommandLineOptions, Refused) {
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

TEST(GammaFile, TablesAndMistakes) {
    testing_support::TempDir dir;
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir.path + "/" + name) << text;
        return dir.path + "/" + name;
    };
    std::string one, three;
    for (int i = 0; i < 256; ++i) one += std::to_string(255 - i) + (i % 16 == 15 ? "\n" : " ");
    for (int i = 0; i < 768; ++i) three += std::to_string(i / 3) + " ";
    uint8_t tables[768];
    std::string error;
    ASSERT_TRUE(loadGammaFile(write("one", "# inverted\n" + one), tables, &error)) << error;
    EXPECT_EQ(tables[0], 255);
    EXPECT_EQ(tables[256], 255);
    EXPECT_EQ(tables[767], 0);
    ASSERT_TRUE(loadGammaFile(write("three", three), tables, &error)) << error;
    EXPECT_EQ(tables[300], 100);
    EXPECT_FALSE(loadGammaFile(write("short", "1 2 3"), tables, &error));
    EXPECT_NE(error.find("3 numbers"), std::string::npos) << error;
    EXPECT_FALSE(loadGammaFile(write("big", one + " 256"), tables, &error));
    EXPECT_FALSE(loadGammaFile(dir.path + "/missing", tables, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
