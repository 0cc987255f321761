/*
 * Turns raw text into text that is ready to be spoken: it evens out line ends and marks, rewrites
 * abbreviations, dates and money, writes Khmer digits and full stops, and cuts over-long Khmer
 * sentences. normalize runs all of this under one mask of protected tokens, while the entry points
 * for a single rewriting step mask and unmask around the same helpers. The order matters, because
 * a step relies on what earlier ones left, such as spaces after marks or digits still in Latin
 * form. The patterns are compiled once per normalizer and only read afterwards.
 */
#include "quillsong/application/services/text_normalizer.h"

#include <cctype>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

struct TextNormalizer::Patterns {
    // clean_text
    Regex many_line_feeds{"\\n{3,}"};
    Regex blanks{"[ \\t]+"};
    // normalize_punctuation
    Regex ellipsis{"\\.{3,}"};
    Regex bang_query_run{"[!?]{2,}"};
    Regex space_before_mark{"\\s+([,.;:!?])"};
    // The first branch keeps "1,200", "2.10" and "10:30" whole: a "," "." or ":" between two
    // digits.
    Regex mark_then_char{"(?<=\\d)([,.:])(\\d)|([,.;:!?])(\\S)"};
    // expand_abbreviations, one per table entry
    std::vector<Regex> abbreviations;
    // transform_numbers_dates_currency
    Regex iso_date{"\\b(\\d{4})-(\\d{2})-(\\d{2})\\b"};
    Regex dollars{"\\$\\s?(\\d+(?:,\\d{3})*(?:\\.\\d+)?)"};
    // English only: "$3.2 million" reads "3.2 million dollars".
    Regex scaled_dollars{
        "\\$\\s?(\\d+(?:,\\d{3})*(?:\\.\\d+)?)\\s+(thousand|million|billion|trillion)\\b",
        Regex::kCaseless};
    // There is no fraction part here, yet "2.50 USD" still reads "2.50 US dollars": the match
    // starts at "50", and the "2." before it stays in place.
    Regex us_dollars{"\\b(\\d+(?:,\\d{3})*)\\s?(?:USD|usd)\\b"};
    Regex riel{"\\b(\\d+(?:,\\d{3})*)\\s?(?:KHR|khr|riel)\\b"};
    // prepare_khmer_readable_text
    Regex final_full_stop{"\\.(?=\\s|\\z)"};
    // sentence breaking; a "." before whitespace is left only in English text
    Regex sentence_gap{"(?<=[.។!?…])\\s+"};
};

const TextNormalizer::AbbreviationTable& TextNormalizer::default_abbreviations() {
    static const AbbreviationTable table = {
        {"e.g.", "for example"}, {"i.e.", "that is"}, {"etc.", "and so on"}, {"dr.", "doctor"},
        {"mr.", "mister"},       {"mrs.", "missus"},  {"api", "A P I"},      {"ai", "A I"},
    };
    return table;
}

TextNormalizer::TextNormalizer(int max_words_per_sentence, AbbreviationTable abbreviations)
    : max_words_per_sentence_(max_words_per_sentence), abbreviations_(std::move(abbreviations)) {
    // Grouping by zero words would never advance.
    if (max_words_per_sentence_ < 1) {
        throw InvalidArgumentError("max_words_per_sentence must be >= 1");
    }
    auto patterns = std::make_shared<Patterns>();
    // Compiled in table order, because expand_masked pairs pattern i with entry i of the table.
    for (const auto& [abbreviation, replacement] : abbreviations_) {
        patterns->abbreviations.emplace_back(text_patterns::whole_word(abbreviation),
                                             Regex::kCaseless);
    }
    patterns_ = std::move(patterns);
}

std::string TextNormalizer::normalize(std::string_view text, TextLanguage language) const {
    // Addresses, file names and dotted abbreviations are masked for the whole pipeline, so that no
    // stage puts a space or a Khmer full stop inside them.
    protected_tokens::MaskedText masked = protected_tokens::mask(clean_text(text));
    normalize_masked(masked, language);
    return utf8::trim(protected_tokens::unmask(masked.text, masked.originals));
}

