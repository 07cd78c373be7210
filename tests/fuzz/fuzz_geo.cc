// The geolocation services' replies (all three shapes are tried on every
// body), the region table and the "lat,lon" reader.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "probes/geo.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto reply = decodeGeoReply(body)) {
    FUZZ_CHECK(!reply->countryCode.empty());
    FUZZ_CHECK(std::isfinite(reply->info.Latitude) && std::isfinite(reply->info.Longitude));
    FUZZ_CHECK(fuzz::isValidUtf8(regionFromCountry(reply->countryCode)));
  }

  // Raw text too: the region code of any bytes, and coordinates that are
  // always finite.
  const std::string region = regionFromCountry(body);
  if (fuzz::isValidUtf8(body)) FUZZ_CHECK(fuzz::isValidUtf8(region));
  const auto [lat, lon] = coordinatesFromLoc(body);
  FUZZ_CHECK(std::isfinite(lat) && std::isfinite(lon));
  return 0;
}
