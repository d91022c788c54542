/* do418z: driver library of the DO418Z 600 dpi colour flatbed scanner.
 * This header is the whole public surface: the exported entry points, the
 * error codes, the scan flags and the records that cross the boundary. */
#ifndef DO418Z_H
#define DO418Z_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* 32-bit Windows: every entry point takes its arguments on the stack and
 * removes them itself (stdcall); the module definition file gives the
 * undecorated names and the ordinals. */
#define DO418Z_EXPORT __attribute__((stdcall))
#else
#define DO418Z_EXPORT __attribute__((visibility("default")))
#endif

/* Error codes, read with GetScannerStatus / GetScannerStatusEx. */
#define ERR_WHITE_ZERO 7
#define ERR_BUSY 150
#define ERR_BAD_PARAMETERS 151
#define ERR_NO_MEMORY 152
#define ERR_DEVICE_IO 155
#define ERR_DATA_TIMEOUT 173
#define ERR_REGISTER_VERIFY 174
#define ERR_MEMORY_VERIFY 175
#define ERR_HOME_TIMEOUT 176
#define ERR_STRIP_NOT_FOUND 177
#define ERR_LAMP_ADJUST 251

/* Bits of ScanParameters.scanFlags. */
#define SP_UNITS_2400 0x0040
#define SP_FIXED_RESOLUTION 0x1000
#define SP_PREVIEW 0x4000
#define SP_EXTENDED 0x8000

#pragma pack(push, 1)

/* A scan request (42 bytes). Area values are in 1/300 inch, or 1/2400 inch
 * with SP_UNITS_2400. Bytes marked reserved belong to the front end: the
 * library carries them unchanged and never looks at them. */
typedef struct ScanParameters {
    uint16_t left;                /*  0 */
    uint16_t top;                 /*  2 */
    uint16_t width;               /*  4 */
    uint16_t height;              /*  6 */
    uint16_t pixelsPerLine;       /*  8 */
    uint16_t lineCount;           /* 10 */
    uint8_t imageMode;            /* 12: 0 line art, 1 halftone, 2/3/5 grey, 4 colour */
    uint8_t source;               /* 13: 0 and 2 flatbed limits, 1 long limits */
    uint8_t bitsPerPixel;         /* 14 */
    uint8_t reserved15[3];        /* 15..17 */
    uint8_t halftoneSelect;       /* 18: 1 ordered dither, else error diffusion */
    uint8_t reserved19[2];        /* 19..20 */
    uint8_t channelSelect;        /* 21 */
    uint8_t reserved22[2];        /* 22..23 */
    uint16_t scanFlags;           /* 24: SP_... */
    uint8_t reserved26[6];        /* 26..31 */
    uint16_t xResolutionOverride; /* 32 */
    uint16_t yResolutionOverride; /* 34 */
    uint8_t reserved36[6];        /* 36..41 */
} ScanParameters;

/* Short capability record (44 bytes), filled by GetScannerAbility. */
typedef struct CapabilityRecord {
    char model[8];              /*  0: "DO418Z  " */
    char version[4];            /*  8: "1.12" */
    uint16_t resolution12;      /* 12 */
    uint16_t resolution14;      /* 14 */
    uint16_t resolution16;      /* 16 */
    uint8_t capability18;       /* 18 */
    uint8_t capability19;       /* 19 */
    uint8_t capability20;       /* 20 */
    uint8_t capability21;       /* 21 */
    uint16_t maxWidth;          /* 22: sources 0 and 2, 1/300 inch */
    uint16_t maxLength;         /* 24 */
    uint16_t maxWidthSource1;   /* 26 */
    uint16_t maxLengthSource1;  /* 28 */
    uint8_t byte30;             /* 30 */
    uint8_t capability31;       /* 31 */
    uint8_t byte32;             /* 32 */
    uint8_t byte33;             /* 33 */
    uint8_t reserved34[10];     /* 34..43 */
} CapabilityRecord;

/* Extended capability record (142 bytes), filled by GetScannerAbilityEx. */
typedef struct CapabilityRecordEx {
    char vendor[12];            /*   0 */
    char product[20];           /*  12 */
    char version[8];            /*  32 */
    char interfaceName[12];     /*  40 */
    char text52[8];             /*  52 */
    uint8_t byte60;             /*  60 */
    uint8_t reserved61[7];      /*  61..67 */
    uint32_t value68;           /*  68 */
    uint32_t initialisedStamp;  /*  72 */
    uint8_t reserved76[4];      /*  76..79 */
    uint16_t maxWidth;          /*  80: sources 0 and 2, 1/300 inch */
    uint16_t maxLength;         /*  82 */
    uint16_t maxWidthSource1;   /*  84 */
    uint16_t maxLengthSource1;  /*  86 */
    uint16_t resolution88;      /*  88 */
    uint16_t maxXResolution;    /*  90: one-channel modes */
    uint16_t maxYResolution;    /*  92 */
    uint16_t maxXResolutionColour; /* 94 */
    uint16_t maxYResolutionColour; /* 96 */
    uint16_t capability98;      /*  98 */
    uint16_t capability100;     /* 100 */
    uint8_t reserved102[2];     /* 102..103 */
    uint8_t bytes104[9];        /* 104..112 */
    uint8_t reserved113[29];    /* 113..141 */
} CapabilityRecordEx;

/* Filled by InitialButton. */
typedef struct ButtonSetup {
    uint32_t value0;  /* 0 */
    uint16_t value4;  /* 4 */
    uint16_t value6;  /* 6 */
} ButtonSetup;

#pragma pack(pop)

#ifdef __cplusplus
#define DO418Z_STATIC_ASSERT static_assert
#else
#define DO418Z_STATIC_ASSERT _Static_assert
#endif
#include <stddef.h>
DO418Z_STATIC_ASSERT(sizeof(ScanParameters) == 42, "ScanParameters is 42 bytes");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, imageMode) == 12, "imageMode at 12");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, halftoneSelect) == 18, "halftoneSelect at 18");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, channelSelect) == 21, "channelSelect at 21");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, scanFlags) == 24, "scanFlags at 24");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, xResolutionOverride) == 32, "xResolutionOverride at 32");
DO418Z_STATIC_ASSERT(offsetof(ScanParameters, yResolutionOverride) == 34, "yResolutionOverride at 34");
DO418Z_STATIC_ASSERT(sizeof(CapabilityRecord) == 44, "CapabilityRecord is 44 bytes");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, resolution12) == 12, "resolution at 12");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, capability18) == 18, "capability at 18");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, maxWidth) == 22, "maxWidth at 22");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, maxLengthSource1) == 28, "maxLengthSource1 at 28");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, capability31) == 31, "capability at 31");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecord, reserved34) == 34, "reserved at 34");
DO418Z_STATIC_ASSERT(sizeof(CapabilityRecordEx) == 142, "CapabilityRecordEx is 142 bytes");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, product) == 12, "product at 12");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, version) == 32, "version at 32");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, interfaceName) == 40, "interface at 40");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, text52) == 52, "text at 52");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, byte60) == 60, "byte at 60");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, value68) == 68, "value at 68");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, initialisedStamp) == 72, "stamp at 72");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, maxWidth) == 80, "maxWidth at 80");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, resolution88) == 88, "resolution at 88");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, maxXResolution) == 90, "maxXResolution at 90");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, maxYResolutionColour) == 96, "maxYResolutionColour at 96");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, capability98) == 98, "capability at 98");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, capability100) == 100, "capability at 100");
DO418Z_STATIC_ASSERT(offsetof(CapabilityRecordEx, bytes104) == 104, "bytes at 104");
DO418Z_STATIC_ASSERT(sizeof(ButtonSetup) == 8, "ButtonSetup is 8 bytes");
DO418Z_STATIC_ASSERT(offsetof(ButtonSetup, value4) == 4, "value at 4");
DO418Z_STATIC_ASSERT(offsetof(ButtonSetup, value6) == 6, "value at 6");

/* Every entry point returns 1 on success and 0 on failure; the reason of a
 * failure is kept per process and read (once) with GetScannerStatus or
 * GetScannerStatusEx. Each has a twin with a leading underscore that only
 * forwards. A pointer argument that the call would read or write must not be
 * null: a null one gives 0 with ERR_BAD_PARAMETERS. */

/* Initialisation: wake-up, bring-up, and the full path on a cold chip.
 * Errors: 150, 152, 155, 173, 174, 175, 176, 177, 251. */
DO418Z_EXPORT int32_t InitializeScanner(void);
DO418Z_EXPORT int32_t _InitializeScanner(void);

/* Capability records and fixed answers. */
DO418Z_EXPORT int32_t GetScannerAbility(CapabilityRecord *record);
DO418Z_EXPORT int32_t _GetScannerAbility(CapabilityRecord *record);
DO418Z_EXPORT int32_t GetScannerAbilityEx(CapabilityRecordEx *record);
DO418Z_EXPORT int32_t _GetScannerAbilityEx(CapabilityRecordEx *record);
DO418Z_EXPORT int32_t GetADFStatus(uint8_t *status);
DO418Z_EXPORT int32_t _GetADFStatus(uint8_t *status);
DO418Z_EXPORT int32_t GetEOPStatusEx(uint8_t *status);
DO418Z_EXPORT int32_t _GetEOPStatusEx(uint8_t *status);

