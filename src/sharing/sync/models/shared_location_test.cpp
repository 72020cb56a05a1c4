#include "sharing/sync/models/shared_location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

using testing::HasSubstr;

TEST(SharedLocation, ReadsWritesAndRoundTrips) {
  SharedLocation bare = SharedLocation::fromJson(Json::parse(R"({"displayText":"Home"})"));
  EXPECT_EQ(bare, (SharedLocation{"Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bare.toJson().dump(), R"({"displayText":"Home"})");

  SharedLocation full{"Office", 51.50072919999999, -1e-308, "4.2", "B"};
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    EXPECT_EQ(SharedLocation::fromJson(parseJson(full.toJson(mode).dump(), "Test")), full);
    EXPECT_EQ(SharedLocation::fromJson(parseJson(bare.toJson(mode).dump(), "Test")), bare);
  }
  // A whole number is a coordinate like any other.
  EXPECT_EQ(
      SharedLocation::fromJson(Json::parse(R"({"displayText":"x","latitude":52,"longitude":null})")).latitude,
      52.0);
  // 0.0 and -0.0 are equal, so their hashes agree.
  EXPECT_EQ((SharedLocation{"x", 0.0, std::nullopt, std::nullopt, std::nullopt}).hash(),
            (SharedLocation{"x", -0.0, std::nullopt, std::nullopt, std::nullopt}).hash());

  EXPECT_THAT(test::errorMessageOf<ArgumentError>(
                  [] { SharedLocation::fromJson(Json::parse(R"({"displayText":"x","latitude":"52"})")); }),
              HasSubstr("SharedLocation: \"latitude\" must be a number"));
  EXPECT_THAT(
      test::errorMessageOf<ArgumentError>([] { SharedLocation::fromJson(Json::parse(R"({"room":"1"})")); }),
      HasSubstr("SharedLocation: missing required key \"displayText\""));
}

TEST(SharedLocation, RefusesToWriteCoordinatesJsonCannotHold) {
  // Written as-is they would come back as null, a silent change of the value.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    SharedLocation location{"x", 1.0, bad, std::nullopt, std::nullopt};
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { location.toJson(); }),
                HasSubstr("SharedLocation: \"longitude\" must be a finite number"));
  }
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
