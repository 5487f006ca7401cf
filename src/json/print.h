#pragma once

#include <string>

#include "json/value.h"

namespace tessavi::json {

// Prints a decoded value the way the probe quotes an upstream's `error` member: strings bare,
// numbers as doubles in the shortest form (exponent form when the decimal exponent is below -4 or
// at least 6: 1e+06, 1.5e-05), true/false, null as "<nil>", arrays as "[a b]", objects as
// "map[k1:v1 k2:v2]" with the names in ascending byte order.
std::string Print(const Value& value);
void AppendPrinted(std::string& out, const Value& value);

}  // namespace tessavi::json
