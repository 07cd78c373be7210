/*
 * Checks how a region and location are found for the agent: from a setting, or by asking up to
 * three geolocation services in turn, decoding the reply and mapping its country to a region. The
 * lookup tests run against three local servers whose canned replies are set per case; their
 * request counts show who was asked and that a result is kept. The other tests call the decoding,
 * mapping and URL-list functions behind the lookup directly, with tables of inputs. Settings
 * travel through environment variables, so a case must put them in place before it asks the lookup
 * for anything.
 */
#include "probes/geo.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/env_guard.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "support/tls_ca.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

namespace support = ::tarvok::testing;
using support::closedPort;
using support::EnvGuard;
using support::TestServer;

// A stand-in for one geolocation service: answers every GET with the same
// canned reply and counts what it was asked.
class FakeGeoService {
 public:
  // With tls set, the server uses the certificate and key that testCA() supplies. A client accepts
  // them only if it trusts that CA, which is why the fixture sets SSL_CERT_FILE.
  explicit FakeGeoService(bool tls)
      : server_(tls ? std::make_unique<TestServer>(support::testCA().certFile,
                                                   support::testCA().keyFile)
                    : std::make_unique<TestServer>()) {
    // The pattern matches any path, so a request to a wrong path is still answered and counted.
    // The handler captures this, so the object must stay at the address where it was built.
    server_->server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      res.status = status_;
      res.set_content(body_, "application/json; charset=utf-8");
    });
    // Started only after the route is registered, so no request can meet a server without its
    // handler.
    server_->start();
  }
  // Status, body and counter change under one lock, so a request gets a matching pair. The counter
  // goes back to 0 here, which makes requests() count from the latest reply() call.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    requests_ = 0;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url(const std::string& path) const { return server_->baseURL() + path; }

 private:
  // Guards status_, body_ and requests_: the test thread sets and reads them while the server's
  // own threads run the handler.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  std::unique_ptr<TestServer> server_;  // last: stops before the state it serves goes
};

// The three services as the agent's defaults have them: HTTPS, plain HTTP,
// HTTPS. AGENT_GEO_URLS points at them; nothing reaches the outside.
class GeoTest : public ::testing::Test {
 protected:
  // The elements are built in place. A FakeGeoService holds a mutex and cannot be moved, and its
  // handler already points at the object.
  GeoTest() : services_{FakeGeoService(true), FakeGeoService(false), FakeGeoService(true)} {}
  // SSL_CERT_FILE lets the lookup verify the two HTTPS servers. AGENT_REGION is unset because an
  // inherited value would be returned as the region and no service would be asked.
  void SetUp() override {
    env_.set("SSL_CERT_FILE", support::testCA().caFile).unset("AGENT_REGION");
    useServices({true, true, true});
  }

  // Points the URL setting at the services, or at a closed port for those
  // marked unreachable.
  void useServices(std::array<bool, 3> reachable) {
    // In the order of services_. The path is not checked by the servers, so these entries only
    // shape the URLs in the list.
    const std::string paths[] = {"/", "/json/", "/json"};
    std::string list;
    for (size_t i = 0; i < 3; ++i) {
      if (i) list += ',';
      // An unreachable entry names a closed port instead of the fake server, so the connection
      // fails and that service's counter stays at 0.
      list += reachable[i] ? services_[i].url(paths[i])
                           : "http://127.0.0.1:" + std::to_string(closedPort()) + paths[i];
    }
    env_.set("AGENT_GEO_URLS", list);
  }
  // Counts in list order: {1, 1, 0} means that the first two services were asked once and the
  // third was left alone.
  std::array<int, 3> requests() {
    return {services_[0].requests(), services_[1].requests(), services_[2].requests()};
  }

  EnvGuard env_;
  std::array<FakeGeoService, 3> services_;
};

