/* The ML-DSA-65 public key of a secret key, computed as key generation computes it: t = A s1 + s2,
   split into t1 (public) and t0. The secret key carries tr = H(pk) and t0, so a key whose parts do
   not belong together is told from a sound one. Compiled beside PQClean's own sources, whose
   internal headers it needs and whose macros must not reach C++. */
#include <openssl/crypto.h>
#include <stdint.h>

#include "fips202.h"
#include "packing.h"
#include "params.h"
#include "polyvec.h"

int kiv_mldsa65_public_key(uint8_t* publicKey, const uint8_t* secretKey) {
  uint8_t rho[SEEDBYTES];
  uint8_t tr[TRBYTES];
  uint8_t key[SEEDBYTES];
  uint8_t check[TRBYTES];
  polyvecl mat[K];
  polyvecl s1;
  polyveck s2, t0, t1, t0Again;
  int status;

  PQCLEAN_MLDSA65_CLEAN_unpack_sk(rho, tr, key, &t0, &s1, &s2, secretKey);
  PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_expand(mat, rho);
  PQCLEAN_MLDSA65_CLEAN_polyvecl_ntt(&s1);
  PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_pointwise_montgomery(&t1, mat, &s1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_reduce(&t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_invntt_tomont(&t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_add(&t1, &t1, &s2);
  PQCLEAN_MLDSA65_CLEAN_polyveck_caddq(&t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_power2round(&t1, &t0Again, &t1);
  PQCLEAN_MLDSA65_CLEAN_pack_pk(publicKey, rho, &t1);
  shake256(check, TRBYTES, publicKey, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  /* A small change to s2 seldom reaches t1, but always reaches t0. */
  status = CRYPTO_memcmp(check, tr, TRBYTES) == 0 && CRYPTO_memcmp(&t0, &t0Again, sizeof t0) == 0 ? 0 : -1;

  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(&s1, sizeof s1);
  OPENSSL_cleanse(&s2, sizeof s2);
  OPENSSL_cleanse(&t0, sizeof t0);
  OPENSSL_cleanse(&t0Again, sizeof t0Again);
  if (status != 0) OPENSSL_cleanse(publicKey, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  return status;
}
