#pragma once
// Raw IP addresses as bytes: 4 for IPv4, 16 for IPv6.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tarvok {

// The first 12 bytes of an IPv4 address held in IPv6 form (::ffff:a.b.c.d).
inline constexpr std::array<uint8_t, 12> kIPv4MappedPrefix{0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};

// True when `ip` is a 16-byte address holding an IPv4 address
// (::ffff:a.b.c.d), whose last four bytes are then the IPv4 address.
constexpr bool isIPv4Mapped(std::span<const uint8_t> ip) {
  return ip.size() == 16 &&
         std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), ip.begin());
}

}  // namespace tarvok
