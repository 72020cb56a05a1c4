// Golden records of the vault, computed by vault_vectors.py (beside this file) with Python's
// `cryptography` package and hashlib, not by this system's code: under the root key 00..1f, with
// the ChaCha20-Poly1305 nonce a0..ab and the AES-GCM nonce b0..bb, each record key's storage key,
// its file name in the vault directory, the plaintext (hex) and the stored text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vostrelle::sharing::storage::testing {

struct VaultVector {
  std::string_view record;
  std::string_view storageKey;
  std::string_view fileName;
  std::string_view plaintextHex;
  std::string_view sealedText;
};

inline constexpr std::string_view kChaChaNonceHex = "a0a1a2a3a4a5a6a7a8a9aaab";
inline constexpr std::string_view kAesNonceHex = "b0b1b2b3b4b5b6b7b8b9babb";

// clang-format off
inline constexpr VaultVector kVaultVectors[] = {
    {"calendar_id",
     "vostrelle/vault/ada43961e5ba954d3b3deb020e4f891d02f4dad2c482866a8bd5eac6cf2f165e",
     "dm9zdHJlbGxlL3ZhdWx0L2FkYTQzOTYxZTViYTk1NGQzYjNkZWIwMjBlNGY4OTFkMDJmNGRhZDJjNDgyODY2YThiZDVlYWM2Y2YyZjE2NWU.sealed",
     "63616c2d31",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq76IRkSqp3wcUiT8exe1+2HuFhq+F0DmqOVa1c0E3Wik+D0lOCdQ=="},
    {"sync_server_chosen_explicitly",
     "vostrelle/vault/d41dd768fe660d1f3a7e39fe0802cdddb9dec41f514209b1a1578323a81e0a74",
     "dm9zdHJlbGxlL3ZhdWx0L2Q0MWRkNzY4ZmU2NjBkMWYzYTdlMzlmZTA4MDJjZGRkYjlkZWM0MWY1MTQyMDliMWExNTc4MzIzYTgxZTBhNzQ.sealed",
     "74727565",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7/5d9AhyG7JKRPpoOKxMkGu7n1p3NcT0upVnKuY1EZkyHZw4+"},
    {"member_names",
     "vostrelle/vault/47d3fed60bc5e4274686f5edbf9577b1f6fc2b86fdf07594546246344d387663",
     "dm9zdHJlbGxlL3ZhdWx0LzQ3ZDNmZWQ2MGJjNWU0Mjc0Njg2ZjVlZGJmOTU3N2IxZjZmYzJiODZmZGYwNzU5NDU0NjI0NjM0NGQzODc2NjM.sealed",
     "7b226d31223a22416e6e227d",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq78MdlVrla0EmmbmcDPb7REQfI4n7cJivzTzx5UzbrDloOYvESjeYtxmT22jE="},
    {"partner_name",
     "vostrelle/vault/13f530660a366d753c70a3aa119c613452d329e50227b7251df8c2564349126e",
     "dm9zdHJlbGxlL3ZhdWx0LzEzZjUzMDY2MGEzNjZkNzUzYzcwYTNhYTExOWM2MTM0NTJkMzI5ZTUwMjI3YjcyNTFkZjhjMjU2NDM0OTEyNmU.sealed",
     "",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7MJ9HomJGOeVg+cIjc8n7Z/R+TWsWFCDo/xC3AjFEF08="},
    {"lane-index",
     "vostrelle/vault/999f8da7103384b94c7b02ac09a0481cb958c7500e8743f68d22c7420249902c",
     "dm9zdHJlbGxlL3ZhdWx0Lzk5OWY4ZGE3MTAzMzg0Yjk0YzdiMDJhYzA5YTA0ODFjYjk1OGM3NTAwZTg3NDNmNjhkMjJjNzQyMDI0OTkwMmM.sealed",
     "7b226465766963652d61223a337d",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq78MdsAu0JkW3lYWdEERS44p/+tLaXUg0f84V1fPJyHxwS8SVvYOrjmj0pGN10UA=="},
    {"lane-bases",
     "vostrelle/vault/0f3c2ee8b5e249a664e6e195301fcde192c7a09e183e4921e4e30f796821d77c",
     "dm9zdHJlbGxlL3ZhdWx0LzBmM2MyZWU4YjVlMjQ5YTY2NGU2ZTE5NTMwMWZjZGUxOTJjN2EwOWUxODNlNDkyMWU0ZTMwZjc5NjgyMWQ3N2M.sealed",
     "7b226465766963652d61223a7b22636f756e74223a312c2268656164223a226162227d7d",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq78MdsAu0JkW3lYWdEWUvgGjt9Lo8AOxkaz6nGeBe3SivZYmHBCft7yl+jikAJP5T/VmUnoX8lChF/5Wmjr6po9OgfprY="},
    {"lane/device-a/1",
     "vostrelle/vault/874b2960cae345363c1017c611c2f5925c5d12acc1cecbde12c213061ab7b94f",
     "dm9zdHJlbGxlL3ZhdWx0Lzg3NGIyOTYwY2FlMzQ1MzYzYzEwMTdjNjExYzJmNTkyNWM1ZDEyYWNjMWNlY2JkZTEyYzIxMzA2MWFiN2I5NGY.sealed",
     "000000013300000001310000000563616c2d31000000086465766963652d610000000131000000013000000003010203",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7i+UIZqhg8gjJMUV+ImzgFCI+a606Cj1cwrrOf1CgCUq7QB2NLvucHHDxAd7CYl8b2QqTEePxUnwizysnrYRdEhOme0kKZD9ZaBr+8bgER/0="},
    {"lane/device-a/2",
     "vostrelle/vault/b70ea1066f7c7f77da95f07333773f845a0a8d8bd81f2a461ecde8c05afceb11",
     "dm9zdHJlbGxlL3ZhdWx0L2I3MGVhMTA2NmY3YzdmNzdkYTk1ZjA3MzMzNzczZjg0NWEwYThkOGJkODFmMmE0NjFlY2RlOGMwNWFmY2ViMTE.sealed",
     "000000013300000001310000000563616c2d31000000086465766963652d610000000132000000013000000003010203",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7i+UIZqhg8gjJMUV+ImzgFCI+a606Cj1cwrrOf1CgCUq7QB2OLvucHHDxAd7CYl8bvEmAjk1/UBR9RcvFAyoP+SFHgeBlQPJs2JPWkIn0PSU="},
    {"vostrelle/v2/master-keys",
     "vostrelle/vault/2f001fa47504bd63fbed7919d7f99975b2a06c10103de3914df4df1d840bdc73",
     "dm9zdHJlbGxlL3ZhdWx0LzJmMDAxZmE0NzUwNGJkNjNmYmVkNzkxOWQ3Zjk5OTc1YjJhMDZjMTAxMDNkZTM5MTRkZjRkZjFkODQwYmRjNzM.sealed",
     "000000040000000000000020404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7i+UIY5tg8gjIAEVeYijBNgpWHOpyQ39z64HpU2XcOhnvFUrrdqLGRhysX4GiK937+WrcgfpG/HJ5wPB+YniFD5mmJ07IcTg/iSIM8A=="},
    {"vostrelle/v1/calendar-keyring",
     "vostrelle/vault/8f6dc0f01fc17730ab096cdb03b6cb484a3e37059d555f190a0e66fca3209520",
     "dm9zdHJlbGxlL3ZhdWx0LzhmNmRjMGYwMWZjMTc3MzBhYjA5NmNkYjAzYjZjYjQ4NGEzZTM3MDU5ZDU1NWYxOTBhMGU2NmZjYTMyMDk1MjA.sealed",
     "0100000004616161610000002c000000040000000000000020404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f00000004626262620000002c000000040000000000000020606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7iuUIZ58Bk2mpAEV+DmmDdUoTWq06CjU4h4zmXnbJLQz8CFX2ZbfRUw+hUIySNwhOBxTI/POJRKl0rBAiCkbWKhjjg27+S36n4tetB4QDljvusk0pxk5I9V4aDNPHWA0UD2sol6WpkAtNgwiRo9D5TXABqhcQYD1aRXz+oFh3IvG7wCZsHa3MDsb2me4vzBEZ1g=="},
    {"vostrelle/v2/device-signing",
     "vostrelle/vault/483d1542ca067604bb3f57eead91e45c30eedaca434f04ed6d27f7f907775c2c",
     "dm9zdHJlbGxlL3ZhdWx0LzQ4M2QxNTQyY2EwNjc2MDRiYjNmNTdlZWFkOTFlNDVjMzBlZWRhY2E0MzRmMDRlZDZkMjdmN2Y5MDc3NzVjMmM.sealed",
     "0707070707070707",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7jOIPYJxn9Q/Fa0CrMTiCdnWobpuJK18k/AXIE4Q1kXLMM+FtM3k0EA=="},
    {"snapshot",
     "vostrelle/vault/286c2525f25f9ae29a877bba6694905a252530dcf57d86a45d4c73fe08d02c0f",
     "dm9zdHJlbGxlL3ZhdWx0LzI4NmMyNTI1ZjI1ZjlhZTI5YTg3N2JiYTY2OTQ5MDVhMjUyNTMwZGNmNTdkODZhNDVkNGM3M2ZlMDhkMDJjMGY.sealed",
     "7b226370223a7b226c223a7b7d2c2272223a5b5d7d7d",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq78MdrF7laiSqkIn8FX0WhB2wpAfBHd0szFPbAXQnI/n2pPpjZ8RfzgguLFHXgpvF+hK5aJHwi"},
    {"snapshot-generation",
     "vostrelle/vault/d03181d06d83e6c26e26bc9a038080d041327d81b3c1fca9680e8cdccd51695b",
     "dm9zdHJlbGxlL3ZhdWx0L2QwMzE4MWQwNmQ4M2U2YzI2ZTI2YmM5YTAzODA4MGQwNDEzMjdkODFiM2MxZmNhOTY4MGU4Y2RjY2Q1MTY5NWI.sealed",
     "2d33",
     "oKGio6SlpqeoqaqrsLGys7S1tre4ubq7ptbCxZEQO4FHyLwuEV9dhZb7kf3R7JLvx6GJuol13Ld4wA=="},
};
// clang-format on

// The vector of a record key in the table; std::out_of_range for any other key.
inline const VaultVector& vaultVector(std::string_view record) {
  for (const VaultVector& v : kVaultVectors) {
    if (v.record == record) return v;
  }
  throw std::out_of_range("no vault vector for " + std::string(record));
}

}  // namespace vostrelle::sharing::storage::testing
