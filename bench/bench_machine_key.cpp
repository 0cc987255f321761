// Cost of the machine-bound key: the PBKDF2 derivation (480000 rounds, once per process at
// start-up) and one encrypt/decrypt with the cached cipher.
#include <benchmark/benchmark.h>

#include "quillsong/infrastructure/security/fernet.h"
#include "quillsong/infrastructure/security/machine_key.h"

namespace {

namespace mk = quillsong::machine_key;

void BM_DeriveMachineKey(benchmark::State& state) {
    const auto id = mk::get_machine_id();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mk::derive_key(id));
    }
    state.counters["rounds"] = mk::PBKDF2_ITERATIONS;
}
BENCHMARK(BM_DeriveMachineKey)->Iterations(5);

void BM_EncryptDecryptCached(benchmark::State& state) {
    const std::string key = "AIzaSyD-0123456789-abcdefghijklmnopqrstu";
    benchmark::DoNotOptimize(mk::encrypt(key));  // derive outside the timed loop
    for (auto _ : state) {
        benchmark::DoNotOptimize(mk::decrypt(mk::encrypt(key)));
    }
}
BENCHMARK(BM_EncryptDecryptCached);

}  // namespace
