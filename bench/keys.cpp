// RSA key generation (1024 and 2048 bits), signing and verifying a challenge, and AES-256-CBC
// throughput over one kilobyte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/XKV_AESEncryption.h"

namespace {

// Times RSA and AES operations with their keys and input prepared outside the timed loops. Signing
// and verifying each build a Pair for the key size given as argument, while both AES benchmarks
// use the one fixed key from BenchKey. Only key generation repeats the making of a key, into the
// same ComKey each time.
void BM_KeyGenerate(benchmark::State& state) {
  ComKey key;
  ComKey_Initialize(&key);
  for (auto _ : state) {
    if (ComKey_Generate(&key, (ComKey_Size)state.range(0)) != 0) state.SkipWithError("generation failed");
  }
  ComKey_Dispose(&key);
}
BENCHMARK(BM_KeyGenerate)->Arg(ComKey_Size_1024)->Arg(ComKey_Size_2048)->Unit(benchmark::kMillisecond)->Iterations(8);

// The public key is rebuilt from the private key's exported DER bytes, so verification runs on a
// key that received only the public export.
struct Pair {
  ComKey priv, pub;
  explicit Pair(ComKey_Size size) {
    ComKey_Initialize(&priv);
    ComKey_Initialize(&pub);
    ComKey_Generate(&priv, size);
    uint8_t der[COMKEY_DER_MAX];
    uint32_t n = 0;
    ComKey_ToBytes(&priv, ComKey_Export_Public, der, sizeof(der), &n);
    ComKey_FromBytes(&pub, der, n);
  }
  ~Pair() {
    ComKey_Dispose(&priv);
    ComKey_Dispose(&pub);
  }
};

void BM_Sign(benchmark::State& state) {
  Pair keys((ComKey_Size)state.range(0));
  uint8_t challenge[32] = {1, 2, 3};
  uint8_t sig[COMKEY_SIGNATURE_MAX];
  for (auto _ : state) {
    // Goes in as the buffer's capacity and may come back as the signature's length, so it is reset
    // on every pass.
    uint32_t n = sizeof(sig);
    ComKey_CreateSignature(&keys.priv, challenge, sizeof(challenge), sig, &n);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign)->Arg(ComKey_Size_1024)->Arg(ComKey_Size_2048)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  Pair keys((ComKey_Size)state.range(0));
  uint8_t challenge[32] = {1, 2, 3};
  uint8_t sig[COMKEY_SIGNATURE_MAX];
  uint32_t n = sizeof(sig);
  ComKey_CreateSignature(&keys.priv, challenge, sizeof(challenge), sig, &n);
  for (auto _ : state) {
    if (ComKey_VerifySignature(&keys.pub, challenge, sizeof(challenge), sig, n) != 0)
      state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_Verify)->Arg(ComKey_Size_1024)->Arg(ComKey_Size_2048)->Unit(benchmark::kMicrosecond);

XKV_AESKey BenchKey() {
  XKV_AESKey k;
  memset(&k, 0x42, sizeof(k));
  // Must follow the memset, which fills this field too; 32 bytes make the key AES-256.
  k.length = 32;
  return k;
}

void BM_AESEncryptKilobyte(benchmark::State& state) {
  XKV_AESKey k = BenchKey();
  // 1024 bytes are exactly 64 blocks of 16, and padding such as PKCS#7 adds a whole block to full
  // input, hence room for 1040.
  std::vector<uint8_t> in(1024, 7), out(1024 + 16);
  for (auto _ : state) {
    uint32_t n = (uint32_t)out.size();
    XKV_AESEncryption_QuickEncrypt(&k, in.data(), (uint32_t)in.size(), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 1024);
}
BENCHMARK(BM_AESEncryptKilobyte);

void BM_AESDecryptKilobyte(benchmark::State& state) {
  XKV_AESKey k = BenchKey();
  std::vector<uint8_t> in(1024, 7), ct(1024 + 16), out(1024 + 16);
  uint32_t c = (uint32_t)ct.size();
  XKV_AESEncryption_QuickEncrypt(&k, in.data(), (uint32_t)in.size(), ct.data(), &c);
  for (auto _ : state) {
    uint32_t n = (uint32_t)out.size();
    XKV_AESEncryption_QuickDecrypt(&k, ct.data(), c, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext bytes, as the encrypt benchmark does, so both rates compare directly.
  state.SetBytesProcessed((int64_t)state.iterations() * 1024);
}
BENCHMARK(BM_AESDecryptKilobyte);

}  // namespace
