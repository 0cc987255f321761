// The listening check's figures: how much a transcriber that mishears a few per cent of the
// letters moves the comparison of a take that said its text, and whether the takes that did not
// (a word read as another, half of the text, the text twice) are told apart from it.
//
//   bench_listening [--seeds N] [--share S] [--root DIR]     (run from the checkout, or give DIR)
//
// Chunks: the Khmer lesson texts of the repository's Khmer corpus (tests/text/data/khmer_corpus,
// read from DIR, the current folder by default) and generated English sentences, cut at sentence
// ends into chunks of 250 to 650 characters as a run cuts them. Each chunk is compared N times with
// a transcript misheard at S (0.03 by default, fake_mishear with another seed each time), and once
// each with its misread, half and doubled forms (fake_misread, the fake's skip_text and
// repeat_text).
//
// Figures (JSON, last line), per script ("khmer", "english"):
//   chunks, comparisons
//   mishear_error_max, mishear_error_p99     the character error rate of misheard transcripts
//   mishear_span_errors_max                  the most character errors in one span
//   mishear_failed                           misheard comparisons that failed (false re-takes)
//   misread_caught, skip_caught, repeat_caught   how many of the chunks' faults were caught
//   misread_error_min                        the smallest error rate of a misread transcript
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillsong/application/services/listening_check.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace {

using namespace quillsong;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sentences ended by one of `ends` (kept), then packed into chunks of up to 650 characters.
std::vector<std::string> chunks_of(const std::string& text, const std::string& ends) {
    std::vector<std::string> sentences;
    std::string current;
    for (const char32_t c : utf8::decode(text)) {
        current += utf8::encode(c);
        if (ends.find(utf8::encode(c)) != std::string::npos) {
            if (!utf8::trim(current).empty()) {
                sentences.push_back(utf8::trim(current));
            }
            current.clear();
        }
    }
    if (!utf8::trim(current).empty()) {
        sentences.push_back(utf8::trim(current));
    }
    std::vector<std::string> chunks;
    std::string chunk;
    for (const std::string& sentence : sentences) {
        if (!chunk.empty() && utf8::length(chunk) + utf8::length(sentence) > 650) {
            chunks.push_back(chunk);
            chunk.clear();
        }
        if (!chunk.empty()) {
            chunk.push_back(' ');
        }
        chunk.append(sentence);
    }
    if (utf8::length(chunk) >= 250 || chunks.empty()) {
        chunks.push_back(chunk);
    }
    return chunks;
}

std::string english_text() {
    const char* const words[] = {"river",   "mountain", "teacher", "lesson",  "garden",
                                 "morning", "village",  "window",  "summer",  "letter",
                                 "harbor",  "lantern",  "journey", "market",  "bridge",
                                 "forest",  "meadow",   "station", "kitchen", "library"};
    unsigned seed = 7u;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    std::ostringstream out;
    for (int s = 0; s < 120; ++s) {
        out << "The " << words[next() % 20] << " near the " << words[next() % 20]
            << " was quiet, and the " << words[next() % 20] << " waited for the "
            << words[next() % 20] << " until " << (next() % 12 + 1) << " o'clock. ";
    }
    return out.str();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

Json measure(const std::vector<std::string>& chunks, int seeds, double share) {
    std::vector<double> errors;
    int span_errors_max = 0;
    int failed = 0;
    int misread_caught = 0;
    int skip_caught = 0;
    int repeat_caught = 0;
    double misread_error_min = 1.0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::string& text = chunks[c];
        for (int s = 1; s <= seeds; ++s) {
            const ListenVerdict v =
                compare_heard(text, fakes::fake_mishear(text, 1000u * c + s, share));
            errors.push_back(v.error_rate);
            for (const HeardSpan& span : v.spans) {
                span_errors_max = std::max(span_errors_max, span.char_errors);
            }
            failed += v.passed() ? 0 : 1;
        }
        const ListenVerdict misread = compare_heard(text, fakes::fake_misread(text));
        misread_caught += misread.passed() ? 0 : 1;
        misread_error_min = std::min(misread_error_min, misread.error_rate);
        skip_caught +=
            compare_heard(text, utf8::left(text, utf8::length(text) / 2)).passed() ? 0 : 1;
        repeat_caught += compare_heard(text, text + " " + text).passed() ? 0 : 1;
    }
    Json out = Json::object();
    out["chunks"] = chunks.size();
    out["comparisons"] = errors.size();
    out["mishear_error_max"] = percentile(errors, 1.0);
    out["mishear_error_p99"] = percentile(errors, 0.99);
    out["mishear_span_errors_max"] = span_errors_max;
    out["mishear_failed"] = failed;
    out["misread_caught"] = misread_caught;
    out["misread_error_min"] = misread_error_min;
    out["skip_caught"] = skip_caught;
    out["repeat_caught"] = repeat_caught;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int seeds = 50;
    double share = 0.03;
    fs::path root = ".";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seeds") {
            seeds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--share") {
            share = std::atof(argv[i + 1]);
        } else if (arg == "--root") {
            root = argv[i + 1];
        }
    }
    const fs::path corpus = root / "tests" / "text" / "data" / "khmer_corpus";
    std::string khmer;
    for (const char* name : {"07_paragraphs.txt", "08_long_lesson.txt", "09_unbroken_run.txt",
                             "04_punctuation.txt", "02_digits_and_money.txt"}) {
        khmer += read_file(corpus / name) + "\n";
    }
    Json figures = Json::object();
    figures["share"] = share;
    figures["seeds"] = seeds;
    figures["khmer"] = measure(chunks_of(khmer, "\u17d4\u17d5?!\n"), seeds, share);
    figures["english"] = measure(chunks_of(english_text(), ".?!"), seeds, share);
    for (const char* script : {"khmer", "english"}) {
        const Json& f = figures[script];
        std::printf(
            "%-8s chunks %3d | mishear error max %.4f p99 %.4f, span errors max %d, failed %d/%d"
            " | caught: misread %d, skip %d, repeat %d (misread error min %.4f)\n",
            script, f["chunks"].get<int>(), f["mishear_error_max"].get<double>(),
            f["mishear_error_p99"].get<double>(), f["mishear_span_errors_max"].get<int>(),
            f["mishear_failed"].get<int>(), f["comparisons"].get<int>(),
            f["misread_caught"].get<int>(), f["skip_caught"].get<int>(),
            f["repeat_caught"].get<int>(), f["misread_error_min"].get<double>());
    }
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}
