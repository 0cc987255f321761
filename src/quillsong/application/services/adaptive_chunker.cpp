/*
 * Cuts a long text into pieces that end at natural stopping points where possible, working in code
 * points and returning UTF-8. A size limit is chosen once from the whole trimmed text, and a text
 * within it comes back as a single piece. Otherwise each round looks at one window of that size,
 * tries sentence ends, then stronger marks, then commas as the policy allows, and cuts at the full
 * window when none lies far enough in. A short tail is joined to the piece before it.
 */
#include "quillsong/application/services/adaptive_chunker.h"

#include <algorithm>
#include <functional>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

// Starts from the policy's base and lowers it for dense text. With a base of 600, a mostly Latin
// text averaging 30 words per sentence gets 600 - 80 - 60 = 460, before clamping.
int choose_for(const std::u32string& t, const config::AdaptiveChunkPolicy& policy) {
    static const std::u32string punctuation = U".,!?;:\u2026()[]{}\"'\u104A\u17D4";
    static const std::u32string sentence_marks = U"\u17D4.!?";
    const double n = static_cast<double>(std::max<std::size_t>(t.size(), 1));
    std::size_t latin = 0;
    std::size_t marks = 0;
    std::size_t sentence_count = 0;
    for (const char32_t c : t) {
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++latin;
        }
        if (punctuation.find(c) != std::u32string::npos) {
            ++marks;
        }
        if (sentence_marks.find(c) != std::u32string::npos) {
            ++sentence_count;
        }
    }
    // A text with no end mark counts as one sentence, which also keeps the division below from
    // dividing by zero.
    sentence_count = std::max<std::size_t>(sentence_count, 1);
    const double words = static_cast<double>(utf8::split_whitespace(utf8::encode(t)).size());
    const double words_per_sentence = words / static_cast<double>(sentence_count);

    int value = policy.base_max_chars;
    if (static_cast<double>(latin) / n > 0.35) {
        value -= 80;
    }
    if (words_per_sentence > 40) {
        value -= 120;
    } else if (words_per_sentence > 28) {
        value -= 60;
    }
    if (static_cast<double>(marks) / n > 0.18) {
        value -= 50;
    }
    // The lower bound is applied last, so min_chars wins if the policy sets it above max_chars.
    return std::max(policy.min_chars, std::min(policy.max_chars, value));
}

// No bracket left open and an even number of each quote character.
bool is_safe_prefix(std::u32string_view prefix) {
    long round = 0, square = 0, curly = 0, quotes = 0, apostrophes = 0;
    for (const char32_t c : prefix) {
        switch (c) {
            case U'(':
                ++round;
                break;
            case U')':
                --round;
                break;
            case U'[':
                ++square;
                break;
            case U']':
                --square;
                break;
            case U'{':
                ++curly;
                break;
            case U'}':
                --curly;
                break;
            case U'"':
                ++quotes;
                break;
            case U'\'':
                ++apostrophes;
                break;
            default:
                break;
        }
    }
    // Surplus closers pass, since the opening bracket may have gone out with an earlier piece.
    // Only totals are compared, not nesting order.
    return round <= 0 && square <= 0 && curly <= 0 && quotes % 2 == 0 && apostrophes % 2 == 0;
}

// Position just after the best marker of the tier inside the window, or -1 when none occurs.
// Markers inside a protected token ("e.g.", "10:30", "1,250", "user@mail.com") are no cut points.
long best_cut(std::u32string_view window, const std::vector<std::u32string>& markers,
              const std::vector<bool>& in_token) {
    std::vector<std::size_t> candidates;
    for (const std::u32string& marker : markers) {
        for (std::size_t pos = window.find(marker); pos != std::u32string_view::npos;
             pos = window.find(marker, pos + 1)) {
            if (!in_token[pos]) {
                candidates.push_back(pos + marker.size());
            }
        }
    }
    if (candidates.empty()) {
        return -1;
    }
    // Latest position first, so the longest balanced prefix wins. In "Hi. (yes. no" the candidates
    // are 9 and 3; 9 leaves the bracket open, so 3 is returned.
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    for (const std::size_t candidate : candidates) {
        if (candidate > 0 && is_safe_prefix(window.substr(0, candidate))) {
            return static_cast<long>(candidate);
        }
    }
    // No prefix is balanced, so the latest marker is still preferred to no cut.
    return static_cast<long>(candidates.front());
}

}  // namespace

// Measures the text untrimmed, so outer whitespace dilutes the ratios and the result can differ
// from the limit split uses.
int AdaptiveChunker::choose_max_chars(std::string_view text) const {
    return choose_for(utf8::decode(text), policy_);
}

std::vector<std::string> AdaptiveChunker::split(std::string_view text) const {
    std::u32string remaining = utf8::trim32(utf8::decode(text));
    std::vector<std::string> pieces;
    if (remaining.empty()) {
        return pieces;
    }
    // A window of at least one character, so that every round makes progress.
    const auto max_chars = static_cast<std::size_t>(std::max(1, choose_for(remaining, policy_)));
    if (remaining.size() <= max_chars) {
        pieces.push_back(utf8::encode(remaining));
        return pieces;
    }
    // Shortest acceptable cut: a limit of 400 with a ratio of 0.5 gives 200.
    const auto min_cut = static_cast<long>(static_cast<double>(max_chars) * policy_.min_ratio);

    static const std::vector<std::u32string> sentence_tier = {U"\n\n", U"\u17D4", U".",
                                                              U"!",    U"?",      U"\u2026"};
    static const std::vector<std::u32string> strong_tier = {U";", U":", U"\n"};
    static const std::vector<std::u32string> weak_tier = {U","};

    std::vector<std::u32string> merged;
    while (remaining.size() > max_chars) {
        // This view points into remaining's buffer and must not be used once remaining is
        // reassigned below.
        const std::u32string_view window(remaining.data(), max_chars);
        // Tokens are found in the whole remaining text, so that one running past the window's
        // end is still known as a token inside it.
        std::vector<bool> in_token = protected_tokens::inside_token(remaining);
        in_token.resize(max_chars);
        long cut = -1;
        if (policy_.prefer_sentence) {
            cut = best_cut(window, sentence_tier, in_token);
        }
        // A cut that comes too early is dropped like a missing one (-1), and the next tier's
        // result replaces it.
        if (cut < min_cut) {
            cut = best_cut(window, strong_tier, in_token);
        }
        if (cut < min_cut && !policy_.avoid_comma_split) {
            cut = best_cut(window, weak_tier, in_token);
        }
        if (cut < min_cut) {
            // This last resort ignores words, brackets and protected tokens.
            cut = static_cast<long>(max_chars);
        }
        const auto at = static_cast<std::size_t>(cut);
        std::u32string piece = utf8::trim32(std::u32string_view(remaining).substr(0, at));
        remaining = utf8::trim32(std::u32string_view(remaining).substr(at));
        if (!piece.empty()) {
            merged.push_back(std::move(piece));
        }
    }
    if (!remaining.empty()) {
        // The joined piece may exceed the limit: with 400 and a minimum of 200, a full piece plus
        // a space and 199 characters makes 600.
        if (!merged.empty() && static_cast<long>(remaining.size()) < min_cut) {
            merged.back() = utf8::trim32(merged.back() + U" " + remaining);
        } else {
            merged.push_back(std::move(remaining));
        }
    }
    for (const std::u32string& piece : merged) {
        pieces.push_back(utf8::encode(piece));
    }
    return pieces;
}

}  // namespace quillsong
