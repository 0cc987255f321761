// What a run will cost, in the narration panel: the estimate beside Run (the first takes of the
// editor's text with the panel's choices, priced by the settings' price table, computed off the
// user-interface thread a moment after the last change), and the question before a run whose
// estimate is above CONFIRM_COST_USD.

#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <cstdio>

namespace quillsong::desktop {

namespace {

// Wait after the last change, in milliseconds, before an estimate is computed.
constexpr int kEstimateDelayMs = 700;

// "h:mm:ss" of speech.
QString speech_text(double seconds) {
    // Rounds to whole seconds and lifts negative values to 0. For 3725.4 the total is 3725: 3725 /
    // 3600 gives 1 hour, 62 % 60 gives 2 minutes and 3725 % 60 gives 5 seconds, so the text is
    // "1:02:05".
    const long long total = std::max(0LL, std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                  total % 60);
    return QString::fromLatin1(text);
}

// What an estimate and its request are known by: the request's text and choices.
std::string estimate_key(const RunPreparationRequest& request) {
    // The separator keeps neighbouring fields apart: without it, "ab" with "c" and "a" with "bc"
    // would give the same key. A new field in _preparation_request that can change the price must
    // be added here too, or an old estimate would be taken for the new choices.
    std::string key = request.text + '\x1f' + request.voice + '\x1f' + request.pacing + '\x1f' +
                      request.profile + '\x1f' + request.language + '\x1f' +
                      request.pronunciation.value_or("") + '\x1f' + request.model;
    for (const auto& [term, spoken] : request.say) {
        key += '\x1f' + term + '=' + spoken;
    }
    // The hash keeps the remembered key short even when the text is a whole book.
    return sha256_hex(key);
}

}  // namespace

// Both the estimate and the question before a run build their request here, so equal text and
// choices give equal keys and the question can reuse the estimate. It reads widgets, so it must be
// called on the user-interface thread.
RunPreparationRequest Quillsong::_preparation_request(const QString& text) const {
    RunPreparationRequest request;
    request.text = text.toStdString();
    request.voice = choice_key(voice_combo);
    request.pacing = choice_key(pacing_combo);
    request.profile = choice_key(profile_combo);
    request.language = choice_key(lang_combo);
    // "(default)" is the combo's entry for no choice and is passed on as an empty optional, not as
    // a name.
    if (std::string pronunciation = choice_key(pron_combo); pronunciation != "(default)") {
        request.pronunciation = std::move(pronunciation);
    } else {
        request.pronunciation.reset();
    }
    request.model = _selected_speech_model().value_or("");
    request.say = pronunciation_list;
    return request;
}

void Quillsong::_connect_cost_estimate() {
    estimate_timer = new QTimer(this);
    estimate_timer->setSingleShot(true);
    estimate_timer->setInterval(kEstimateDelayMs);
    connect(estimate_timer, &QTimer::timeout, this, &Quillsong::_refresh_cost_estimate);
    // Each change starts the single-shot timer again, so three keystrokes 200 ms apart lead to one
    // refresh, 700 ms after the third. qOverload picks the start() without an interval argument.
    connect(text_area, &QTextEdit::textChanged, estimate_timer, qOverload<>(&QTimer::start));
    for (QComboBox* box :
         {voice_combo, pacing_combo, profile_combo, lang_combo, pron_combo, tts_model_combo}) {
        if (box != nullptr) {
            connect(box, &QComboBox::currentIndexChanged, estimate_timer,
                    qOverload<>(&QTimer::start));
        }
    }
    // Gives the text and choices present at startup an estimate without waiting for a change.
    estimate_timer->start();
}

void Quillsong::_show_cost_estimate(const Json& estimate) {
    // A null estimate, from an empty text or a refused one, fails is_object and clears the label
    // and its tooltip, so no old price stays beside Run.
    if (!estimate.is_object() || estimate.value("requests", 0LL) <= 0) {
        cost_estimate->clear();
        cost_estimate->setToolTip(QString());
        return;
    }
    const QString price =
        estimate.value("priced", false)
            ? QStringLiteral("about ") +
                  QString::fromStdString(usd_text(estimate.value("cost_usd", 0.0)))
            : QStringLiteral("no price for ") +
                  QString::fromStdString(estimate.value("model", std::string()));
    const long long requests = estimate.value("requests", 0LL);
    cost_estimate->setText(
        QStringLiteral("Estimate: %1 \u00b7 %2 %3 \u00b7 %4 of speech")
            .arg(price)
            .arg(requests)
            .arg(requests == 1 ? QStringLiteral("request") : QStringLiteral("requests"))
            .arg(speech_text(estimate.value("audio_seconds", 0.0))));
    const Json listening = estimate.value("listening", Json::object());
    // Without a listening part in the estimate, the clause about transcriptions is left out of the
    // tooltip.
    const QString heard =
        listening.empty()
            ? QString()
            : QStringLiteral(", and %1 transcriptions by %2 for the listening check")
                  .arg(listening.value("transcriptions", 0LL))
                  .arg(QString::fromStdString(listening.value("model", std::string())));
    cost_estimate->setToolTip(
        QStringLiteral("%1 audio tokens and %2 prompt tokens for the first takes%3, at the "
                       "prices of %4 (quillsong-cli models lists them). Repairs and voice "
                       "corrections add to it; the rewrite workflow adds its text request. An "
                       "estimate: Google bills what it bills.")
            .arg(estimate.value("audio_tokens", 0LL))
            .arg(estimate.value("prompt_tokens", 0LL))
            .arg(heard)
            .arg(QString::fromStdString(estimate.value("prices_date", std::string()))));
}

void Quillsong::_refresh_cost_estimate() {
    const QString text = text_area->toPlainText().trimmed();
    if (text.isEmpty()) {
        // An empty key matches no hash, so typing the same text again after clearing the editor
        // computes its estimate anew.
        last_estimate_key.clear();
        last_estimate = Json(nullptr);
        _show_cost_estimate(Json(nullptr));
        return;
    }
    const RunPreparationRequest request = _preparation_request(text);
    const std::string key = estimate_key(request);
    if (key == last_estimate_key) {
        return;
    }
    // The dry run reads no network and writes nothing, but a book takes a moment: off this thread.
    QPointer<Quillsong> self(this);
    // The request was built beforehand and is copied into the task, so the pool thread touches no
    // widget. The window may close while the task runs, which is why it holds a QPointer instead
    // of this.
    QThreadPool::globalInstance()->start([self, request, key] {
        Json estimate = nullptr;
        try {
            estimate = prepare_run(request, config::settings())["estimate"];
        } catch (const std::exception&) {
            // A text the run would refuse has no estimate; Run says why.
        }
        // Queued to the application object, so the inner function runs on the main thread. The
        // window is destroyed on that thread too, so it cannot vanish between the check of self
        // and its use.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, estimate, key] {
                if (!self) {
                    return;
                }
                // Key and estimate are stored together, as _confirm_run_cost trusts the estimate
                // when the key matches. After a refused text the estimate is null, and the same
                // key keeps the timer from trying that text again.
                self->last_estimate_key = key;
                self->last_estimate = estimate;
                self->_show_cost_estimate(estimate);
            },
            Qt::QueuedConnection);
    });
}

