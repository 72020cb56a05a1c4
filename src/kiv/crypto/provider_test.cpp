#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/test_vectors.h"

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::FixedRandomSource;

TEST(Provider, IsOneInstanceAcrossThreads) {
  const CryptoProvider* seen[2] = {nullptr, nullptr};
  {
    std::jthread a([&] { seen[0] = &provider(); });
    std::jthread b([&] { seen[1] = &provider(); });
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &provider());
}

TEST(Provider, RandomBytesComeFromItsSource) {
  FixedRandomSource source(counting(40));
  OpenSslCryptoProvider crypto(source);
  EXPECT_TRUE(crypto.randomBytes(0).empty());
  EXPECT_EQ(source.calls(), 0);
  SecretBytes bytes = crypto.randomBytes(8);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), counting(8));
  EXPECT_EQ(source.calls(), 1);
  EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.randomBytes(-1); }),
            "Random byte count must not be negative");
}

TEST(SystemRandomSource, FillsWholeBuffersAndLeavesEmptyOnesAlone) {
  const SystemRandomSource& source = SystemRandomSource::instance();
  source.nextBytes({});
  // 1 MiB exercises the loop over short reads; two fills must differ.
  Bytes a(1 << 20, 0), b(1 << 20, 0);
  source.nextBytes(a);
  source.nextBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::count(a.end() - 64, a.end(), 0), 64);
}

}  // namespace
}  // namespace vostrelle::kiv
