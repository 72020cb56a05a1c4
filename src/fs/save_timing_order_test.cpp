// Compiled by CTest alone, once for each `CASE` (see CMakeLists.txt): a save timing out of order
// must not compile, and must name the rule it breaks; one in order compiles.
#include "fs/save_timing.h"

using std::chrono::milliseconds;
using vostrelle::files::SaveTiming;

#if CASE == 1
constexpr SaveTiming timing{milliseconds(3000), milliseconds(500), milliseconds(3000)};
#elif CASE == 2
constexpr SaveTiming timing{milliseconds(1000), milliseconds(3000), milliseconds(3000)};
#elif CASE == 3
constexpr SaveTiming timing{milliseconds(0), milliseconds(500), milliseconds(3000)};
#else
constexpr SaveTiming timing{milliseconds(2999), milliseconds(2999), milliseconds(3000)};
#endif
