// Who may have a file open for writing: a read lease where one can be had, else a look over the
// descriptors of every process, and watches on folders for the writers neither can see. The
// `NativeFiles::openForWriting` calls are made of these; all of it may be asked from any thread.
#pragma once

#include <string>

namespace vostrelle::files {

// `NativeFiles::openForWriting` of the file open as `fd`, found at `path`, with a watch on the
// folder holding it where that folder can be opened.
bool openForWritingAt(int fd, const std::string& path, bool lookAgain);

}  // namespace vostrelle::files
