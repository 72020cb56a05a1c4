#include <gtest/gtest.h>

namespace {
TEST(MlDsa65, Placeholder) {}
}
