#pragma once
// The host's region code and location. The location is looked up at most
// once per process, from the first heartbeat that needs a region; everything
// here runs on the main loop only, so nothing is locked.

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

// The location found by the lookup: empty until it succeeds, then fixed.
extern GeoInfo geoInfo;
// The region code from the lookup: empty until it has run, then the derived
// code or "UNK" for good.
extern std::string geoRegion;

// AGENT_REGION when set to anything but "" or "auto"; otherwise the looked-up
// region, running the lookup the first time.
std::string getRegion();
std::string getCity();         // geoInfo.City
std::string getState();        // geoInfo.Region: the state is the service's region
std::string getCountryName();  // geoInfo.Country
std::string getCountryCode();  // geoInfo.CountryCode
double getLatitude();
double getLongitude();

// The most one geolocation reply may hold; real ones are under 2 KiB.
inline constexpr size_t kGeoReplyLimit = 64 * 1024;

// Asks the geolocation services in order until one reply is understood; sets
// geoInfo from it and geoRegion always ("UNK" when none answered usefully).
void detectGeoRemote();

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
// white space, in each of the three known shapes in turn; nullopt when none
// fits.
std::optional<GeoReply> decodeGeoReply(std::string_view body);

// Latitude and longitude from a "lat,lon" text; 0, 0 unless it has exactly
// two pieces, and 0 for a piece that is not a finite decimal number once
// Unicode white space around it is removed.
std::pair<double, double> coordinatesFromLoc(std::string_view loc);

// For tests only: forgets the lookup, as at process start.
void resetGeoForTesting();

}  // namespace tarvok
