// The default chip register values and the register save list: which
// registers every scan sets anew, and their first values.
#include "bringup/register_image.h"

uint8_t RegisterImage[REGISTER_IMAGE_SIZE] = {
    // 0..7: ports and the command register, never loaded from here
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x04, 0x1A, 0x00, 0x0D, 0x4C, 0x2F, 0x00, 0x01,  // 8..15
    0x07, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0x00,  // 16..23
    0x03, 0x00, 0x00, 0x00, 0x03, 0x25, 0x00, 0x4B,  // 24..31
    0x15, 0xE0, 0x00, 0x4B, 0x14, 0x37, 0x15, 0x00,  // 32..39
    0x00, 0x02, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x01,  // 40..47
    0x03, 0xFF, 0x00, 0x01, 0x03, 0xFF, 0x00, 0x01,  // 48..55
    0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,  // 56..63
    0x00, 0x00, 0x06, 0x1D, 0x00, 0x13, 0x04, 0x1A,  // 64..71
    0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x57, 0x02,  // 72..79
    0x00, 0x3C, 0x35, 0x94, 0x00, 0x10, 0x08, 0x3F,  // 80..87
    0x2B, 0x91, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00,  // 88..95
};

const uint8_t SaveListRegisters[SAVE_LIST_LENGTH] = {
    8,  9,  30, 31, 34, 35, 36, 37, 38, 41, 44, 45, 46, 47,
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,
    62, 70, 71, 72, 73, 74, 75, 78, 79, 80, 82, 83, 87,
};

void buildRegisterSaveList() {
    RegisterSaveList &list = shared().saveList;
    for (int i = 0; i < SAVE_LIST_LENGTH; ++i) list.entries[i].reg = SaveListRegisters[i];
    list.terminator = SAVE_LIST_END;
    // The list is in ascending register order, so one pass over the image
    // pairs every entry with its default.
    int i = 0;
    for (int r = 0; r < REGISTER_IMAGE_SIZE && i < SAVE_LIST_LENGTH; ++r) {
        if (list.entries[i].reg == r) {
            list.entries[i].scanValue = RegisterImage[r];
            list.entries[i].idleValue = RegisterImage[r];
            ++i;
        }
    }
}

bool saveListBuilt(const RegisterSaveList &list) {
    return list.terminator == SAVE_LIST_END;
}

SaveListEntry *saveListEntry(RegisterSaveList &list, uint8_t reg) {
    if (!saveListBuilt(list)) return nullptr;
    for (SaveListEntry &entry : list.entries) {
        if (entry.reg == SAVE_LIST_END) return nullptr;
        if (entry.reg == reg) return &entry;
    }
    return nullptr;
}
