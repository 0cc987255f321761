#include "quillsong/infrastructure/repositories/pdf_page_lines.h"

#include "quillsong/common/utf8.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace quillsong::pdf {

namespace {

// A raised character is at most this share of its line's font size and stands at least this
// share of it above the line's baseline.
constexpr float kRaisedSize = 0.8F;
constexpr float kRaisedLift = 0.15F;
// Footnotes are set in less than this share of the body text's size.
constexpr float kSmallPrint = 0.9F;

struct Glyph {
    char32_t c = 0;
    float size = 0.0F;
    float baseline = 0.0F;
    int color = 0;
    bool monospace = false;
};

bool names_monospace(std::string name) {
    for (char& c : name) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    static constexpr std::string_view kParts[] = {
        "mono", "nimbusmon", "courier", "code", "consol", "menlo", "cmtt", "sftt", "typewriter"};
    return std::any_of(std::begin(kParts), std::end(kParts), [&name](std::string_view part) {
        return name.find(part) != std::string::npos;
    });
}

// Whether each font of a page is monospaced, asked once per font.
class FontKinds {
  public:
    explicit FontKinds(fz_context* ctx) : ctx_(ctx) {}

    bool monospaced(fz_font* font) {
        if (font == nullptr) {
            return false;
        }
        for (const auto& [known, mono] : seen_) {
            if (known == font) {
                return mono;
            }
        }
        const char* name = fz_font_name(ctx_, font);
        const bool mono =
            fz_font_is_monospaced(ctx_, font) != 0 || (name != nullptr && names_monospace(name));
        seen_.emplace_back(font, mono);
        return mono;
    }

  private:
    fz_context* ctx_;
    std::vector<std::pair<fz_font*, bool>> seen_;
};

// The digit a superscript digit stands for ("¹" is '1'); 0 for any other character.
char32_t superscript_digit(char32_t c) {
    switch (c) {
        case 0xB9:
            return U'1';
        case 0xB2:
            return U'2';
        case 0xB3:
            return U'3';
        case 0x2070:
            return U'0';
        default:
            return c >= 0x2074 && c <= 0x2079 ? U'4' + (c - 0x2074) : 0;
    }
}

// The marks a listing puts where it breaks a line too long for the page ("←", "↵", "⏎"), often
// in a font of their own; MuPDF gives U+FFFD for one it cannot name.
bool continues_line(char32_t c) {
    return (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2900 && c <= 0x297F) || c == 0x23CE ||
           c == 0xFFFD;
}

constexpr std::u32string_view kNoteSymbols = U"*†‡§¶";

// A note's label: one to three digits, or one to three of the symbols notes are marked with.
bool is_note_label(std::u32string_view label) {
    if (label.empty() || label.size() > 3) {
        return false;
    }
    const auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    const auto symbol = [](char32_t c) {
        return kNoteSymbols.find(c) != std::u32string_view::npos;
    };
    return std::all_of(label.begin(), label.end(), digit) ||
           std::all_of(label.begin(), label.end(), symbol);
}

bool is_word_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c > 0x7F && !utf8::is_space(c) && superscript_digit(c) == 0 &&
            std::u32string_view(U"”’»)]").find(c) == std::u32string_view::npos);
}

// True when what ends `text` can carry a note's mark: a word of two letters or more (a single
// letter is more likely a symbol with an exponent, "x²"), or the end of a sentence or clause.
bool mark_may_follow(std::u32string_view text) {
    if (text.empty()) {
        return false;
    }
    if (std::u32string_view(U".,;:!?)]”’\"'»").find(text.back()) != std::u32string_view::npos) {
        return true;
    }
    std::size_t letters = 0;
    for (std::size_t i = text.size(); i-- > 0 && is_word_letter(text[i]);) {
        ++letters;
    }
    return letters >= 2;
}

// The value with the largest weight; ties go to the smaller value.
template <typename Key>
Key most_weighed(const std::map<Key, std::size_t>& weights) {
    Key best{};
    std::size_t most = 0;
    for (const auto& [key, weight] : weights) {
        if (weight > most) {
            best = key;
            most = weight;
        }
    }
    return best;
}

long tenths(float value) {
    return std::lround(value * 10.0F);
}

