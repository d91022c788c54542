// One job's scan: the order becomes the front end's scan request (its area
// from 1/300 inch into micrometres, which the request rounds back to exact
// units), the front end's scan loop feeds each delivered line to an image
// writer, and the writer's bytes go to the job's queue.
#include "tools/scand/driver_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/frontend/error_text.h"
#include "tools/frontend/image_writer.h"
#include "tools/frontend/scan_request.h"
#include "tools/frontend/scan_runner.h"

namespace scand {
namespace {

// Resolutions offered: the driver's resolution classes up to its maximum.
constexpr uint16_t OFFERED_RESOLUTIONS[] = {75, 100, 150, 200, 300, 400, 600};

// Micrometres of a length in 1/300 inch, to the nearest micrometre.
int32_t micrometres(uint32_t units) {
    return static_cast<int32_t>((uint64_t{units} * 25400 * 2 + 300) / 600);
}

// A stable identity per make, model and instance (FNV-1a), shaped as a UUID.
std::string stableUuid(const std::string &seed) {
    uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull * 31;
    for (unsigned char c : seed) {
        h1 = (h1 ^ c) * 1099511628211ull;
        h2 = (h2 ^ c) * 1099511628211ull + 7;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xFFFF), static_cast<unsigned>(h1 & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((h2 >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
    return text;
}

// The driver's record and image shape for an order; false with *message.
bool translate(const DriverEngine &engine, const ScanOrder &order, ScanParameters *parameters,
               frontend::ImageShape *shape, std::string *message) {
    frontend::ScanRequest request;
    request.mode = order.mode == ColourMode::Grey8 ? frontend::ScanMode::Gray : frontend::ScanMode::Color;
    request.xDpi = request.yDpi = order.resolution;
    request.leftUm = micrometres(order.left);
    request.topUm = micrometres(order.top);
    request.widthUm = micrometres(order.width);
    request.heightUm = micrometres(order.height);
    return frontend::buildScanParameters(request, engine.capability, parameters, shape, message);
}

bool checkOrder(void *context, const ScanOrder &order, std::string *message) {
    ScanParameters parameters;
    frontend::ImageShape shape;
    return translate(*static_cast<DriverEngine *>(context), order, &parameters, &shape, message);
}

int runOrder(void *context, const ScanOrder &order, const ScanCallbacks &callbacks, std::string *message) {
    auto *engine = static_cast<DriverEngine *>(context);
    ScanParameters parameters;
    frontend::ImageShape shape;
    if (!translate(*engine, order, &parameters, &shape, message)) return ERR_BAD_PARAMETERS;

    frontend::ImageFormat format = order.format == DocumentFormat::Png    ? frontend::ImageFormat::Png
                                   : order.format == DocumentFormat::Jpeg ? frontend::ImageFormat::Jpeg
                                                                          : frontend::ImageFormat::Pdf;
    std::string writerError;
    frontend::ImageWriter *writer = frontend::imageWriterOpen(format, callbacks.write, &writerError);
    if (!writer) {
        *message = writerError;
        return ERR_NO_MEMORY;
    }
    // The page (and with it the file's first bytes) begins with the first
    // line: a scan that fails before it has sent nothing, so the client is
    // told with an error status instead of a cut file.
    bool begun = false;
    frontend::ScanOptions options;
    options.cancel = callbacks.cancel;
    frontend::ScanCallbacks lines;
    lines.line = [writer, &shape, &begun, &writerError](const uint8_t *line, uint32_t) {
        if (!begun) {
            begun = true;
            if (!frontend::imageWriterBeginPage(writer, shape, &writerError)) return false;
        }
        return frontend::imageWriterWriteLine(writer, line, &writerError);
    };
    lines.progress = callbacks.progress;
    frontend::ScanResult result = frontend::runScan(engine->api, parameters, shape, options, lines);
    if (result.outcome != frontend::ScanOutcome::Done) {
        frontend::imageWriterAbort(writer);
        if (result.outcome == frontend::ScanOutcome::DriverFailed) {
            *message = result.message;
            return result.errorCode ? static_cast<int>(result.errorCode) : ERR_DEVICE_IO;
        }
        // Cancelled, or the writer's sink refused (the job was cancelled).
        *message = result.outcome == frontend::ScanOutcome::Cancelled ? "cancelled" : writerError;
        return callbacks.cancel && callbacks.cancel->load() ? 0 : ERR_DEVICE_IO;
    }
    bool ended = (begun || frontend::imageWriterBeginPage(writer, shape, &writerError)) &&
                 frontend::imageWriterEndPage(writer, &writerError);
    bool closed = frontend::imageWriterClose(writer, &writerError);
    if (!ended || !closed) {
        *message = writerError;
        return callbacks.cancel && callbacks.cancel->load() ? 0 : ERR_DEVICE_IO;
    }
    return 0;
}

}  // namespace

bool driverEngineOpen(DriverEngine &engine, const DriverEngineOptions &options, std::string *error) {
    if (options.simulate) {
        frontend::SimulationOptions sim;
        sim.document = options.document;
        sim.documentDpi = options.documentDpi;
        if (!frontend::startSimulation(engine.simulation, sim, error)) return false;
    } else if (options.instance >= 0 && !frontend::selectInstance(options.instance, error)) {
        return false;
    }
    engine.instance = options.instance < 0 ? 0 : options.instance;
    bool loaded = options.libraryPath.empty() ? frontend::driverLoad(engine.api, error)
                                              : frontend::driverLoadFrom(engine.api, options.libraryPath, error);
    if (!loaded || !frontend::openScanner(engine.api, &engine.capability, error)) {
        driverEngineClose(engine);
        return false;
    }
    return true;
}

void driverEngineClose(DriverEngine &engine) {
    frontend::driverUnload(engine.api);
    frontend::stopSimulation(engine.simulation);
}

DeviceDescription driverEngineDescribe(const DriverEngine &engine) {
    const CapabilityRecordEx &c = engine.capability;
    DeviceDescription d;
    d.make = frontend::recordText(c.vendor, sizeof c.vendor);
    d.model = frontend::recordText(c.product, sizeof c.product);
    d.version = frontend::recordText(c.version, sizeof c.version);
    d.uuid = stableUuid(d.make + "/" + d.model + "/" + std::to_string(engine.instance));
    d.platenWidth = c.maxWidth;
    d.platenHeight = c.maxLength;
    // Copies first: the record is packed, and std::min takes references.
    uint16_t grey = c.maxXResolution, colour = c.maxXResolutionColour;
    uint16_t maxResolution = std::min(grey, colour);
    d.maxOpticalResolution = maxResolution;
    for (uint16_t r : OFFERED_RESOLUTIONS)
        if (r <= maxResolution) d.resolutions.push_back(r);
    return d;
}

ScanEngine driverScanEngine(DriverEngine &engine) {
    ScanEngine e;
    e.context = &engine;
    e.run = runOrder;
    e.check = checkOrder;
    return e;
}

}  // namespace scand
