#include "probes/geo.h"

#include <cstdlib>

namespace tarvok {

// Until geolocation lands, detection finds nothing: the region is the
// operator's AGENT_REGION (unless empty or "auto"), else "UNK".
std::string getRegion() {
  const char* region = std::getenv("AGENT_REGION");
  if (region && *region && std::string(region) != "auto") return region;
  return "UNK";
}
std::string getCity() {
  return {};
}
std::string getState() {
  return {};
}
std::string getCountryName() {
  return {};
}
std::string getCountryCode() {
  return {};
}
double getLatitude() {
  return 0;
}
double getLongitude() {
  return 0;
}

}  // namespace tarvok
