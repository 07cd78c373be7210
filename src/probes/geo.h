#pragma once
// The host's region code and location; read and written on the main loop only.

#include <string>

namespace tarvok {

std::string getRegion();
std::string getCity();
std::string getState();
std::string getCountryName();
std::string getCountryCode();
double getLatitude();
double getLongitude();

}  // namespace tarvok
