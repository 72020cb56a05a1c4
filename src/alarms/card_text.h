// What the ringing card lays out of an alarm's own texts. Its labels show a few lines at most,
// but Pango lays out all the text a label holds on every relayout (the clock changes each
// second), so a pasted document would keep a core busy for as long as the alarm rings. Each
// text is cut first to a prefix that still more than fills its label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrelle::alarms {

// Code points kept of the two-line title, the one-line tag chip and the six-line body; each is
// several times what the narrowest glyphs fit into the card's width.
inline constexpr std::size_t kTitleShown = 256;
inline constexpr std::size_t kTagShown = 128;
inline constexpr std::size_t kBodyShown = 1024;

// `text` (UTF-8) when it has at most `limit` code points; else its first `limit` code points and
// "…", so that a cut text that fits its label still shows that it goes on.
std::string shownText(std::string_view text, std::size_t limit);

}  // namespace vostrelle::alarms
