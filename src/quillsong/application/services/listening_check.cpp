/*
 * Compares a written text with what was heard and names the stretches that differ. Both texts
 * become tokens in a common comparison form, each keeping its range in the original; align() pairs
 * them at the lowest cost, and compare_heard() merges neighbouring differences into spans,
 * classifies them and holds them against the thresholds. The verdict's failures and failing spans
 * run in step, so the repair sentence can quote the span behind the first failure. Two parsers
 * turn setting text into a mode and an error limit.
 */
#include "quillsong/application/services/listening_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

// ---- Comparison form ----

bool is_khmer(char32_t c) {
    // Covers the main Khmer block and the Khmer symbols. tokenize() treats the symbols as
    // separators, so they do not reach a word.
    return (c >= 0x1780 && c <= 0x17FF) || (c >= 0x19E0 && c <= 0x19FF);
}

bool is_khmer_base(char32_t c) {
    return c >= 0x1780 && c <= 0x17B3;  // consonants and independent vowels
}

// This sign turns the consonant after it into a subscript of the one before, so both belong to one
// cluster.
bool is_khmer_coeng(char32_t c) {
    return c == 0x17D2;
}

// Dependent vowels and signs: they belong to the cluster before them.
bool is_khmer_mark(char32_t c) {
    // U+17D2 is left out of the range because it also pulls in the letter after it.
    return (c >= 0x17B6 && c <= 0x17D1) || c == 0x17D3 || c == 0x17DD;
}

// Meant for folded text: A to Z are not accepted. U+00F7 is the division sign, which sits among
// the letters.
bool is_latin_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 0x00DF && c <= 0x024F && c != 0x00F7);
}

// Latin-1 and common Latin Extended-A letters folded to their base letter (lower case).
char32_t fold_latin(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 'a';
    }
    // The two strings are matched by position, so a letter added to one needs its partner at the
    // same place in the other. One code point is replaced by one, which keeps source positions
    // simple; a letter not listed, such as ß, stays as it is.
    static const std::u32string from =
        U"ÀÁÂÃÄÅàáâãäåÇçÈÉÊËèéêëÌÍÎÏìíîïÑñÒÓÔÕÖØòóôõöøÙÚÛÜùúûüÝýÿĀāĂăĄąĆćČčĎďĒēĘęĚěĞğĪīİıŁłŃńŇňŌōŐő"
        U"ŘřŚśŞşŠšŤťŪūŮůŰűŹźŻżŽž";
    static const std::u32string to =
        U"aaaaaaaaaaaacceeeeeeeeiiiiiiiinnoooooooooooouuuuuuuuyyyaaaaaaccccddeeeeeeggiiiillnnnnoooo"
        U"rrssssssttuuuuuuzzzzzz";
    const std::size_t at = from.find(c);
    return at == std::u32string::npos ? c : to[at];
}

// These vanish without ending the word: "don't" becomes "dont" with either apostrophe, and an
// accent written as a combining mark disappears. Several of them also lie in the separator ranges,
// so tokenize() has to ask this first.
bool is_dropped(char32_t c) {
    return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || c == 0x00AD || c == 0x17B4 ||
           c == 0x17B5 || c == '\'' || c == 0x2019 || c == 0x02BC || (c >= 0x0300 && c <= 0x036F);
}

bool is_separator(char32_t c) {
    if (utf8::is_space(c)) {
        return true;
    }
    if (c < 0x80) {
        // In ASCII only letters and digits survive, so "3.5" yields 3 and 5, and a hyphen splits a
        // word.
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    return (c >= 0x00A1 && c <= 0x00BF) || c == 0x00D7 || c == 0x00F7 ||
           (c >= 0x17D4 && c <= 0x17DB) || (c >= 0x2000 && c <= 0x206F) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0x19E0 && c <= 0x19FF);
}

// A code point of the comparison form and where it came from in the original text.
struct Mapped {
    char32_t c;
    int source;  // code point index in the original
};

// The range is half-open and can be longer than the text, which lacks dropped characters and holds
// digits in place of a number word.
struct Token {
    std::u32string text;
    int begin = 0;  // code point range in the original text
    int end = 0;
    bool khmer = false;
};

// A Khmer cluster is only part of a word and weighs half, so six clusters count as much as three
// words against long_run.
double token_units(const Token& token) {
    return token.khmer ? 0.5 : 1.0;
}

