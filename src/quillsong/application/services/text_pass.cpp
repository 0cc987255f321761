/*
 * Carries a single MaskedText through cleaning, the user's entries, the normaliser and the
 * built-in pronunciation rules. The steps must keep this order, because each one works on the text
 * and tokens the one before it left. The normalised text is a by-product taken on the way, and the
 * pronunciation step continues from the mask, not from it.
 */
#include "quillsong/application/services/text_pass.h"

#include <chrono>
#include <utility>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

TextPassResult run_text_pass(const TextNormalizer& normalizer,
                             const PronunciationService& pronunciation, std::string_view text,
                             const TextPassChoices& choices, const TextPassTiming& timing) {
    TextPassResult out;
    auto started = Clock::now();
    protected_tokens::MaskedText masked = protected_tokens::mask(normalizer.clean_text(text));
    const auto cleaned_ms = elapsed_ms(started);

    started = Clock::now();
    std::vector<std::string> log = pronunciation.apply_user_entries(masked, choices.user_entries);
    const auto entries_ms = elapsed_ms(started);

    started = Clock::now();
    normalizer.normalize_masked(masked, choices.language);
    // An unmasked copy for the result; `masked` itself keeps its tokens hidden for the
    // pronunciation step below.
    out.normalized = utf8::trim(protected_tokens::unmask(masked.text, masked.originals));
    if (timing) {
        // Cleaning ran before the user's entries, so its time is added here. Each part is cut to
        // whole milliseconds first: 1.9 ms and 2.9 ms report 3.
        timing("normalize", cleaned_ms + elapsed_ms(started));
    }

    started = Clock::now();
    out.pronunciation = pronunciation.apply_masked(masked, choices.policy, choices.inject_hints,
                                                   choices.language, std::move(log));
    out.pronunciation.text = utf8::trim(out.pronunciation.text);
    if (timing) {
        timing("pronunciation", entries_ms + elapsed_ms(started));
    }
    return out;
}

}  // namespace quillsong
