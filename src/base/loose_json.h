#pragma once
// Loose JSON values: the container engine's records, read whole and sent
// back. A number read keeps its text exactly as the peer wrote it and is
// written back byte for byte: held as a double, an int64 such as a health
// check's interval of 9223372036854775807 would come back changed, and the
// engine refuses it. Object members are written in ascending byte order of
// their keys, at every level; arrays keep their order.

#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"

namespace tarvok {

// The one JSON value of `body`, read by parseJsonValue's rules (it succeeds
// and fails on the same texts, with the same message), except that every
// number is a loose number holding its text.
Result<Json> parseLooseJson(std::string_view body);

// A number as read by parseLooseJson: a binary value of its own subtype
// holding the number's text, so no JSON number type (is_number() is false)
// and nothing a parse yields otherwise.
bool isLooseNumber(const Json& value);
// Its text, or empty for any other value.
std::string_view looseNumberText(const Json& value);

// Appends `value` compactly. Loose numbers are copied as read; numbers set by
// the agent (a byte count, a CPU count) are written exactly when integers
// and by appendJsonDouble when doubles; strings follow appendJsonString.
void appendLooseJson(std::string& out, const Json& value);
std::string writeLooseJson(const Json& value);

}  // namespace tarvok