// Looked up after folding, so "Three" matches as well. The list ends at twenty: "twenty one"
// becomes 20 and 1, which still differs from 21.
const std::map<std::u32string, std::u32string>& number_words() {
    static const std::map<std::u32string, std::u32string> words = {
        {U"zero", U"0"},     {U"one", U"1"},        {U"two", U"2"},       {U"three", U"3"},
        {U"four", U"4"},     {U"five", U"5"},       {U"six", U"6"},       {U"seven", U"7"},
        {U"eight", U"8"},    {U"nine", U"9"},       {U"ten", U"10"},      {U"eleven", U"11"},
        {U"twelve", U"12"},  {U"thirteen", U"13"},  {U"fourteen", U"14"}, {U"fifteen", U"15"},
        {U"sixteen", U"16"}, {U"seventeen", U"17"}, {U"eighteen", U"18"}, {U"nineteen", U"19"},
        {U"twenty", U"20"},
    };
    return words;
}

// Cuts a Khmer word (no separators inside) into grapheme clusters.
void push_khmer_clusters(const std::vector<Mapped>& word, std::vector<Token>& out) {
    // The first code point opens a cluster whatever it is, so the loop moves on even over a stray
    // mark. ខ្មែរ gives two clusters: the first letter with its subscript and vowel, then the last
    // letter alone.
    std::size_t i = 0;
    while (i < word.size()) {
        Token token;
        token.khmer = true;
        token.begin = word[i].source;
        token.text.push_back(word[i].c);
        ++i;
        while (i < word.size()) {
            const char32_t c = word[i].c;
            if (is_khmer_coeng(c)) {
                token.text.push_back(c);
                ++i;
                // A coeng sign with no letter after it stays on the cluster, and the next code
                // point is judged as usual.
                if (i < word.size() && is_khmer_base(word[i].c)) {
                    token.text.push_back(word[i].c);
                    ++i;
                }
            } else if (is_khmer_mark(c)) {
                token.text.push_back(c);
                ++i;
            } else {
                break;
            }
        }
        token.end = word[i - 1].source + 1;
        out.push_back(std::move(token));
    }
}

std::vector<Token> tokenize(std::string_view text) {
    const std::u32string source = utf8::decode(text);
    std::vector<Token> tokens;
    std::vector<Mapped> word;
    // Turns the collected word into tokens and empties it. Separators in a row find it empty and
    // add nothing.
    const auto flush = [&] {
        if (word.empty()) {
            return;
        }
        // Split the word where it changes between Khmer and other scripts.
        std::size_t start = 0;
        while (start < word.size()) {
            const bool khmer = is_khmer(word[start].c);
            std::size_t end = start;
            while (end < word.size() && is_khmer(word[end].c) == khmer) {
                ++end;
            }
            const std::vector<Mapped> piece(word.begin() + static_cast<std::ptrdiff_t>(start),
                                            word.begin() + static_cast<std::ptrdiff_t>(end));
            if (khmer) {
                push_khmer_clusters(piece, tokens);
            } else {
                Token token;
                token.begin = piece.front().source;
                token.end = piece.back().source + 1;
                for (const Mapped& m : piece) {
                    token.text.push_back(m.c);
                }
                // Only the text changes; the range still covers the original word, so a span
                // quotes "three" and not 3.
                const auto number = number_words().find(token.text);
                if (number != number_words().end()) {
                    token.text = number->second;
                }
                tokens.push_back(std::move(token));
            }
            start = end;
        }
        word.clear();
    };
    for (std::size_t i = 0; i < source.size(); ++i) {
        char32_t c = source[i];
        if (is_dropped(c)) {
            continue;
        }
        // Khmer digits become ASCII ones before the script split, so ៥ equals 5 and is cut off
        // from Khmer letters beside it.
        if (c >= 0x17E0 && c <= 0x17E9) {
            c = U'0' + (c - 0x17E0);
        }
        if (is_separator(c)) {
            flush();
            continue;
        }
        // The index counts dropped characters too, so that spans can be cut from the original
        // text.
        word.push_back({fold_latin(c), static_cast<int>(i)});
    }
    // The last word may have no separator after it.
    flush();

    // A run of single Latin letters is a term spelled out letter by letter: one word.
    std::vector<Token> joined;
    for (std::size_t i = 0; i < tokens.size();) {
        const auto single = [&](std::size_t k) {
            return k < tokens.size() && tokens[k].text.size() == 1 &&
                   is_latin_letter(tokens[k].text[0]);
        };
        // At least two letters are needed. "A P I" becomes "api", the same token as "API", with a
        // range from the first letter to the last; a lone "a" stays as it is, and digits do not
        // join.
        if (single(i) && single(i + 1)) {
            Token token = tokens[i];
            std::size_t k = i + 1;
            for (; single(k); ++k) {
                token.text += tokens[k].text;
                token.end = tokens[k].end;
            }
            joined.push_back(std::move(token));
            i = k;
        } else {
            joined.push_back(std::move(tokens[i]));
            ++i;
        }
    }
    return joined;
}

