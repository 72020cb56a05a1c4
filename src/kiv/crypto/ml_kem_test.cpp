#include <gtest/gtest.h>

namespace {
TEST(MlKem768, Placeholder) {}
}