// Returns true when the run may start, whether no question was needed or the user said yes.
bool Quillsong::_confirm_run_cost(const QString& text) {
    const RunPreparationRequest request = _preparation_request(text);
    const std::string key = estimate_key(request);
    // The remembered estimate counts only for exactly this text and these choices. If the run
    // starts before the timer has delivered one, or the last one was null, it is computed here on
    // the calling thread, so that the cost check is not skipped.
    Json estimate = key == last_estimate_key ? last_estimate : Json(nullptr);
    if (!estimate.is_object()) {
        try {
            estimate = prepare_run(request, config::settings())["estimate"];
        } catch (const std::exception&) {
            return true;  // the run itself reports what is wrong with its text
        }
    }
    const double cost = estimate.value("cost_usd", 0.0);
    const double threshold = config::settings().confirm_cost_usd;
    // A model without a price cannot be compared, so it starts without a question. A cost equal to
    // the threshold does too: at a threshold of 2.00, a cost of 2.00 passes and 2.01 asks.
    if (!estimate.value("priced", false) || cost <= threshold) {
        return true;
    }
    return ask_yes_no(
        this, QStringLiteral("Start this run?"),
        QStringLiteral("This run is estimated to cost about %1: %2 requests for %3 of speech at "
                       "the prices of %4, more than CONFIRM_COST_USD (%5). Repairs can add to "
                       "it.\n\nStart the run?")
            .arg(QString::fromStdString(usd_text(cost)))
            .arg(estimate.value("requests", 0LL))
            .arg(speech_text(estimate.value("audio_seconds", 0.0)))
            .arg(QString::fromStdString(estimate.value("prices_date", std::string())))
            .arg(QString::fromStdString(usd_text(threshold))));
}

}  // namespace quillsong::desktop
