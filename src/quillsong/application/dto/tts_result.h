#pragma once

// The contract of a whole-text synthesis service and what it returns (TTSResult, a domain record).
//
//   TTSResult r = service.synthesize({.text = text, .voice = "charon", .cancelled = probe});

#include <optional>
#include <string>

#include "quillsong/common/cancel.h"
#include "quillsong/domain/value_objects/tts_result.h"

namespace quillsong {

// Named arguments of TTSServiceProtocol::synthesize; only `text` is required.
struct TTSSynthesizeArgs {
    std::string text;
    std::optional<std::string> voice;
    std::optional<std::string> pacing;
    std::optional<std::string> profile;
    std::optional<std::string> language;
    std::optional<std::string> pronunciation;
    std::optional<std::string> style;
    CancelProbe cancelled;  // true once the caller wants the work to stop; may be empty
};

// Contract of a whole-text synthesis service.
class TTSServiceProtocol {
  public:
    virtual ~TTSServiceProtocol() = default;
    virtual TTSResult synthesize(const TTSSynthesizeArgs& args) = 0;
};

}  // namespace quillsong
