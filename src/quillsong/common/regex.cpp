#include "quillsong/common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quillsong/common/errors.h"

namespace quillsong {

struct Regex::Code {
    pcre2_code* code = nullptr;
    std::vector<std::pair<std::string, std::size_t>> names;
    ~Code() { pcre2_code_free(code); }
};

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
    throw InvalidArgumentError("unknown group name: " + std::string(name));
}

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
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof(buffer));
        throw InvalidArgumentError("invalid regular expression at offset " +
                                   std::to_string(offset) + ": " +
                                   reinterpret_cast<const char*>(buffer));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort; the interpreter is the fallback
    code_ = std::make_unique<Code>();
    code_->code = code;

    uint32_t name_count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < name_count; ++i) {
        const PCRE2_SPTR entry = table + i * entry_size;
        const std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        code_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view subject, std::size_t start,
                                unsigned options) const {
    if (start > subject.size()) {
        return std::nullopt;
    }
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, options, data, nullptr);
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
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Length in bytes of the UTF-8 code point starting at `pos`.
std::size_t code_point_size(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    return std::min(n, s.size() - pos);
}

}  // namespace

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    bool after_empty = false;
    // pcre2_match checks the UTF-8 of the subject from the start offset to the end on every call;
    // the first call has checked all of it, so later calls skip the check (else the loop is
    // quadratic in the subject's length).
    unsigned checked = 0;
    while (pos <= subject.size()) {
        std::optional<Match> m;
        if (after_empty) {
            // After an empty match, first try a non-empty match at the same place, then move on
            // by one code point (the usual PCRE2 loop; Python's re behaves the same way).
            m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED | checked);
            if (!m) {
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
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacer,
                           std::size_t count) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t done = 0;
    for (const Match& m : find_all(subject)) {
        if (count != 0 && done == count) {
            break;
        }
        out.append(subject.substr(copied, m.start() - copied));
        out += replacer(m);
        copied = m.end();
        ++done;
    }
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement,
                           std::size_t count) const {
    return replace(
        subject, [&](const Match& m) { return expand(m, replacement); }, count);
}

std::string Regex::expand(const Match& m, std::string_view t) const {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out.push_back(t[i]);
            continue;
        }
        const char next = t[i + 1];
        if (next >= '0' && next <= '9') {
            std::size_t group = static_cast<std::size_t>(next - '0');
            std::size_t used = 2;
            if (i + 2 < t.size() && t[i + 2] >= '0' && t[i + 2] <= '9' &&
                group * 10 + static_cast<std::size_t>(t[i + 2] - '0') < m.group_count()) {
                group = group * 10 + static_cast<std::size_t>(t[i + 2] - '0');
                used = 3;
            }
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
            out.push_back('\\');
        }
    }
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t copied = 0;
    for (const Match& m : find_all(subject)) {
        out.emplace_back(subject.substr(copied, m.start() - copied));
        for (std::size_t g = 1; g < m.group_count(); ++g) {
            out.push_back(m.str(g));
        }
        copied = m.end();
    }
    out.emplace_back(subject.substr(copied));
    return out;
}

}  // namespace quillsong
