// The small native functions under the crypto provider. They take byte pointers and lengths,
// never throw, keep no state, and report by status (0 is success):
//
//   kiv_ck_*_seal          0 sealed; 1 nonce refused or sealing failed
//   kiv_ck_*_open          0 opened; 1 nonce refused; 2 authentication failed, key size not
//                          supported, or input shorter than the 16-byte tag
//   kiv_ck_x25519*         0 done; 1 key refused or agreement failed (an all-zero shared
//                          secret counts as failed)
//   kiv_sha3_256, kiv_shake256, kiv_ed25519_public_key, kiv_ed25519_sign
//                          0 done; -1 only when the library could not run (out of memory)
//   kiv_ed25519_verify     0 valid; -1 not
//   kiv_ed25519_public_key_is_valid  0 acceptable; -1 small order, non-canonical or off-curve
//
// In the kiv_ck_ entries a null input pointer or a length below 1 means empty. A failed open
// leaves zeros where the plaintext would have gone; no unauthenticated byte survives it.
// Output buffers hold exactly what is written: plaintext length + 16 for a seal, input length
// - 16 for an open, 32 for keys, secrets and SHA3-256, 64 for an Ed25519 signature.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

std::int32_t kiv_ck_chachapoly_seal(const std::uint8_t* key, std::int64_t keyLength,
                                    const std::uint8_t* nonce, std::int64_t nonceLength,
                                    const std::uint8_t* plaintext, std::int64_t plaintextLength,
                                    const std::uint8_t* associatedData, std::int64_t associatedDataLength,
                                    std::uint8_t* output) noexcept;
std::int32_t kiv_ck_chachapoly_open(const std::uint8_t* key, std::int64_t keyLength,
                                    const std::uint8_t* nonce, std::int64_t nonceLength,
                                    const std::uint8_t* input, std::int64_t inputLength,
                                    const std::uint8_t* associatedData, std::int64_t associatedDataLength,
                                    std::uint8_t* output) noexcept;
std::int32_t kiv_ck_aes_gcm_seal(const std::uint8_t* key, std::int64_t keyLength, const std::uint8_t* nonce,
                                 std::int64_t nonceLength, const std::uint8_t* plaintext,
                                 std::int64_t plaintextLength, const std::uint8_t* associatedData,
                                 std::int64_t associatedDataLength, std::uint8_t* output) noexcept;
std::int32_t kiv_ck_aes_gcm_open(const std::uint8_t* key, std::int64_t keyLength, const std::uint8_t* nonce,
                                 std::int64_t nonceLength, const std::uint8_t* input,
                                 std::int64_t inputLength, const std::uint8_t* associatedData,
                                 std::int64_t associatedDataLength, std::uint8_t* output) noexcept;
std::int32_t kiv_ck_x25519_public_key(const std::uint8_t* privateKey, std::uint8_t* output) noexcept;
std::int32_t kiv_ck_x25519(const std::uint8_t* privateKey, const std::uint8_t* publicKey,
                           std::uint8_t* output) noexcept;

int kiv_sha3_256(std::uint8_t* output, const std::uint8_t* input, std::size_t inputLength) noexcept;
int kiv_shake256(std::uint8_t* output, std::size_t outputLength, const std::uint8_t* input,
                 std::size_t inputLength) noexcept;

int kiv_ed25519_public_key(std::uint8_t* publicKey, const std::uint8_t* seed) noexcept;
int kiv_ed25519_sign(std::uint8_t* signature, const std::uint8_t* seed, const std::uint8_t* message,
                     std::size_t messageLength) noexcept;
int kiv_ed25519_verify(const std::uint8_t* signature, const std::uint8_t* publicKey,
                       const std::uint8_t* message, std::size_t messageLength) noexcept;
int kiv_ed25519_public_key_is_valid(const std::uint8_t* publicKey) noexcept;

// Little-endian y-coordinates of the points of order 8 (sign bit clear): the two roots y and
// p - y of d*y^4 + 2*y^2 - 1 = 0 mod p. The first ends in 0x7A, the second in 0x05.
extern const std::uint8_t kiv_order8_y1[32];
extern const std::uint8_t kiv_order8_y2[32];

}  // extern "C"
