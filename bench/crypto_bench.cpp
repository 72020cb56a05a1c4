// Every primitive of the crypto provider, and its four AEAD calls against the same work done
// with raw OpenSSL EVP calls, on 1 KiB and 1 MiB. The machines are shared and noisy, so the
// AEAD figures end in a table of ratios (provider time / raw time, CPU time per call), all
// measured in the same run. Target: the provider adds at most 10%. For steadier ratios:
//   crypto_bench --benchmark_filter=Aead --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kiv/crypto/crypto_provider.h"
#include "kiv/crypto/openssl_crypto_provider.h"

namespace {

using vostrelle::Bytes;
using vostrelle::ByteView;
using vostrelle::kiv::KeyPair;
using vostrelle::kiv::provider;

const std::int64_t kSizes[] = {1024, 1 << 20};

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// ---- AEAD: provider and the raw baseline ------------------------------------------------

enum class Algo { ChaCha, Gcm };

const EVP_CIPHER* rawCipher(Algo algo) {
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return algo == Algo::ChaCha ? chacha : gcm;
}

// The least a caller of EVP does per message: a context, key and IV, the associated data, the
// text, the tag, into a buffer it already has.
void rawSeal(Algo algo, ByteView key, ByteView nonce, ByteView plaintext, ByteView ad, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex2(ctx, rawCipher(algo), key.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
}

bool rawOpen(Algo algo, ByteView key, ByteView nonce, ByteView sealed, ByteView ad, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  std::size_t textSize = sealed.size() - 16;
  EVP_DecryptInit_ex2(ctx, rawCipher(algo), key.data(), nonce.data(), nullptr);
  EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(textSize));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + textSize));
  bool ok = EVP_DecryptFinal_ex(ctx, out + textSize, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct AeadInputs {
  Bytes key = filled(32, 1), nonce = filled(12, 2), ad = filled(32, 3), plaintext, sealed;
  AeadInputs(Algo algo, std::size_t size) : plaintext(filled(size, 4)), sealed(size + 16) {
    rawSeal(algo, key, nonce, plaintext, ad, sealed.data());
  }
};

// Two baselines: "RawEvp" returns a fresh result buffer per call, as the provider must (its
// contract hands back a new array); "RawEvpInPlace" writes into one buffer reused for every
// call, the least raw EVP can do.
void registerRaw(const std::string& name, Algo algo, std::int64_t size, bool seal, bool inPlace) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    AeadInputs in(algo, static_cast<std::size_t>(size));
    const std::size_t outSize = static_cast<std::size_t>(size) + (seal ? 16 : 0);
    Bytes reused(outSize);
    for (auto _ : state) {
      Bytes fresh;
      if (!inPlace) fresh.resize(outSize);
      std::uint8_t* out = inPlace ? reused.data() : fresh.data();
      if (seal) {
        rawSeal(algo, in.key, in.nonce, in.plaintext, in.ad, out);
      } else if (!rawOpen(algo, in.key, in.nonce, in.sealed, in.ad, out)) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * size);
  });
}

void registerAead(const char* name, Algo algo) {
  for (std::int64_t size : kSizes) {
    for (bool seal : {true, false}) {
      std::string suffix = std::string(seal ? "Seal/" : "Open/") + name + "/" + std::to_string(size);
      benchmark::RegisterBenchmark(("Aead/Provider/" + suffix).c_str(), [=](benchmark::State& state) {
        AeadInputs in(algo, static_cast<std::size_t>(size));
        const auto& p = provider();
        for (auto _ : state) {
          Bytes out =
              seal ? (algo == Algo::ChaCha ? p.chaCha20Poly1305Seal(in.key, in.nonce, in.plaintext, in.ad)
                                           : p.aes256GcmSeal(in.key, in.nonce, in.plaintext, in.ad))
                   : (algo == Algo::ChaCha ? p.chaCha20Poly1305Open(in.key, in.nonce, in.sealed, in.ad)
                                           : p.aes256GcmOpen(in.key, in.nonce, in.sealed, in.ad));
          benchmark::DoNotOptimize(out.data());
        }
        state.SetBytesProcessed(state.iterations() * size);
      });
      registerRaw("Aead/RawEvp/" + suffix, algo, size, seal, false);
      registerRaw("Aead/RawEvpInPlace/" + suffix, algo, size, seal, true);
    }
  }
}

// ---- The other primitives ---------------------------------------------------------------

void single(const char* name, std::function<void()> body) {
  benchmark::RegisterBenchmark(name, [body](benchmark::State& state) {
    for (auto _ : state) body();
  });
}

