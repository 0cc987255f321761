#pragma once

// Takes out of an HTML or XHTML page what a reader of the page never sees or hears, before MuPDF
// lays it out, and counts it in an import report:
//   - hidden content ("hidden_blocks"): elements with the `hidden` attribute, aria-hidden="true",
//     an inline style with display:none or visibility:hidden, or a class, id or tag that a style
//     sheet of the page (linked or in a <style> element) hides with display:none; scripts and
//     <noscript> go as well, uncounted;
//   - navigation chrome ("navigation_chrome"): <nav> elements, role="navigation", the blocks
//     that page generators put around a page ("related", "breadcrumb", "navheader", "navfooter",
//     "sphinxsidebar" classes; a <header>, <footer> or <aside> right inside <body> without an
//     <h1>), form controls (<button>, <input>, <select>, <textarea>), and links to a place on
//     their own page that show only a number or a mark (paragraph numbers, "¶" permalinks):
//     "next", "previous", breadcrumbs;
//   - a printed table of contents ("table_of_contents", its entries counted): elements with the
//     class "toc", "lot" or "toctree-wrapper", or epub:type "toc", "landmarks" or "page-list";
//   - program listings ("code_blocks"): <pre> elements, unless together they hold half the
//     page's text or more (a plain text published as a page keeps it).
// Table cells that have neighbours are set apart, one cell a paragraph ("table_cells"), so they
// are not read as one glued word.
//
//   HtmlPage page(bytes);                          // XML first, HTML5 parsing for the rest
//   for (const std::string& href : page.stylesheets()) { hidden.add_css(read(href)); }
//   hidden.add_css(page.inline_css());
//   page.clean(hidden, report);
//   std::string xhtml = page.xhtml();              // what MuPDF lays out
//   std::string title = page.first_heading();      // "" when the page has no <h1>..<h6>
//
// Threads: a page belongs to one thread; the functions keep no state.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {

// The classes, ids and tags that style sheets hide (display: none) with a plain selector (".a",
// "#b", "p", "p.a"; selector lists are split). Rules inside @media and other at-rules, and
// selectors with combinators, attributes or pseudo-classes, are passed over: they hide only in
// some cases.
struct HiddenSelectors {
    std::set<std::string> classes;
    std::set<std::string> ids;
    std::set<std::string> tags;

    void add_css(std::string_view css);
};

class HtmlPage {
  public:
    // Parses the page: as XML when it is well-formed XML (XHTML), else with MuPDF's HTML5 parser.
    // RuntimeError "<reason>" when neither can.
    explicit HtmlPage(const std::string& bytes);
    ~HtmlPage();
    HtmlPage(const HtmlPage&) = delete;
    HtmlPage& operator=(const HtmlPage&) = delete;

    // The href of every <link rel="stylesheet">, as written, and the <base href>, "" for none.
    std::vector<std::string> stylesheets() const;
    std::string base() const;
    // The text of the page's <style> elements.
    std::string inline_css() const;

    void clean(const HiddenSelectors& hidden, ImportReport& report);

    // The text of the first heading (<h1>..<h6>), whitespace made single spaces.
    std::string first_heading() const;
    // The number of links (<a> elements) of the page.
    std::size_t link_count() const;
    // The whole text of the body, whitespace made single spaces.
    std::string text() const;
    // The page as XHTML (UTF-8).
    std::string xhtml() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillsong
