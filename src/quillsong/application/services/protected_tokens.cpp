/*
 * Finds the stretches of text that later stages must leave alone, swaps them for numbered
 * placeholders and puts them back afterwards. find collects candidates of each kind and settles
 * overlaps; mask replaces the surviving spans, and a placeholder's number is the index of its text
 * in `originals`. mask_more and protect append to the same list, so numbers already in the text
 * stay valid. The text and its list must therefore stay together, and entries must not be removed
 * or reordered before unmask has run.
 */
#include "quillsong/application/services/protected_tokens.h"

#include <algorithm>
#include <optional>

#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong::protected_tokens {

namespace {

// Placeholder: OPEN, the token's number in the digits DIGIT_0.., CLOSE. They are Unicode
// noncharacters (U+FDD0..U+FDDB), kept for a program's internal use and never part of a text
// exchanged with us, and none is a letter, digit, mark, whitespace or punctuation to the patterns
// of the text stages.
constexpr char32_t kOpen = U'\uFDD0';
constexpr char32_t kClose = U'\uFDD1';
// Ten consecutive code points serve as the digits 0 to 9, so number 12 is written U+FDD3 U+FDD4.
// The placeholder pattern below spells out the same values, and both must change together.
constexpr char32_t kDigit0 = U'\uFDD2';

struct Patterns {
    // Only ASCII letters and digits before an address keep it from starting: Khmer is written
    // without spaces, so "សូមចូលhttps://..." is an address after a Khmer word.
    Regex url{"(?<![A-Za-z0-9_])(?:https?|ftp)://[!-~]+|(?<![A-Za-z0-9_.])www\\.[!-~]+",
              Regex::kCaseless};
    // At least one dot must follow the "@", and each dot needs a character after it, so the full
    // stop ending a sentence stays outside the token.
    Regex email{"(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"};
    // A known ending keeps ordinary sentences that lack the space after their full stop
    // ("end.Then") from being taken for names.
    Regex file_name{
        "(?<![A-Za-z0-9_.@/-])[A-Za-z0-9_-]+(?:\\.[A-Za-z0-9_-]+)*\\."
        "(?:md|txt|rtf|pdf|docx?|xlsx?|pptx?|csv|tsv|json|ya?ml|xml|toml|ini|cfg|conf|log|"
        "html?|css|jsx?|tsx?|py|ipynb|cpp|cc|cxx|hpp|hh|c|h|java|kt|go|rs|rb|php|swift|sh|bat|"
        "ps1|sql|db|png|jpe?g|gif|svg|webp|bmp|ico|mp3|mp4|wav|ogg|flac|m4a|mov|avi|mkv|webm|"
        "zip|tar|gz|tgz|rar|7z|exe|msi|dmg|apk|deb|rpm|iso|epub|srt|ttf|otf|qss|cmake|"
        "com|org|net|edu|gov|io|co|ai|dev|app|info|biz|kh|uk)"
        "(?![A-Za-z0-9_-]|\\.[A-Za-z0-9_-])",
        Regex::kCaseless};
    // The final full stop belongs to the token, so the one in "etc." does not count as a sentence
    // end.
    Regex abbreviation{
        "(?<![A-Za-z0-9_.])(?:e\\.g\\.|i\\.e\\.|a\\.m\\.|p\\.m\\.|etc\\.|vs\\.|mrs\\.|mr\\.|ms\\."
        "|dr\\.)",
        Regex::kCaseless};
    // A separator counts only between digits: "1,250.5" is one token, "42" is none, and "10:30."
    // leaves its last full stop outside.
    Regex number{"\\d+(?:[.,:]\\d+)+"};
    Regex placeholder{"\\x{FDD0}([\\x{FDD2}-\\x{FDDB}]+)\\x{FDD1}"};
};

const Patterns& patterns() {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const Patterns p;
    return p;
}

// Closing marks that end a sentence or a bracket around an address rather than belong to it.
bool is_trailing_mark(char c) {
    switch (c) {
        case '.':
        case ',':
        case ';':
        case ':':
        case '!':
        case '?':
        case ')':
        case ']':
        case '}':
        case '\'':
        case '"':
            return true;
        default:
            return false;
    }
}

std::string placeholder(std::size_t number) {
    std::u32string digits;
    // The loop body runs at least once so that number 0 still gets a digit. Remainders arrive last
    // digit first, hence the insertion at the front.
    do {
        digits.insert(digits.begin(), static_cast<char32_t>(kDigit0 + number % 10));
        number /= 10;
    } while (number > 0);
    return utf8::encode(kOpen) + utf8::encode(digits) + utf8::encode(kClose);
}

// The number of the placeholder that ends at `at` (before) or starts at `at` (after).
std::optional<std::size_t> token_at(std::string_view text, std::size_t at, bool before) {
    const std::string close = utf8::encode(kClose);
    const std::string open = utf8::encode(kOpen);
    std::size_t from = 0;
    std::size_t to = 0;
    if (before) {
        if (at < close.size() || text.substr(at - close.size(), close.size()) != close) {
            return std::nullopt;
        }
        to = at - close.size();
        // The nearest opening mark to the left is taken; the digit check below rejects the result
        // if anything but digits lies between the two marks.
        const std::size_t start = text.rfind(open, to);
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        from = start + open.size();
    } else {
        // At the end of the text the substring is empty and the answer is nothing; `at` must not
        // lie beyond the end, where substr throws.
        if (text.substr(at, open.size()) != open) {
            return std::nullopt;
        }
        from = at + open.size();
        to = text.find(close, from);
        if (to == std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::size_t number = 0;
    const std::u32string digits = utf8::decode(text.substr(from, to - from));
    if (digits.empty()) {
        return std::nullopt;
    }
    for (const char32_t digit : digits) {
        if (digit < kDigit0 || digit > kDigit0 + 9) {
            return std::nullopt;
        }
        number = number * 10 + static_cast<std::size_t>(digit - kDigit0);
    }
    return number;
}

}  // namespace

// Returns byte offsets in ascending order without overlaps; numbers are included only with
// TokenSet::ALL.
std::vector<Span> find(std::string_view text, TokenSet set) {
    const Patterns& p = patterns();
    std::vector<Span> candidates;
    const auto collect = [&](const Regex& pattern, TokenKind kind) {
        pattern.for_each_match(text, [&](const Match& m) {
            std::size_t end = m.end();
            if (kind == TokenKind::URL) {
                // An address followed by ")." gives both characters back to the sentence, where
                // they count as punctuation again.
                while (end > m.start() && is_trailing_mark(text[end - 1])) {
                    --end;
                }
            }
            if (end > m.start()) {
                candidates.push_back({m.start(), end, kind});
            }
            return true;
        });
    };
    collect(p.url, TokenKind::URL);
    collect(p.email, TokenKind::EMAIL);
    collect(p.file_name, TokenKind::FILE_NAME);
    collect(p.abbreviation, TokenKind::ABBREVIATION);
    if (set == TokenSet::ALL) {
        collect(p.number, TokenKind::NUMBER);
    }
    // At the same start the longer span comes first, and equal spans keep the order of the collect
    // calls. In "1.2.txt" the file name (0 to 7) precedes the number "1.2" (0 to 3), which the
    // loop below then drops as overlapping.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<Span> out;
    for (const Span& span : candidates) {
        if (out.empty() || span.start >= out.back().end) {
            out.push_back(span);
        }
    }
    return out;
}

std::vector<Span> find(std::u32string_view text, TokenSet set) {
    const std::string encoded = utf8::encode(text);
    std::vector<Span> spans = find(std::string_view(encoded), set);
    // Byte offsets to code point offsets, in one pass over the ascending offsets.
    std::size_t byte = 0;
    std::size_t index = 0;
    // The byte length of each character is read from its lead byte. `byte` and `index` persist
    // between calls, so offsets must not decrease, which the sorted, disjoint spans ensure. In "é
    // 10:30" the bytes 3 to 8 become the code points 2 to 7.
    const auto to_index = [&](std::size_t offset) {
        while (byte < offset) {
            const auto lead = static_cast<unsigned char>(encoded[byte]);
            byte += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            ++index;
        }
        return index;
    };
    for (Span& span : spans) {
        span.start = to_index(span.start);
        span.end = to_index(span.end);
    }
    return spans;
}

std::vector<bool> inside_token(std::u32string_view text, TokenSet set) {
    std::vector<bool> inside(text.size(), false);
    for (const Span& span : find(text, set)) {
        std::fill(inside.begin() + static_cast<std::ptrdiff_t>(span.start),
                  inside.begin() + static_cast<std::ptrdiff_t>(span.end), true);
    }
    return inside;
}

MaskedText mask(std::string_view text, TokenSet set) {
    return mask(text, set, {});
}

// Numbering continues after the entries handed in: with two originals already listed, the next
// token becomes number 2.
MaskedText mask(std::string_view text, TokenSet set, std::vector<std::string> originals) {
    MaskedText out;
    out.originals = std::move(originals);
    std::size_t copied = 0;
    for (const Span& span : find(text, set)) {
        out.text.append(text.substr(copied, span.start - copied));
        // The size is read before the token is appended, so it equals the index the token is about
        // to get.
        out.text += placeholder(out.originals.size());
        out.originals.emplace_back(text.substr(span.start, span.end - span.start));
        copied = span.end;
    }
    // Copies what follows the last token, or the whole text if there was none.
    out.text.append(text.substr(copied));
    return out;
}

void mask_more(MaskedText& masked, TokenSet set) {
    // The new text is complete before the assignment replaces the old one, so the view into
    // masked.text stays valid throughout.
    masked = mask(masked.text, set, std::move(masked.originals));
}

// Only the list changes here; the caller must put the returned placeholder into the text itself.
std::string protect(MaskedText& masked, std::string original) {
    std::string out = placeholder(masked.originals.size());
    masked.originals.push_back(std::move(original));
    return out;
}

std::optional<std::size_t> token_before(std::string_view text, std::size_t end) {
    return token_at(text, end, true);
}

std::optional<std::size_t> token_after(std::string_view text, std::size_t start) {
    return token_at(text, start, false);
}

std::string unmask(std::string_view text, const std::vector<std::string>& originals,
                   std::size_t first) {
    // With no entry numbered `first` or higher there is nothing to restore.
    if (originals.size() <= first) {
        return std::string(text);
    }
    return patterns().placeholder.replace(text, [&](const Match& m) {
        std::size_t number = 0;
        for (const char32_t digit : utf8::decode(m.str(1))) {
            number = number * 10 + static_cast<std::size_t>(digit - kDigit0);
        }
        // Numbers below `first` or past the list stay as placeholders: with three originals and
        // `first` at 2, only number 2 is restored.
        return number >= first && number < originals.size() ? originals[number] : m.str();
    });
}

}  // namespace quillsong::protected_tokens
