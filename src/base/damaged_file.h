// Setting aside a file of this process's own that does not read, so that the next write of it
// makes it anew while what was there stays for a person to look at.
#pragma once

#include <string>

namespace vostrelle {

// What `setAsideDamaged` did.
struct SetAside {
  bool moved = false;  // nothing is at the path any more
  std::string told;    // "it was set aside as <where>", or "it could not be set aside (<why>)"
};

// Moves what is at `file` (a file that does not read, or something there that is no file) out of
// the way of the next write of it: to `file` + ".damaged", or where that is taken, ".damaged-2",
// "-3" and on. The rename is made durable; where that sync fails it stands all the same, as a
// crash may only bring the file back to be set aside again.
SetAside setAsideDamaged(const std::string& file);

}  // namespace vostrelle
