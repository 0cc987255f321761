/*
 * Takes over the fields of an audio record and then checks them, so an asset that breaks a rule is
 * never constructed.
 */
#include "quillsong/infrastructure/providers/base_tts_provider.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

AudioAsset::AudioAsset(AudioAssetFields fields) : f_(std::move(fields)) {
    if (f_.duration_sec < 0) {
        throw InvalidArgumentError("duration_sec must be >= 0");
    }
    if (f_.sample_rate <= 0) {
        throw InvalidArgumentError("sample_rate must be > 0");
    }
    // Chunks count from 1; an unset index passes, but 0 does not.
    if (f_.chunk_index && *f_.chunk_index < 1) {
        throw InvalidArgumentError("chunk_index must be >= 1 when provided");
    }
    if (utf8::trim(f_.audio_format).empty()) {
        throw InvalidArgumentError("audio_format is required");
    }
}

}  // namespace quillsong