// ---- Alignment ----

int char_distance(std::u32string_view a, std::u32string_view b) {
    if (a.empty() || b.empty()) {
        return static_cast<int>(a.size() + b.size());
    }
    // One row of the edit-distance table is enough: after step i, row[j] is the distance between
    // the first i characters of a and the first j of b. "cat" against "cart" gives 1.
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = static_cast<int>(j);
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const int above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Lies between 0 and 1, so near spellings are paired cheaply: "color" and "colour" cost 1/6.
// Different texts cannot both be empty, so the divisor is at least 1.
double substitution_cost(const Token& a, const Token& b) {
    if (a.text == b.text) {
        return 0.0;
    }
    const double longest = static_cast<double>(std::max(a.text.size(), b.text.size()));
    return std::min(1.0, char_distance(a.text, b.text) / longest);
}

// Seen from the written text: kDelete is a written token that was not heard, kInsert a heard one
// that was not written.
enum class Op : std::uint8_t { kMatch, kSubstitute, kDelete, kInsert };

// The cheapest alignment of written against heard, as a list of operations in order.
std::vector<Op> align(const std::vector<Token>& written, const std::vector<Token>& heard) {
    const std::size_t n = written.size();
    const std::size_t m = heard.size();
    // One row per written prefix and one column per heard prefix, so time and memory grow with the
    // product of the two lengths.
    std::vector<double> cost((n + 1) * (m + 1));
    std::vector<Op> step((n + 1) * (m + 1), Op::kMatch);
    const auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
    for (std::size_t i = 1; i <= n; ++i) {
        cost[at(i, 0)] = static_cast<double>(i);
        step[at(i, 0)] = Op::kDelete;
    }
    for (std::size_t j = 1; j <= m; ++j) {
        cost[at(0, j)] = static_cast<double>(j);
        step[at(0, j)] = Op::kInsert;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const double sub = substitution_cost(written[i - 1], heard[j - 1]);
            // The diagonal wins ties, since the other two steps must be strictly cheaper. A full
            // substitution costs 1, a deletion plus an insertion 2, so unlike words are paired
            // rather than listed apart.
            double best = cost[at(i - 1, j - 1)] + sub;
            // The exact comparison with 0.0 holds: equal texts return that literal, and different
            // ones cost at least one edit.
            Op op = sub == 0.0 ? Op::kMatch : Op::kSubstitute;
            if (cost[at(i - 1, j)] + 1.0 < best) {
                best = cost[at(i - 1, j)] + 1.0;
                op = Op::kDelete;
            }
            if (cost[at(i, j - 1)] + 1.0 < best) {
                best = cost[at(i, j - 1)] + 1.0;
                op = Op::kInsert;
            }
            cost[at(i, j)] = best;
            step[at(i, j)] = op;
        }
    }
    std::vector<Op> ops;
    std::size_t i = n;
    std::size_t j = m;
    // Walks back from the last cell. Column 0 holds only deletions and row 0 only insertions, so
    // neither index drops below 0.
    while (i > 0 || j > 0) {
        const Op op = step[at(i, j)];
        ops.push_back(op);
        if (op == Op::kDelete) {
            --i;
        } else if (op == Op::kInsert) {
            --j;
        } else {
            --i;
            --j;
        }
    }
    std::reverse(ops.begin(), ops.end());
    return ops;
}

// No spaces go between the tokens, so a different word split costs nothing: "to day" and "today"
// give 0 character errors, although the span is still listed.
std::u32string joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    std::u32string out;
    for (std::size_t k = from; k < to; ++k) {
        out += tokens[k].text;
    }
    return out;
}

