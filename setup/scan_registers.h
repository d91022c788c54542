// The register half of a scan setup: line timing, speed code, speed period
// and buffer blocks, computed from the register shadow and the geometry.
#pragma once
#include <cstdint>

struct LineTiming {
    uint16_t stepPeriod;
    uint16_t stepPhase;
    uint16_t linePeriod;
};

// Pure computations on shared().registerShadow and shared().scan.colourMode.
void computeLineTiming(uint32_t resolution, uint16_t *stepPeriod, uint16_t *stepPhase,
                       uint16_t *linePeriod);
uint16_t computeSpeedCode(uint32_t resolution, uint32_t minimum, uint16_t stepPeriod,
                          uint16_t linePeriod);
uint16_t computeSpeedPeriod();
uint8_t bufferBlocks(uint32_t lineBytes, uint32_t rawTotalBytes);
