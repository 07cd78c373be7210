#pragma once
// Loose JSON values: the container engine's records, read whole and sent
// back. Every number read is held as a double and written back with the
// shortest digits that read back to it (whole numbers below 1e21 without a
// fraction or exponent); object members are written in ascending byte order
// of their keys, at every level; arrays keep their order.

#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"

namespace tarvok {

// The one JSON value of `body` (as parseJsonValue reads it), with every
// number turned into a double.
Result<Json> parseLooseJson(std::string_view body);

// Appends `value` compactly. Doubles follow appendJsonDouble; integers (set
// by the agent itself, such as a byte count) are written exactly; strings
// follow appendJsonString.
void appendLooseJson(std::string& out, const Json& value);
std::string writeLooseJson(const Json& value);

}  // namespace tarvok
