#pragma once
// The host's region code and location: the operator's setting, or outside
// geolocation services asked at most once by the lookup the agent keeps.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvok {

struct GeoInfo {
  std::string Region;  // region, state or province as the service names it
  std::string City;
  std::string State;  // never filled
  std::string Country;
  std::string CountryCode;  // as the service sent it, not upper-cased
  double Latitude = 0;
  double Longitude = 0;
};

// Where the host is, as a heartbeat reports it.
struct Location {
  std::string Region;  // the region code
  std::string City;
  std::string State;  // the service's region, state or province (GeoInfo::Region)
  std::string Country;
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
};

// The region lookup. The heartbeat cycle owns the agent's one, for the life
// of the process, and asks it at every heartbeat; the services are asked at
// most once, from the first heartbeat that needs a region, and a failed
// lookup is not retried. One thread uses it, so nothing is locked.
class GeoLookup {
 public:
  // AGENT_REGION when set to anything but "" or "auto"; otherwise the
  // looked-up region, running the lookup the first time.
  std::string getRegion();
  // The region with the location, in one answer, so that a lookup this call
  // starts already fills the location. The location is empty (coordinates 0)
  // while no lookup has found one.
  Location locate();
  // The location found by the lookup: empty until it succeeds, then fixed.
  const GeoInfo& info() const { return info_; }

 private:
  // Asks the geolocation services in order until one reply is understood;
  // sets info_ from it and region_ always ("UNK" when none answered usefully).
  void detectGeoRemote();

  GeoInfo info_;
  // Empty until the lookup has run, then the derived code or "UNK" for good.
  std::string region_;
};

// The most one geolocation reply may hold; real ones are under 2 KiB.
inline constexpr size_t kGeoReplyLimit = 64 * 1024;

// The region of a country code ("de" -> "EU"); anything not in the table
// comes back upper-cased.
std::string regionFromCountry(std::string_view cc);

// The three service URLs in the order they are tried: AGENT_GEO_URLS, three
// comma-separated URLs, where a blank or missing entry keeps the build
// default for that position; entries after the third are ignored.
std::array<std::string, 3> geoServiceURLs();

// One understood reply: the location and the code that gives the region.
struct GeoReply {
  GeoInfo info;
  std::string countryCode;
};
// Reads a service's reply body, one JSON object and nothing after it but
// white space, in each of the three known shapes in turn: snake-case keys
// with a country code, camel-case keys with a country code, and a country
// with its coordinates in one "lat,lon" text. nullopt when none fits.
std::optional<GeoReply> decodeGeoReply(std::string_view body);

// Latitude and longitude from a "lat,lon" text; 0, 0 unless it has exactly
// two pieces, and 0 for a piece that is not a finite decimal number once
// Unicode white space around it is removed.
std::pair<double, double> coordinatesFromLoc(std::string_view loc);

}  // namespace tarvok
