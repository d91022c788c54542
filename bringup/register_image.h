// The default values of chip registers 0..95 and the register save list
// (the registers set anew for every scan, with a user-scan and an idle value).
#pragma once
#include <cstdint>

#include "api/shared_state.h"

// Default chip register values 0..95 (one copy per process; only bit 0 of
// register 66 ever changes at run time).
extern uint8_t RegisterImage[REGISTER_IMAGE_SIZE];

// The 41 registers of the save list, in list order.
extern const uint8_t SaveListRegisters[SAVE_LIST_LENGTH];

// Fills shared().saveList: the register numbers, both values of each from
// RegisterImage, the terminator.
void buildRegisterSaveList();

// True when the list holds its terminator (it was built).
bool saveListBuilt(const RegisterSaveList &list);

// The entry of register `reg` in a built list, or null (not in the list, or
// the list never built).
SaveListEntry *saveListEntry(RegisterSaveList &list, uint8_t reg);