void registerPrimitives() {
  const auto& p = provider();
  static const Bytes data1k = filled(1024, 5);
  static const Bytes ikm = filled(32, 6), salt = filled(32, 7), info = filled(16, 8),
                     message = filled(128, 9);
  static const KeyPair x = p.x25519GenerateKeyPair(), xPeer = p.x25519GenerateKeyPair();
  static const KeyPair ed = p.ed25519GenerateKeyPair();
  static const Bytes edSignature = p.ed25519Sign(ed.secretKey, message);
  static const KeyPair kem = p.mlKem768KeyPairFromSeed(filled(32, 10), filled(32, 11));
  static const Bytes kemCiphertext = p.mlKem768Encapsulate(kem.publicKey).ciphertext;
  static const KeyPair dsa = p.mlDsa65GenerateKeyPair();
  static const Bytes dsaSignature = p.mlDsa65Sign(dsa.secretKey, message);

  single("Hash/Sha256/1024", [&] { benchmark::DoNotOptimize(p.sha256(data1k)); });
  single("Hash/Sha3_256/1024", [&] { benchmark::DoNotOptimize(p.sha3_256(data1k)); });
  single("Hash/Shake256/1024to64", [&] { benchmark::DoNotOptimize(p.shake256(data1k, 64)); });
  single("Hash/HkdfSha256/32to64",
         [&] { benchmark::DoNotOptimize(p.hkdfSha256(ikm, ByteView(salt), info, 64)); });
  single("Hash/RandomBytes/32", [&] { benchmark::DoNotOptimize(p.randomBytes(32)); });
  single("X25519/GenerateKeyPair", [&] { benchmark::DoNotOptimize(p.x25519GenerateKeyPair()); });
  single("X25519/PublicKey", [&] { benchmark::DoNotOptimize(p.x25519PublicKey(x.secretKey)); });
  single("X25519/Agreement", [&] { benchmark::DoNotOptimize(p.x25519(x.secretKey, xPeer.publicKey)); });
  single("Ed25519/GenerateKeyPair", [&] { benchmark::DoNotOptimize(p.ed25519GenerateKeyPair()); });
  single("Ed25519/Sign/128", [&] { benchmark::DoNotOptimize(p.ed25519Sign(ed.secretKey, message)); });
  single("Ed25519/Verify/128",
         [&] { benchmark::DoNotOptimize(p.ed25519Verify(ed.publicKey, message, edSignature)); });
  single("MlKem768/KeyPairFromSeed", [&] { benchmark::DoNotOptimize(p.mlKem768KeyPairFromSeed(ikm, salt)); });
  single("MlKem768/Encapsulate", [&] { benchmark::DoNotOptimize(p.mlKem768Encapsulate(kem.publicKey)); });
  single("MlKem768/Decapsulate",
         [&] { benchmark::DoNotOptimize(p.mlKem768Decapsulate(kem.secretKey, kemCiphertext)); });
  single("MlDsa65/GenerateKeyPair", [&] { benchmark::DoNotOptimize(p.mlDsa65GenerateKeyPair()); });
  // Signing is deterministic and its rejection loop runs a number of rounds that depends on the
  // message: one fixed message would time one draw of that number. Cycling through many messages
  // times the mean.
  static const std::vector<Bytes> messages = [] {
    std::vector<Bytes> out;
    for (std::uint32_t i = 0; i < 4096; ++i) {
      Bytes m = filled(128, 9);
      for (int b = 0; b < 4; ++b) m[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      out.push_back(std::move(m));
    }
    return out;
  }();
  single("MlDsa65/Sign/128", [&, next = std::size_t{0}]() mutable {
    benchmark::DoNotOptimize(p.mlDsa65Sign(dsa.secretKey, messages[next]));
    next = (next + 1) % messages.size();
  });
  single("MlDsa65/Verify/128",
         [&] { benchmark::DoNotOptimize(p.mlDsa65Verify(dsa.publicKey, message, dsaSignature)); });
}

// Console output as usual, plus the provider/raw ratio of every AEAD pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
        cpu_[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string provider = "Aead/Provider/";
    std::printf("\nprovider / raw EVP, CPU time per call (target: at most 1.10)\n");
    std::printf("  %-40s %12s %12s\n", "", "RawEvp", "InPlace");
    for (const auto& [name, time] : cpu_) {
      if (name.rfind(provider, 0) != 0) continue;
      std::string rest = name.substr(provider.size());
      std::printf("  %-40s %12s %12s\n", rest.c_str(), ratio(time, "Aead/RawEvp/" + rest).c_str(),
                  ratio(time, "Aead/RawEvpInPlace/" + rest).c_str());
    }
  }

 private:
  std::string ratio(double time, const std::string& baseline) const {
    auto it = cpu_.find(baseline);
    if (it == cpu_.end() || it->second <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", time / it->second);
    return text;
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  registerAead("ChaCha20Poly1305", Algo::ChaCha);
  registerAead("AesGcm256", Algo::Gcm);
  registerPrimitives();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
