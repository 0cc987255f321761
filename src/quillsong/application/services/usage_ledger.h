#pragma once

// UsageLedger: what one run's requests to Gemini models used and what that cost. Every request's
// usage (its answer's usageMetadata) is recorded with its model and its kind (first take, repair,
// consistency re-take, transcription, rewrite, video prompts, adaptation) and summed by model, by
// kind and in all; the price of each model's tokens comes from the run's price table. The figures
// are an estimate: Google bills what it bills.
//
// It also keeps the run within MAX_COST_USD: before a request the caller reserves the request's
// estimated cost; a reservation that would take the cost spent plus the reservations still out
// past the cap is refused with CostLimitError, so requests in flight at once cannot pass it
// together. A resumed run starts from what the run cost before (`restore`).
//
//   UsageLedger ledger(price_table_for(settings), settings.max_cost_usd);
//   {
//       UsageLedger::Reservation hold = ledger.reserve(0.004);   // may throw CostLimitError
//       SpeechTake take = provider.synthesize(request, probe);
//       ledger.record(UsageKind::FIRST_TAKE, "gemini-3.8-flash-tts", take.usage);
//   }                                                             // the reservation ends
//   Json doc = ledger.to_json();                                  // trace, run.json, result
//
// Threads: every member may be called from any thread at once (one mutex).

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/token_usage.h"
#include "quillsong/presets/model_prices.h"

namespace quillsong {

// A request was not sent because it would take the run past MAX_COST_USD. A RuntimeError: the
// run ends as failed, its chunks kept, resumable.
class CostLimitError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

// "$0.0123" below a dollar, "$12.40" from one on: dollars with enough digits to be seen.
std::string usd_text(double usd);
// 48210 -> "48,210".
std::string grouped_count(long long value);

class UsageLedger {
  public:
    explicit UsageLedger(presets::models::PriceTable prices = presets::models::compiled_prices(),
                         double max_cost_usd = 0.0);
    UsageLedger(const UsageLedger&) = delete;
    UsageLedger& operator=(const UsageLedger&) = delete;

    // Holds part of the cap for a request in flight; released when destroyed.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

      private:
        friend class UsageLedger;
        Reservation(UsageLedger* ledger, double usd) : ledger_(ledger), usd_(usd) {}
        UsageLedger* ledger_ = nullptr;
        double usd_ = 0.0;
    };

    // Adds one request's (or several requests') usage.
    void record(UsageKind kind, const std::string& model, const TokenUsage& usage);

    // Adds what an earlier session of the same run recorded (the "lines" of a to_json document);
    // anything unreadable in it is skipped.
    void restore(const Json& document);

    // Reserves `estimate_usd` for a request about to be sent. Throws CostLimitError (message
    // below) when a cap is set and the cost so far, the reservations out and this one together
    // pass it: "The run stopped before a request that would take its cost past MAX_COST_USD
    // ($1.00): it has cost about $0.9700 so far[, the requests in flight about $0.0200,] and the
    // next request would cost about $0.0500."
    Reservation reserve(double estimate_usd);

    double max_cost_usd() const { return max_cost_usd_; }
    TokenUsage total() const;
    double cost_usd() const;
    // The price of `usage` on `model` (0 for a model without a price).
    double cost_of(const std::string& model, const TokenUsage& usage) const;
    const presets::models::PriceTable& prices() const { return prices_; }

    // {"requests", "prompt_tokens", "audio_prompt_tokens", "output_tokens", "audio_tokens",
    //  "thoughts_tokens", "total_tokens", "cost_usd" (6 decimals), "by_kind" and "by_model" (each
    //  key: the same figures with "cost_usd"), "unpriced_models" (models without a price: their
    //  cost counts 0), "prices" ({"date", "source"}), "max_cost_usd" (when a cap is set), "lines"
    //  (one object per model and kind: "model", "kind" and the usage, for a resume)}.
    Json to_json() const;

    // One line for people: "12 requests (10 first takes, 2 repairs), 48,210 tokens (45,100
    // audio), about $0.82".
    std::string summary() const;

  private:
    void release(double usd);
    double cost_locked() const;
    // What a line of the ledger cost: a batch job's answers at the batch price.
    double line_cost(const std::string& model, UsageKind kind, const TokenUsage& usage) const;

    presets::models::PriceTable prices_;
    double max_cost_usd_ = 0.0;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, UsageKind>, TokenUsage> lines_;
    double reserved_usd_ = 0.0;
};

// The summary line of a ledger document (to_json), as UsageLedger::summary gives it; empty for a
// document without requests.
std::string usage_summary(const Json& document);

}  // namespace quillsong
