// ML-KEM-768 (FIPS 203) and ML-DSA-65 (FIPS 204) in the deterministic forms the provider
// needs. Sizes: ML-KEM-768 public key 1184, secret key 2400, ciphertext 1088, shared secret 32,
// key-generation coins 64 (d then z), encapsulation coins 32. ML-DSA-65 seed 32, public key
// 1952, secret key 4032, signature 3309, signing randomness 32. Every function returns 0 on
// success and never throws or aborts.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ML-KEM.KeyGen_internal(d, z).
int kiv_mlkem768_keypair_derand(std::uint8_t* publicKey, std::uint8_t* secretKey,
                                const std::uint8_t* coins) noexcept;
// 0 when every 12-bit coefficient of the key's vector decodes below q = 3329.
int kiv_mlkem768_check_pk(const std::uint8_t* publicKey) noexcept;
// ML-KEM.Encaps_internal with the coins as m; non-zero when the key fails the modulus check.
int kiv_mlkem768_enc_derand(std::uint8_t* ciphertext, std::uint8_t* sharedSecret,
                            const std::uint8_t* publicKey, const std::uint8_t* coins) noexcept;
// 0 when the hash of the key's embedded public key matches the hash stored beside it.
int kiv_mlkem768_check_sk(const std::uint8_t* secretKey) noexcept;
// ML-KEM.Decaps; non-zero when the secret key fails its hash check. A ciphertext that does not
// re-encrypt is answered by implicit rejection (a pseudo-random secret and 0).
int kiv_mlkem768_dec(std::uint8_t* sharedSecret, const std::uint8_t* ciphertext,
                     const std::uint8_t* secretKey) noexcept;

// ML-DSA.KeyGen_internal(seed). The two ML-DSA functions below give -3, their outputs wiped,
// when the library's random draws failed, and -2 when it drew less than the fixed randomness.
int kiv_mldsa65_keypair_derand(std::uint8_t* publicKey, std::uint8_t* secretKey,
                               const std::uint8_t* seed) noexcept;
// Pure-mode signing with an empty context and the given 32 bytes of signing randomness.
int kiv_mldsa65_sign_derand(std::uint8_t* signature, const std::uint8_t* message, std::size_t messageLength,
                            const std::uint8_t* rnd, const std::uint8_t* secretKey) noexcept;
// The public key of a secret key, as key generation made it; -1, the output wiped, when the key's
// parts do not give the public key whose hash it carries.
int kiv_mldsa65_public_key(std::uint8_t* publicKey, const std::uint8_t* secretKey) noexcept;
// 0 when the 3309-byte signature verifies in pure mode with an empty context.
int kiv_mldsa65_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t messageLength,
                       const std::uint8_t* publicKey) noexcept;

}  // extern "C"