// Reads one line's characters into a PageLine; false when it holds only whitespace.
bool read_line(const fz_stext_line* line, FontKinds& fonts, std::vector<Glyph>& glyphs,
               PageLine& out) {
    glyphs.clear();
    for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        if (ch->c > 0 && ch->c <= 0x10FFFF && !(ch->c >= 0xD800 && ch->c <= 0xDFFF)) {
            glyphs.push_back(Glyph{static_cast<char32_t>(ch->c), ch->size, ch->origin.y, ch->color,
                                   fonts.monospaced(ch->font)});
        }
    }
    std::map<long, std::size_t> sizes;
    std::map<int, std::size_t> colors;
    for (const Glyph& glyph : glyphs) {
        if (!utf8::is_space(glyph.c)) {
            sizes[tenths(glyph.size)] += 1;
            colors[glyph.color] += 1;
        }
    }
    if (sizes.empty()) {
        return false;
    }
    const float size = static_cast<float>(most_weighed(sizes)) / 10.0F;
    std::map<long, std::size_t> baselines;
    for (const Glyph& glyph : glyphs) {
        if (!utf8::is_space(glyph.c) && glyph.size > kRaisedSize * size) {
            baselines[tenths(glyph.baseline)] += 1;
        }
    }
    const float baseline = static_cast<float>(most_weighed(baselines)) / 10.0F;
    const bool level = line->wmode == 0 && line->dir.x > 0.99F;
    const auto raised = [&](const Glyph& glyph) {
        return superscript_digit(glyph.c) != 0 ||
               (level && !utf8::is_space(glyph.c) && glyph.size <= kRaisedSize * size &&
                glyph.baseline < baseline - kRaisedLift * size);
    };
    // Some generators print a note's mark in the line's size, on its baseline, as a link in a
    // colour of its own ("mode.1" with a blue "1").
    const int color = most_weighed(colors);
    const auto colored = [&](const Glyph& glyph, int run_color) {
        return !utf8::is_space(glyph.c) && glyph.color != color && glyph.color == run_color;
    };

    struct Mark {
        std::size_t begin;
        std::size_t end;
        std::u32string label;
    };
    std::vector<Mark> marks;
    std::u32string lead_mark;
    std::u32string text;
    std::size_t characters = 0;
    std::size_t monospaced = 0;  // with the marks listings put at the end of a broken line
    for (Glyph& glyph : glyphs) {
        glyph.monospace = glyph.monospace || continues_line(glyph.c);
    }
    for (std::size_t i = 0; i < glyphs.size();) {
        const bool by_color = !raised(glyphs[i]) && colored(glyphs[i], glyphs[i].color) &&
                              is_note_label(std::u32string(1, glyphs[i].c));
        if (raised(glyphs[i]) || by_color) {
            std::size_t end = i;
            std::u32string label;
            while (end < glyphs.size() &&
                   (by_color ? colored(glyphs[end], glyphs[i].color) : raised(glyphs[end]))) {
                const char32_t digit = superscript_digit(glyphs[end].c);
                label += digit != 0 ? digit : glyphs[end].c;
                ++end;
            }
            std::size_t before = text.size();
            while (before > 0 && utf8::is_space(text[before - 1])) {
                --before;
            }
            // A mark after a word ends where the word would: before a space, a punctuation
            // mark or the line's end ("river¹," but not "x²y" or "2¹²8").
            const bool ends_word =
                end == glyphs.size() || (!is_word_letter(glyphs[end].c) &&
                                         !(glyphs[end].c >= U'0' && glyphs[end].c <= U'9'));
            const std::u32string_view preceding = std::u32string_view(text).substr(0, before);
            if (by_color) {
                // Glued to its word ("ways2", "mode.1", not "9.4.11"), or after a sentence and
                // a space ("data. 1"; not "Chapter 3").
                const bool glued = before == text.size();
                const bool fits =
                    glued ? mark_may_follow(preceding) &&
                                !(preceding.size() >= 2 && !is_word_letter(preceding.back()) &&
                                  preceding[preceding.size() - 2] >= U'0' &&
                                  preceding[preceding.size() - 2] <= U'9')
                          : !preceding.empty() &&
                                std::u32string_view(U".!?;:,”)").find(preceding.back()) !=
                                    std::u32string_view::npos;
                if (is_note_label(label) && ends_word && before > 0 && fits) {
                    marks.push_back(Mark{before, text.size() + (end - i), label});
                }
            } else if (is_note_label(label) && before == 0) {
                lead_mark = lead_mark.empty() ? label : lead_mark;
            } else if (is_note_label(label) && ends_word && mark_may_follow(preceding)) {
                marks.push_back(Mark{before, text.size() + (end - i), label});
            }
            for (; i < end; ++i) {
                text += glyphs[i].c;
                ++characters;
                monospaced += glyphs[i].monospace ? 1 : 0;
            }
            continue;
        }
        text += glyphs[i].c;
        if (!utf8::is_space(glyphs[i].c)) {
            ++characters;
            monospaced += glyphs[i].monospace ? 1 : 0;
        }
        ++i;
    }

    // Whitespace off both ends, the marks' places moved with it, counted in bytes.
    std::size_t head = 0;
    while (head < text.size() && utf8::is_space(text[head])) {
        ++head;
    }
    std::size_t tail = text.size();
    while (tail > head && utf8::is_space(text[tail - 1])) {
        --tail;
    }
    const std::u32string_view kept = std::u32string_view(text).substr(head, tail - head);
    const auto bytes = [&](std::size_t index) {
        const std::size_t at = std::clamp(index, head, tail) - head;
        return utf8::encode(kept.substr(0, at)).size();
    };
    out.text = utf8::encode(kept);
    out.box = line->bbox;
    out.size = size;
    out.characters = characters;
    out.monospace = monospaced == characters;
    out.lead_mark = utf8::encode(lead_mark);
    out.marks.clear();
    for (const Mark& mark : marks) {
        out.marks.push_back(
            RaisedMark{bytes(mark.begin), bytes(mark.end), utf8::encode(mark.label)});
    }
    if (!out.lead_mark.empty() && out.text == out.lead_mark) {
        // MuPDF sets a mark apart from its word now and then, as a line of its own.
        out.marks.push_back(RaisedMark{0, out.text.size(), out.lead_mark});
    }
    return !out.text.empty();
}