// Looks for the given tokens of needle as an unbroken run anywhere in haystack. An empty run would
// be found everywhere, hence the early false.
bool occurs_in(const std::vector<Token>& haystack, const std::vector<Token>& needle,
               std::size_t from, std::size_t to) {
    if (to <= from) {
        return false;
    }
    const auto same = [](const Token& a, const Token& b) { return a.text == b.text; };
    return std::search(haystack.begin(), haystack.end(),
                       needle.begin() + static_cast<std::ptrdiff_t>(from),
                       needle.begin() + static_cast<std::ptrdiff_t>(to), same) != haystack.end();
}

std::string original_slice(const std::u32string& source, int begin, int end) {
    if (end <= begin) {
        return {};
    }
    return utf8::encode(std::u32string_view(source).substr(static_cast<std::size_t>(begin),
                                                           static_cast<std::size_t>(end - begin)));
}

// "'...'" with at most 60 characters of the span.
std::string span_quote(std::string_view text) {
    constexpr std::size_t kMaxChars = 60;
    std::string body = utf8::trim(text);
    const bool cut = utf8::length(body) > kMaxChars;
    if (cut) {
        // Trimmed again because the cut may fall right after a space. The dots come on top of the
        // 60 characters.
        body = utf8::trim(utf8::left(body, kMaxChars));
    }
    std::string out(1, '\'');
    out.append(body);
    if (cut) {
        out.append("...");
    }
    out.push_back('\'');
    return out;
}

std::string joined_text(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces) {
        out.append(piece);
    }
    return out;
}

}  // namespace

std::vector<std::string> listening_tokens(std::string_view text) {
    std::vector<std::string> out;
    for (const Token& token : tokenize(text)) {
        out.push_back(utf8::encode(token.text));
    }
    return out;
}

// Texts that differ only in case, accents or punctuation end up equal: "Three cups, Café!" becomes
// "3 cups cafe".
std::string listening_normal_form(std::string_view text) {
    return utf8::join(listening_tokens(text), " ");
}

// Works on the raw code points without tokenize(): nothing is dropped or folded, and a space or
// Latin letter comes out as a piece of its own.
std::vector<std::string> khmer_clusters(std::string_view text) {
    const std::u32string source = utf8::decode(text);
    std::vector<Mapped> mapped;
    for (std::size_t i = 0; i < source.size(); ++i) {
        mapped.push_back({source[i], static_cast<int>(i)});
    }
    std::vector<Token> tokens;
    push_khmer_clusters(mapped, tokens);
    std::vector<std::string> out;
    for (const Token& token : tokens) {
        out.push_back(utf8::encode(token.text));
    }
    return out;
}

ListenVerdict compare_heard(std::string_view written_text, std::string_view heard_text,
                            const ListenThresholds& thresholds) {
    ListenVerdict verdict;
    verdict.transcript = std::string(heard_text);
    const std::u32string written_source = utf8::decode(written_text);
    const std::u32string heard_source = utf8::decode(heard_text);
    const std::vector<Token> written = tokenize(written_text);
    std::vector<Token> heard = tokenize(heard_text);
    // A transcript far longer than the text (a model that went on talking) is compared on its
    // first part only, which keeps the alignment's table bounded.
    const std::size_t heard_cap = std::max<std::size_t>(16, 4 * written.size());
    if (heard.size() > heard_cap) {
        heard.resize(heard_cap);
    }
    verdict.written_tokens = static_cast<int>(written.size());
    verdict.heard_tokens = static_cast<int>(heard.size());

    // Counted in the comparison form, like the character errors it later divides.
    int written_chars = 0;
    for (const Token& token : written) {
        written_chars += static_cast<int>(token.text.size());
    }

    const std::vector<Op> ops = align(written, heard);
    int total_errors = 0;
    // i and j are the next unused token of each side, k the next alignment step.
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t k = 0;
    while (k < ops.size()) {
        if (ops[k] == Op::kMatch) {
            ++i;
            ++j;
            ++k;
            continue;
        }
        const std::size_t i0 = i;
        const std::size_t j0 = j;
        // Takes in every step up to the next match, so a run of mixed differences becomes one
        // span. A substitution moves both indices.
        for (; k < ops.size() && ops[k] != Op::kMatch; ++k) {
            if (ops[k] != Op::kInsert) {
                ++i;
            }
            if (ops[k] != Op::kDelete) {
                ++j;
            }
        }
        HeardSpan span;
        // When a side has no tokens left, the position is the end of its text.
        const int written_begin =
            i0 < written.size() ? written[i0].begin : static_cast<int>(written_source.size());
        const int heard_begin =
            j0 < heard.size() ? heard[j0].begin : static_cast<int>(heard_source.size());
        span.written_at = written_begin;
        span.heard_at = heard_begin;
        if (i > i0) {
            // Cut from the original, so the case and the punctuation between the tokens survive in
            // the quote.
            span.written = original_slice(written_source, written[i0].begin, written[i - 1].end);
        }
        if (j > j0) {
            span.heard = original_slice(heard_source, heard[j0].begin, heard[j - 1].end);
        }
        // Measured over the whole stretch at once, so it can be lower than the sum of its single
        // steps.
        span.char_errors = char_distance(joined(written, i0, i), joined(heard, j0, j));
        double written_units = 0.0;
        for (std::size_t w = i0; w < i; ++w) {
            written_units += token_units(written[w]);
        }
        double heard_units = 0.0;
        for (std::size_t h = j0; h < j; ++h) {
            heard_units += token_units(heard[h]);
        }
        // Each span advances at least one side, so one without heard tokens has written ones.
        if (j == j0) {
            span.kind = HeardSpanKind::MISSING;
            span.units = written_units;
        } else if (i == i0) {
            // When "the red door" is heard as "the red the red door", the extra "the red" occurs
            // in the written text and counts as repeated; a run found nowhere in it is inserted.
            span.kind = occurs_in(written, heard, j0, j) ? HeardSpanKind::REPEATED
                                                         : HeardSpanKind::INSERTED;
            span.units = heard_units;
        } else {
            span.kind = HeardSpanKind::REPLACED;
            span.units = written_units;
        }
        total_errors += span.char_errors;
        verdict.spans.push_back(std::move(span));
    }
    // 5 errors over 40 written characters give 0.125, and much extra speech can push the rate
    // above 1. With nothing written, anything heard makes it 1.
    verdict.error_rate = written_chars > 0 ? static_cast<double>(total_errors) / written_chars
                                           : (verdict.heard_tokens > 0 ? 1.0 : 0.0);

    // The failures, each with the largest span that shows it.
    std::map<RetryReason, const HeardSpan*> found;
    const auto note = [&found](RetryReason reason, const HeardSpan& span) {
        // A new reason starts as null, so its first span is taken; later ones need more errors,
        // and the first of equals stays.
        const HeardSpan*& kept = found[reason];
        if (kept == nullptr || span.char_errors > kept->char_errors) {
            kept = &span;
        }
    };
    const HeardSpan* worst = nullptr;
    for (const HeardSpan& span : verdict.spans) {
        if (worst == nullptr || span.char_errors > worst->char_errors) {
            worst = &span;
        }
        const int span_chars =
            static_cast<int>(std::max(utf8::length(span.written), utf8::length(span.heard)));
        // Both a number of errors and a share of the longer side are required, so a small slip in
        // a long span is no misreading. If the limits were 3 and 0.5, a 10-character span would
        // need 5 errors.
        const bool different_words =
            span.char_errors >= thresholds.misread_chars &&
            span.char_errors >= thresholds.misread_share * std::max(span_chars, 1);
        switch (span.kind) {
            case HeardSpanKind::MISSING:
                if (span.units >= thresholds.long_run) {
                    note(RetryReason::WORDS_MISSING, span);
                }
                break;
            case HeardSpanKind::REPEATED:
                if (span.units >= thresholds.long_run) {
                    note(RetryReason::WORDS_REPEATED, span);
                }
                break;
            case HeardSpanKind::REPLACED:
            case HeardSpanKind::INSERTED:
                if (different_words) {
                    note(RetryReason::WORDS_MISREAD, span);
                }
                break;
        }
    }
    // Small differences can add up past the limit while none stands out alone; the worst span then
    // supplies the reason and the quote.
    if (verdict.error_rate > thresholds.max_error && worst != nullptr) {
        const RetryReason reason =
            worst->kind == HeardSpanKind::MISSING    ? RetryReason::WORDS_MISSING
            : worst->kind == HeardSpanKind::REPEATED ? RetryReason::WORDS_REPEATED
                                                     : RetryReason::WORDS_MISREAD;
        note(reason, *worst);
    }
    // This order decides which failure comes first, and ListenVerdict::repair_text() uses only the
    // first.
    for (const RetryReason reason :
         {RetryReason::WORDS_MISSING, RetryReason::WORDS_REPEATED, RetryReason::WORDS_MISREAD}) {
        const auto it = found.find(reason);
        if (it != found.end()) {
            verdict.failures.push_back(reason);
            verdict.failing_spans.push_back(*it->second);
        }
    }
    return verdict;
}

// Each sentence built here starts with a space, so it can directly follow other text. The quote
// comes from the side that holds the words: written for a missing part, heard for a repeated one,
// whose written side is empty.
std::string listening_repair_text(RetryReason reason, const HeardSpan& span) {
    switch (reason) {
        case RetryReason::WORDS_MISSING:
            return joined_text({" Read the whole text exactly once; the part ",
                                span_quote(span.written), " was left out."});
        case RetryReason::WORDS_REPEATED:
            return joined_text({" Read the whole text exactly once; the part ",
                                span_quote(span.heard), " was read twice."});
        case RetryReason::WORDS_MISREAD:
            // Inserted spans share this reason but have no written side to quote.
            if (span.written.empty()) {
                return joined_text({" Read only the text, exactly as written; ",
                                    span_quote(span.heard), " is not part of it."});
            }
            return joined_text({" Read every word exactly as written; the part ",
                                span_quote(span.written), " was heard as ", span_quote(span.heard),
                                "."});
        // Any other reason gets the general wording of the free function repair_text().
        default:
            break;
    }
    return std::string(repair_text(reason));
}

std::string ListenVerdict::repair_text() const {
    if (failures.empty()) {
        return {};
    }
    return listening_repair_text(failures.front(), failing_spans.front());
}

// Every span is listed, including those too small to fail the check, and failures carries only the
// reasons.
Json ListenVerdict::to_json() const {
    Json out = Json::object();
    out["transcript"] = transcript;
    // Four decimals: 0.123456 becomes 0.1235.
    out["error_rate"] = std::round(error_rate * 10000.0) / 10000.0;
    out["passed"] = passed();
    Json reasons = Json::array();
    for (const RetryReason reason : failures) {
        reasons.push_back(std::string(to_text(reason)));
    }
    out["failures"] = std::move(reasons);
    Json spans_json = Json::array();
    for (const HeardSpan& span : spans) {
        Json item = Json::object();
        item["kind"] = std::string(to_text(span.kind));
        item["written"] = span.written;
        item["heard"] = span.heard;
        item["written_at"] = span.written_at;
        item["heard_at"] = span.heard_at;
        item["char_errors"] = span.char_errors;
        spans_json.push_back(std::move(item));
    }
    out["spans"] = std::move(spans_json);
    return out;
}

// Case and outer spaces do not matter, and empty text means REPAIR. Any other word throws instead
// of falling back to a mode.
ListenMode parse_listen_mode(std::string_view text) {
    const std::string value = utf8::to_lower(utf8::trim(text));
    if (value.empty() || value == "repair") {
        return ListenMode::REPAIR;
    }
    if (value == "flag") {
        return ListenMode::FLAG;
    }
    if (value == "off") {
        return ListenMode::OFF;
    }
    throw InvalidArgumentError("LISTEN must be repair, flag or off (got '" + utf8::trim(text) +
                               "').");
}

double parse_listen_max_error(std::string_view text) {
    const std::string value = utf8::trim(text);
    if (value.empty()) {
        return ListenThresholds{}.max_error;
    }
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    // strtod also accepts hexadecimal, "inf" and "nan"; refusing x and n in either case rules
    // these out.
    const bool plain = value.find_first_of("xXnN") == std::string::npos;
    // The end pointer catches text with no number and leftovers such as the % in "20%". 1 is
    // accepted, 0 is not.
    if (end == value.c_str() || *end != '\0' || !plain || !(parsed > 0.0) || parsed > 1.0) {
        throw InvalidArgumentError(
            "LISTEN_MAX_ERROR must be a number above 0 and at most 1 (got '" + value + "').");
    }
    return parsed;
}

}  // namespace quillsong
