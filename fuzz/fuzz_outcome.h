#pragma once

// What every harness shares: the fuzzer's bytes as text, the outcomes that count as normal, and
// the check of a result's promises.
//
// A parser given bad bytes may throw one of the four error kinds: that is its documented answer,
// so run_parser swallows exactly those. Any other exception leaves LLVMFuzzerTestOneInput and
// ends the run through std::terminate, which libFuzzer reports as a crash with the input kept.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillsong/common/errors.h"

namespace quillsong::fuzz {

inline std::string bytes_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

template <typename Parse>
void run_parser(Parse&& parse) {
    try {
        parse();
    } catch (const InvalidArgumentError&) {
    } catch (const RuntimeError&) {
    } catch (const NotFoundError&) {
    } catch (const CancelledError&) {
    }
}

// A broken promise of a parser's result is a finding too: report it and abort, so that libFuzzer
// keeps the input.
inline void require(bool condition, const char* promise) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

}  // namespace quillsong::fuzz
