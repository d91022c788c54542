// The request trace: a locked append-only list of events and the one-line
// text form used in trace files and test failure messages.
#include "sim/trace.h"

#include <cstdio>

namespace sim {

// Keeps trace events in a list guarded by the trace's mutex and renders each event as one text
// line. Adding, snapshotting and clearing each take the lock. traceSnapshot returns a copy, so a
// caller formats it with traceFormat without holding the lock. The enabled switch is read under
// the same lock, and events added while it is off are discarded.
void traceAdd(Trace &trace, TraceEvent event) {
    std::lock_guard<std::mutex> guard(trace.lock);
    if (!trace.enabled) return;
    trace.events.push_back(std::move(event));
}

std::vector<TraceEvent> traceSnapshot(Trace &trace) {
    std::lock_guard<std::mutex> guard(trace.lock);
    return trace.events;
}

void traceClear(Trace &trace) {
    std::lock_guard<std::mutex> guard(trace.lock);
    trace.events.clear();
}

namespace {

void appendf(std::string &out, const char *format, auto... values) {
    char piece[160];
    int n = std::snprintf(piece, sizeof piece, format, values...);
    // snprintf returns the untruncated length, so a longer result keeps only the 159 characters
    // that fit. A negative result appends nothing.
    if (n > 0) out.append(piece, n < int(sizeof piece) ? size_t(n) : sizeof piece - 1);
}

void appendBytes(std::string &out, const std::vector<uint8_t> &bytes, uint32_t total) {
    if (bytes.empty()) return;
    out += " [";
    for (size_t i = 0; i < bytes.size(); ++i) appendf(out, i ? " %02x" : "%02x", bytes[i]);
    // The " ..." marker shows that the request carried more bytes than the event kept.
    if (total > bytes.size()) out += " ...";
    out += "]";
}

void appendRequest(std::string &out, const TraceEvent &event) {
    appendf(out, "request conn %u op %u", event.connection, event.op);
    if (event.op == 1 || event.op == 2)
        appendf(out, " code 0x%02x length %u", event.code, event.length);
    else if (event.op == 3 || event.op == 4)
        appendf(out, " count %u", event.code);
    else
        appendf(out, " a %u b %u", event.code, event.length);
    // For op 3 the payload size is the count held in code; every other op uses length.
    appendBytes(out, event.bytes, event.op == 3 ? event.code : event.length);
    appendf(out, " -> %u", event.status);
}

}  // namespace

std::string traceFormat(const TraceEvent &event) {
    std::string out;
    // A zero time leaves out the prefix.
    if (event.timeUs) appendf(out, "t=%llu us ", static_cast<unsigned long long>(event.timeUs));
    switch (event.kind) {
    case TraceKind::Request: appendRequest(out, event); break;
    case TraceKind::RegisterWrite: appendf(out, "register %u written 0x%02x", event.reg, event.value); break;
    case TraceKind::RegisterRead: appendf(out, "register %u read 0x%02x", event.reg, event.value); break;
    case TraceKind::Command: appendf(out, "command %u", event.value); break;
    case TraceKind::MemoryWrite:
        appendf(out, "memory %u written at 0x%04x, %u bytes", event.memory, event.address, event.count);
        break;
    case TraceKind::MemoryRead:
        appendf(out, "memory %u read at 0x%04x, %u bytes", event.memory, event.address, event.count);
        break;
    case TraceKind::FifoRead: appendf(out, "fifo read %u bytes", event.count); break;
    case TraceKind::PortWrite: appendf(out, "port 0x%02x written 0x%02x", event.code, event.value); break;
    case TraceKind::PortRead: appendf(out, "status port read 0x%02x", event.value); break;
    case TraceKind::Note: out += "note:"; break;
    }
    // Text follows "note:" after a space; any other kind puts it in parentheses.
    if (!event.text.empty()) {
        out += event.kind == TraceKind::Note ? " " : " (";
        out += event.text;
        if (event.kind != TraceKind::Note) out += ")";
    }
    return out;
}

}  // namespace sim
