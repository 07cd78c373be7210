#include "probes/geo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <vector>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "tarvok/build_config.h"

namespace tarvok {

namespace {

// The build default must name all three services.
constexpr bool threeNonEmptyEntries(std::string_view list) {
  int entries = 0;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    entry.remove_prefix(std::min(entry.find_first_not_of(" \t\n\r\v\f"), entry.size()));
    entry.remove_suffix(entry.size() - (entry.find_last_not_of(" \t\n\r\v\f") + 1));
    if (entry.empty()) return false;
    ++entries;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries == 3;
}
static_assert(threeNonEmptyEntries(build::kDefaultGeoURLs),
              "TARVOK_GEO_URLS must hold three comma-separated URLs");

// Non-finite numbers (a literal too large for a double) read as 0, so that a
// service's odd coordinate costs the coordinate, not the whole reply.
Json withFiniteNumbers(const Json& obj) {
  Json out = obj;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it->is_number_float() && !std::isfinite(it->get<double>())) *it = 0.0;
  }
  return out;
}

// The two reply shapes that carry a country code; they differ only in their
// key names.
struct CodedShapeKeys {
  const char* countryCode;
  const char* region;
  const char* latitude;
  const char* longitude;
};
constexpr CodedShapeKeys kSnakeCaseKeys{"country_code", "region", "latitude", "longitude"};
constexpr CodedShapeKeys kCamelCaseKeys{"countryCode", "regionName", "lat", "lon"};

std::optional<GeoReply> decodeCodedShape(const Json& obj, const CodedShapeKeys& keys) {
  GeoReply r;
  bool ok = JsonObjectBinder()
                .text(keys.countryCode, &r.info.CountryCode)
                .text("country", &r.info.Country)
                .text(keys.region, &r.info.Region)
                .text("city", &r.info.City)
                .number(keys.latitude, &r.info.Latitude)
                .number(keys.longitude, &r.info.Longitude)
                .read(obj);
  if (!ok || r.info.CountryCode.empty()) return std::nullopt;
  r.countryCode = r.info.CountryCode;
  return r;
}

// The shape without a country code: the country's name, and the coordinates
// in one "lat,lon" text.
std::optional<GeoReply> decodeLocShape(const Json& obj) {
  GeoReply r;
  std::string loc;
  bool ok = JsonObjectBinder()
                .text("country", &r.info.Country)
                .text("region", &r.info.Region)
                .text("city", &r.info.City)
                .text("loc", &loc)
                .read(obj);
  if (!ok || r.info.Country.empty()) return std::nullopt;
  std::tie(r.info.Latitude, r.info.Longitude) = coordinatesFromLoc(loc);
  r.countryCode = r.info.Country;  // this shape has no code: the name stands in
  return r;
}

}  // namespace

std::string regionFromCountry(std::string_view cc) {
  struct Entry {
    const char* code;
    const char* region;
  };
  static constexpr Entry kRegions[] = {
      {"AT", "EU"}, {"BE", "EU"}, {"CH", "EU"}, {"CZ", "EU"}, {"DE", "EU"}, {"DK", "EU"},
      {"ES", "EU"}, {"FI", "EU"}, {"FR", "EU"}, {"GB", "EU"}, {"GR", "EU"}, {"HU", "EU"},
      {"IE", "EU"}, {"IT", "EU"}, {"NL", "EU"}, {"NO", "EU"}, {"PL", "EU"}, {"PT", "EU"},
      {"RO", "EU"}, {"RU", "EU"}, {"SE", "EU"}, {"UA", "EU"},  //
      {"CA", "US"}, {"MX", "US"}, {"US", "US"},                //
      {"AR", "BR"}, {"BO", "BR"}, {"BR", "BR"}, {"CL", "BR"}, {"CO", "BR"}, {"EC", "BR"},
      {"PE", "BR"}, {"PY", "BR"}, {"UY", "BR"}, {"VE", "BR"},
  };
  static_assert(std::size(kRegions) == 35);
  std::string upper = toUpperUnicode(cc);
  if (upper.size() == 2) {
    for (const Entry& e : kRegions) {
      if (upper == e.code) return e.region;
    }
  }
  return upper;
}

std::pair<double, double> coordinatesFromLoc(std::string_view loc) {
  std::vector<std::string_view> pieces = splitAll(loc, ',');
  if (pieces.size() != 2) return {0, 0};
  return {parseDecimal(trimUnicodeSpace(pieces[0])).value_or(0),
          parseDecimal(trimUnicodeSpace(pieces[1])).value_or(0)};
}

std::optional<GeoReply> decodeGeoReply(std::string_view body) {
  // The whole body must be the one object: a reply with more after it is not
  // what any of the services sends.
  Result<Json> parsed = parseJsonValue(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json obj = withFiniteNumbers(*parsed);
  if (auto r = decodeCodedShape(obj, kSnakeCaseKeys)) return r;
  if (auto r = decodeCodedShape(obj, kCamelCaseKeys)) return r;
  return decodeLocShape(obj);
}

std::array<std::string, 3> geoServiceURLs() {
  std::array<std::string, 3> urls;
  std::vector<std::string_view> defaults = splitAll(build::kDefaultGeoURLs, ',');
  for (size_t i = 0; i < urls.size() && i < defaults.size(); ++i) {
    urls[i] = std::string(trimSpace(defaults[i]));
  }
  const char* env = std::getenv("AGENT_GEO_URLS");
  if (env == nullptr) return urls;
  std::vector<std::string_view> entries = splitAll(env, ',');
  for (size_t i = 0; i < urls.size() && i < entries.size(); ++i) {
    std::string_view entry = trimSpace(entries[i]);
    if (!entry.empty()) urls[i] = std::string(entry);
  }
  return urls;
}

void GeoLookup::detectGeoRemote() {
  // One client for all attempts; its limit holds for each whole exchange.
  HttpClient client(std::chrono::seconds(5));
  for (const std::string& url : geoServiceURLs()) {
    HttpRequest request;
    request.url = url;
    request.bodyLimit = kGeoReplyLimit;
    request.publicRedirectsOnly = true;
    Result<HttpResponse> reply = client.send(request);
    if (!reply.ok()) continue;
    // Neither the status nor a body that broke off matters: whatever
    // arrived is tried against every reply shape.
    if (std::optional<GeoReply> r = decodeGeoReply(reply->body)) {
      info_ = std::move(r->info);
      region_ = regionFromCountry(r->countryCode);
      return;
    }
  }
  region_ = "UNK";
}

std::string GeoLookup::getRegion() {
  const char* region = std::getenv("AGENT_REGION");
  if (region != nullptr && *region != '\0' && std::string_view(region) != "auto") return region;
  if (region_.empty()) detectGeoRemote();
  return region_;
}

Location GeoLookup::locate() {
  Location l;
  l.Region = getRegion();  // first: it may run the lookup that fills info_
  l.City = info_.City;
  l.State = info_.Region;  // the service's region is the host's state
  l.Country = info_.Country;
  l.CountryCode = info_.CountryCode;
  l.Latitude = info_.Latitude;
  l.Longitude = info_.Longitude;
  return l;
}

}  // namespace tarvok
