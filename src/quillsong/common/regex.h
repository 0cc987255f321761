#pragma once

// Regular expressions over UTF-8 text with Unicode semantics (PCRE2 with UTF and UCP).
//
// Word characters are the letters and digits of every script and "_"; combining marks (such as
// the Khmer vowel signs U+17B6 and the coeng U+17D2) and punctuation are not, so \b falls between
// a Khmer consonant and its vowel sign. \d and \s are Unicode-aware as well.
//
// Substitution and iteration follow Python's re semantics: an empty match right after a previous
// match is allowed, and the search then moves on by one code point. Replacement templates
// understand \1..\99, \g<N>, \g<name> and \\.
//
// A compiled Regex is immutable and may be shared between threads; each call uses its own match
// data. Offsets in Match are byte offsets into the subject.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

class Match {
  public:
    // Byte span of group `i` (0 is the whole match); npos/npos when the group did not take part.
    std::size_t start(std::size_t group = 0) const { return spans_.at(group).first; }
    std::size_t end(std::size_t group = 0) const { return spans_.at(group).second; }
    bool matched(std::size_t group) const;
    std::size_t group_count() const { return spans_.size(); }
    // Text of a group; empty when it did not take part.
    std::string str(std::size_t group = 0) const;
    std::string str(std::string_view name) const;
    bool matched(std::string_view name) const;

  private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::vector<std::pair<std::string, std::size_t>> names_;
};

class Regex {
  public:
    enum Flags : unsigned {
        kNone = 0,
        kCaseless = 1u << 0,
        kMultiline = 1u << 1,
        kDotAll = 1u << 2,
        kVerbose = 1u << 3,
    };

    // Compiles the pattern; an invalid pattern throws InvalidArgumentError naming the problem.
    explicit Regex(std::string_view pattern, unsigned flags = kNone);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // First match at or after byte offset `start`.
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    // Match anchored at byte offset `start` (Python's re.match).
    std::optional<Match> match(std::string_view subject, std::size_t start = 0) const;
    // Match of the whole subject (Python's re.fullmatch).
    std::optional<Match> full_match(std::string_view subject) const;
    bool contains(std::string_view subject) const { return search(subject).has_value(); }

    std::vector<Match> find_all(std::string_view subject) const;
    // The matches of find_all, one at a time and in order, without keeping them: `visit` returns
    // false to stop early. Memory stays at one match whatever the subject's length.
    void for_each_match(std::string_view subject,
                        const std::function<bool(const Match&)>& visit) const;

    // Replace matches (all when count is 0) by a template or by a function of the match.
    std::string replace(std::string_view subject, std::string_view replacement,
                        std::size_t count = 0) const;
    std::string replace(std::string_view subject,
                        const std::function<std::string(const Match&)>& replacer,
                        std::size_t count = 0) const;

    // Python's re.split: the pieces between matches, with captured groups in between.
    std::vector<std::string> split(std::string_view subject) const;

    const std::string& pattern() const { return pattern_; }

  private:
    std::optional<Match> run(std::string_view subject, std::size_t start, unsigned options) const;
    std::string expand(const Match& match, std::string_view replacement) const;

    std::string pattern_;
    struct Code;
    std::unique_ptr<Code> code_;
};

}  // namespace quillsong
