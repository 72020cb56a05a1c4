// How a record's JSON writer treats fields at their defaults.
#pragma once

namespace vostrelle::models {

// Omit: leave out fields at their defaults (the normal form). Write: write every field,
// absent ones as null.
enum class JsonDefaults { Omit, Write };

}  // namespace vostrelle::models