/* Front-panel button. */
DO418Z_EXPORT int32_t CheckPushButton(uint16_t *result);
DO418Z_EXPORT int32_t _CheckPushButton(uint16_t *result);
DO418Z_EXPORT int32_t InitialButton(ButtonSetup *setup);
DO418Z_EXPORT int32_t _InitialButton(ButtonSetup *setup);
DO418Z_EXPORT int32_t ReadPushButton(uint8_t *bytes);
DO418Z_EXPORT int32_t _ReadPushButton(uint8_t *bytes);

/* Scan parameters. ResetScanner writes the defaults into bytes 0..23.
 * SetScanParameter errors: 150, 151, 152, 155, 174, 175, 176, and those of
 * DoCalibration, which it runs first while calibration is needed. */
DO418Z_EXPORT int32_t ResetScanner(ScanParameters *parameters);
DO418Z_EXPORT int32_t _ResetScanner(ScanParameters *parameters);
DO418Z_EXPORT int32_t SetScanParameter(const ScanParameters *parameters);
DO418Z_EXPORT int32_t _SetScanParameter(const ScanParameters *parameters);

/* Gamma tables, on-board lookup tables, the shading tables and lamp values
 * stored with the two colour calibrations, and the lamps. Byte arguments
 * count by their low 8 bits, length and address by their low 16 bits.
 *
 * SetGammaTable copies 256 bytes into the gamma table of channel 1..3 (any
 * other channel: table of channel 2) for the next StartScan. Error: 151.
 *
 * WriteGammaShadingTable / ReadGammaShadingTable: kind 0 moves bytes between
 * the start of data and the 1024-byte lookup table of on-board bank 0..2 (a
 * higher bank is bank 1) at address; a write stops at byte 1024 and does
 * nothing from an address above 1024, a read moves at most 1024 bytes. Any
 * other kind copies between data + address and the same offset of the
 * shading table of channel bank in the calibration of selector 4 or 8 (other
 * selectors: nothing), up to offset 10208. Errors: 151; kind 0 also 150 (the
 * device is in use) and 155.
 *
 * ReadLampOnOffData / WriteLampOnOffData copy the 12 stored lamp register
 * values (registers 44..55) of the calibration of selector 4 or 8 (other
 * selectors: nothing). Error: 151.
 *
 * LampOnEx / LampOffEx switch lamp group 1, 2 or 3, or all three for any other
 * value. Errors: 150, 155. */
DO418Z_EXPORT int32_t SetGammaTable(const uint8_t *table, uint32_t channel, uint32_t reserved);
DO418Z_EXPORT int32_t _SetGammaTable(const uint8_t *table, uint32_t channel, uint32_t reserved);
DO418Z_EXPORT int32_t WriteGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank,
                                             const uint8_t *data, uint32_t length, uint32_t address);
DO418Z_EXPORT int32_t _WriteGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank,
                                              const uint8_t *data, uint32_t length, uint32_t address);
DO418Z_EXPORT int32_t ReadGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank,
                                            uint8_t *data, uint32_t length, uint32_t address);
DO418Z_EXPORT int32_t _ReadGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank,
                                             uint8_t *data, uint32_t length, uint32_t address);
DO418Z_EXPORT int32_t ReadLampOnOffData(uint32_t selector, uint8_t *buffer);
DO418Z_EXPORT int32_t _ReadLampOnOffData(uint32_t selector, uint8_t *buffer);
DO418Z_EXPORT int32_t WriteLampOnOffData(uint32_t selector, const uint8_t *buffer);
DO418Z_EXPORT int32_t _WriteLampOnOffData(uint32_t selector, const uint8_t *buffer);
DO418Z_EXPORT int32_t LampOnEx(uint32_t lamps, uint32_t reserved);
DO418Z_EXPORT int32_t _LampOnEx(uint32_t lamps, uint32_t reserved);
DO418Z_EXPORT int32_t LampOffEx(uint32_t lamps, uint32_t reserved);
DO418Z_EXPORT int32_t _LampOffEx(uint32_t lamps, uint32_t reserved);

/* Scanning. StartScan starts the session's scan and returns once data
 * flows; errors: 150, 151 (no session), 152, 155, 173, 174, 175, 176 and the
 * calibration codes. SetScanBlockSizes bounds the next scan's ring (after
 * SetScanParameter, before StartScan); it always returns 1. StopScan ends the
 * session's scan at any point and releases its buffers; it returns 1 without
 * a session, and 0 with the code when the scan failed in a way no ReadScan
 * reported. */
DO418Z_EXPORT int32_t StartScan(void);
DO418Z_EXPORT int32_t _StartScan(void);
DO418Z_EXPORT int32_t SetScanBlockSizes(uint32_t bytes);
DO418Z_EXPORT int32_t _SetScanBlockSizes(uint32_t bytes);
DO418Z_EXPORT int32_t StopScan(void);
DO418Z_EXPORT int32_t _StopScan(void);

/* Scan data: exactly `count` bytes of the image of the running scan, in
 * pieces of any size; `reserved` is not used. Asking for more than the scan
 * yields fails. Errors: 150, 151 (null buffer with a non-zero count, or no
 * scan started by this process), 155, 173 and the code of a failed reader;
 * after a failure every call fails until the status has been read. */
DO418Z_EXPORT int32_t ReadScan(uint32_t reserved, uint8_t *buffer, uint32_t count);
DO418Z_EXPORT int32_t _ReadScan(uint32_t reserved, uint8_t *buffer, uint32_t count);

/* Calibration. DoCalibration measures and stores both colour records (its
 * three arguments are ignored; pass 0). Errors: 7, 150, 152, 155, 173, 174,
 * 175, 176, 251, and 177 before an InitializeScanner has found the white
 * strip. GetCalibrationStatus writes 1 while either record is missing
 * (calibration needed), else 0; it does not use the scanner. Error: 151. */
DO418Z_EXPORT int32_t DoCalibration(uint32_t a, uint32_t b, uint32_t c);
DO418Z_EXPORT int32_t _DoCalibration(uint32_t a, uint32_t b, uint32_t c);
DO418Z_EXPORT int32_t GetCalibrationStatus(uint8_t *status);
DO418Z_EXPORT int32_t _GetCalibrationStatus(uint8_t *status);

/* Status: each reports the last error once, then 0. */
DO418Z_EXPORT int32_t GetScannerStatus(uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *error);
DO418Z_EXPORT int32_t _GetScannerStatus(uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *error);
DO418Z_EXPORT int32_t GetScannerStatusEx(uint8_t *a, uint8_t *b, uint8_t *c, uint32_t *error);
DO418Z_EXPORT int32_t _GetScannerStatusEx(uint8_t *a, uint8_t *b, uint8_t *c, uint32_t *error);

/* Entries kept for front ends that call them: they do nothing and return 1. */
DO418Z_EXPORT int32_t DoPaperFeed(void);
DO418Z_EXPORT int32_t _DoPaperFeed(void);
DO418Z_EXPORT int32_t ChooseScanner(void);
DO418Z_EXPORT int32_t _ChooseScanner(uint32_t ignored);
DO418Z_EXPORT int32_t InitializeDriver(void);
DO418Z_EXPORT int32_t _InitializeDriver(void);
DO418Z_EXPORT int32_t TerminateDriver(void);
DO418Z_EXPORT int32_t _TerminateDriver(void);
DO418Z_EXPORT int32_t GetEOPStatus(void);
DO418Z_EXPORT int32_t _GetEOPStatus(void);
DO418Z_EXPORT int32_t SlowDownScanSpeed(void);
DO418Z_EXPORT int32_t _SlowDownScanSpeed(void);
DO418Z_EXPORT int32_t SpeedUpScanSpeed(void);
DO418Z_EXPORT int32_t _SpeedUpScanSpeed(void);
DO418Z_EXPORT int32_t SetSpeedMode(uint32_t ignored);
DO418Z_EXPORT int32_t _SetSpeedMode(uint32_t ignored);
DO418Z_EXPORT int32_t SetPrintPortMode(uint32_t ignored);
DO418Z_EXPORT int32_t _SetPrintPortMode(uint32_t ignored);
DO418Z_EXPORT int32_t LampOn(void);
DO418Z_EXPORT int32_t _LampOn(void);
DO418Z_EXPORT int32_t LampOff(void);
DO418Z_EXPORT int32_t _LampOff(void);
DO418Z_EXPORT int32_t FlatbedTransLightSwitch(uint32_t ignored);
DO418Z_EXPORT int32_t _FlatbedTransLightSwitch(uint32_t ignored);
DO418Z_EXPORT int32_t ResetPushButton(void);
DO418Z_EXPORT int32_t _ResetPushButton(void);

#ifdef __cplusplus
}
#endif

#endif
