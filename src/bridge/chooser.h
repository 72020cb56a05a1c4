// The file and folder choosers: the desktop portal's FileChooser, asked over a private bus
// connection and answered in a private main context on the calling thread. Nothing waits for
// the application's own main loop, so a chooser can be called from any thread, the main thread
// included, without deadlocking it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vostrelle::bridge {

struct ChooserSettings {
  std::string title;
  std::string acceptLabel;
  std::optional<std::string> message;
  bool directory = false;
  bool calendarFilter = false;
};

ChooserSettings calendarFileChooser();
ChooserSettings notesFolderChooser();

// How long a chooser waits for the user before it closes the dialog and answers nothing.
std::chrono::milliseconds chooserTimeout();
void setChooserTimeout(std::chrono::milliseconds timeout);

// The local path the user chose, or nothing when they cancelled, the portal is missing or
// failed, or the choice is not a local file.
std::optional<std::string> choose(const ChooserSettings& settings);

}  // namespace vostrelle::bridge
