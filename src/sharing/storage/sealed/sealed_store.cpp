/*
 * Seals values with a storage key and keeps them as base64 text in a key-value storage, under
 * hashed names inside a namespace. Layer keys are derived once when the key has the master key
 * length; otherwise each call passes the raw key, which refuses it. Every path maps a name through
 * keyFor and aad, so the same name always gives the same storage key and associated data.
 */
#include "sharing/storage/sealed/sealed_store.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "base/base64.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "logging/logger.h"

namespace vostrelle::sharing::storage::sealed {

SealedStore::SealedStore(const kiv::CryptoProvider& provider, ByteView storageKey,
                         std::shared_ptr<KeyValueStorage> storage, std::string ns)
    : provider_(provider),
      storageKey_(toSecret(storageKey)),
      storage_(std::move(storage)),
      namespace_(std::move(ns)) {
  // A key of another length is refused by each seal, as before any use.
  if (storageKey_.size() == kiv::Cascade::kMasterKeyLength)
    layers_ =
        kiv::Cascade::deriveLayerKeys(provider_, storageKey_, kiv::ProtocolNamespace::defaultNamespace());
}

std::string SealedStore::keyFor(const std::string& key) const {
  const std::string named = decodeUtf8Lossy(namespace_ + "/" + key);
  // The storage key shows only the namespace and a hex SHA-256 of the name, so record names never
  // appear in the storage.
  return namespace_ + "/" + toHex(provider_.sha256(asBytes(named)));
}

Bytes SealedStore::aad(const std::string& key) const {
  return toBytes(decodeUtf8Lossy(namespace_ + "/" + key));
}

std::string SealedStore::encode(ByteView blob) {
  return encodeBase64(blob);
}

SealedRead SealedStore::read(const std::string& key) const {
  const std::optional<std::string> text = storage_->get(keyFor(key));
  if (!text) return {};
  try {
    const Bytes blob = decodeBase64(*text);
    // Any exception from decoding the base64 or opening the blob is caught below and reported as
    // Unreadable rather than thrown.
    Bytes plain = layers_ ? kiv::Cascade::openWith(provider_, *layers_, blob, aad(key))
                          : kiv::Cascade::open(provider_, storageKey_, blob, aad(key));
    // The plaintext is copied into a SecretBytes and the temporary buffer is wiped, so only the
    // buffer that is wiped on release keeps it.
    SealedRead out{SealedRead::State::Present, SecretBytes(plain.size())};
    std::copy(plain.begin(), plain.end(), out.plaintext.begin());
    secureWipe(plain.data(), plain.size());
    return out;
  } catch (const std::exception&) {
    return {SealedRead::State::Unreadable, {}};
  }
}

std::optional<SecretBytes> SealedStore::get(const std::string& key) const {
  SealedRead record = read(key);
  if (record.state == SealedRead::State::Unreadable) {
    logger::Logger::warning(
        logger::LogTags::CALENDAR_SHARING,
        "Vault: the record " + logger::Logger::shown(key) + " did not open; it reads as absent");
  }
  // Missing and unreadable records both come back as nullopt; only the unreadable one is logged.
  if (record.state != SealedRead::State::Present) return std::nullopt;
  return std::move(record.plaintext);
}

std::string SealedStore::sealedText(const std::string& key, ByteView value) const {
  return encode(layers_ ? kiv::Cascade::sealWith(provider_, *layers_, value, aad(key))
                        : kiv::Cascade::seal(provider_, storageKey_, value, aad(key)));
}

bool SealedStore::put(const std::string& key, ByteView value) const {
  return storage_->set(keyFor(key), sealedText(key, value));
}

bool SealedStore::putPieces(const std::string& key, std::span<const ByteView> value) const {
  // A key that seals nothing is refused here, as by `put`, before anything is written.
  std::optional<kiv::Cascade::LayerKeys> derived;
  // These derived layer keys exist only for this call; the piece sealer takes layer keys, not the
  // raw key.
  if (!layers_)
    derived =
        kiv::Cascade::deriveLayerKeys(provider_, storageKey_, kiv::ProtocolNamespace::defaultNamespace());
  const Bytes associatedData = aad(key);
  const kiv::Cascade::PieceSeal seal(provider_, layers_ ? *layers_ : *derived, value, associatedData);
  // The text goes to the storage in pieces of about this size: large enough that each write is
  // worth its system call, small enough to stay in the cache.
  constexpr std::size_t kTextPiece = 256 * 1024;
  return storage_->setPieces(keyFor(key), [&](const std::function<void(std::string_view)>& piece) {
    Base64Writer base64;
    std::string text;
    // The reserve covers the threshold plus the base64 of one sealed piece and some slack, so a
    // piece that carries the text past 256 KiB does not force a reallocation.
    text.reserve(kTextPiece + kiv::Cascade::PieceSeal::kPiece * 4 / 3 + 64);
    seal.write([&](ByteView sealed) {
      base64.add(sealed, text);
      if (text.size() >= kTextPiece) {
        piece(text);
        text.clear();
      }
    });
    // finish flushes the bytes base64 still holds back, with its padding; the last piece is passed
    // on even when it is empty.
    base64.finish(text);
    piece(text);
  });
}

void SealedStore::putChecked(const std::string& key, ByteView value) const {
  // Unlike put, no result is returned; how a refused write surfaces is left to setChecked.
  storage_->setChecked(keyFor(key), sealedText(key, value));
}

void SealedStore::stage(const std::string& key, ByteView value) const {
  storage_->stage(keyFor(key), sealedText(key, value));
}

void SealedStore::sync() const {
  storage_->sync();
}

bool SealedStore::remove(const std::string& key) const {
  return storage_->remove(keyFor(key));
}

}  // namespace vostrelle::sharing::storage::sealed
