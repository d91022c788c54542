// Line assembly: the worked examples of each conversion, and ReadScan in
// every image mode over raw lines the scanner sends (a scripted FIFO read by
// the synchronous source), compared byte for byte with the test model; plus
// the entry rules of ReadScan (null buffer, nothing asked, no scan, an
// earlier failure, asking past the end); and whole scans of the virtual
// scanner, whose raw FIFO bytes (from its trace) go through the model and
// must give exactly what ReadScan delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/line_convert.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/onboard_memory.h"
#include "sim/trace.h"
#include "sim/virtual_scanner.h"
#include "support/conversion_model.h"
#include "support/scan_rig.h"
#include "support/warm_scanner.h"

namespace {

using testing_support::ModelGeometry;
using testing_support::WarmScanner;

std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// ---- worked examples of single conversions --------------------------------

TEST(LineConvert, OrderedDither) {
    // Value 100 on line 0: 225 156 71 21 64 91 134 230 as thresholds.
    std::vector<uint8_t> line(8, 100);
    ditherLine(line.data(), 8, 0);
    EXPECT_EQ(line[0], 0xC3);
    // Every row of the matrix, on samples spread over the range, as the model has it.
    std::mt19937 random(7);
    for (uint32_t row = 0; row < 16; ++row) {
        std::vector<uint8_t> samples(61);
        for (auto &s : samples) s = static_cast<uint8_t>(random());
        std::vector<uint8_t> converted = samples;
        ditherLine(converted.data(), 61, row);
        std::vector<uint8_t> expected = testing_support::modelDither(samples, row);
        EXPECT_EQ(std::vector<uint8_t>(converted.begin(), converted.begin() + 7), expected) << "line " << row;
    }
}

TEST(LineConvert, FixedThresholdSetsDarkSamples) {
    std::vector<uint8_t> line = bytesOf({0, 127, 128, 255, 1, 200, 64, 129, 127, 128, 5});
    thresholdLine(line.data(), 11);
    EXPECT_EQ(line[0], 0xCA);  // 1 1 0 0 1 0 1 0
}

struct Diffusion {
    std::vector<int16_t> errorPrev, errorCur;
    std::vector<uint8_t> pixelPrev, pixelCur;
    explicit Diffusion(uint32_t count)
        : errorPrev(count + 2, 0), errorCur(count + 2, 0), pixelPrev(count + 1), pixelCur(count + 1) {}
    DiffusionRows rows() { return {errorPrev.data(), errorCur.data(), pixelPrev.data(), pixelCur.data()}; }
};

TEST(LineConvert, ErrorDiffusionOfAFlatLine) {
    std::vector<uint8_t> line(16, 128);
    Diffusion d(16);
    diffuseLine(line.data(), 16, d.rows(), true);
    // 128 -> bit 0, error -127; the next gets 7 x -127 / 16 = -55: 73 -> bit 1, error 73.
    EXPECT_EQ(d.errorCur[1], -127);
    EXPECT_EQ(d.errorCur[2], 73);
    EXPECT_EQ(line[0] & 0xC0, 0x40);
    EXPECT_EQ(d.errorCur[0], 0);
    EXPECT_EQ(d.errorCur[17], 0);
}

TEST(LineConvert, ErrorDiffusionCarriesNoErrorAcrossAnEdge) {
    // 200 200 200 then 60: without the edge rule 60 would get a negative error.
    std::vector<uint8_t> line = bytesOf({200, 200, 200, 60, 60, 60, 60, 60});
    Diffusion d(8);
    diffuseLine(line.data(), 8, d.rows(), true);
    EXPECT_EQ(d.errorCur[1], -55);
    EXPECT_EQ(d.errorCur[4], 60);  // thresholded as it is: dark, error 60
    EXPECT_EQ(line[0] & 0x10, 0x10);
}

TEST(LineConvert, ColourReductions) {
    std::vector<uint8_t> line(300);
    for (int i = 0; i < 300; ++i) line[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> grey = line;
    ASSERT_EQ(reduceColourLine(grey.data(), 300, 1), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(grey[i], line[3 * i + 1]) << i;

    // Ten pixels to one bit: set where the middle component is below 128; the
    // six padding bits of the second byte come out set.
    std::vector<uint8_t> ten(30, 0);
    const int middles[10] = {0, 127, 128, 255, 5, 200, 130, 90, 250, 10};
    for (int i = 0; i < 10; ++i) ten[3 * i + 1] = static_cast<uint8_t>(middles[i]);
    ASSERT_EQ(reduceColourLine(ten.data(), 30, 2), 2u);
    EXPECT_EQ(ten[0], 0xC9);  // 1 1 0 0 1 0 0 1
    EXPECT_EQ(ten[1], 0x7F);  // 0 1, then six set padding bits
    for (uint16_t reduce : {0, 1, 2, 3}) {
        std::vector<uint8_t> converted = line;
        uint32_t length = reduceColourLine(converted.data(), 300, reduce);
        converted.resize(length);
        EXPECT_EQ(converted, testing_support::modelColourReduce(line, reduce)) << "reduce " << reduce;
    }
}

TEST(LineConvert, PlanesInterleaveWithAStrideOfThree) {
    for (uint32_t length : {1u, 15u, 16u, 17u, 47u, 48u, 100u, 5100u}) {
        std::vector<uint8_t> colour(3 * length + 5, 0xEE), expected(3 * length + 5, 0xEE);
        for (uint32_t plane = 0; plane < 3; ++plane) {
            std::vector<uint8_t> samples(length);
            for (uint32_t i = 0; i < length; ++i) samples[i] = static_cast<uint8_t>(i * 7 + plane * 50);
            interleavePlane(colour.data(), samples.data(), plane, length);
            for (uint32_t i = 0; i < length; ++i) expected[plane + 3 * i] = samples[i];
            ASSERT_EQ(colour, expected) << "length " << length << " plane " << plane;
        }
    }
}

TEST(LineConvert, OneBitLinesAreInvertedWithAndWithoutCompaction) {
    std::vector<uint8_t> line = bytesOf({0x0F, 0xA5, 0x00});
    invertBytes(line.data(), 2);
    EXPECT_EQ(line, bytesOf({0xF0, 0x5A, 0x00}));
    // Keep every other pixel of 0b11110000 10100101: 1 1 0 0 1 1 0 0 -> inverted 0x33.
    std::vector<ScaleEntry> keep(18, 0);
    for (int i = 0; i < 16; i += 2) keep[i] = 1;
    std::vector<uint8_t> packed = bytesOf({0xF0, 0xA5, 0x77});
    EXPECT_EQ(compactBits(packed.data(), keep.data(), 2), 1u);
    EXPECT_EQ(packed[0], 0x33);
}

TEST(LineConvert, ByteCompactionKeepsMarkedSamplesInOrder) {
    std::vector<uint8_t> line = bytesOf({10, 11, 12, 13, 14, 15, 16});
    std::vector<ScaleEntry> keep = {1, 0, 2, 0, 1, 1, 0, 0};  // a count above 1 keeps the sample once
    EXPECT_EQ(compactBytes(line.data(), keep.data(), 6), 4u);
    EXPECT_EQ(std::vector<uint8_t>(line.begin(), line.begin() + 4), bytesOf({10, 12, 14, 15}));
}

// The crop of a widened long scan takes cropCount pixels from pixel
// cropOffset in bytes of the scan's depth (cropLineBytes / cropCount bytes
// a pixel): the same bytes as pixels at 8 bits and per colour plane, twice
// as many at 16, half as many at 4.
TEST(LineConvert, CropTakesItsPixelsInBytesOfTheDepth) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        uint16_t colourMode, cropOffset, cropCount, cropLineBytes;
        uint8_t firstByte, bytes;
    } cases[] = {
        {"grey8", 2, 5, 6, 6, 5, 6},
        {"colourPlane", 4, 5, 6, 18, 5, 6},
        {"grey16", 2, 5, 6, 12, 10, 12},
        {"grey4", 2, 6, 8, 4, 3, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorkingState &scan = shared().scan;
        scan.colourMode = c.colourMode;
        scan.cropActive = 1;
        scan.cropOffset = c.cropOffset;
        scan.cropCount = c.cropCount;
        scan.cropLineBytes = c.cropLineBytes;
        std::vector<uint8_t> line(40);
        for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i);
        cropLine(line.data());
        for (uint8_t i = 0; i < c.bytes; ++i) EXPECT_EQ(line[i], c.firstByte + i) << "byte " << int(i);
    }
}

// ---- ReadScan over a scripted FIFO ------------------------------------------

struct ScanCase {
    std::string name;
    uint16_t colourMode;
    uint16_t rawBytesPerLine;
    uint16_t outBytesPerLine;
    uint16_t halftoneMode = 0;
    uint16_t colourReduce = 0;
    uint16_t cropOffset = 0;  // crop active when cropCount is not 0
    uint16_t cropCount = 0;
    uint16_t leadLines = 4;   // colour: planes
    uint16_t keptLines = 40;  // delivered lines
    uint16_t droppedLines = 7;
    uint32_t ringLines = 7;
};

void PrintTo(const ScanCase &c, std::ostream *out) {
    *out << c.name;
}

bool isColour(const ScanCase &c) {
    return c.colourMode == 4;
}
bool isOneBit(const ScanCase &c) {
    return c.colourMode == 0 || c.colourMode == 1;
}

// A scan of one case: the geometry and buffers StartScan would leave behind
// with no reader thread, the raw stream the FIFO hands out, and the model of
// what ReadScan must deliver.
struct SyncScan {
    WarmScanner &scanner;
    ModelGeometry geometry;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> expected;
    uint32_t imageBytes = 0;

