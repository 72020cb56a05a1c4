/*
 * Tests `SealedStore` against fixed vectors that another implementation also produces: storage
 * keys, associated data and sealed texts are compared byte for byte, with each seal's nonces drawn
 * from a `FixedRandomSource` so that sealing repeats exactly. The other tests check that a value
 * handed over in pieces is stored as the same text as the value put whole, and that an empty value
 * reads as present and empty. They also check that malformed or foreign records read as unreadable
 * and stay stored, that namespaces keep records apart, that lost writes are reported, and that a
 * root key of the wrong length throws when sealing and opens nothing.
 */
#include "sharing/storage/sealed/sealed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/cascade.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "sharing/storage/test_support.h"
#include "sharing/storage/testdata/vault_vectors.h"
#include "sharing/sync/engine_test_support.h"

namespace vostrelle::sharing::storage::sealed {
namespace {

using diagnostics::LogLevel;
using testing::FaultyStorage;
using testing::kVaultVectors;
using testing::MemoryStorage;
using testing::vaultStore;
using testing::vaultVector;
using vostrelle::test::errorMessageOf;

// A provider whose nonces are the vectors' fixed ones, for `count` seals.
struct FixedNonces {
  // `random` is declared before `provider`, so it is built first and the provider can be bound to
  // it; swapping the two members would hand the provider an unbuilt source.
  explicit FixedNonces(int count) : random(nonces(count)), provider(random) {}
  // The buffer is the ChaCha nonce followed by the AES nonce, repeated `count` times, so each of
  // `count` seals draws the same pair that the vectors were made with.
  static Bytes nonces(int count) {
    Bytes one = fromHex(std::string(testing::kChaChaNonceHex) + std::string(testing::kAesNonceHex));
    Bytes all;
    for (int i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
  }
  vostrelle::test::FixedRandomSource random;
  kiv::OpenSslCryptoProvider provider;
};

// Both directions are covered: records this store writes must equal the vectors' texts, and texts
// from the vectors must open here.
TEST(SealedStore, StorageKeysAndSealedTextsMatchTheIndependentlyComputedRecords) {
  // One nonce pair per vector, because each `put` is exactly one seal.
  FixedNonces fixed(static_cast<int>(std::size(kVaultVectors)));
  auto storage = std::make_shared<MemoryStorage>();
  SealedStore writer(fixed.provider, testing::rootKey(), storage);
  for (const auto& v : kVaultVectors) {
    SCOPED_TRACE(v.record);
    const std::string record(v.record);
    EXPECT_EQ(writer.keyFor(record), v.storageKey);
    // 80 = 15 characters of "vostrelle/vault", 1 for "/", and 64 hex digits of a SHA-256 digest.
    EXPECT_EQ(writer.keyFor(record).size(), 80u);
    EXPECT_EQ(writer.aad(record), toBytes("vostrelle/vault/" + record));
    ASSERT_TRUE(writer.put(record, fromHex(v.plaintextHex)));
    // The text matches exactly only because the nonces are fixed; with random nonces every seal
    // would differ.
    EXPECT_EQ(storage->records.at(std::string(v.storageKey)), v.sealedText);
  }
  // One record per vector: no two record keys hash to the same storage key.
  EXPECT_EQ(storage->records.size(), std::size(kVaultVectors));

  // And the texts written by the other implementation open here.
  auto given = std::make_shared<MemoryStorage>();
  // The texts are written straight into storage, bypassing `put`, so this part tests only opening.
  for (const auto& v : kVaultVectors) given->records[std::string(v.storageKey)] = std::string(v.sealedText);
  auto reader = vaultStore(given);
  for (const auto& v : kVaultVectors) {
    SCOPED_TRACE(v.record);
    auto plain = reader->get(std::string(v.record));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(toHex(*plain), v.plaintextHex);
  }
}

// A value handed over in pieces is stored as the same text as the value put whole, with the same
// nonces: the vectors' records, and sizes around the seal's piece and the text's piece (a blob of
// 196,608 bytes is 256 KiB of text) up to a few megabytes, split in uneven pieces.
TEST(SealedStore, AValueInPiecesIsStoredAsTheSameText) {
  // `putPieces` still makes one seal per record, so one nonce pair per vector is enough.
  FixedNonces fixed(static_cast<int>(std::size(kVaultVectors)));
  auto storage = std::make_shared<MemoryStorage>();
  SealedStore writer(fixed.provider, testing::rootKey(), storage);
  for (const auto& v : kVaultVectors) {
    SCOPED_TRACE(v.record);
    const Bytes value = fromHex(v.plaintextHex);
    const ByteView whole(value);
    // Two halves with an empty piece between them, so an empty piece must add nothing to the seal.
    const std::vector<ByteView> pieces = {whole.first(whole.size() / 2), {}, whole.subspan(whole.size() / 2)};
    ASSERT_TRUE(writer.putPieces(std::string(v.record), pieces));
    EXPECT_EQ(storage->records.at(std::string(v.storageKey)), v.sealedText);
  }

  constexpr std::size_t kPiece = kiv::Cascade::PieceSeal::kPiece;
  // Base64 turns every 3 bytes into 4 characters, so 262,144 / 4 * 3 = 196,608 blob bytes give
  // exactly 256 KiB of text.
  constexpr std::size_t kTextPieceBlob = 256 * 1024 / 4 * 3;
  Bytes large(3 * 1024 * 1024 + 5);
  // A fixed fill, so the whole and the pieced store seal the same bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  // Sizes on each side of the seal's piece and of the plaintext size whose blob, after the seal's
  // `kOverhead`, fills exactly one text piece.
  const std::size_t sizes[] = {0,
                               1,
                               kPiece - 1,
                               kPiece,
                               kPiece + 1,
                               kTextPieceBlob - kiv::Cascade::kOverhead - 1,
                               kTextPieceBlob - kiv::Cascade::kOverhead,
                               kTextPieceBlob - kiv::Cascade::kOverhead + 1,
                               large.size()};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const ByteView value = ByteView(large).first(size);
    std::vector<ByteView> pieces;
    // Piece lengths grow as 1, 4, 13, 40, 121, … with the last one cut to what remains; 5 bytes
    // give pieces of 1 and 4, and 0 bytes give no pieces at all.
    for (std::size_t at = 0, n = 1; at < size; at += n, n = n * 3 + 1) {
      pieces.push_back(value.subspan(at, std::min(n, size - at)));
    }
    // Two separate sources of one pair each, so both stores seal under the same nonces.
    FixedNonces wholeNonces(1), pieceNonces(1);
    auto wholeStorage = std::make_shared<MemoryStorage>(), pieceStorage = std::make_shared<MemoryStorage>();
    ASSERT_TRUE(SealedStore(wholeNonces.provider, testing::rootKey(), wholeStorage).put("notes", value));
    ASSERT_TRUE(
        SealedStore(pieceNonces.provider, testing::rootKey(), pieceStorage).putPieces("notes", pieces));
    // Comparing the whole maps checks the storage key and the text together.
    EXPECT_EQ(pieceStorage->records, wholeStorage->records);
  }
}

// Even an empty plaintext seals to a 56-byte blob, so an empty value is a stored record that `get`
// returns as an empty value rather than as nothing.
TEST(SealedStore, AnEmptyValueIsAFiftySixByteBlobThatReadsAsEmptyNotAbsent) {
  const auto& v = vaultVector("partner_name");
  EXPECT_EQ(decodeBase64(v.sealedText).size(), 56u);
  auto storage = std::make_shared<MemoryStorage>();
  auto store = vaultStore(storage);
  ASSERT_TRUE(store->put("partner_name", Bytes{}));
  auto read = store->get("partner_name");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

// Every case is stored under calendar_id's storage key; `get` must give nothing, `read` must say
// Unreadable, the record must stay untouched, and exactly one warning must be logged, which comes
// from `get` since `read` logs nothing.
TEST(SealedStore, RecordsThatDoNotOpenReadAsAbsentAndStayInPlace) {
  const auto& v = vaultVector("calendar_id");
  const std::string key(v.storageKey);
  const std::string text(v.sealedText);
  // A root key of the right length, so the seal itself succeeds and only opening fails.
  const Bytes otherRoot(32, 0x55);
  // Same associated data, different root key.
  const std::string foreign = SealedStore::encode(kiv::Cascade::seal(
      kiv::provider(), otherRoot, asBytes("cal-1"), asBytes("vostrelle/vault/calendar_id")));
  // Right root key, but associated data naming another record, so the text cannot open under
  // calendar_id.
  const std::string renamed = SealedStore::encode(kiv::Cascade::seal(
      kiv::provider(), testing::rootKey(), asBytes("cal-1"), asBytes("vostrelle/vault/other")));
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"padding left off", text.substr(0, text.find('='))},
      {"a trailing line break", text + "\n"},
      {"a space inside", text.substr(0, 8) + " " + text.substr(8)},
      {"the URL-safe alphabet",
       [&] {
         std::string t = text;
         for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return t;
       }()},
      {"a blob too short", encodeBase64(Bytes(23, 1))},
      {"one flipped byte",
       [&] {
         Bytes blob = decodeBase64(text);
         // Flipping one bit inside the blob must fail authentication.
         blob[30] ^= 1;
         return encodeBase64(blob);
       }()},
      {"sealed under another root key", foreign},
      {"sealed under another record key", renamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<MemoryStorage>();
    storage->records[key] = c.stored;
    auto store = vaultStore(storage);
    vostrelle::sharing::sync::testing::CapturedLog log;
    EXPECT_EQ(store->get("calendar_id"), std::nullopt);
    EXPECT_EQ(store->read("calendar_id").state, SealedRead::State::Unreadable);
    // Reads leave an unreadable record in place; only a write replaces it.
    EXPECT_EQ(storage->records.at(key), c.stored);
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              std::vector<std::string>{"Vault: the record calendar_id did not open; it reads as absent"});
  }
  // A later put replaces the foreign record.
  auto storage = std::make_shared<MemoryStorage>();
  // `put` overwrites a record that does not open, and the new value reads back.
  storage->records[key] = foreign;
  auto store = vaultStore(storage);
  ASSERT_TRUE(store->put("calendar_id", asBytes("cal-2")));
  EXPECT_EQ(store->get("calendar_id"), toSecret(asBytes("cal-2")));
}

// Two stores sharing one storage: the namespace is part of both the hashed storage key and the
// associated data.
TEST(SealedStore, TheNamespaceSeparatesRecords) {
  auto storage = std::make_shared<MemoryStorage>();
  auto vault = vaultStore(storage);
  SealedStore other(kiv::provider(), testing::rootKey(), storage, "vostrelle/other");
  EXPECT_NE(vault->keyFor("notes"), other.keyFor("notes"));
  ASSERT_TRUE(other.put("notes", asBytes("x")));
  EXPECT_EQ(vault->read("notes").state, SealedRead::State::Absent);
  // The same text under the vault's name does not open: its associated data names the other namespace.
  storage->records[vault->keyFor("notes")] = storage->records.at(other.keyFor("notes"));
  EXPECT_EQ(vault->read("notes").state, SealedRead::State::Unreadable);
}

TEST(SealedStore, ALostWriteIsNeverPassedOffAsDone) {
  auto faulty = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  // With `failAt` set, each write made below is expected to fail.
  faulty->failAt = 1;
  auto store = vaultStore(faulty);
  EXPECT_FALSE(store->put("calendar_id", asBytes("cal-1")));
  const std::vector<ByteView> pieces = {asBytes("cal-"), asBytes("1")};
  EXPECT_FALSE(store->putPieces("calendar_id", pieces));
  // The error names the storage key, not the record key.
  EXPECT_EQ(errorMessageOf<StateError>([&] { store->putChecked("calendar_id", asBytes("cal-1")); }),
            "could not write " + std::string(vaultVector("calendar_id").storageKey));
  // None of the three failed writes left a record behind.
  EXPECT_EQ(store->get("calendar_id"), std::nullopt);
  faulty->failRemoves = true;
  // `remove` answers false when the storage's removal fails, even though no record was ever
  // written.
  EXPECT_FALSE(store->remove("calendar_id"));
}

TEST(SealedStore, ARootKeyOfTheWrongLengthCannotSealAndOpensNothing) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->records[std::string(vaultVector("calendar_id").storageKey)] =
      std::string(vaultVector("calendar_id").sealedText);
  // A 31-byte root key: `put` and `putPieces` throw the Cascade error rather than returning false.
  SealedStore store(kiv::provider(), Bytes(31, 0), storage);
  EXPECT_EQ(errorMessageOf([&] { (void)store.put("calendar_id", asBytes("x")); }),
            "The cascade master key is exactly 32 uniform bytes, was 31");
  const std::vector<ByteView> pieces = {asBytes("x")};
  EXPECT_EQ(errorMessageOf([&] { (void)store.putPieces("calendar_id", pieces); }),
            "The cascade master key is exactly 32 uniform bytes, was 31");
  // The record already stored is neither replaced nor removed by the failed seals.
  EXPECT_TRUE(storage->records.size() == 1);
  // A store with no layer keys cannot open even a correctly sealed record, so it reads as
  // Unreadable.
  EXPECT_EQ(store.read("calendar_id").state, SealedRead::State::Unreadable);
}

}  // namespace
}  // namespace vostrelle::sharing::storage::sealed