// Works on `masked` in place: the text is rewritten and mask_more may add originals, so the caller
// has to unmask with this same object, not with a copy taken earlier.
void TextNormalizer::normalize_masked(protected_tokens::MaskedText& masked,
                                      TextLanguage language) const {
    masked.text = punctuate(masked.text);
    // The spacing may reveal tokens ("today.Dr." is now "today. Dr."): they join the same mask,
    // numbered after the known ones, and a dotted abbreviation run into the next word gets its
    // space ("e.g.Mr." reads "e.g. Mr.").
    protected_tokens::mask_more(masked);
    masked.text = space_after_dotted_tokens(masked);
    masked.text = rewrite_by_language(
        masked.text, language, [&](std::string_view sentence, TextLanguage rules) {
            std::string rewritten = expand_masked(sentence);
            rewritten = numbers_masked(rewritten, rules);
            // Khmer digits come last, so that the date and money patterns still meet the digits as
            // typed: "$1,200" is first "1,200 dollars" and then "១,២០០ dollars".
            return rules == TextLanguage::KHMER ? khmer_masked(rewritten) : rewritten;
        });
    // Cutting comes after the rewrites so that the words are counted as they will be read: "api"
    // is one word, but "A P I" is three.
    masked.text = break_long_sentences(masked.text, language);
}

std::string TextNormalizer::space_after_dotted_tokens(
    const protected_tokens::MaskedText& masked) const {
    std::string out;
    out.reserve(masked.text.size() + 8);
    const std::string& text = masked.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        const auto number = protected_tokens::token_before(text, i + 1);
        // A number with no entry in the originals is passed over instead of indexed, and a token
        // at the very end has nothing to be parted from.
        if (!number || *number >= masked.originals.size() || i + 1 >= text.size()) {
            continue;
        }
        const std::string& original = masked.originals[*number];
        // A word follows: an ASCII letter or digit, a Khmer letter, or another token.
        const std::u32string next = utf8::decode(utf8::left(text.substr(i + 1, 4), 1));
        const char32_t c = next.empty() ? U'\0' : next.front();
        // The c < 0x80 test comes first because std::isalnum is defined only for unsigned char
        // values and EOF. A mark is not a word, so "e.g.," keeps its comma attached.
        const bool word_follows = (c < 0x80 && std::isalnum(static_cast<int>(c)) != 0) ||
                                  (c >= U'\u1780' && c <= U'\u17B3') || c == U'\uFDD0';
        if (!original.empty() && original.back() == '.' && word_follows) {
            out.push_back(' ');
        }
    }
    return out;
}

std::string TextNormalizer::clean_text(std::string_view text) const {
    std::string out = utf8::trim(text);
    // Pairs go before lone carriage returns; the other way round, "a\r\nb" would become "a\n\nb"
    // and gain a paragraph break.
    out = utf8::replace_all(out, "\r\n", "\n");
    out = utf8::replace_all(out, "\r", "\n");
    out = patterns_->many_line_feeds.replace(out, "\n\n");
    return patterns_->blanks.replace(out, " ");
}

std::string TextNormalizer::normalize_punctuation(std::string_view text) const {
    const protected_tokens::MaskedText masked = protected_tokens::mask(text);
    return protected_tokens::unmask(punctuate(masked.text), masked.originals);
}

// Runs of marks are folded first, since the last pattern would otherwise pull them apart:
// "Wait..." would become "Wait. .." and "Really?!" would become "Really? !". Folded, they give
// "Wait…" and "Really!", the last mark standing for the run.
std::string TextNormalizer::punctuate(std::string_view text) const {
    const Patterns& p = *patterns_;
    std::string out = p.ellipsis.replace(text, "…");
    out = p.bang_query_run.replace(
        out, [](const Match& m) { return m.str().substr(m.str().size() - 1); });
    out = p.space_before_mark.replace(out, "\\1");
    return p.mark_then_char.replace(out, [](const Match& m) {
        // Group 1 is set only for a mark between two digits, so "10:30" is put back unchanged,
        // while "Hi,there" takes the other path and becomes "Hi, there".
        if (m.matched(1)) {
            return m.str(1) + m.str(2);
        }
        return m.str(3) + " " + m.str(4);
    });
}

std::string TextNormalizer::expand_abbreviations(std::string_view text) const {
    const protected_tokens::MaskedText masked = protected_tokens::mask(text);
    return protected_tokens::unmask(expand_masked(masked.text), masked.originals);
}

std::string TextNormalizer::expand_masked(std::string_view text) const {
    std::string out(text);
    // Entries run in table order over the result so far, so a later entry can also change what an
    // earlier one put in. Matching ignores case, but the replacement keeps the table's spelling.
    for (std::size_t i = 0; i < abbreviations_.size(); ++i) {
        const std::string& replacement = abbreviations_[i].second;
        // Inserted literally, whatever characters the replacement holds.
        out = patterns_->abbreviations[i].replace(out, [&](const Match&) { return replacement; });
    }
    return out;
}

