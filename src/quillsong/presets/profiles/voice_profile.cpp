/*
 * Hashes a profile's instruction text; name, version and description do not affect the result.
 */
#include "quillsong/presets/profiles/voice_profile.h"

#include "quillsong/common/sha256.h"

namespace quillsong::presets::profiles {

std::string VoiceProfile::fingerprint() const {
    return sha256_hex(instructions);
}

}  // namespace quillsong::presets::profiles
