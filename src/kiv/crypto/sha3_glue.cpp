// SHA3-256 and SHAKE256 (FIPS 202) over OpenSSL EVP.
#include <openssl/evp.h>

#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_handles.h"

extern "C" {

int kiv_sha3_256(std::uint8_t* output, const std::uint8_t* input, std::size_t inputLength) noexcept {
  const EVP_MD* md = vostrelle::kiv::openssl::sha3_256();
  unsigned int written = 0;
  return md != nullptr && EVP_Digest(input, inputLength, output, &written, md, nullptr) == 1 && written == 32
             ? 0
             : -1;
}

int kiv_shake256(std::uint8_t* output, std::size_t outputLength, const std::uint8_t* input,
                 std::size_t inputLength) noexcept {
  // OpenSSL's XOF refuses a zero-length squeeze; the empty output needs no computing.
  if (outputLength == 0) return 0;
  const EVP_MD* md = vostrelle::kiv::openssl::shake256();
  vostrelle::kiv::openssl::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = md != nullptr && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), input, inputLength) == 1 &&
            EVP_DigestFinalXOF(ctx.get(), output, outputLength) == 1;
  return ok ? 0 : -1;
}

}  // extern "C"
