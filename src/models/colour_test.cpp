#include "models/colour.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/test_support.h"

namespace vostrelle::models {
namespace {

TEST(Colour, RefusesChannelsOutsideTheByteRange) {
  struct Case {
    int r, g, b, a;
  };
  for (Case c : {Case{256, 0, 0, 255}, Case{0, 0, 0, -1}, Case{0, -1, 0, 0}, Case{0, 0, 1000, 0},
                 Case{INT32_MIN, 0, 0, 0}, Case{0, 0, 0, INT32_MAX}}) {
    EXPECT_EQ(test::errorMessageOf([&] { (void)Colour(c.r, c.g, c.b, c.a); }), "Failed requirement.")
        << c.r << "," << c.g << "," << c.b << "," << c.a;
  }
}

TEST(Colour, DerivesFractionsAndHexTexts) {
  Colour c(180, 83, 9, 255);
  EXPECT_EQ(c.hexRgba(), "#B45309FF");
  EXPECT_EQ(c.hexRgb(), "#B45309");
  EXPECT_DOUBLE_EQ(c.redFraction(), 180 / 255.0);
  EXPECT_DOUBLE_EQ(c.alphaFraction(), 1.0);
  EXPECT_EQ(Colour(0, 10, 171, 0).hexRgba(), "#000AAB00");
  EXPECT_EQ(c.toString(), "Colour(red=180, green=83, blue=9, alpha=255)");
  EXPECT_EQ((ColourLightDark{c, Colour(1, 2, 3, 4)}).toString(),
            "ColourLightDark(lightColour=Colour(red=180, green=83, blue=9, alpha=255), "
            "darkColour=Colour(red=1, green=2, blue=3, alpha=4))");
}

TEST(Colour, EqualityCoversAlpha) {
  EXPECT_EQ(Colour(1, 2, 3, 4), Colour(1, 2, 3, 4));
  EXPECT_EQ(std::hash<Colour>{}(Colour(1, 2, 3, 4)), std::hash<Colour>{}(Colour(1, 2, 3, 4)));
  EXPECT_NE(Colour(1, 2, 3, 4), Colour(1, 2, 3, 5));
}

TEST(Colour, FromHex) {
  struct Case {
    const char* text;
    std::optional<std::array<int, 4>> rgba;
  };
  const Case cases[] = {
      {" #b45309 ", std::array{180, 83, 9, 255}},
      {"B45309FF", std::array{180, 83, 9, 255}},
      {"b4530980", std::array{180, 83, 9, 128}},
      {"##b45309", std::array{180, 83, 9, 255}},
      {"\t#B45309\n", std::array{180, 83, 9, 255}},
      {"\xC2\xA0#b45309\xE2\x80\x83", std::array{180, 83, 9, 255}},  // no-break and em space
      {"+F0000", std::array{15, 0, 0, 255}},
      {"-00000", std::array{0, 0, 0, 255}},  // "-0" is a signed zero, not a negative number
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#FFF", std::nullopt},
      {"#B45309F", std::nullopt},
      {"#B45309FF0", std::nullopt},
      {"#GG0000", std::nullopt},
      {"#-10000", std::nullopt},
      {"#+-0000", std::nullopt},
      {"# B45309", std::nullopt},
      {"#B4 5309", std::nullopt},
      {"0xB45309", std::nullopt},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},  // six bytes, three characters
      {"\xFF\xFF\xFF\xFF\xFF\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    auto colour = Colour::fromHex(c.text);
    if (!c.rgba) {
      EXPECT_FALSE(colour.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(colour.has_value()) << c.text;
    EXPECT_EQ(*colour, Colour((*c.rgba)[0], (*c.rgba)[1], (*c.rgba)[2], (*c.rgba)[3])) << c.text;
  }
}

TEST(Colour, Lab) {
  struct Case {
    Colour colour;
    Lab lab;
    double tolerance;
  };
  const Case cases[] = {
      // The values of this 4-decimal sRGB matrix with the D65 white point, to four places.
      {Colour(255, 255, 255, 255), {100, 0.0053, -0.0104}, 1e-4},
      {Colour(0, 0, 0, 255), {0, 0, 0}, 1e-4},
      {Colour(255, 0, 0, 255), {53.2329, 80.1093, 67.2201}, 1e-4},
      // CIE L*a*b* (D65) of the sRGB primaries and a grey as published by EasyRGB and Bruce
      // Lindbloom's calculator (exact matrix); the rounded matrix stays within 0.1 of them.
      {Colour(255, 0, 0, 255), {53.241, 80.092, 67.203}, 0.1},
      {Colour(0, 255, 0, 255), {87.735, -86.183, 83.179}, 0.1},
      {Colour(0, 0, 255, 255), {32.297, 79.188, -107.860}, 0.1},
      {Colour(128, 128, 128, 0), {53.585, 0, 0}, 0.1},  // alpha plays no part
  };
  for (const Case& c : cases) {
    const Lab& lab = c.colour.lab();
    EXPECT_NEAR(lab.lightness, c.lab.lightness, c.tolerance) << c.colour.toString();
    EXPECT_NEAR(lab.greenRed, c.lab.greenRed, c.tolerance) << c.colour.toString();
    EXPECT_NEAR(lab.blueYellow, c.lab.blueYellow, c.tolerance) << c.colour.toString();
  }
}

TEST(Colour, Hsv) {
  struct Case {
    Colour colour;
    Hsv hsv;
  };
  const Case cases[] = {
      {Colour(255, 0, 0, 255), {0, 1, 1}},
      {Colour(0, 0, 255, 255), {240, 1, 1}},
      {Colour(0, 255, 0, 255), {120, 1, 1}},
      {Colour(128, 128, 128, 255), {0, 0, 128 / 255.0}},
      {Colour(255, 0, 128, 255), {329.88235294117646, 1, 1}},  // negative before 360 is added
      {Colour(0, 0, 0, 255), {0, 0, 0}},
      {Colour(255, 255, 0, 7), {60, 1, 1}},
      {Colour(51, 102, 153, 255), {210, 2 / 3.0, 0.6}},  // #336699
  };
  for (const Case& c : cases) {
    const Hsv& hsv = c.colour.hsv();
    EXPECT_NEAR(hsv.hue, c.hsv.hue, 1e-9) << c.colour.toString();
    EXPECT_NEAR(hsv.saturation, c.hsv.saturation, 1e-9) << c.colour.toString();
    EXPECT_NEAR(hsv.value, c.hsv.value, 1e-9) << c.colour.toString();
  }
  EXPECT_EQ(Colour(255, 0, 0, 255).hsv().toString(), "Hsv(hue=0, saturation=1, value=1)");
  EXPECT_EQ((Lab{100, 0.5, -2.25}).toString(), "Lab(lightness=100, greenRed=0.5, blueYellow=-2.25)");
}

TEST(Colour, LazyFormsAreComputedOnceAcrossThreadsAndCopies) {
  Colour colour(12, 200, 99, 255);
  std::vector<const Lab*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &colour.lab(); });
    }
  }
  for (const Lab* lab : seen) EXPECT_EQ(lab, seen[0]);
  Colour copy = colour;
  EXPECT_EQ(&copy.lab(), seen[0]);
  EXPECT_EQ(copy.hsv(), colour.hsv());
}

}  // namespace
}  // namespace vostrelle::models
