#include "kiv/envelope/epoch_keys.h"

#include <exception>

#include "base/coding.h"
#include "base/errors.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::envelope {

EpochKeys::EpochKeys(const std::map<std::int32_t, SecretBytes>& keys) : keys_(keys) {
  if (keys_.empty()) throw ArgumentError("A context has at least one key");
  if (keys_.begin()->first < 0) throw ArgumentError("Epochs count up from zero");
  for (const auto& [epoch, key] : keys_) {
    if (key.size() != kKeySize) throw ArgumentError("A context key is exactly 32 bytes");
  }
  currentEpoch_ = keys_.rbegin()->first;
}

SecretBytes EpochKeys::currentKey() const {
  return keys_.rbegin()->second;
}

std::optional<SecretBytes> EpochKeys::get(std::int32_t epoch) const {
  auto it = keys_.find(epoch);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::int32_t> EpochKeys::epochs() const {
  std::vector<std::int32_t> out;
  out.reserve(keys_.size());
  for (const auto& entry : keys_) out.push_back(entry.first);
  return out;
}

SecretBytes EpochKeys::serialise() const {
  SecretBytes out;
  out.reserve(keys_.size() * 44);
  for (const auto& [epoch, key] : keys_) {
    const Bytes head = FrameWriter().putBytes(fixed32(static_cast<std::uint32_t>(epoch))).toByteArray();
    out.insert(out.end(), head.begin(), head.end());
    const auto length = fixed32(static_cast<std::uint32_t>(key.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), key.begin(), key.end());
  }
  return out;
}

std::optional<EpochKeys> EpochKeys::deserialise(ByteView bytes) {
  if (bytes.size() > kMaxSerialisedSize) return std::nullopt;
  try {
    FrameReader reader(bytes);
    std::map<std::int32_t, SecretBytes> keys;
    std::int32_t previous = -1;
    while (reader.remaining() > 0) {
      if (keys.size() >= kMaxEpochs) return std::nullopt;
      const Bytes epochField = reader.readBytes(kUnboundedField);
      if (epochField.size() != 4) return std::nullopt;
      const auto epoch = static_cast<std::int32_t>(getFixed32(epochField));
      if (epoch <= previous) return std::nullopt;
      Bytes keyField = reader.readBytes(kUnboundedField);
      const bool keyOk = keyField.size() == kKeySize;
      SecretBytes key(keyField.begin(), keyField.end());
      secureWipe(keyField.data(), keyField.size());
      if (!keyOk) return std::nullopt;
      keys.emplace(epoch, std::move(key));
      previous = epoch;
    }
    return EpochKeys(keys);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vostrelle::kiv::envelope