// Only the exact text "auto" asks for a lookup. Case and blanks count, so "AUTO" and " auto" are
// region names, returned unchanged, and the rest of the location stays empty.
TEST_F(GeoTest, RegionSettingIsUsedAsItStandsWithoutLookup) {
  for (const char* setting : {"sa-east", "AUTO", " auto", "auto "}) {
    // A new object for each setting: the lookup at the end of the loop body is kept, and a reused
    // object would not ask again.
    GeoLookup geo;
    // All three services could answer, so an unwanted lookup would show in the counters. The call
    // also clears the counts of the previous round.
    for (auto& s : services_) s.reply(200, R"({"country_code":"de","country":"Germany"})");
    env_.set("AGENT_REGION", setting);
    EXPECT_EQ(geo.getRegion(), setting);
    const Location where = geo.locate();
    EXPECT_EQ(where.Region, setting);
    EXPECT_EQ(requests(), (std::array<int, 3>{0, 0, 0})) << setting;
    EXPECT_EQ(where.City, "");
    EXPECT_EQ(where.State, "");
    EXPECT_EQ(where.Country, "");
    EXPECT_EQ(where.CountryCode, "");
    EXPECT_EQ(where.Latitude, 0);
    EXPECT_EQ(where.Longitude, 0);

    // No lookup was kept either: without the setting, the next asks.
    env_.unset("AGENT_REGION");
    // The canned code "de" maps to EU, and one request to the first service is enough.
    EXPECT_EQ(geo.getRegion(), "EU") << setting;
    EXPECT_EQ(requests(), (std::array<int, 3>{1, 0, 0})) << setting;
  }
}

