// The run trace reader: RunTrace::from_payload on the JSON document the bytes hold (bytes that
// are not JSON never reach it: the JSON library turns them away first).

#include "fuzz_outcome.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/storage/observability.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    const Json payload = Json::parse(data, data + size, nullptr, false);
    if (payload.is_discarded()) {
        return 0;
    }
    fuzz::run_parser([&] {
        const RunTrace trace = RunTrace::from_payload("traces/tts_fuzz.json", payload);
        fuzz::require(!trace.trace_id.empty(), "a trace has an id");
        fuzz::require(trace.request_hash.size() == 64, "the request hash is a SHA-256 in hex");
    });
    return 0;
}
