#pragma once
// Time texts used on the wire and in the log.

#include <chrono>
#include <string>

namespace tarvok {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the local zone with whole seconds: 2025-03-14T09:26:53-03:00,
// or ...Z when the offset is zero.
std::string formatRFC3339Local(SystemTime t);

// The log line's stamp in local time: 2025/03/14 09:26:53.
std::string formatLogTimestamp(SystemTime t);

// A duration as 30s, 1m30s, 1h0m0s, 1.5s, 250ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarvok
