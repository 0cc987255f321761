/*
 * Compiles patterns with PCRE2 and turns each raw match result into a Match that holds byte spans
 * into the subject. The constructor rewrites the whitespace escapes, compiles the result and
 * stores the group names. After that every search goes through run, which differs per caller only
 * in start offset and option bits. for_each_match repeats run over a subject, and find_all, both
 * replace overloads and split are callbacks on top of it. A Match copies the group names but only
 * views the subject, so the subject's bytes must outlive it while the Regex need not.
 */
#include "quillsong/common/regex.h"

// Must come before the include: pcre2.h uses it to map the generic names such as pcre2_compile to
// the 8-bit library, which is what UTF-8 bytes need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

// Owns the compiled PCRE2 pattern. pcre2_code_free accepts null, so a Code that was never filled
// can be destroyed.
struct Regex::Code {
    pcre2_code* code = nullptr;
    // Group name and group number pairs, copied into each Match so that lookups by name work
    // without the Regex.
    std::vector<std::pair<std::string, std::size_t>> names;
    ~Code() { pcre2_code_free(code); }
};

// The size test comes first, so a group number the pattern does not have counts as not matched,
// whereas start() and end() throw for it through at(). The npos marker is set by run.
bool Match::matched(std::size_t group) const {
    return group < spans_.size() && spans_[group].first != std::string_view::npos;
}

std::string Match::str(std::size_t group) const {
    if (!matched(group)) {
        return {};
    }
    const auto& span = spans_[group];
    return std::string(subject_.substr(span.first, span.second - span.first));
}

// An unknown name gives false here, while str with the same name throws.
bool Match::matched(std::string_view name) const {
    for (const auto& [n, index] : names_) {
        if (n == name) {
            return matched(index);
        }
    }
    return false;
}

std::string Match::str(std::string_view name) const {
    for (const auto& [n, index] : names_) {
        if (n == name) {
            return str(index);
        }
    }
    // Reached only for a name the pattern does not define; a known group that took no part returns
    // an empty string above.
    throw InvalidArgumentError("unknown group name: " + std::string(name));
}

namespace {

// A pattern with its whitespace classes spelt out, and where each of its bytes came from (so a
// compile error can name the offset in the pattern the caller wrote).
struct SpelledPattern {
    std::string text;
    // Parallel to text: origin[k] is the pattern offset that produced text[k]. For the pattern
    // a\sb it holds 0, then 1 for every byte of the inserted set, then 3.
    std::vector<std::size_t> origin;
};

// PCRE2's own `\s` (with UCP) also matches U+180E, which is not whitespace for utf8::is_space.
// So `\s`, `\S` and `[:space:]` are replaced by the explicit set of utf8::space_class_body():
// `\s` outside a class becomes `[set]`, inside a class the set itself; `\S` becomes `[^set]`.
// Quoted text (\Q...\E), comments ((?#...) and, in verbose patterns, # to the end of the line)
// and other escapes are copied as they are. `\S` and `[:^space:]` inside a class cannot be
// spelt as a set and are refused.
SpelledPattern spell_out_spaces(std::string_view pattern, bool verbose) {
    const std::string set(utf8::space_class_body());
    const std::string space = "[" + set + "]";
    const std::string not_space = "[^" + set + "]";
    SpelledPattern out;
    out.text.reserve(pattern.size());
    out.origin.reserve(pattern.size());
    // copy and emit are the only writers of out, and both add one origin entry per byte of text,
    // which keeps the two the same length. The bound on pattern.size() lets callers ask for more
    // bytes than are left.
    auto copy = [&](std::size_t from, std::size_t count) {
        for (std::size_t k = from; k < from + count && k < pattern.size(); ++k) {
            out.text += pattern[k];
            out.origin.push_back(k);
        }
    };
    // Inserted text has no bytes of its own in the pattern, so all of it points at the escape it
    // replaces.
    auto emit = [&](std::string_view text, std::size_t from) {
        out.text += text;
        out.origin.insert(out.origin.end(), text.size(), from);
    };
    auto refuse = [](std::size_t at, const char* what) {
        throw InvalidArgumentError("invalid regular expression at offset " + std::to_string(at) +
                                   ": " + what + " inside a character class is not supported");
    };
    bool in_class = false;
    std::size_t class_body_start = 0;  // a "]" right at the start of a class is a literal
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == 'Q') {
                // Quoted text is taken in one step so that a bracket or backslash in it is not
                // read as syntax. Without a closing \E the quote runs to the end of the pattern.
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                copy(i, stop - i);
                i = stop;
            } else if (next == 's') {
                emit(in_class ? set : space, i);
                i += 2;
            } else if (next == 'S') {
                if (in_class) {
                    refuse(i, "\\S");
                }
                emit(not_space, i);
                i += 2;
            } else {
                // \cX takes the next character whatever it is ("\c[" is ESC, not a class).
                const std::size_t size = next == 'c' ? 3 : 2;
                // Consuming the backslash with its partner keeps the scan in step: in \\s the
                // first two characters are a literal backslash and the s is plain text, and \[
                // does not open a class. At the end of the pattern, i may pass the size, which
                // simply ends the loop.
                copy(i, size);
                i += size;
            }
            continue;
        }
        if (in_class) {
            if (c == '[' && pattern.substr(i).starts_with("[:")) {
                // A named class is handled whole, since its own "]" would otherwise end the
                // surrounding class. With no ":]" further on, the "[" is copied below as an
                // ordinary character.
                const std::size_t end = pattern.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    const std::string_view name = pattern.substr(i + 2, end - i - 2);
                    if (name == "space") {
                        emit(set, i);
                    } else if (name == "^space") {
                        refuse(i, "[:^space:]");
                    } else {
                        copy(i, end + 2 - i);
                    }
                    i = end + 2;
                    continue;
                }
            }
            // In []a] the body starts at 1, so the "]" at 1 is a literal and the one at 3 closes
            // the class.
            if (c == ']' && i > class_body_start) {
                in_class = false;
            }
            copy(i, 1);
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            // The optional "^" belongs to the opening, so the literal "]" rule applies to the
            // position after it, as in [^]a].
            class_body_start = i + 1;
            if (class_body_start < pattern.size() && pattern[class_body_start] == '^') {
                ++class_body_start;
            }
            copy(i, class_body_start - i);
            i = class_body_start;
            continue;
        }
        if (c == '(' && pattern.substr(i).starts_with("(?#")) {
            // The comment ends at the first ")", and a "[" inside it must not switch the scan into
            // class mode.
            const std::size_t end = pattern.find(')', i);
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 1;
            copy(i, stop - i);
            i = stop;
            continue;
        }
        if (c == '#' && verbose) {
            const std::size_t end = pattern.find('\n', i);
            // The newline is not part of the copied stretch; the next turn of the loop copies it,
            // which leaves the comment terminated for PCRE2.
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
            copy(i, stop - i);
            i = stop;
            continue;
        }
        copy(i, 1);
        ++i;
    }
    return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & kCaseless) {
        options |= PCRE2_CASELESS;
    }
    if (flags & kMultiline) {
        options |= PCRE2_MULTILINE;
    }
    if (flags & kDotAll) {
        options |= PCRE2_DOTALL;
    }
    if (flags & kVerbose) {
        options |= PCRE2_EXTENDED;
    }
    // Works from pattern_, which keeps the caller's spelling for pattern() and for error offsets;
    // only PCRE2 sees the rewritten text.
    const SpelledPattern spelled = spell_out_spaces(pattern_, (flags & kVerbose) != 0);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spelled.text.data()),
                                     spelled.text.size(), options, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof(buffer));
        // PCRE2 reports an offset into the rewritten text, so it is mapped back through origin. An
        // error at the very end, such as a missing parenthesis, has no entry there and becomes the
        // pattern's length.
        const std::size_t at =
            offset < spelled.origin.size() ? spelled.origin[offset] : pattern_.size();
        throw InvalidArgumentError("invalid regular expression at offset " + std::to_string(at) +
                                   ": " + reinterpret_cast<const char*>(buffer));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort; the interpreter is the fallback
    code_ = std::make_unique<Code>();
    // From here on Code frees the compiled pattern, also if reading the names below throws.
    code_->code = code;

    uint32_t name_count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < name_count; ++i) {
        // Each table entry has a fixed size: two bytes of group number, high byte first, then the
        // zero-terminated name. Bytes 0x01 0x02 mean group 1 * 256 + 2 = 258.
        const PCRE2_SPTR entry = table + i * entry_size;
        const std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        code_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
}

// Defaulted here and not in the header because unique_ptr needs the complete Code to delete it.
// After a move the source's code_ is null and run dereferences it, so a moved-from Regex may only
// be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view subject, std::size_t start,
                                unsigned options) const {
    // A start past the end is simply no match. A start equal to the size still runs, because an
    // empty match is possible there.
    if (start > subject.size()) {
        return std::nullopt;
    }
    // Sized from the pattern, so there is room for every group and pcre2_match does not return 0,
    // its sign for too few slots.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, options, data, nullptr);
    // Only NOMATCH is a normal outcome. Other negative codes, such as invalid UTF-8 in the subject
    // or an exceeded match limit, become a RuntimeError.
    if (rc < 0) {
        pcre2_match_data_free(data);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return std::nullopt;
        }
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(rc, buffer, sizeof(buffer));
        throw RuntimeError(std::string("regular expression failed: ") +
                           reinterpret_cast<const char*>(buffer));
    }
    uint32_t capture_count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match m;
    m.subject_ = subject;
    m.names_ = code_->names;
    m.spans_.reserve(capture_count + 1);
    for (uint32_t i = 0; i <= capture_count; ++i) {
        // rc is the highest group that matched plus one. For (a)|(b)|(c) on "b" it is 3: group 1
        // is unset, group 2 has a span and group 3 lies beyond rc. All four spans are still
        // stored, so group_count() depends on the pattern alone.
        if (i < static_cast<uint32_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
            m.spans_.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
        } else {
            m.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
        }
    }
    pcre2_match_data_free(data);
    return m;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t start) const {
    return run(subject, start, 0);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t start) const {
    return run(subject, start, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
    // The end anchor makes PCRE2 backtrack until the match reaches the end: a|ab fully matches
    // "ab", although a plain match would stop after "a".
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Length in bytes of the UTF-8 code point starting at `pos`.
std::size_t code_point_size(std::string_view s, std::size_t pos) {
    // The lead byte is enough because the first run in for_each_match has already rejected invalid
    // UTF-8.
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(n, s.size() - pos);
}

}  // namespace

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    for_each_match(subject, [&out](const Match& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

void Regex::for_each_match(std::string_view subject,
                           const std::function<bool(const Match&)>& visit) const {
    // Pattern x* on "axb" visits the spans 0-0, 1-2, 2-2 and 3-3. After the empty match at 0 the
    // non-empty retry fails, so pos moves to 1 and the normal search finds "x".
    std::size_t pos = 0;
    bool after_empty = false;
    // pcre2_match checks the UTF-8 of the subject from the start offset to the end on every call;
    // the first call has checked all of it, so later calls skip the check (else the loop is
    // quadratic in the subject's length).
    unsigned checked = 0;
    // Equality is included so that an empty match at the end of the subject is found.
    while (pos <= subject.size()) {
        std::optional<Match> m;
        if (after_empty) {
            // After an empty match, first try a non-empty match at the same place, then move on
            // by one code point (the usual PCRE2 loop; Python's re behaves the same way).
            m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED | checked);
            if (!m) {
                // At the end there is no code point left to step over, and the empty match there
                // has already been visited.
                if (pos >= subject.size()) {
                    break;
                }
                pos += code_point_size(subject, pos);
                after_empty = false;
                continue;
            }
        } else {
            m = run(subject, pos, checked);
            checked = PCRE2_NO_UTF_CHECK;
            if (!m) {
                break;
            }
        }
        pos = m->end();
        after_empty = m->start() == m->end();
        if (!visit(*m)) {
            return;
        }
    }
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacer,
                           std::size_t count) const {
    std::string out;
    // End of the last replaced match; everything before it is already in out.
    std::size_t copied = 0;
    std::size_t done = 0;
    // Matches are taken one at a time: a book-length subject with many matches is not held as
    // a list of them.
    for_each_match(subject, [&](const Match& m) {
        // The limit is noticed at the next match, before anything is appended, so that match stays
        // in the tail copied below: "a" to "b" with count 2 turns "aaa" into "bba".
        if (count != 0 && done == count) {
            return false;
        }
        out.append(subject.substr(copied, m.start() - copied));
        out += replacer(m);
        copied = m.end();
        ++done;
        return true;
    });
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement,
                           std::size_t count) const {
    // The template is expanded per match, so an error in it surfaces only when something matches.
    return replace(
        subject, [&](const Match& m) { return expand(m, replacement); }, count);
}

std::string Regex::expand(const Match& m, std::string_view t) const {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept.
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out.push_back(t[i]);
            continue;
        }
        const char next = t[i + 1];
        if (next >= '0' && next <= '9') {
            std::size_t group = static_cast<std::size_t>(next - '0');
            std::size_t used = 2;
            // A second digit counts only if that group exists. With five groups group_count() is
            // 6, so \12 means group 1 followed by the text "2".
            if (i + 2 < t.size() && t[i + 2] >= '0' && t[i + 2] <= '9' &&
                group * 10 + static_cast<std::size_t>(t[i + 2] - '0') < m.group_count()) {
                group = group * 10 + static_cast<std::size_t>(t[i + 2] - '0');
                used = 3;
            }
            // A group that does not exist or took no part inserts nothing.
            out += m.str(group);
            i += used - 1;
        } else if (next == 'g' && i + 2 < t.size() && t[i + 2] == '<') {
            const std::size_t close = t.find('>', i + 3);
            if (close == std::string_view::npos) {
                throw InvalidArgumentError("unterminated group name in replacement");
            }
            const std::string name(t.substr(i + 3, close - i - 3));
            const bool numeric =
                !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
            // A number beyond the last group inserts nothing, but an unknown name throws from
            // Match::str.
            out += numeric ? m.str(static_cast<std::size_t>(std::stoul(name))) : m.str(name);
            i = close;
        } else if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == 't') {
            out.push_back('\t');
            ++i;
        } else if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else {
            // Only the backslash is written and i stays on it, so the next turn copies the
            // following character: \q remains \q.
            out.push_back('\\');
        }
    }
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t copied = 0;
    for_each_match(subject, [&](const Match& m) {
        out.emplace_back(subject.substr(copied, m.start() - copied));
        // Every match adds one piece plus one entry per group, empty for a group that took no
        // part, so the layout is regular: splitting "a,b" at (,) gives "a", ",", "b".
        for (std::size_t g = 1; g < m.group_count(); ++g) {
            out.push_back(m.str(g));
        }
        copied = m.end();
        return true;
    });
    // Always added, so a subject without a match comes back as a single piece, and one that ends
    // in a match gets an empty last piece.
    out.emplace_back(subject.substr(copied));
    return out;
}

}  // namespace quillsong