// Services are asked in list order until a body decodes, whatever its HTTP status. If none does,
// the region is "UNK" and the location stays empty.
TEST_F(GeoTest, LookupTakesTheFirstReplyThatFitsAShapeAndRunsOnce) {
  struct Service {
    bool reachable = true;
    int status = 200;
    std::string body;
  };
  struct Case {
    std::string name;
    const char* regionSetting;  // nullptr: unset
    std::array<Service, 3> services;
    std::string region;
    GeoInfo info;
    // Expected requests per service after the first call, and still the same after the later ones.
    std::array<int, 3> requests;
  };
  // State is not a parameter, since no reply shape is expected to fill it.
  auto info = [](std::string region, std::string city, std::string country, std::string code,
                 double lat, double lon) {
    GeoInfo g;
    g.Region = std::move(region);
    g.City = std::move(city);
    g.Country = std::move(country);
    g.CountryCode = std::move(code);
    g.Latitude = lat;
    g.Longitude = lon;
    return g;
  };
  // The code is in lower case on purpose: the mapping must upper-case it to reach EU, while the
  // location keeps "de" as it was sent.
  const std::string snakeCase =
      R"({"ip":"203.0.113.9","success":true,"country_code":"de","country":"Germany",)"
      R"("region":"Hessen","city":"Frankfurt am Main","latitude":50.11,"longitude":8.68})";
  // Here the region's name is under regionName and the coordinates under lat and lon. BR is in the
  // mapping table and maps to itself.
  const std::string camelCase =
      R"({"status":"success","countryCode":"BR","country":"Brasil","regionName":"São Paulo",)"
      R"("city":"Campinas","lat":-22.9,"lon":-47.06})";
  // This shape has no country code key. The country text is what gets mapped, CountryCode stays
  // empty, and both coordinates come from the single loc text.
  const std::string locText =
      R"({"ip":"203.0.113.9","city":"Ashburn","region":"Virginia","country":"US",)"
      R"("loc":"39.0438,-77.4874","org":"AS0 Example"})";
  // In the text latitude case the snake-case shape fails, the camel-case shape finds no
  // countryCode, and the loc shape accepts the country. "Germany" is not a table code, so the
  // region is "GERMANY", and without a loc key both coordinates are 0. In the case with trailing
  // data, " trailing" spoils the first body but the "\n" after the second does no harm, which
  // gives {1, 1, 0}.
  const Case cases[] = {
      {"snake-case keys from the first service",
       nullptr,
       {{{true, 200, snakeCase}, {true, 200, camelCase}, {true, 200, locText}}},
       "EU",
       info("Hessen", "Frankfurt am Main", "Germany", "de", 50.11, 8.68),
       {1, 0, 0}},
      {"first unreachable, camel-case keys from the second",
       "",
       {{{false, 200, ""}, {true, 200, camelCase}, {true, 200, locText}}},
       "BR",
       info("São Paulo", "Campinas", "Brasil", "BR", -22.9, -47.06),
       {0, 1, 0}},
      {"unusable replies, then a loc text from the third",
       "auto",
       {{{true, 500, "<html>oops</html>"},
         {true, 200, R"({"status":"fail","message":"reserved range","query":"10.0.0.1"})"},
         {true, 200, locText}}},
       "US",
       info("Virginia", "Ashburn", "US", "", 39.0438, -77.4874),
       {1, 1, 1}},
      {"status not looked at; any shape from any service",
       nullptr,
       {{{true, 404, camelCase}, {true, 200, snakeCase}, {true, 200, snakeCase}}},
       "BR",
       info("São Paulo", "Campinas", "Brasil", "BR", -22.9, -47.06),
       {1, 0, 0}},
      {"text latitude fails the snake-case shape; the loc shape takes the name",
       nullptr,
       {{{true, 200,
          R"({"country_code":"DE","country":"Germany","region":"Hessen","city":"Frankfurt",)"
          R"("latitude":"50.11","longitude":8.68})"},
         {true, 200, snakeCase},
         {true, 200, snakeCase}}},
       "GERMANY",
       info("Hessen", "Frankfurt", "Germany", "", 0, 0),
       {1, 0, 0}},
      {"data after the object: the next service is asked",
       nullptr,
       {{{true, 200, camelCase + " trailing"},
         {true, 200, snakeCase + "\n"},
         {true, 200, locText}}},
       "EU",
       info("Hessen", "Frankfurt am Main", "Germany", "de", 50.11, 8.68),
       {1, 1, 0}},
      {"all fail",
       nullptr,
       {{{false, 200, ""}, {true, 200, "not json"}, {true, 200, R"([{"country":"US"}])"}}},
       "UNK",
       GeoInfo{},
       {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before this case's settings are in place, so the case passes only if they are read
    // when the lookup is first asked, not when it is constructed.
    GeoLookup geo;
    // Unreachable services get a reply too, because this resets their counters.
    for (size_t i = 0; i < 3; ++i) services_[i].reply(c.services[i].status, c.services[i].body);
    useServices({c.services[0].reachable, c.services[1].reachable, c.services[2].reachable});
    // Unset and empty are different states of the variable. Both must lead to a lookup, just as
    // "auto" does.
    if (c.regionSetting) {
      env_.set("AGENT_REGION", c.regionSetting);
    } else {
      env_.unset("AGENT_REGION");
    }

    // The first answer already carries the location its lookup found.
    const Location where = geo.locate();
    EXPECT_EQ(where.Region, c.region);
    EXPECT_EQ(requests(), c.requests);
    // Two meanings of region meet here. Location.Region is the mapped one, such as "EU", while the
    // reply's own region, such as "Hessen", is kept in GeoInfo.Region and comes out of locate() as
    // State.
    EXPECT_EQ(geo.info().State, "");
    EXPECT_EQ(where.State, c.info.Region);
    EXPECT_EQ(where.City, c.info.City);
    EXPECT_EQ(where.Country, c.info.Country);
    EXPECT_EQ(where.CountryCode, c.info.CountryCode);
    // Compared exactly: 50.11 in the reply must become the same double as the literal 50.11.
    EXPECT_EQ(where.Latitude, c.info.Latitude);
    EXPECT_EQ(where.Longitude, c.info.Longitude);

    // Later heartbeats reuse the result, a failed one included.
    EXPECT_EQ(geo.getRegion(), c.region);
    EXPECT_EQ(geo.locate().Region, c.region);
    // Two more calls were made since the last check. If either had looked up again, a count of {1,
    // 0, 0} would have grown.
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(geo.locate().City, c.info.City);
  }
}

// Three shapes are tried in order: snake-case, camel-case, loc. A shape needs its own country key
// with a non-empty text, and a wrong type in a key it reads fails that shape only. A null counts
// as a missing key.
TEST(GeoReplyTest, DecodesByTheReadingRules) {
  struct Case {
    std::string name, body;
    // The text to be mapped to a region: the country code or, in the loc shape, the country text.
    std::string code;
    std::string region, city, country;
    double lat = 0, lon = 0;
  };
  // In the text lat case there is no country_code, so the first shape drops out, and "-22.9" as a
  // text fails the second. The loc shape does not read lat, so it accepts "Brazil" and "Rio" and
  // leaves both coordinates 0. A number that overflows, such as 1e999, is not a wrong type: it
  // becomes 0 and the longitude 8.5 is kept.
  const Case cases[] = {
      {"keys match regardless of case", R"({"Country_Code":"fr","CITY":"Paris","Latitude":48.9})",
       "fr", "", "Paris", "", 48.9, 0},
      {"null and unknown keys leave fields empty",
       R"({"country_code":"it","city":null,"latitude":null,"extra":[1,{"a":2}],"region":"Lazio"})",
       "it", "Lazio", "", "", 0, 0},
      {"snake-case keys win over camel-case ones in one body",
       R"({"countryCode":"BR","regionName":"Bahia","country_code":"pt","region":"Lisboa"})", "pt",
       "Lisboa", "", "", 0, 0},
      {"empty country_code falls to the camel-case shape",
       R"({"country_code":"","countryCode":"CL","regionName":"Santiago","lat":-33.4})", "CL",
       "Santiago", "", "", -33.4, 0},
      {"null country_code with a country falls to the loc shape",
       R"({"country_code":null,"country":"Italy","loc":"41.9, 12.5"})", "Italy", "", "", "Italy",
       41.9, 12.5},
      {"text lat fails the camel-case shape, the loc shape reads the rest",
       R"({"countryCode":"BR","country":"Brazil","lat":"-22.9","city":"Rio"})", "Brazil", "", "Rio",
       "Brazil", 0, 0},
      {"a coordinate too large for a double is 0",
       R"({"country_code":"de","latitude":1e999,"longitude":8.5})", "de", "", "", "", 0, 8.5},
      {"white space after the object", "{\"country\":\"Chile\"}\r\n\t ", "Chile", "", "", "Chile",
       0, 0},
      {"Unicode white space around the loc pieces", R"({"country":"DE","loc":"52.5,\u00a013.4"})",
       "DE", "", "", "DE", 52.5, 13.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<GeoReply> r = decodeGeoReply(c.body);
    // Must be an ASSERT, since the lines below dereference r.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->countryCode, c.code);
    EXPECT_EQ(r->info.Region, c.region);
    EXPECT_EQ(r->info.City, c.city);
    EXPECT_EQ(r->info.Country, c.country);
    EXPECT_EQ(r->info.State, "");
    EXPECT_EQ(r->info.Latitude, c.lat);
    EXPECT_EQ(r->info.Longitude, c.lon);
  }

  // Bodies that no shape accepts.
  const std::pair<std::string, std::string> rejected[] = {
      {"a wrong type in a key every shape reads fails all",
       R"({"country_code":"fr","countryCode":"FR","country":"France","city":5})"},
      {"loc as a number fails the loc shape", R"({"country":"US","loc":39.0})"},
      {"no key any shape needs", R"({"status":"fail"})"},
      {"an array", R"([{"country_code":"de"}])"},
      {"a string", R"("de")"},
      {"null", "null"},
      {"empty", ""},
      {"cut off", R"({"country_code":"de")"},
      {"not JSON", "<html></html>"},
      {"data after the object",
       R"({"countryCode":"de","country":"Germany","lat":50.1,"lon":8.7} trailing)"},
      {"a second object", R"({"country":"Chile"}{"country":"Peru"})"},
      // Refused by the reader; copying it overflowed the stack.
      {"a member nested too deep",
       R"({"country_code":"de","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}"},
  };
  // One bad value can reject a body that is otherwise usable: the first entry has all the country
  // keys, but its numeric city is read by each of the shapes.
  for (const auto& [name, body] : rejected) EXPECT_FALSE(decodeGeoReply(body).has_value()) << name;
}

// The text must split at commas into exactly two pieces, otherwise both results are 0, as for
// "1,2,3". Each piece is then trimmed and read on its own, so "north,5" gives 0 and 5. A piece
// must be a finite decimal number from end to end: "12abc", "1e", "0x10", "inf" and "1e999" all
// count as 0.
TEST(GeoReplyTest, CoordinatesFromLoc) {
  struct Case {
    std::string loc;
    double lat, lon;
  } cases[] = {
      {"39.0438,-77.4874", 39.0438, -77.4874},
      {" 39.0438 ,\t-77.4874\n", 39.0438, -77.4874},
      {"52.5,\u00a013.4", 52.5, 13.4},
      {"\u3000-33.9\u2009,\u0085151.2\u202f\u205f\u2028", -33.9, 151.2},
      {"52.5,\u200b13.4", 52.5, 0},  // zero-width space is no white space
      {"+4.5e1,.5", 45, 0.5},
      {"1,2,3", 0, 0},
      {"39.0438", 0, 0},
      {"", 0, 0},
      {",", 0, 0},
      {"north,5", 0, 5},
      {"5,12abc", 5, 0},
      {"inf,-Infinity", 0, 0},
      {"nan,NaN", 0, 0},
      {"1e999,-1e999", 0, 0},
      {"0x10,1e", 0, 0},
      {"1 2,3", 0, 3},
  };
  for (const Case& c : cases) {
    auto [lat, lon] = coordinatesFromLoc(c.loc);
    // The quotes show where the text begins and ends, as some cases have white space there.
    EXPECT_EQ(lat, c.lat) << '"' << c.loc << '"';
    EXPECT_EQ(lon, c.lon) << '"' << c.loc << '"';
  }
}

// The text is upper-cased as Unicode, then looked up whole, and returned in upper case if the
// table lacks it. It is not trimmed or shortened: " de" becomes " DE" and "gbr" becomes "GBR",
// neither of them EU.
TEST(RegionFromCountryTest, MapsTheTableAndUpperCasesTheRest) {
  struct Case {
    std::string cc, want;
  } cases[] = {
      {"pt", "EU"},
      {"Ca", "US"},
      {"uy", "BR"},
      {"jp", "JP"},
      {"SI", "SI"},
      {"lu", "LU"},
      {"gbr", "GBR"},
      {"", ""},
      {"Germany", "GERMANY"},
      {"türkiye", "TÜRKIYE"},
      {"österreich", "ÖSTERREICH"},
      {"ελλάδα", "ΕΛΛΆΔΑ"},
      // Upper-casing comes first: dotless ı becomes I, so this is IT.
      {"ıt", "EU"},
      {" de", " DE"},
  };
  for (const Case& c : cases) EXPECT_EQ(regionFromCountry(c.cc), c.want) << c.cc;

  // Every code of the table, in either case; nothing else maps.
  struct Group {
    std::string region, codes;
  } groups[] = {
      {"EU", "AT BE CH CZ DE DK ES FI FR GB GR HU IE IT NL NO PL PT RO RU SE UA"},
      {"US", "CA MX US"},
      {"BR", "AR BO BR CL CO EC PE PY UY VE"},
  };
  int mapped = 0;
  for (const Group& g : groups) {
    for (std::string_view code : splitFields(g.codes)) {
      std::string lower{code};
      // Shifts one ASCII letter to lower case, which works because the lists hold only A to Z.
      for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
      EXPECT_EQ(regionFromCountry(code), g.region) << code;
      EXPECT_EQ(regionFromCountry(lower), g.region) << lower;
      ++mapped;
    }
  }
  // 22 + 3 + 10 codes. This guards the lists above against a lost entry, and the sum below depends
  // on it.
  EXPECT_EQ(mapped, 35);
  // Tries all 26 x 26 = 676 two-letter codes. The loop above proved that 33 listed codes change,
  // so a count of exactly 33 leaves no room for an unlisted one.
  int others = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'A'; b <= 'Z'; ++b) {
      const std::string code{a, b};
      const std::string region = regionFromCountry(code);
      if (region != code) ++others;
    }
  }
  EXPECT_EQ(others, 35 - 2) << "only table codes map elsewhere (US and BR map to themselves)";
}

TEST(GeoServiceURLsTest, EachBlankOrMissingEntryKeepsItsDefault) {
  std::vector<std::string_view> d = splitAll(build::kDefaultGeoURLs, ',');
  // Stops here if the build's default list does not hold three URLs, because d[0] to d[2] are read
  // next.
  ASSERT_EQ(d.size(), 3u);
  const std::string d1{d[0]}, d2{d[1]}, d3{d[2]};
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to an empty text. Both give the
    // defaults.
    std::optional<std::string> setting;
    std::array<std::string, 3> want;
  } cases[] = {
      {std::nullopt, {d1, d2, d3}},
      {"", {d1, d2, d3}},
      {"http://a/,http://b/json/,http://c/json", {"http://a/", "http://b/json/", "http://c/json"}},
      {" http://a/ ,\thttp://b/ , http://c/\n", {"http://a/", "http://b/", "http://c/"}},
      {"http://a/", {"http://a/", d2, d3}},
      {",,http://c/", {d1, d2, "http://c/"}},
      {" , ,", {d1, d2, d3}},
      {"http://a/,http://b/,http://c/,http://d/", {"http://a/", "http://b/", "http://c/"}},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    if (c.setting) {
      env.set("AGENT_GEO_URLS", *c.setting);
    } else {
      env.unset("AGENT_GEO_URLS");
    }
    EXPECT_EQ(geoServiceURLs(), c.want) << c.setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarvok
