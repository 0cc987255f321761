/*
 * Validates the emotional range and the delivery profile at construction, and fills in a missing
 * voice id.
 */
#include "quillsong/domain/value_objects/voice_profile.h"

#include "quillsong/common/errors.h"

namespace quillsong {

EmotionalRange::EmotionalRange(int minimum, int maximum) : minimum_(minimum), maximum_(maximum) {
    // Bounds come before order, so (120, 10) reports the 0..100 error; equal ends such as (30, 30)
    // pass.
    if (minimum < 0 || minimum > 100 || maximum < 0 || maximum > 100) {
        throw InvalidArgumentError("emotional range must be within 0..100");
    }
    if (minimum > maximum) {
        throw InvalidArgumentError("emotional range minimum must be <= maximum");
    }
}

VoiceProfile::VoiceProfile(VoiceProfileFields fields) : f_(std::move(fields)) {
    // Written so that NaN is rejected too.
    if (!(f_.default_pace > 0.0)) {
        throw InvalidArgumentError("default_pace must be > 0");
    }
    // voice_id() dereferences this optional without a test, so it must hold a value from here on.
    if (!f_.voice_id) {
        f_.voice_id = f_.voice_name;
    }
}

}  // namespace quillsong
