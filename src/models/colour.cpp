#include "models/colour.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/errors.h"
#include "base/hex.h"
#include "base/white_space.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

// A pair read as a base-16 integer with an optional sign: two digits, or a sign and one
// digit. Negative values ("-1") are no channel; "-0" reads as 0.
std::optional<std::int32_t> readPair(char first, char second) {
  int low = hexDigitValue(second);
  if (low < 0) return std::nullopt;
  if (first == '+' || first == '-') {
    if (first == '-' && low != 0) return std::nullopt;
    return low;
  }
  int high = hexDigitValue(first);
  if (high < 0) return std::nullopt;
  return high * 16 + low;
}

double linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double labF(double t) {
  return t > 0.008856 ? std::pow(t, 0.3333333333333333) : 7.787 * t + 0.13793103448275862;
}

}  // namespace

std::string Lab::toString() const {
  return "Lab(lightness=" + doubleText(lightness) + ", greenRed=" + doubleText(greenRed) +
         ", blueYellow=" + doubleText(blueYellow) + ")";
}

std::string Hsv::toString() const {
  return "Hsv(hue=" + doubleText(hue) + ", saturation=" + doubleText(saturation) +
         ", value=" + doubleText(value) + ")";
}

Colour::Colour(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha)
    : red_(red), green_(green), blue_(blue), alpha_(alpha) {
  for (std::int32_t channel : {red, green, blue, alpha}) {
    if (channel < 0 || channel > 255) throw ArgumentError("Failed requirement.");
  }
  const std::array<std::uint8_t, 4> rgba{static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                                         static_cast<std::uint8_t>(blue), static_cast<std::uint8_t>(alpha)};
  hexRgba_ = "#" + toHex(rgba, HexCase::Upper);
  hexRgb_ = hexRgba_.substr(0, 7);
  lazy_ = std::make_shared<LazyForms>();
}

std::optional<Colour> Colour::fromHex(std::string_view text) {
  std::string_view hex = trimWhiteSpace(text);
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  // Any byte outside ASCII makes the text no colour, so bytes and characters agree here.
  if (hex.size() != 6 && hex.size() != 8) return std::nullopt;
  std::int32_t channels[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    auto value = readPair(hex[2 * i], hex[2 * i + 1]);
    if (!value) return std::nullopt;
    channels[i] = *value;
  }
  return Colour(channels[0], channels[1], channels[2], channels[3]);
}

const Lab& Colour::lab() const {
  std::call_once(lazy_->labOnce, [this] {
    double r = linear(redFraction()), g = linear(greenFraction()), b = linear(blueFraction());
    double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    double fx = labF(x), fy = labF(y), fz = labF(z);
    lazy_->lab = Lab{116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
  });
  return lazy_->lab;
}

const Hsv& Colour::hsv() const {
  std::call_once(lazy_->hsvOnce, [this] {
    double r = redFraction(), g = greenFraction(), b = blueFraction();
    double max = std::max({r, g, b}), min = std::min({r, g, b});
    double d = max - min;
    double hue = 0;
    if (d != 0) {
      if (max == r) {
        hue = std::fmod((g - b) / d, 6.0);
      } else if (max == g) {
        hue = (b - r) / d + 2;
      } else {
        hue = (r - g) / d + 4;
      }
      hue *= 60;
      if (hue < 0) hue += 360;
    }
    lazy_->hsv = Hsv{hue, max == 0 ? 0 : d / max, max};
  });
  return lazy_->hsv;
}

std::string Colour::toString() const {
  return "Colour(red=" + std::to_string(red_) + ", green=" + std::to_string(green_) +
         ", blue=" + std::to_string(blue_) + ", alpha=" + std::to_string(alpha_) + ")";
}

std::string ColourLightDark::toString() const {
  return "ColourLightDark(lightColour=" + lightColour.toString() + ", darkColour=" + darkColour.toString() +
         ")";
}

}  // namespace vostrelle::models
