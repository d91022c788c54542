// The driver's error codes as people read them: the code's name and one
// sentence on what went wrong.
#pragma once
#include <cstdint>
#include <string>

namespace frontend {

// "ERR_HOME_TIMEOUT"; "unknown error" for a code the driver does not define.
const char *errorName(uint32_t code);
// "the carriage did not return home".
const char *errorSentence(uint32_t code);
// "ERR_HOME_TIMEOUT (176): the carriage did not return home".
std::string errorText(uint32_t code);

}  // namespace frontend
