#include "models/location.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::models {
namespace {

Location full() {
  return Location{"Town hall",         48.2082, 16.3738, LocationLayer::VENUE,
                  9223372036854775807, "2.14",  "2",     true};
}

TEST(Location, WritesOnlyFieldsThatDifferFromTheirDefaults) {
  struct Case {
    Location location;
    const char* json;
  };
  const Case cases[] = {
      {Location{"Cafe"}, R"({"displayText":"Cafe"})"},
      {Location{.displayText = "Cafe", .layer = LocationLayer::OTHER}, R"({"displayText":"Cafe"})"},
      {Location{.displayText = "Cafe", .layer = LocationLayer::HOUSE},
       R"({"displayText":"Cafe","layer":"HOUSE"})"},
      {Location{.displayText = "Cafe", .iWillBeHere = true}, R"({"displayText":"Cafe","iWillBeHere":true})"},
      {Location{.displayText = "", .lat = 0.0, .osmId = -5}, R"({"displayText":"","lat":0.0,"osmId":-5})"},
      {full(),
       R"({"displayText":"Town hall","lat":48.2082,"lon":16.3738,"layer":"VENUE","osmId":9223372036854775807,)"
       R"("room":"2.14","floor":"2","iWillBeHere":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.location.toJson().dump(), c.json);
    EXPECT_EQ(Location::fromJsonText(c.json), c.location) << c.json;
  }
}

TEST(Location, WritingDefaultsWritesEveryFieldAndReadsBack) {
  Location l{"Cafe"};
  auto json = l.toJson(JsonDefaults::Write);
  EXPECT_EQ(json.dump(),
            R"({"displayText":"Cafe","lat":null,"lon":null,"layer":"OTHER","osmId":null,"room":null,)"
            R"("floor":null,"iWillBeHere":false})");
  EXPECT_EQ(Location::fromJson(json), l);
  EXPECT_EQ(Location::fromJson(full().toJson(JsonDefaults::Write)), full());
}

TEST(Location, ReadsMissingKeysAsDefaultsInAnyOrderAndIgnoresUnknownKeys) {
  auto l = Location::fromJsonText(R"({"iWillBeHere":false,"extra":[1],"displayText":"Here","lat":1})");
  EXPECT_EQ(l.displayText, "Here");
  EXPECT_EQ(l.lat, 1.0);
  EXPECT_FALSE(l.lon);
  EXPECT_EQ(l.layer, LocationLayer::OTHER);
  EXPECT_FALSE(l.osmId || l.room || l.floor || l.iWillBeHere);
}

TEST(Location, RefusesMalformedRecords) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "Location: missing required key \"displayText\""},
      // A null is absent only for the optional fields; elsewhere it is of the wrong kind.
      {R"({"displayText":null})", "Location: \"displayText\" must be a string"},
      {R"({"displayText":"a","layer":null})", "Location: \"layer\" must be a string"},
      {R"({"displayText":"a","iWillBeHere":null})", "Location: \"iWillBeHere\" must be true or false"},
      {R"([])", "Location: not a JSON object"},
      {R"({"displayText":1})", "Location: \"displayText\" must be a string"},
      {R"({"displayText":"a","layer":"Place"})",
       "Location: \"layer\" must be one of HOUSE, STREET, VENUE, LOCALITY, OTHER"},
      {R"({"displayText":"a","layer":"house"})",
       "Location: \"layer\" must be one of HOUSE, STREET, VENUE, LOCALITY, OTHER"},
      {R"({"displayText":"a","lat":"1"})", "Location: \"lat\" must be a number"},
      {R"({"displayText":"a","lon":-1e999})", "Location: not well-formed JSON (at byte 31)"},
      {R"({"displayText":"a","osmId":1.5})", "Location: \"osmId\" must be a 64-bit signed integer"},
      {R"({"displayText":"a","osmId":9223372036854775808})",
       "Location: \"osmId\" must be a 64-bit signed integer"},
      {R"({"displayText":"a","iWillBeHere":1})", "Location: \"iWillBeHere\" must be true or false"},
      {R"({"displayText":"a","room":false})", "Location: \"room\" must be a string"},
      {R"({"displayText":)", "Location: not well-formed JSON (at byte 16)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorMessageOf([&] { Location::fromJsonText(c.json); }), c.message) << c.json;
  }
  nlohmann::ordered_json infinite = {{"displayText", "a"}, {"lat", INFINITY}};
  EXPECT_EQ(test::errorMessageOf([&] { Location::fromJson(infinite); }),
            "Location: \"lat\" must be a finite number");
}

TEST(Location, RefusesToWriteWhatJsonCannotHold) {
  Location l{.displayText = "x", .lat = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_THROW(l.toJson(), ArgumentError);
  l = Location{.displayText = "x", .lon = -INFINITY};
  EXPECT_THROW(l.toJson(), ArgumentError);
  // Text that is not UTF-8 would make the JSON unwritable later; it is refused here.
  l = Location{.displayText = "x", .room = "\xFF"};
  EXPECT_EQ(test::errorMessageOf([&] { l.toJson(); }), "Location: \"room\" is not well-formed UTF-8");
}

TEST(Location, LayerLabelsAndTextForm) {
  struct Case {
    LocationLayer layer;
    const char* name;
    const char* label;
  };
  for (Case c :
       {Case{LocationLayer::HOUSE, "HOUSE", "House"}, Case{LocationLayer::STREET, "STREET", "Street"},
        Case{LocationLayer::VENUE, "VENUE", "Venue"}, Case{LocationLayer::LOCALITY, "LOCALITY", "Locality"},
        Case{LocationLayer::OTHER, "OTHER", "Place"}}) {
    EXPECT_EQ(enumName(c.layer), c.name);
    EXPECT_EQ(label(c.layer), c.label);
    EXPECT_EQ(enumFromName<LocationLayer>(c.name), c.layer);
  }
  EXPECT_EQ(Location{"Cafe"}.toString(),
            "Location(displayText=Cafe, lat=null, lon=null, layer=OTHER, osmId=null, room=null, floor=null, "
            "iWillBeHere=false)");
  EXPECT_EQ(
      full().toString(),
      "Location(displayText=Town hall, lat=48.2082, lon=16.3738, layer=VENUE, osmId=9223372036854775807, "
      "room=2.14, floor=2, iWillBeHere=true)");
}

TEST(Location, ValueEquality) {
  EXPECT_EQ(full(), full());
  EXPECT_EQ(std::hash<Location>{}(full()), std::hash<Location>{}(full()));
  Location other = full();
  other.floor.reset();
  EXPECT_NE(other, full());
  EXPECT_NE(Location{"a"}, (Location{.displayText = "a", .osmId = 0}));
}

}  // namespace
}  // namespace vostrelle::models