    SyncScan(WarmScanner &warm, const ScanCase &c, uint32_t seed) : scanner(warm) {
        std::mt19937 random(seed);
        geometry.colourMode = c.colourMode;
        geometry.rawBytesPerLine = c.rawBytesPerLine;
        geometry.outBytesPerLine = c.outBytesPerLine;
        geometry.leadLines = c.leadLines;
        geometry.halftoneMode = c.halftoneMode;
        geometry.colourReduce = c.colourReduce;
        geometry.cropActive = c.cropCount != 0;
        geometry.cropOffset = c.cropOffset;
        geometry.cropCount = c.cropCount;
        geometry.cropLineBytes = static_cast<uint16_t>(c.cropCount * (isColour(c) ? 3 : 1));

        // Horizontal keep marks: exactly as many as the line needs, at random
        // places, as counts of 1 and 2.
        const uint32_t m = c.rawBytesPerLine - 1u;
        const uint32_t sources = isOneBit(c) ? 8 * m : m;
        const uint32_t targets = isOneBit(c) ? 8u * c.outBytesPerLine
                                             : (isColour(c) ? c.outBytesPerLine / 3u : c.outBytesPerLine);
        geometry.horizontal = marks(random, sources, targets);
        const uint32_t planes = isColour(c) ? 3 : 1;
        const uint32_t vertical = c.keptLines + c.droppedLines;
        geometry.vertical = marks(random, vertical, c.keptLines);
        // The last line is kept, so that delivering the image takes every raw byte.
        if (geometry.vertical[vertical - 1] == 0) {
            auto kept = std::find_if(geometry.vertical.begin(), geometry.vertical.end(), [](uint8_t v) { return v != 0; });
            std::swap(*kept, geometry.vertical[vertical - 1]);
        }

        // Raw lines: smooth ramps with noise and a few hard edges, so that
        // every halftone sees both flat areas and edges.
        const uint32_t rawLines = c.leadLines + vertical * planes;
        raw.resize(size_t(rawLines) * c.rawBytesPerLine);
        for (uint32_t n = 0; n < rawLines; ++n) {
            uint8_t *line = raw.data() + size_t(n) * c.rawBytesPerLine;
            for (uint32_t i = 0; i < c.rawBytesPerLine; ++i) {
                int value = int((i * 3 + n * 5) % 256) + int(random() % 21) - 10;
                if ((i / 37 + n / 5) % 4 == 0) value = (i % 2) ? 250 : 12;
                line[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
            line[c.rawBytesPerLine - 1] = 0;  // the unused trailing byte
        }
        expected = testing_support::modelImage(geometry, raw);
        uint32_t lineBytes = geometry.cropActive ? geometry.cropLineBytes : c.outBytesPerLine;
        if (c.halftoneMode != 0) lineBytes /= 8;
        if (isColour(c) && c.colourReduce == 1) lineBytes /= 3;
        if (isColour(c) && c.colourReduce >= 2) lineBytes = (lineBytes / 3 + 7) / 8;
        imageBytes = lineBytes * c.keptLines;
        start(c);
    }

    static std::vector<uint8_t> marks(std::mt19937 &random, uint32_t sources, uint32_t kept) {
        std::vector<uint8_t> table(sources + 2, 0);
        std::vector<uint32_t> places(sources);
        for (uint32_t i = 0; i < sources; ++i) places[i] = i;
        std::shuffle(places.begin(), places.end(), random);
        for (uint32_t i = 0; i < kept && i < sources; ++i) table[places[i]] = static_cast<uint8_t>(1 + random() % 2);
        return table;
    }

    template <typename T>
    static T *held(uint32_t count) {
        return static_cast<T *>(allocBuffer(count * sizeof(T)));
    }

    void start(const ScanCase &c) {
        ScanWorkingState &scan = shared().scan;
        scan.colourMode = c.colourMode;
        scan.rawBytesPerLine = c.rawBytesPerLine;
        scan.outBytesPerLine = c.outBytesPerLine;
        scan.rawLines = static_cast<uint16_t>(raw.size() / c.rawBytesPerLine);
        scan.leadLines = c.leadLines;
        scan.outLines = c.keptLines;
        scan.rawTotalBytes = static_cast<uint32_t>(raw.size());
        scan.rawBytesLeft = scan.rawTotalBytes;
        scan.halftoneMode = c.halftoneMode;
        scan.colourReduce = c.colourReduce;
        scan.cropActive = geometry.cropActive;
        scan.cropOffset = geometry.cropOffset;
        scan.cropCount = geometry.cropCount;
        scan.cropLineBytes = geometry.cropLineBytes;
        scan.halftoneLine = 0;
        scan.ringLines = c.ringLines;
        scan.ringBytes = c.ringLines * c.rawBytesPerLine;
        scan.ringBuffer = held<uint8_t>(scan.ringBytes);
        scan.ringFill = 0;
        scan.colourLine = isColour(c) ? held<uint8_t>(3u * c.rawBytesPerLine) : nullptr;
        scan.hScaleTable = held<ScaleEntry>(static_cast<uint32_t>(geometry.horizontal.size()));
        std::copy(geometry.horizontal.begin(), geometry.horizontal.end(), scan.hScaleTable);
        scan.vScaleTable = held<std::remove_pointer_t<decltype(scan.vScaleTable)>>(
            static_cast<uint32_t>(geometry.vertical.size()));
        std::copy(geometry.vertical.begin(), geometry.vertical.end(), scan.vScaleTable);
        scan.vScaleCursor = 0;
        if (c.halftoneMode == 2) {
            scan.errorRowPrev = held<int16_t>(c.outBytesPerLine + 2u);
            scan.errorRowCur = held<int16_t>(c.outBytesPerLine + 2u);
            scan.pixelRowPrev = held<uint8_t>(c.outBytesPerLine + 1u);
            scan.pixelRowCur = held<uint8_t>(c.outBytesPerLine + 1u);
        }
        scan.pendingBytes = 0;
        scan.scanDone = 0;
        ConsumerState &state = consumer();
        state = ConsumerState{};
        state.planeIndex = 2;
        state.firstLine = true;
        process().sessionOpen = 1;
        process().lastError = 0;

        std::lock_guard<std::mutex> guard(scanner.device.lock);
        scanner.device.fifoBytesRead = 0;
        scanner.device.fifoLevel = [](uint64_t read) { return static_cast<uint8_t>(2 + read % 40); };
        const std::vector<uint8_t> *stream = &raw;
        scanner.device.fifoData = [stream](uint64_t offset, uint8_t *data, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i)
                data[i] = offset + i < stream->size() ? (*stream)[offset + i] : 0;
        };
    }

    uint64_t fifoBytesRead() {
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        return scanner.device.fifoBytesRead;
    }

    ~SyncScan() {
        ScanWorkingState &scan = shared().scan;
        for (void **buffer : {reinterpret_cast<void **>(&scan.ringBuffer), reinterpret_cast<void **>(&scan.colourLine),
                              reinterpret_cast<void **>(&scan.hScaleTable), reinterpret_cast<void **>(&scan.vScaleTable),
                              reinterpret_cast<void **>(&scan.errorRowPrev), reinterpret_cast<void **>(&scan.errorRowCur),
                              reinterpret_cast<void **>(&scan.pixelRowPrev),
                              reinterpret_cast<void **>(&scan.pixelRowCur)}) {
            freeBuffer(*buffer);
            *buffer = nullptr;
        }
        process().sessionOpen = 0;
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        scanner.device.fifoLevel = nullptr;
        scanner.device.fifoData = nullptr;
    }
};

// Reads `total` bytes in pieces of random size; false at the first failure.
bool readInPieces(std::vector<uint8_t> &out, uint32_t total, uint32_t seed, uint32_t largest) {
    std::mt19937 random(seed);
    out.assign(total, 0);
    uint32_t done = 0;
    while (done < total) {
        uint32_t piece = std::min<uint32_t>(total - done, 1 + random() % largest);
        if (ReadScan(0, out.data() + done, piece) != 1) return false;
        done += piece;
    }
    return true;
}

std::vector<ScanCase> scanCases() {
    std::vector<ScanCase> cases = {
        {"greyPassThrough", 2, 301, 300},
        {"greyScaled", 2, 401, 300},
        {"greyCropped", 2, 301, 300, 0, 0, 37, 200},
        {"greyModeThreeScaled", 3, 257, 180},
        {"greyModeFiveScaled", 5, 257, 180},
        {"lineArtPassThrough", 0, 38, 37},
        {"lineArtScaled", 0, 51, 37},
        {"halftoneModeOneScaled", 1, 51, 40},
        {"orderedDither", 2, 301, 300, 1},
        {"orderedDitherScaledCropped", 2, 401, 300, 1, 0, 20, 160},
        {"errorDiffusion", 2, 301, 300, 2},
        {"errorDiffusionScaledCropped", 2, 401, 300, 2, 0, 52, 200},
        {"fixedThreshold", 2, 301, 300, 3},
        {"fixedThresholdCropped", 2, 301, 300, 3, 0, 11, 203},
        {"colour", 4, 201, 600, 0, 0, 0, 0, 6},
        {"colourScaledCropped", 4, 251, 600, 0, 0, 30, 150, 9},
        {"colourToGrey", 4, 201, 600, 0, 1, 0, 0, 6},
        {"colourToOneBit", 4, 201, 597, 0, 2, 0, 0, 6},
        {"colourToOneBitScaled", 4, 251, 600, 0, 2, 0, 0, 3},
    };
    // One case with a long ring (a single refill) and rings of one line.
    ScanCase wide{"greyWholeScanInRing", 2, 301, 300};
    wide.ringLines = 100;
    cases.push_back(wide);
    ScanCase narrow{"colourRingOfOneLine", 4, 201, 600, 0, 0, 0, 0, 6};
    narrow.ringLines = 1;
    cases.push_back(narrow);
    // The line handed out is the ring's only line: a refill before it has
    // been taken would overwrite it.
    ScanCase single{"greyRingOfOneLine", 2, 301, 300};
    single.ringLines = 1;
    cases.push_back(single);
    return cases;
}

struct ReadScanModes : ::testing::TestWithParam<ScanCase> {
    WarmScanner scanner;
    void SetUp() override { ASSERT_TRUE(scanner.ready); }
};

TEST_P(ReadScanModes, DeliversTheModelsBytesAndFailsAtOnceAfterTheEnd) {
    const ScanCase &c = GetParam();
    SyncScan scan(scanner, c, 11);
    ASSERT_GE(scan.expected.size(), scan.imageBytes);
    std::vector<uint8_t> image;
    ASSERT_TRUE(readInPieces(image, scan.imageBytes, 3, 3 * c.outBytesPerLine)) << "lastError "
                                                                                 << process().lastError;
    std::vector<uint8_t> wanted(scan.expected.begin(), scan.expected.begin() + scan.imageBytes);
    ASSERT_EQ(image, wanted);
    // Every raw byte was read once; the last refill stopped the scan.
    EXPECT_EQ(scan.fifoBytesRead(), scan.raw.size());
    EXPECT_EQ(shared().scan.scanDone, 1u);
    EXPECT_EQ(shared().scan.rawBytesLeft, 0u);
    EXPECT_EQ(busyValue(), 0);

    // One byte more: the scan has nothing left, and says so without waiting.
    const uint64_t clockReads = scanner.clock.reads;
    uint8_t extra = 0x5A;
    EXPECT_EQ(ReadScan(0, &extra, 1), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_DATA_TIMEOUT));
    EXPECT_EQ(scan.fifoBytesRead(), scan.raw.size());
    EXPECT_LT(scanner.clock.reads - clockReads, 10u);
    EXPECT_EQ(busyValue(), 0);
}

TEST_P(ReadScanModes, OneByteAtATimeEqualsOneLargeRead) {
    const ScanCase &c = GetParam();
    std::vector<uint8_t> whole, single;
    {
        SyncScan scan(scanner, c, 5);
        whole.resize(scan.imageBytes);
        ASSERT_EQ(ReadScan(0, whole.data(), scan.imageBytes), 1);
    }
    {
        SyncScan scan(scanner, c, 5);
        single.resize(scan.imageBytes);
        for (uint32_t i = 0; i < scan.imageBytes; ++i) ASSERT_EQ(ReadScan(0, single.data() + i, 1), 1) << i;
    }
    EXPECT_EQ(single, whole);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, ReadScanModes, ::testing::ValuesIn(scanCases()),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

// ---- entry rules -----------------------------------------------------------

struct ReadScanEntry : ::testing::Test {
    WarmScanner scanner;
    void SetUp() override { ASSERT_TRUE(scanner.ready); }
    static ScanCase grey() { return {"grey", 2, 301, 300}; }
};

TEST_F(ReadScanEntry, NullBufferIsRefusedAndNothingIsRead) {
    SyncScan scan(scanner, grey(), 1);
    std::vector<uint8_t> head(450);
    ASSERT_EQ(ReadScan(0, head.data(), 450), 1);  // one and a half lines
    const uint64_t fifoBefore = scan.fifoBytesRead();
    const uint32_t pendingBefore = shared().scan.pendingBytes;
    EXPECT_EQ(ReadScan(0, nullptr, 10), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_BAD_PARAMETERS));
    EXPECT_EQ(shared().scan.pendingBytes, pendingBefore);
    EXPECT_EQ(scan.fifoBytesRead(), fifoBefore);
    EXPECT_EQ(busyValue(), 0);
    process().lastError = 0;
    // Nothing asked: success, nothing produced, also with a null buffer.
    EXPECT_EQ(ReadScan(0, nullptr, 0), 1);
    EXPECT_EQ(_ReadScan(0, head.data(), 0), 1);
    EXPECT_EQ(shared().scan.pendingBytes, pendingBefore);
    // The stream goes on where it stopped.
    std::vector<uint8_t> rest(scan.imageBytes - 450);
    ASSERT_EQ(_ReadScan(0, rest.data(), static_cast<uint32_t>(rest.size())), 1);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head, std::vector<uint8_t>(scan.expected.begin(), scan.expected.begin() + scan.imageBytes));
}

TEST_F(ReadScanEntry, WithoutARunningScanNothingIsTouched) {
    // No session at all, then a session whose buffers are not held (before
    // StartScan, or after StopScan released them).
    uint8_t byte = 0;
    EXPECT_EQ(ReadScan(0, &byte, 1), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_BAD_PARAMETERS));
    process().lastError = 0;
    {
        SyncScan scan(scanner, grey(), 1);
        freeBuffer(shared().scan.ringBuffer);
        shared().scan.ringBuffer = nullptr;
        EXPECT_EQ(ReadScan(0, &byte, 1), 0);
        EXPECT_EQ(process().lastError, uint32_t(ERR_BAD_PARAMETERS));
        EXPECT_EQ(scan.fifoBytesRead(), 0u);
    }
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(ReadScanEntry, AnotherSessionIsBusy) {
    SyncScan scan(scanner, grey(), 1);
    process().sessionOpen = 0;
    scanIncrement();  // a session of another process
    uint8_t byte = 0;
    EXPECT_EQ(ReadScan(0, &byte, 1), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_BUSY));
    EXPECT_EQ(scan.fifoBytesRead(), 0u);
    scanDecrement();
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(ReadScanEntry, AnEarlierFailureStopsEveryCallUntilItIsRead) {
    SyncScan scan(scanner, grey(), 1);
    process().lastError = ERR_DEVICE_IO;
    uint8_t byte = 0;
    EXPECT_EQ(ReadScan(0, &byte, 1), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_DEVICE_IO));
    EXPECT_EQ(scan.fifoBytesRead(), 0u);
    // A 150 left from an earlier refusal does not stop the scan.
    process().lastError = ERR_BUSY;
    std::vector<uint8_t> image(scan.imageBytes);
    ASSERT_EQ(ReadScan(0, image.data(), scan.imageBytes), 1);
    EXPECT_EQ(image, std::vector<uint8_t>(scan.expected.begin(), scan.expected.begin() + scan.imageBytes));
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(ReadScanEntry, AFailureAfterAPartLineLeavesNoStaleBytesBehind) {
    // A ring of two lines and no dropped lines: the first 450 bytes are raw
    // line 4 and half of raw line 5, and the ring is empty after them.
    ScanCase c = grey();
    c.ringLines = 2;
    c.droppedLines = 0;
    SyncScan scan(scanner, c, 1);
    std::vector<uint8_t> image(scan.imageBytes, 0);
    ASSERT_EQ(ReadScan(0, image.data(), 450), 1);
    ASSERT_EQ(shared().scan.pendingBytes, 150u);
    // The call hands out the 150 bytes it has, then the refill's first
    // request fails: 155, and the bytes stay in the buffer.
    scanner.server.faults.failRequest = scanner.server.requestCount.load() + 1;
    EXPECT_EQ(ReadScan(0, image.data() + 450, 151), 0);
    EXPECT_EQ(process().lastError, uint32_t(ERR_DEVICE_IO));
    EXPECT_EQ(busyValue(), 0);
    // Once the failure has been read, the stream goes on with the next line,
    // not with bytes past the end of the line already handed out.
    uint8_t status[3];
    uint32_t error = 0;
    ASSERT_EQ(GetScannerStatusEx(&status[0], &status[1], &status[2], &error), 1);
    ASSERT_EQ(ReadScan(0, image.data() + 600, scan.imageBytes - 600), 1);
    EXPECT_EQ(image, std::vector<uint8_t>(scan.expected.begin(), scan.expected.begin() + scan.imageBytes));
}

// ---- whole scans on the virtual scanner --------------------------------------

struct EndToEndCase {
    std::string name;
    uint16_t left, top, width, height;  // 1/300 inch
    uint16_t xdpi, ydpi;
    uint8_t imageMode, bits;
    uint8_t halftoneSelect = 1;
};

void PrintTo(const EndToEndCase &c, std::ostream *out) {
    *out << c.name;
}

// Horizontal source count of the scaling table StartScan builds.
uint32_t horizontalSources(const ScanWorkingState &scan) {
    const uint32_t m = scan.rawBytesPerLine - 1u;
    return scan.colourMode == 0 || scan.colourMode == 1 ? 8 * m : m;
}

struct EndToEnd : ::testing::TestWithParam<EndToEndCase> {
    testing_support::TempDir docs;
    // 12 x 12 inch: the long scans near the far end see the document too.
    std::string document = testing_support::writeRowPatternDocument(docs.path, 1200, 1200);
    testing_support::ScanRig rig{document, 100};
};

TEST_P(EndToEnd, DeliveredBytesAreTheModelOfTheRawLinesSent) {
    ASSERT_TRUE(rig.ready);
    const EndToEndCase &c = GetParam();
    ScanParameters p = testing_support::scanRequest(c.left, c.top, c.width, c.height, c.xdpi, c.ydpi, c.imageMode,
                                                    c.bits);
    p.halftoneSelect = c.halftoneSelect;
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    ModelGeometry g;
    g.colourMode = scan.colourMode;
    g.rawBytesPerLine = scan.rawBytesPerLine;
    g.outBytesPerLine = scan.outBytesPerLine;
    g.leadLines = scan.leadLines;
    g.halftoneMode = scan.halftoneMode;
    g.colourReduce = scan.colourReduce;
    g.cropActive = scan.cropActive != 0;
    g.cropOffset = scan.cropOffset;
    g.cropCount = scan.cropCount;
    g.cropLineBytes = scan.cropLineBytes;
    const uint32_t planes = scan.colourMode == 4 ? 3 : 1;
    const uint32_t verticalSources = (scan.rawLines - scan.leadLines) / planes;

    sim::Trace &trace = sim::virtualScannerTrace(rig.scanner);
    trace.fifoBytes = true;
    ASSERT_EQ(1, StartScan()) << process().lastError;
    g.horizontal.assign(scan.hScaleTable, scan.hScaleTable + horizontalSources(scan));
    g.vertical.assign(scan.vScaleTable, scan.vScaleTable + verticalSources);
    // A scaled line keeps exactly as many samples (pixels) as a delivered
    // line has; with fewer, bytes of the raw line would be delivered.
    const uint32_t m = scan.rawBytesPerLine - 1u;
    const bool oneBit = scan.colourMode == 0 || scan.colourMode == 1;
    const uint32_t target = oneBit ? 8u * scan.outBytesPerLine : scan.outBytesPerLine / planes;
    if (m != (oneBit ? scan.outBytesPerLine : target)) {
        EXPECT_EQ(target, uint32_t(std::count_if(g.horizontal.begin(), g.horizontal.end(), [](uint8_t v) { return v != 0; })));
    }

    uint32_t lineBytes = g.cropActive ? g.cropLineBytes : g.outBytesPerLine;
    if (g.halftoneMode != 0) lineBytes /= 8;
    if (g.colourMode == 4 && g.colourReduce == 1) lineBytes /= 3;
    if (g.colourMode == 4 && g.colourReduce >= 2) lineBytes = (lineBytes / 3 + 7) / 8;
    const uint32_t total = lineBytes * scan.outLines;
    std::vector<uint8_t> image;
    ASSERT_TRUE(readInPieces(image, total, 9, 65536)) << "lastError " << process().lastError;
    EXPECT_EQ(1, StopScan());
    trace.fifoBytes = false;

    // The scan's FIFO bytes: every FIFO read after its scan command.
    std::vector<sim::TraceEvent> events = sim::traceSnapshot(trace);
    size_t start = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == sim::TraceKind::Command && events[i].value == 3) start = i;
    std::vector<uint8_t> raw;
    for (size_t i = start; i < events.size(); ++i)
        if (events[i].kind == sim::TraceKind::FifoRead)
            raw.insert(raw.end(), events[i].bytes.begin(), events[i].bytes.end());
    // The reader may have been stopped before the last raw lines were read:
    // lines the vertical table drops at the end are not waited for. What was
    // read must still model at least the delivered image.
    std::vector<uint8_t> expected = testing_support::modelImage(g, raw);
    ASSERT_GE(expected.size(), image.size());
    expected.resize(image.size());
    EXPECT_TRUE(expected == image) << "first difference at byte "
                                   << (std::mismatch(expected.begin(), expected.end(), image.begin()).first -
                                       expected.begin())
                                   << " of " << image.size();
    // The image is not trivially flat.
    std::vector<uint8_t> sorted = image;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, EndToEnd,
    ::testing::Values(EndToEndCase{"lineArt300", 300, 300, 600, 120, 300, 300, 0, 1},
                      EndToEndCase{"lineArt250", 300, 300, 600, 120, 250, 250, 0, 1},
                      EndToEndCase{"dither300", 300, 300, 600, 120, 300, 300, 1, 1, 1},
                      EndToEndCase{"diffusion200", 300, 300, 600, 120, 200, 200, 1, 1, 2},
                      EndToEndCase{"grey300", 300, 300, 600, 120, 300, 300, 2, 8},
                      EndToEndCase{"grey250", 300, 300, 600, 120, 250, 250, 2, 8},
                      EndToEndCase{"greyModeThree", 300, 300, 600, 120, 300, 300, 3, 8},
                      EndToEndCase{"greyModeFive250", 300, 300, 600, 120, 250, 250, 5, 8},
                      EndToEndCase{"colour300", 300, 300, 600, 120, 300, 300, 4, 24},
                      EndToEndCase{"colour250", 300, 300, 600, 120, 250, 250, 4, 24},
                      EndToEndCase{"previewGrey", 0, 0, 900, 300, 75, 75, 2, 8},
                      EndToEndCase{"previewLineArt", 0, 0, 900, 300, 75, 75, 0, 1},
                      EndToEndCase{"longGreyCropped", 300, 3400, 300, 90, 300, 300, 2, 8},
                      EndToEndCase{"longLineArtThreshold", 0, 3400, 2550, 30, 300, 300, 0, 1},
                      EndToEndCase{"longColourCropped", 300, 3400, 300, 90, 300, 300, 4, 24}),
    [](const ::testing::TestParamInfo<EndToEndCase> &info) { return info.param.name; });

// Image mode 5 gets its horizontal table from the one-bit counts (eight
// marks per byte of the raw line) while its lines are compacted byte by byte
// over the first rawBytesPerLine - 1 marks. The two readings agree: the
// table of 8n sources and 8m outputs begins with the table of n sources and
// m outputs, so a mode-5 line keeps exactly the samples a grey line would.
TEST(ModeFiveScaling, OneBitCountsBeginWithTheByteCountTable) {
    for (uint16_t n = 1; n <= 5103; n += (n < 64 ? 1 : 37)) {
        for (uint16_t m : {uint16_t(1), uint16_t(n / 3 + 1), uint16_t(n / 2 + 1), uint16_t(n * 5 / 6 + 1),
                           uint16_t(n - n / 7), n}) {
            if (m > n || m == 0) continue;
            std::vector<uint8_t> bytes(n + 2, 0xEE), bits(8u * n + 2, 0xEE);
            buildScaleTable(bytes.data(), n, m);
            buildScaleTable(bits.data(), static_cast<uint16_t>(8 * n), static_cast<uint16_t>(8 * m));
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.begin() + n, bits.begin())) << n << " " << m;
        }
    }
}

}  // namespace
