// Owning handles for the OpenSSL objects the glue and the provider create per call, and the
// algorithms they use, fetched once per process: an implicit fetch on every call costs more
// than sealing a small message.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace vostrelle::kiv::openssl {

struct Free {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Free>;
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free>;

// Null when the algorithm is not available; callers report that as a failure.
const EVP_CIPHER* aes128Gcm() noexcept;
const EVP_CIPHER* aes192Gcm() noexcept;
const EVP_CIPHER* aes256Gcm() noexcept;
const EVP_CIPHER* chaCha20Poly1305() noexcept;
const EVP_MD* sha256() noexcept;
const EVP_MD* sha3_256() noexcept;
const EVP_MD* shake256() noexcept;
EVP_MAC* hmac() noexcept;

}  // namespace vostrelle::kiv::openssl
