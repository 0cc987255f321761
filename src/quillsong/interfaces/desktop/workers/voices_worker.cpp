#include "quillsong/interfaces/desktop/workers/voices_worker.h"

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"

#include <algorithm>
#include <exception>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

std::vector<ListedDesignedVoice> merge_designed_voices(
    const std::vector<ListedDesignedVoice>& stored, const std::vector<ListedDesignedVoice>& api) {
    std::vector<ListedDesignedVoice> out = stored;
    for (const ListedDesignedVoice& voice : api) {
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&voice](const auto& seen) { return seen.id == voice.id; });
        if (!known) {
            out.push_back(voice);
        }
    }
    return out;
}

VoicesWorker::VoicesWorker(VoiceListParams /*params*/) {
    qRegisterMetaType<QList<ListedDesignedVoice>>();
}

void VoicesWorker::run() {
    std::vector<ListedDesignedVoice> stored;
    QString offline_reason;
    try {
        for (const DesignedVoice& voice : DesignedVoiceStore().list()) {
            stored.push_back({qtext(voice.id), qtext(voice.name), qtext(voice.gender),
                              qtext(voice.description)});
        }
    } catch (const std::exception& error) {
        offline_reason = QStringLiteral("the designed voices file could not be read: ") +
                         qtext(error_text(error));
    }
    std::vector<ListedDesignedVoice> from_api;
    try {
        const GeminiVoicesClient client(config::settings().require_api_key());
        for (const GeminiVoice& voice :
             client.list({.type = "prompted"}, [this] { return stopped_.load(); })) {
            if (!voice.custom()) {
                continue;
            }
            from_api.push_back({qtext(voice.id),
                                qtext(voice.display_name.empty() ? voice.id : voice.display_name),
                                qtext(voice.gender), qtext(voice.description)});
        }
    } catch (const std::exception& error) {
        if (offline_reason.isEmpty()) {
            offline_reason = qtext(error_text(error));
        }
    }
    const std::vector<ListedDesignedVoice> merged = merge_designed_voices(stored, from_api);
    emit finished(QList<ListedDesignedVoice>(merged.begin(), merged.end()), offline_reason);
}

}  // namespace quillsong::desktop
