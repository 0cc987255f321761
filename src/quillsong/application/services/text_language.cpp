/*
 * Settles which language's rules govern a text and runs a caller's rewrite under them. A preset
 * key gives one of three languages; the two plain ones hand the whole text to the callback, while
 * MIXED walks the decoded text from gap to gap and chooses the rules sentence by sentence. Nothing
 * is kept between calls.
 */
#include "quillsong/application/services/text_language.h"

#include "quillsong/common/utf8.h"
#include "quillsong/presets/languages.h"

namespace quillsong {

namespace {

bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026' || c == U'\u17D4' ||
           c == U'\u17D5';
}

}  // namespace

std::string_view to_text(TextLanguage language) {
    switch (language) {
        case TextLanguage::ENGLISH:
            return "en";
        case TextLanguage::MIXED:
            return "mixed";
        case TextLanguage::KHMER:
            break;
    }
    return "km";
}

TextLanguage text_language_for_key(std::string_view language_key) {
    const std::string key = utf8::to_lower(utf8::trim(language_key));
    if (key.empty() || key == "auto") {
        return TextLanguage::MIXED;
    }
    // Names are compared exactly with the lowered key, so a preset name holding a capital letter
    // would never match.
    for (const auto& preset : presets::languages::PRESETS) {
        if (preset.name == key) {
            if (preset.primary == "en") {
                return TextLanguage::ENGLISH;
            }
            return preset.primary == "mixed" ? TextLanguage::MIXED : TextLanguage::KHMER;
        }
    }
    return TextLanguage::KHMER;
}

bool has_khmer_letter(std::string_view text) {
    for (const char32_t c : utf8::decode(text)) {
        // Khmer digits and the marks "។" and "៕" lie above this range, so under MIXED a sentence
        // with nothing else in Khmer counts as English.
        if (c >= U'\u1780' && c <= U'\u17B3') {
            return true;
        }
    }
    return false;
}

std::string rewrite_by_language(
    std::string_view text, TextLanguage language,
    const std::function<std::string(std::string_view, TextLanguage)>& rewrite) {
    if (language != TextLanguage::MIXED) {
        return rewrite(text, language);
    }
    const std::u32string t = utf8::decode(text);
    std::string out;
    out.reserve(text.size());
    const auto emit_sentence = [&](std::size_t from, std::size_t to) {
        if (from < to) {
            const std::string sentence =
                utf8::encode(std::u32string_view(t).substr(from, to - from));
            out += rewrite(
                sentence, has_khmer_letter(sentence) ? TextLanguage::KHMER : TextLanguage::ENGLISH);
        }
    };
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!utf8::is_space(t[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        std::size_t line_feeds = 0;
        while (end < t.size() && utf8::is_space(t[end])) {
            line_feeds += t[end] == U'\n' ? 1 : 0;
            ++end;
        }
        // A single line feed after a word without an end mark is only a wrapped line, and the
        // sentence runs on. The i > 0 test guards the look back when the text opens with
        // whitespace.
        if (line_feeds >= 2 || (i > 0 && ends_sentence(t[i - 1]))) {
            emit_sentence(start, i);
            out += utf8::encode(std::u32string_view(t).substr(i, end - i));
            start = end;
        }
        i = end;
    }
    // The piece after the last gap; when the text ended with a gap, it is empty and the callback
    // is not run.
    emit_sentence(start, t.size());
    return out;
}

}  // namespace quillsong
