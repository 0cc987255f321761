#include "quillsong/infrastructure/repositories/html_cleanup.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/mupdf_support.h"

#include <mupdf/fitz.h>
#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

namespace quillsong {

namespace {

constexpr const char* kXhtmlNamespace = "http://www.w3.org/1999/xhtml";

// Classes that page generators put on their navigation blocks.
constexpr std::string_view kChromeClasses[] = {"related",   "breadcrumb",    "breadcrumbs",
                                               "navheader", "navfooter",     "sphinxsidebar",
                                               "footer",    "headerlink-nav"};
// Classes and epub:type values of a printed table of contents.
constexpr std::string_view kContentsClasses[] = {"toc", "lot", "toctree-wrapper"};
constexpr std::string_view kContentsTypes[] = {"toc", "landmarks", "page-list"};

std::string local_name(const pugi::xml_node& node) {
    const std::string full = node.name();
    const std::size_t colon = full.find(':');
    return utf8::to_lower(colon == std::string::npos ? full : full.substr(colon + 1));
}

bool has_token(const std::string& list, std::string_view token) {
    for (const std::string& item : utf8::split_whitespace(list)) {
        if (item == token) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
bool has_any_token(const std::string& list, const std::string_view (&tokens)[N]) {
    return std::any_of(std::begin(tokens), std::end(tokens),
                       [&list](std::string_view token) { return has_token(list, token); });
}

// The CSS without its comments.
std::string strip_comments(std::string_view css) {
    std::string out;
    std::size_t at = 0;
    while (at < css.size()) {
        const std::size_t open = css.find("/*", at);
        if (open == std::string_view::npos) {
            out += css.substr(at);
            break;
        }
        out += css.substr(at, open - at);
        const std::size_t close = css.find("*/", open + 2);
        at = close == std::string_view::npos ? css.size() : close + 2;
    }
    return out;
}

// Copies an HTML5 DOM of MuPDF into a pugixml node.
void copy_dom(fz_context* ctx, fz_xml* from, pugi::xml_node to) {
    for (fz_xml* node = from; node != nullptr; node = fz_xml_next(node)) {
        if (const char* text = fz_xml_text(node)) {
            to.append_child(pugi::node_pcdata).set_value(text);
            continue;
        }
        const char* tag = fz_xml_tag(node);
        if (tag == nullptr || *tag == '\0' || *tag == '!' || *tag == '?') {
            continue;
        }
        pugi::xml_node element = to.append_child(tag);
        for (int i = 0;; ++i) {
            const char* name = nullptr;
            const char* value = fz_dom_get_attribute(ctx, node, i, &name);
            if (value == nullptr || name == nullptr) {
                break;
            }
            // Attribute names that XML does not allow are passed over.
            if (std::string_view(name).find_first_of("\"'<>=/ ") == std::string_view::npos &&
                !element.attribute(name)) {
                element.append_attribute(name).set_value(value);
            }
        }
        copy_dom(ctx, fz_xml_down(node), element);
    }
}

// Parses with MuPDF's HTML5 parser into `document`; false with `reason` when it cannot.
bool parse_html5(const std::string& bytes, pugi::xml_document& document, std::string& reason) {
    const mupdf::Context context("Cannot start the HTML reader");
    fz_context* ctx = context.get();
    fz_buffer* volatile buffer = nullptr;
    fz_xml* volatile dom = nullptr;
    volatile bool ok = true;
    fz_try(ctx) {
        buffer = fz_new_buffer_from_copied_data(
            ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        dom = fz_parse_xml_from_html5(ctx, buffer);
    }
    fz_catch(ctx) {
        ok = false;
        reason = fz_caught_message(ctx);
    }
    if (ok && dom != nullptr) {
        copy_dom(ctx, fz_xml_root(dom), document);
    }
    fz_drop_xml(ctx, dom);
    fz_drop_buffer(ctx, buffer);
    return ok && dom != nullptr;
}

// True when the XHTML text uses a named entity that XML does not define (&nbsp; is written as
// a number before parsing).
bool has_html_entities(const std::string& text) {
    if (!utf8::is_valid(text)) {
        return true;  // no XHTML, whatever it holds: the HTML5 parser takes any bytes
    }
    static const Regex kEntity(R"(&([A-Za-z][A-Za-z0-9]*);)");
    for (const Match& match : kEntity.find_all(text)) {
        const std::string name = match.str(1);
        if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos") {
            return true;
        }
    }
    return false;
}

std::string collapsed_text(const pugi::xml_node& node) {
    std::string text;
    for (const pugi::xpath_node& piece : node.select_nodes(".//text()")) {
        text += piece.node().value();
        text += "";
    }
    return utf8::join(utf8::split_whitespace(text), " ");
}

}  // namespace

void HiddenSelectors::add_css(std::string_view css_text) {
    static const Regex kHides(R"(display\s*:\s*none)", Regex::kCaseless);
    static const Regex kPlain(R"(([a-zA-Z][a-zA-Z0-9]*)?(?:([.#])([-_a-zA-Z0-9]+))?)");
    const std::string css = strip_comments(css_text);
    std::size_t at = 0;
    while (at < css.size()) {
        const std::size_t open = css.find('{', at);
        if (open == std::string::npos) {
            break;
        }
        const std::string selectors = utf8::trim(css.substr(at, open - at));
        if (!selectors.empty() && selectors.front() == '@') {
            // An at-rule: skip its block, nested blocks and all.
            int depth = 0;
            std::size_t end = open;
            for (; end < css.size(); ++end) {
                depth += css[end] == '{' ? 1 : css[end] == '}' ? -1 : 0;
                if (depth == 0) {
                    break;
                }
            }
            at = end + 1;
            continue;
        }
        const std::size_t close = css.find('}', open);
        const std::string body =
            css.substr(open + 1, (close == std::string::npos ? css.size() : close) - open - 1);
        at = close == std::string::npos ? css.size() : close + 1;
        if (!kHides.contains(body)) {
            continue;
        }
        for (const std::string& raw : utf8::split(selectors, ",")) {
            const std::string selector = utf8::trim(raw);
            const auto plain = kPlain.full_match(selector);
            if (selector.empty() || !plain) {
                continue;
            }
            const std::string tag = utf8::to_lower(plain->str(1));
            if (plain->matched(2)) {
                (plain->str(2) == "." ? classes : ids).insert(plain->str(3));
            } else if (!tag.empty() && tag != "html" && tag != "body" && tag != "head") {
                tags.insert(tag);
            }
        }
    }
}

struct HtmlPage::State {
    pugi::xml_document document;
    pugi::xml_node html;
};

HtmlPage::HtmlPage(const std::string& bytes) : state_(std::make_unique<State>()) {
    const std::string text = utf8::replace_all(bytes, "&nbsp;", "&#160;");
    bool parsed = false;
    if (!has_html_entities(text)) {
        const pugi::xml_parse_result result =
            state_->document.load_buffer(text.data(), text.size(), pugi::parse_default);
        parsed = result && local_name(state_->document.document_element()) == "html";
    }
    if (!parsed) {
        state_->document.reset();
        std::string reason;
        if (!parse_html5(bytes, state_->document, reason)) {
            throw RuntimeError(reason.empty() ? "not an HTML page" : reason);
        }
    }
    state_->html = state_->document.document_element();
    if (local_name(state_->html) != "html") {
        throw RuntimeError("not an HTML page");
    }
}

HtmlPage::~HtmlPage() = default;

std::vector<std::string> HtmlPage::stylesheets() const {
    std::vector<std::string> out;
    for (const pugi::xpath_node& found :
         state_->document.select_nodes("//*[local-name()='link']")) {
        const pugi::xml_node link = found.node();
        if (has_token(utf8::to_lower(link.attribute("rel").value()), "stylesheet") &&
            *link.attribute("href").value() != '\0') {
            out.emplace_back(link.attribute("href").value());
        }
    }
    return out;
}

std::string HtmlPage::base() const {
    const pugi::xpath_node found = state_->document.select_node("//*[local-name()='base']");
    return found ? found.node().attribute("href").value() : "";
}

std::string HtmlPage::inline_css() const {
    std::string out;
    for (const pugi::xpath_node& found :
         state_->document.select_nodes("//*[local-name()='style']")) {
        out += found.node().child_value();
        out += '\n';
    }
    return out;
}

void HtmlPage::clean(const HiddenSelectors& hidden, ImportReport& report) {
    // A link to a place on its own page that shows only a number or a mark: a paragraph
    // number, a "¶" permalink.
    static const Regex kAnchorMark(R"([0-9]{1,5}|[¶§#†]?)");
    static const Regex kHiddenStyle(R"((?:display\s*:\s*none|visibility\s*:\s*hidden))",
                                    Regex::kCaseless);
    // Program listings go as code blocks, unless they are most of the page's text (a plain text
    // published as a page, a poem set as it was typed).
    std::size_t listed = 0;
    for (const pugi::xpath_node& listing : state_->html.select_nodes(
             ".//*[local-name()='pre'][not(ancestor::*[local-name()='pre'])]")) {
        listed += collapsed_text(listing.node()).size();
    }
    const bool listings_are_code = 2 * listed < text().size();
    std::vector<pugi::xml_node> doomed;
    std::vector<pugi::xml_node> cells;
    // Depth-first, not into what is taken out.
    std::vector<pugi::xml_node> stack{state_->html};
    while (!stack.empty()) {
        const pugi::xml_node node = stack.back();
        stack.pop_back();
        if (node.type() != pugi::node_element) {
            continue;
        }
        const std::string name = local_name(node);
        const std::string classes = node.attribute("class").value();
        const std::string id = node.attribute("id").value();
        const std::string type = node.attribute("epub:type").value();
        const bool body_or_head = name == "html" || name == "body" || name == "head";
        std::optional<ImportChange> change;
        if (name == "script" || name == "noscript" || name == "template") {
            doomed.push_back(node);
            continue;
        }
        const bool page_frame = (name == "header" || name == "footer" || name == "aside") &&
                                local_name(node.parent()) == "body" &&
                                !node.select_node(".//*[local-name()='h1']");
        const bool control =
            name == "button" || name == "input" || name == "select" || name == "textarea";
        const std::string href = node.attribute("href").value();
        const bool self_anchor = name == "a" && utf8::starts_with(href, "#") &&
                                 kAnchorMark.full_match(collapsed_text(node)).has_value();
        if (!body_or_head &&
            (node.attribute("hidden") ||
             utf8::to_lower(node.attribute("aria-hidden").value()) == "true" ||
             kHiddenStyle.contains(node.attribute("style").value()) ||
             hidden.tags.count(name) != 0 || (!id.empty() && hidden.ids.count(id) != 0) ||
             std::any_of(hidden.classes.begin(), hidden.classes.end(),
                         [&classes](const std::string& c) { return has_token(classes, c); }))) {
            change = ImportChange::kHiddenBlocks;
        } else if (!body_or_head && (has_any_token(classes, kContentsClasses) ||
                                     has_any_token(type, kContentsTypes))) {
            change = ImportChange::kTableOfContents;
        } else if (!body_or_head &&
                   (name == "nav" ||
                    utf8::to_lower(node.attribute("role").value()) == "navigation" ||
                    has_any_token(classes, kChromeClasses) || page_frame || control ||
                    self_anchor)) {
            change = ImportChange::kNavigationChrome;
        } else if (name == "pre" && listings_are_code) {
            change = ImportChange::kCodeBlocks;
        }
        if (change) {
            std::size_t count = 1;
            if (*change == ImportChange::kTableOfContents) {
                count =
                    std::max<std::size_t>(1, node.select_nodes(".//*[local-name()='a']").size());
            }
            report.add(*change, count);
            doomed.push_back(node);
            continue;
        }
        if (name == "td" || name == "th") {
            cells.push_back(node);
        }
        std::vector<pugi::xml_node> children;
        for (const pugi::xml_node child : node.children()) {
            children.push_back(child);
        }
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    for (const pugi::xml_node node : doomed) {
        node.parent().remove_child(node);
    }
    // A cell with a neighbour in its row becomes a block of its own, and so does its row.
    std::size_t set_apart = 0;
    for (pugi::xml_node cell : cells) {
        const pugi::xml_node row = cell.parent();
        std::size_t in_row = 0;
        for (const pugi::xml_node sibling : row.children()) {
            const std::string name = local_name(sibling);
            in_row += name == "td" || name == "th" ? 1 : 0;
        }
        if (in_row < 2) {
            continue;
        }
        for (pugi::xml_node styled : {cell, row}) {
            pugi::xml_attribute style = styled.attribute("style");
            if (!style) {
                style = styled.append_attribute("style");
            }
            const std::string value = style.value();
            if (value.find("display:block") == std::string::npos) {
                style.set_value((value + (value.empty() ? "" : ";") + "display:block").c_str());
            }
        }
        ++set_apart;
    }
    if (set_apart != 0) {
        report.add(ImportChange::kTableCells, set_apart);
    }
}

std::string HtmlPage::first_heading() const {
    for (const pugi::xpath_node& found : state_->html.select_nodes(
             ".//*[local-name()='h1' or local-name()='h2' or local-name()='h3' or "
             "local-name()='h4' or local-name()='h5' or local-name()='h6']")) {
        std::string text = collapsed_text(found.node());
        if (!text.empty()) {
            return text;
        }
    }
    return "";
}

std::size_t HtmlPage::link_count() const {
    return state_->html.select_nodes(".//*[local-name()='a']").size();
}

std::string HtmlPage::text() const {
    const pugi::xpath_node body = state_->html.select_node(".//*[local-name()='body']");
    return collapsed_text(body ? body.node() : state_->html);
}

std::string HtmlPage::xhtml() const {
    if (!state_->html.attribute("xmlns")) {
        state_->html.prepend_attribute("xmlns").set_value(kXhtmlNamespace);
    }
    std::ostringstream out;
    state_->document.save(out, "", pugi::format_raw | pugi::format_no_declaration,
                          pugi::encoding_utf8);
    return out.str();
}

}  // namespace quillsong
