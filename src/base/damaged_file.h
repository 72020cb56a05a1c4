// Files of this process's own state: read so that nothing there can hang or stall the reader,
// and set aside when they do not read, so that the next write of one makes it anew while what
// was there stays for a person to look at.
#pragma once

#include <cstddef>
#include <string>

namespace vostrelle {

// What `setAsideDamaged` did.
struct SetAside {
  bool moved = false;  // nothing is at the path any more
  std::string told;    // "it was set aside as <where>", or "it could not be set aside (<why>)"
};

// Moves what is at `file` (a file that does not read, or something there that is no file) out of
// the way of the next write of it: to `file` + ".damaged", or where that is taken, ".damaged-2",
// "-3" and on up to "-999". Nothing there is ever replaced: where every one of those names is
// taken, or where it cannot be told whether one is, it stays at `file` and says why. The rename
// is made durable; where that sync fails it stands all the same, as a crash may only bring the
// file back to be set aside again.
SetAside setAsideDamaged(const std::string& file);

// A file of the process's own state as `readOwnFile` found it.
struct OwnFile {
  enum class State {
    Missing,     // nothing at the path
    Read,        // `text` holds it whole
    SetAside,    // no plain file, or larger than it is ever written: `told` says which and where it went
    Unreadable,  // a plain file that could not be opened or read: `told` says why
  };
  State state = State::Missing;
  std::string text;
  std::string told;    // said after the file's path: "is no plain file; it was set aside as ..."
  bool moved = false;  // `SetAside` only: nothing is at the path any more
};

// Reads `file` without ever waiting on it: opened without blocking (a named pipe there answers at
// once), read only where the opened file is a plain one, and only up to `most` bytes. What is no
// plain file, or holds more than `most` bytes (a size no write of it ever reaches, so damage), is
// set aside (`setAsideDamaged`).
OwnFile readOwnFile(const std::string& file, std::size_t most);

}  // namespace vostrelle
