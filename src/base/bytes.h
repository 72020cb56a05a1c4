// Byte strings shared by every layer. `Bytes` owns, `ByteView` borrows; `SecretBytes` owns
// key material and wipes every buffer it releases, so secrets do not outlive their use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vostrelle {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the compiler may not elide.
void secureWipe(void* data, std::size_t size) noexcept;

// Allocator that wipes storage before handing it back, including on reallocation.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes toSecret(ByteView bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}
// Copies secret bytes out into an ordinary buffer; the caller takes over the duty to wipe it.
inline Bytes exposeSecret(ByteView bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
  auto v = asBytes(text);
  return Bytes(v.begin(), v.end());
}

// True when both views hold the same bytes; the time taken does not depend on where they differ.
bool constantTimeEquals(ByteView a, ByteView b) noexcept;

}  // namespace vostrelle