std::string TextNormalizer::transform_numbers_dates_currency(std::string_view text,
                                                             TextLanguage language) const {
    const protected_tokens::MaskedText masked = protected_tokens::mask(text);
    const std::string out = rewrite_by_language(masked.text, language,
                                                [&](std::string_view sentence, TextLanguage rules) {
                                                    return numbers_masked(sentence, rules);
                                                });
    return protected_tokens::unmask(out, masked.originals);
}

std::string TextNormalizer::numbers_masked(std::string_view sentence, TextLanguage rules) const {
    const Patterns& p = *patterns_;
    // Puts the day before the month and the year last. Only the number of digits is matched, not
    // whether such a month or day exists.
    std::string rewritten = p.iso_date.replace(sentence, "\\3/\\2/\\1");
    // Has to run before the plain dollar pattern, which would use up the "$" and leave "3.2
    // dollars million".
    if (rules == TextLanguage::ENGLISH) {
        rewritten = p.scaled_dollars.replace(rewritten, "\\1 \\2 dollars");
    }
    rewritten = p.dollars.replace(rewritten, "\\1 dollars");
    rewritten = p.us_dollars.replace(rewritten, "\\1 US dollars");
    return p.riel.replace(rewritten, "\\1 riel");
}

std::string TextNormalizer::prepare_khmer_readable_text(std::string_view text) const {
    const protected_tokens::MaskedText masked = protected_tokens::mask(text);
    return protected_tokens::unmask(khmer_masked(masked.text), masked.originals);
}

std::string TextNormalizer::khmer_masked(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // Going byte by byte cannot split a character, because in UTF-8 a byte from '0' to '9' is
    // never part of a longer sequence.
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // U+17E0 + digit, written out in UTF-8.
            out += "\xE1\x9F";
            out.push_back(static_cast<char>(0xA0 + (c - '0')));
        } else {
            out.push_back(c);
        }
    }
    // Only a "." before whitespace or at the end changes, so the point in "3.5" stays. Under MIXED
    // a sentence arrives without the gap that follows it, and the end-of-text branch is what
    // catches its full stop.
    return patterns_->final_full_stop.replace(out, "។");
}

// Rebuilds the text from its paragraphs and sentences: sentences are joined by one space and
// paragraphs by one blank line, whatever stood between them before.
std::string TextNormalizer::break_long_sentences(std::string_view text,
                                                 TextLanguage language) const {
    const auto limit = static_cast<std::size_t>(max_words_per_sentence_);
    std::vector<std::string> paragraphs;
    for (const std::string& paragraph : text_patterns::split_paragraphs(text)) {
        std::vector<std::string> kept;
        for (const std::string& piece : patterns_->sentence_gap.split(paragraph)) {
            std::string sentence = utf8::trim(piece);
            if (sentence.empty()) {
                continue;
            }
            const std::vector<std::string> words = utf8::split_whitespace(sentence);
            // English sentences are never cut here: a full stop in the middle would be read as a
            // sentence end that the writer did not make. The chunker cuts an English sentence
            // longer than a chunk at a clause boundary instead.
            const bool khmer = language == TextLanguage::KHMER ||
                               (language == TextLanguage::MIXED && has_khmer_letter(sentence));
            if (words.size() <= limit || !khmer) {
                kept.push_back(std::move(sentence));
                continue;
            }
            // With a limit of 5, a sentence of 12 words gives groups of 5, 5 and 2. The two full
            // groups get "។"; the short one keeps the ending it had.
            for (std::size_t start = 0; start < words.size(); start += limit) {
                const std::size_t end = std::min(words.size(), start + limit);
                std::string group;
                for (std::size_t i = start; i < end; ++i) {
                    if (i > start) {
                        group += ' ';
                    }
                    group += words[i];
                }
                if (end - start == limit) {
                    // Trailing separators go before the mark is added, so a group ending in
                    // "rice," ends in "rice។". A group made only of separators is emptied first.
                    const std::size_t last = group.find_last_not_of(" ,;:");
                    group.erase(last == std::string::npos ? 0 : last + 1);
                    group += "។";
                }
                kept.push_back(std::move(group));
            }
        }
        if (!kept.empty()) {
            paragraphs.push_back(utf8::join(kept, " "));
        }
    }
    return utf8::join(paragraphs, "\n\n");
}

}  // namespace quillsong
