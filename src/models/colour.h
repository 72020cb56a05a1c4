// RGBA colours with 8-bit channels, as calendar events and tags carry them: the channels as
// fractions, the hexadecimal texts, and on demand the CIE L*a*b* (D65) and HSV forms.
//
// Thread-safety: a Colour is immutable and may be shared between threads. The Lab and HSV
// forms are computed on first use, once per colour (copies share them), under a once-flag of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::models {

struct Lab {
  double lightness = 0;
  double greenRed = 0;
  double blueYellow = 0;

  bool operator==(const Lab&) const = default;
  std::string toString() const;
};

struct Hsv {
  double hue = 0;  // degrees, 0 <= hue < 360
  double saturation = 0;
  double value = 0;

  bool operator==(const Hsv&) const = default;
  std::string toString() const;
};

class Colour {
 public:
  // Every channel in 0..255 (alpha 255 is opaque); otherwise ArgumentError "Failed requirement.".
  Colour(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha);
  // Copies share the lazily computed forms; there is no cheaper move.
  Colour(const Colour&) = default;
  Colour& operator=(const Colour&) = default;

  // The colour named by "#RRGGBB" or "#RRGGBBAA" (any number of leading '#', white space
  // around it, digits of either case); none for anything else. Never fails.
  static std::optional<Colour> fromHex(std::string_view text);

  std::int32_t red() const noexcept { return red_; }
  std::int32_t green() const noexcept { return green_; }
  std::int32_t blue() const noexcept { return blue_; }
  std::int32_t alpha() const noexcept { return alpha_; }
  double redFraction() const noexcept { return red_ / 255.0; }
  double greenFraction() const noexcept { return green_ / 255.0; }
  double blueFraction() const noexcept { return blue_ / 255.0; }
  double alphaFraction() const noexcept { return alpha_ / 255.0; }
  // "#" and the channels as two upper-case hexadecimal digits each.
  const std::string& hexRgba() const noexcept { return hexRgba_; }
  const std::string& hexRgb() const noexcept { return hexRgb_; }

  const Lab& lab() const;
  const Hsv& hsv() const;

  bool operator==(const Colour& other) const noexcept {
    return red_ == other.red_ && green_ == other.green_ && blue_ == other.blue_ && alpha_ == other.alpha_;
  }
  std::string toString() const;

 private:
  struct LazyForms {
    std::once_flag labOnce;
    std::once_flag hsvOnce;
    Lab lab;
    Hsv hsv;
  };

  std::int32_t red_, green_, blue_, alpha_;
  std::string hexRgba_;
  std::string hexRgb_;
  std::shared_ptr<LazyForms> lazy_;
};

struct ColourLightDark {
  Colour lightColour;
  Colour darkColour;

  bool operator==(const ColourLightDark&) const = default;
  std::string toString() const;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::Colour> {
  std::size_t operator()(const vostrelle::models::Colour& c) const noexcept {
    std::size_t h = static_cast<std::size_t>(c.red());
    h = h * 31u + static_cast<std::size_t>(c.green());
    h = h * 31u + static_cast<std::size_t>(c.blue());
    return h * 31u + static_cast<std::size_t>(c.alpha());
  }
};

template <>
struct std::hash<vostrelle::models::ColourLightDark> {
  std::size_t operator()(const vostrelle::models::ColourLightDark& c) const noexcept {
    std::hash<vostrelle::models::Colour> h;
    return h(c.lightColour) * 31u + h(c.darkColour);
  }
};

template <>
struct std::hash<vostrelle::models::Lab> {
  std::size_t operator()(const vostrelle::models::Lab& l) const noexcept {
    std::hash<double> h;
    return (h(l.lightness) * 31u + h(l.greenRed)) * 31u + h(l.blueYellow);
  }
};

template <>
struct std::hash<vostrelle::models::Hsv> {
  std::size_t operator()(const vostrelle::models::Hsv& v) const noexcept {
    std::hash<double> h;
    return (h(v.hue) * 31u + h(v.saturation)) * 31u + h(v.value);
  }
};