// True when the two lines share a row: they overlap by more than half the lower one's height.
bool same_row(const PageLine& a, const PageLine& b) {
    const float overlap = std::min(a.box.y1, b.box.y1) - std::max(a.box.y0, b.box.y0);
    const float height = std::min(a.box.y1 - a.box.y0, b.box.y1 - b.box.y0);
    return overlap > 0.5F * height;
}

// True for a line that is a raised mark and nothing else.
bool only_mark(const PageLine& line) {
    return line.marks.size() == 1 && line.marks.front().begin == 0 &&
           line.marks.front().end == line.text.size();
}

// The label a line opens with when it is written on the line ("1 Support ...", "* See ...",
// "2vim-pathogen ..."): a label before a space or a letter; "" for none.
std::string written_lead_label(const std::string& text) {
    const std::u32string decoded = utf8::decode(utf8::left(text, 8));
    std::size_t end = 0;
    while (end < decoded.size() && !utf8::is_space(decoded[end]) &&
           !(end > 0 && is_word_letter(decoded[end]))) {
        ++end;
    }
    if (end == decoded.size() || !is_note_label(std::u32string_view(decoded).substr(0, end))) {
        return "";
    }
    return utf8::encode(std::u32string_view(decoded).substr(0, end));
}

// Where the book's paragraphs start their first lines, further in than the rest (MuPDF's blocks
// of two lines or more whose first line starts between half an em and four ems in): the first
// line's start and the others', in whole points, with the number of paragraphs that show them.
class ParagraphIndents {
  public:
    explicit ParagraphIndents(const std::vector<PageLine>& lines) {
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const PageLine& first = lines[i];
            const PageLine& next = lines[i + 1];
            const bool opens_block =
                i == 0 || lines[i - 1].page != first.page || lines[i - 1].block != first.block;
            const float indent = first.box.x0 - next.box.x0;
            if (opens_block && next.page == first.page && next.block == first.block &&
                indent > 0.5F * first.size && indent < 4 * first.size) {
                ++starts_[{std::lround(first.box.x0), std::lround(next.box.x0)}];
            }
        }
    }

    // True when a paragraph's first line starts at `x` and its other lines at `margin`.
    bool starts_paragraph(float x, float margin) const {
        for (long dx = -1; dx <= 1; ++dx) {
            for (long dm = -1; dm <= 1; ++dm) {
                const auto seen = starts_.find({std::lround(x) + dx, std::lround(margin) + dm});
                if (seen != starts_.end() && seen->second >= kParagraphs) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    // A way of starting paragraphs is the book's when this many paragraphs show it (a block
    // MuPDF runs on into a heading shows one by chance now and then).
    static constexpr int kParagraphs = 5;
    std::map<std::pair<long, long>, int> starts_;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> page_ranges(const std::vector<PageLine>& lines) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < lines.size();) {
        std::size_t end = i;
        while (end < lines.size() && lines[end].page == lines[i].page) {
            ++end;
        }
        ranges.emplace_back(i, end);
        i = end;
    }
    return ranges;
}

void collect_page_lines(fz_context* ctx, const fz_stext_page* stext, int page,
                        std::vector<PageLine>& out) {
    FontKinds fonts(ctx);
    std::vector<Glyph> glyphs;
    int block_index = 0;
    for (const fz_stext_block* block = stext->first_block; block != nullptr;
         block = block->next, ++block_index) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) {
            continue;
        }
        for (const fz_stext_line* line = block->u.t.first_line; line != nullptr;
             line = line->next) {
            PageLine read;
            read.page = page;
            read.block = block_index;
            if (read_line(line, fonts, glyphs, read)) {
                out.push_back(std::move(read));
            }
        }
    }
}

