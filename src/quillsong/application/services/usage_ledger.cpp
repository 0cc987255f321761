/*
 * Keeps token counts per pair of model and kind, and works out every cost from them on demand, so
 * no running dollar total is stored that could drift from the counts. A request goes through
 * reserve, then record, then the end of its Reservation. While both its hold and its recorded
 * usage count, the sum errs towards refusing the next request; releasing first would leave a
 * moment when neither counts. One non-recursive mutex guards the lines and the reserved sum. The
 * document from to_json feeds both restore and the text summary.
 */
#include "quillsong/application/services/usage_ledger.h"

#include <cmath>
#include <cstdio>
#include <set>

namespace quillsong {

namespace {

// Half a millionth rounds away from zero: 0.01234567 becomes 12345.67, then 12346, then 0.012346.
double round6(double value) {
    return std::round(value * 1e6) / 1e6;
}

// How a kind reads in the summary, singular and plural.
std::pair<const char*, const char*> kind_words(const std::string& kind) {
    if (kind == "first_take")
        return {"first take", "first takes"};
    if (kind == "repair")
        return {"repair", "repairs"};
    if (kind == "consistency_retake")
        return {"consistency re-take", "consistency re-takes"};
    if (kind == "transcription")
        return {"transcription", "transcriptions"};
    if (kind == "rewrite")
        return {"rewrite", "rewrites"};
    if (kind == "video_prompts")
        return {"video prompt", "video prompts"};
    if (kind == "adaptation")
        return {"adaptation", "adaptations"};
    if (kind == "batch_first_take")
        return {"first take from a batch job", "first takes from a batch job"};
    // A kind without an entry above still gets its count in the summary, as in "3 other".
    return {"other", "other"};
}

// Rounding happens here, on finished sums, so the rounded parts of a document may differ from its
// rounded total in the last decimal.
Json figures(const TokenUsage& usage, double cost) {
    Json out = usage.to_json();
    out["cost_usd"] = round6(cost);
    return out;
}

}  // namespace

std::string grouped_count(long long value) {
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains. For 48210 that is at i = 2,
        // with 3 digits left, giving "48,210"; the i > 0 test keeps 123456 from starting with a
        // comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

std::string usd_text(double usd) {
    char text[48];
    // Zero takes the two-decimal form and reads "$0.00"; 0.0123 reads "$0.0123".
    std::snprintf(text, sizeof text, usd > 0.0 && usd < 1.0 ? "$%.4f" : "$%.2f", usd);
    return text;
}

// A cap of zero, below zero or NaN is stored as 0, which the other methods read as no cap.
UsageLedger::UsageLedger(presets::models::PriceTable prices, double max_cost_usd)
    : prices_(std::move(prices)), max_cost_usd_(max_cost_usd > 0.0 ? max_cost_usd : 0.0) {}

// Emptying the source leaves one owner per hold, so the amount is given back once. The ledger is
// held by plain pointer and must outlive its reservations.
UsageLedger::Reservation::Reservation(Reservation&& other) noexcept
    : ledger_(other.ledger_), usd_(other.usd_) {
    other.ledger_ = nullptr;
}

UsageLedger::Reservation& UsageLedger::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The hold being replaced is given back first; overwriting it would leave its amount
        // reserved for the rest of the ledger's life.
        if (ledger_ != nullptr) {
            ledger_->release(usd_);
        }
        ledger_ = other.ledger_;
        usd_ = other.usd_;
        other.ledger_ = nullptr;
    }
    return *this;
}

UsageLedger::Reservation::~Reservation() {
    if (ledger_ != nullptr) {
        ledger_->release(usd_);
    }
}

void UsageLedger::record(UsageKind kind, const std::string& model, const TokenUsage& usage) {
    // An empty usage would otherwise create a line of zeros, and its model would show up in the
    // document.
    if (usage == TokenUsage{}) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_[{model, kind}] += usage;
}

// Adds to what is already recorded, so restoring the same document twice counts it twice. The
// mutex is not taken here because record locks it for each line, and holding it across that call
// would deadlock.
void UsageLedger::restore(const Json& document) {
    if (!document.is_object() || !document.contains("lines") || !document["lines"].is_array()) {
        return;
    }
    for (const Json& line : document["lines"]) {
        if (!line.is_object() || !line.value("model", Json()).is_string() ||
            !line.value("kind", Json()).is_string()) {
            continue;
        }
        const auto kind = try_from_text<UsageKind>(line["kind"].get<std::string>());
        if (kind) {
            record(*kind, line["model"].get<std::string>(), TokenUsage::from_json(line));
        }
    }
}