void mark_code_blocks(std::vector<PageLine>& lines, ImportReport& report) {
    // A document set mostly in a monospaced font (a plain text file printed, a listing) says
    // nothing by its font about what is code.
    std::size_t characters = 0;
    std::size_t monospaced = 0;
    for (const PageLine& line : lines) {
        if (!line.left_out) {
            characters += line.characters;
            monospaced += line.monospace ? line.characters : 0;
        }
    }
    if (4 * monospaced >= 3 * characters) {
        return;
    }
    const ParagraphIndents indents(lines);
    bool page_ended_in_code = false;  // the last line of the page before was a code line
    for (const auto& [begin, end] : page_ranges(lines)) {
        std::vector<std::size_t> kept;
        for (std::size_t i = begin; i < end; ++i) {
            if (!lines[i].left_out) {
                kept.push_back(i);
            }
        }
        // A monospaced line is code when no line in another font shares its row.
        std::vector<bool> code(kept.size(), false);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const PageLine& line = lines[kept[k]];
            code[k] =
                line.monospace && std::none_of(kept.begin(), kept.end(), [&](std::size_t other) {
                    return !lines[other].monospace && same_row(line, lines[other]);
                });
        }
        bool ends_in_code = false;
        for (std::size_t k = 0; k < kept.size();) {
            if (!code[k]) {
                ++k;
                continue;
            }
            std::size_t run_end = k;
            while (run_end < kept.size() && code[run_end]) {
                ++run_end;
            }
            bool block = true;
            if (run_end - k == 1) {
                const PageLine& line = lines[kept[k]];
                const bool in_paragraph = std::any_of(kept.begin(), kept.end(), [&](std::size_t i) {
                    return lines[i].block == line.block && !lines[i].monospace;
                });
                // Terms of a list of definitions, one or more above what they name, which is
                // set further in, but not where the book's paragraphs start their first lines.
                std::size_t after = run_end;
                while (after < kept.size() && lines[kept[after]].monospace &&
                       std::abs(lines[kept[after]].box.x0 - line.box.x0) < 1.0F) {
                    ++after;
                }
                const bool term = after < kept.size() &&
                                  lines[kept[after]].box.x0 > line.box.x0 + line.size &&
                                  !indents.starts_paragraph(lines[kept[after]].box.x0, line.box.x0);
                block = !in_paragraph && !term;
            }
            if (block) {
                for (std::size_t r = k; r < run_end; ++r) {
                    lines[kept[r]].left_out = true;
                    lines[kept[r]].code = true;
                }
                if (!(k == 0 && page_ended_in_code)) {
                    report.add(ImportChange::kCodeBlocks);
                }
                ends_in_code = run_end == kept.size();
            }
            k = run_end;
        }
        page_ended_in_code = ends_in_code;
    }
}

void mark_footnotes(std::vector<PageLine>& lines, ImportReport& report) {
    // The body's size: the size most characters of the book's prose are set in (of all its
    // text for a book set in a monospaced font).
    const auto sizes_of = [&lines](bool monospace_too) {
        std::map<long, std::size_t> sizes;
        for (const PageLine& line : lines) {
            if (!line.left_out && (monospace_too || !line.monospace)) {
                sizes[tenths(line.size)] += line.characters;
            }
        }
        return sizes;
    };
    std::map<long, std::size_t> sizes = sizes_of(false);
    if (sizes.empty()) {
        sizes = sizes_of(true);
    }
    if (sizes.empty()) {
        return;
    }
    const float body = static_cast<float>(most_weighed(sizes)) / 10.0F;
    // A mark that MuPDF gives as a line of its own has no baseline to stand above: a line that
    // is a label in a raised mark's size is one.
    for (PageLine& line : lines) {
        if (!line.left_out && line.marks.empty() && line.size <= kRaisedSize * body &&
            is_note_label(utf8::decode(line.text))) {
            line.marks.push_back(RaisedMark{0, line.text.size(), line.text});
        }
    }
    float carried_size = 0.0F;  // the size of the footnotes of the page before, 0 for none
    for (const auto& [begin, end] : page_ranges(lines)) {
        const float notes_before = carried_size;
        carried_size = 0.0F;
        std::vector<std::size_t> kept;  // the page's lines in the text, and its code lines
        std::size_t page_characters = 0;
        float top = 0.0F;  // of the page's text
        float bottom = 0.0F;
        for (std::size_t i = begin; i < end; ++i) {
            if (!lines[i].left_out || lines[i].code) {
                kept.push_back(i);
            }
            if (!lines[i].left_out) {
                top = page_characters == 0 ? lines[i].box.y0 : std::min(top, lines[i].box.y0);
                bottom = std::max(bottom, lines[i].box.y1);
                page_characters += lines[i].characters;
            }
        }
        // The small print at the foot of the page: from the bottom up, until a line in the
        // body's size or a code line.
        std::vector<std::size_t> by_height = kept;
        std::stable_sort(by_height.begin(), by_height.end(), [&](std::size_t a, std::size_t b) {
            return lines[a].box.y0 > lines[b].box.y0;
        });
        std::vector<std::size_t> foot;
        for (const std::size_t i : by_height) {
            if (lines[i].code || lines[i].size >= kSmallPrint * body || only_mark(lines[i])) {
                break;
            }
            foot.push_back(i);
        }
        if (foot.empty()) {
            continue;
        }
        std::reverse(foot.begin(), foot.end());  // top to bottom
        const std::set<std::size_t> in_foot(foot.begin(), foot.end());
        std::set<std::string> marked;  // labels raised in the page's text
        for (const std::size_t i : kept) {
            if (!lines[i].left_out && in_foot.count(i) == 0) {
                for (const RaisedMark& mark : lines[i].marks) {
                    marked.insert(mark.label);
                }
            }
        }
        const auto label_of = [&](const PageLine& line) {
            if (!line.lead_mark.empty()) {
                return line.lead_mark;
            }
            std::string written = written_lead_label(line.text);
            return marked.count(written) != 0 ? written : std::string();
        };
        std::size_t first = 0;
        while (first < foot.size() && label_of(lines[foot[first]]).empty()) {
            ++first;
        }
        if (first > 0 && notes_before > 0.0F &&
            std::all_of(foot.begin(), foot.begin() + static_cast<long>(first), [&](std::size_t i) {
                return tenths(lines[i].size) == tenths(notes_before);
            })) {
            first = 0;  // a note carried on from the page before
        } else if (first == foot.size()) {
            continue;
        }
        std::size_t note_characters = 0;
        for (std::size_t f = first; f < foot.size(); ++f) {
            note_characters += lines[foot[f]].characters;
        }
        const bool lower_half = lines[foot[first]].box.y0 > (top + bottom) / 2;
        if (2 * note_characters >= page_characters || !lower_half) {
            continue;
        }
        std::set<std::string> notes;
        for (std::size_t f = first; f < foot.size(); ++f) {
            PageLine& line = lines[foot[f]];
            const std::string label = label_of(line);
            if (!label.empty()) {
                notes.insert(label);
                report.add(ImportChange::kFootnotes);
            }
            line.left_out = true;
            carried_size = line.size;
        }
        // One mark per note, the first in the page's text, taken out with the spaces before it.
        for (const std::size_t i : kept) {
            PageLine& line = lines[i];
            if (line.left_out) {
                continue;
            }
            for (std::size_t m = line.marks.size(); m-- > 0;) {
                const RaisedMark& mark = line.marks[m];
                const bool first_of_note =
                    notes.count(mark.label) != 0 &&
                    std::none_of(
                        line.marks.begin(), line.marks.begin() + static_cast<long>(m),
                        [&](const RaisedMark& other) { return other.label == mark.label; });
                if (first_of_note) {
                    line.text.erase(mark.begin, mark.end - mark.begin);
                    line.left_out = line.text.empty();
                    report.add(ImportChange::kNoteMarkers);
                }
            }
            for (const RaisedMark& mark : line.marks) {
                notes.erase(mark.label);
            }
            line.marks.clear();
        }
    }
}

}  // namespace quillsong::pdf