UsageLedger::Reservation UsageLedger::reserve(double estimate_usd) {
    const double usd = estimate_usd > 0.0 ? estimate_usd : 0.0;
    // The check and the addition to the reserved sum share one lock; otherwise two threads could
    // both pass against the same remaining amount.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (max_cost_usd_ > 0.0) {
        const double spent = cost_locked();
        // Landing exactly on the cap is allowed. With a cap of 1.00, 0.90 spent and 0.06 reserved,
        // a request of 0.03 passes at 0.99 and one of 0.05 is refused at 1.01. The throw comes
        // before the reserved sum changes, so a refusal leaves nothing to release.
        if (spent + reserved_usd_ + usd > max_cost_usd_) {
            throw CostLimitError(
                "The run stopped before a request that would take its cost past MAX_COST_USD (" +
                usd_text(max_cost_usd_) + "): it has cost about " + usd_text(spent) + " so far" +
                (reserved_usd_ > 0.0
                     ? ", the requests in flight about " + usd_text(reserved_usd_) + ","
                     : std::string()) +
                " and the next request would cost about " + usd_text(usd) + ".");
        }
    }
    reserved_usd_ += usd;
    return Reservation(this, usd);
}

void UsageLedger::release(double usd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Adding and subtracting doubles can leave a tiny negative remainder, which the floor at zero
    // removes.
    reserved_usd_ = std::max(0.0, reserved_usd_ - usd);
}

// Needs no lock, as the price table is not changed after construction. A model without a price
// costs 0 and so does not use up the cap.
double UsageLedger::cost_of(const std::string& model, const TokenUsage& usage) const {
    const presets::models::ModelPrice* price = prices_.find(model);
    return price != nullptr ? presets::models::cost_usd(*price, usage) : 0.0;
}

double UsageLedger::line_cost(const std::string& model, UsageKind kind,
                              const TokenUsage& usage) const {
    const double cost = cost_of(model, usage);
    return kind == UsageKind::BATCH_FIRST_TAKE ? cost * presets::models::kBatchPriceShare : cost;
}

// The caller must hold the mutex. Restored lines are priced like new ones, from this ledger's own
// table, not from the cost in the old document.
double UsageLedger::cost_locked() const {
    double total = 0.0;
    for (const auto& [key, usage] : lines_) {
        total += line_cost(key.first, key.second, usage);
    }
    return total;
}

TokenUsage UsageLedger::total() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    TokenUsage sum;
    for (const auto& [key, usage] : lines_) {
        sum += usage;
    }
    return sum;
}

double UsageLedger::cost_usd() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cost_locked();
}

// One lock covers the whole build, so totals, groups and lines describe the same moment. That is
// why it calls cost_locked; cost_usd would try to lock again.
Json UsageLedger::to_json() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    TokenUsage sum;
    std::map<UsageKind, std::pair<TokenUsage, double>> kinds;
    std::map<std::string, std::pair<TokenUsage, double>> models;
    std::set<std::string> unpriced;
    Json lines = Json::array();
    for (const auto& [key, usage] : lines_) {
        const double cost = line_cost(key.first, key.second, usage);
        sum += usage;
        kinds[key.second].first += usage;
        kinds[key.second].second += cost;
        models[key.first].first += usage;
        models[key.first].second += cost;
        if (prices_.find(key.first) == nullptr) {
            unpriced.insert(key.first);
        }
        // The model and kind written beside the usage are what restore needs to rebuild the line's
        // key.
        Json line = Json{{"model", key.first}, {"kind", to_text(key.second)}};
        line.update(usage.to_json());
        lines.push_back(std::move(line));
    }
    Json out = figures(sum, cost_locked());
    out["by_kind"] = Json::object();
    for (const auto& [kind, entry] : kinds) {
        out["by_kind"][to_text(kind)] = figures(entry.first, entry.second);
    }
    out["by_model"] = Json::object();
    for (const auto& [model, entry] : models) {
        out["by_model"][model] = figures(entry.first, entry.second);
    }
    out["unpriced_models"] = Json(std::vector<std::string>(unpriced.begin(), unpriced.end()));
    out["prices"] = Json{{"date", prices_.date}, {"source", prices_.source}};
    if (max_cost_usd_ > 0.0) {
        out["max_cost_usd"] = max_cost_usd_;
    }
    out["lines"] = std::move(lines);
    return out;
}

std::string UsageLedger::summary() const {
    return usage_summary(to_json());
}

std::string usage_summary(const Json& document) {
    if (!document.is_object() || document.value("requests", 0LL) <= 0) {
        return {};
    }
    const long long requests = document.value("requests", 0LL);
    std::string kinds;
    if (document.contains("by_kind") && document["by_kind"].is_object()) {
        for (const auto& [kind, entry] : document["by_kind"].items()) {
            const long long count = entry.value("requests", 0LL);
            const auto [one, many] = kind_words(kind);
            kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " +
                     (count == 1 ? one : many);
        }
    }
    std::string out = std::to_string(requests) + (requests == 1 ? " request" : " requests");
    if (!kinds.empty()) {
        out += " (" + kinds + ")";
    }
    out += ", " + grouped_count(document.value("total_tokens", 0LL)) + " tokens";
    if (const long long audio = document.value("audio_tokens", 0LL); audio > 0) {
        out += " (" + grouped_count(audio) + " audio)";
    }
    out += ", about " + usd_text(document.value("cost_usd", 0.0));
    return out;
}

}  // namespace quillsong
