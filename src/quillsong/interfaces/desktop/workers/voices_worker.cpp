/*
 * Lists the user's designed voices and designs new ones, each in a worker of its own. The listing
 * reads the local store, then the Voices API, and merges the two; an error from either becomes a
 * reason text, so the list is still sent with what could be read. The design worker instead ends
 * in failed() on an error. Both hand the client a callback that reads stopped_, so a cancel takes
 * effect when the client next asks.
 */
#include "quillsong/interfaces/desktop/workers/voices_worker.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"

#include <algorithm>
#include <filesystem>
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
        // The search covers the growing result, not just the stored voices, so an id repeated
        // within the API's answer is dropped too: stored a, b with API b, c, c gives a, b, c. For
        // a shared id the stored entry's name and description win.
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&voice](const auto& seen) { return seen.id == voice.id; });
        if (!known) {
            out.push_back(voice);
        }
    }
    return out;
}

VoicesWorker::VoicesWorker(VoiceListParams /*params*/) {
    // Queued delivery of finished() to another thread copies its arguments, which needs the list
    // type registered first.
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
        // An unreadable store does not end the run; the API is still asked below.
        offline_reason = QStringLiteral("the designed voices file could not be read: ") +
                         qtext(error_text(error));
    }
    std::vector<ListedDesignedVoice> from_api;
    try {
        // The key is fetched inside the try, so a missing one ends as a reason text beside the
        // stored voices.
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
        // One reason is sent, and a store error noted earlier takes precedence.
        if (offline_reason.isEmpty()) {
            offline_reason = qtext(error_text(error));
        }
    }
    const std::vector<ListedDesignedVoice> merged = merge_designed_voices(stored, from_api);
    emit finished(QList<ListedDesignedVoice>(merged.begin(), merged.end()), offline_reason);
}

VoiceDesignWorker::VoiceDesignWorker(VoiceDesignParams params) : params_(std::move(params)) {}

void VoiceDesignWorker::run() {
    try {
        const GeminiVoicesClient client(config::settings().require_api_key());
        const GeminiVoice made = client.design({.display_name = params_.name,
                                                .description = params_.description,
                                                .model = params_.model,
                                                .gender = params_.gender,
                                                .language_code = params_.language_code},
                                               [this] { return stopped_.load(); });
        std::string sample;
        if (!made.sample_audio.empty()) {
            const DesignedVoiceStore store;
            const std::filesystem::path path = store.sample_path_of(made.id);
            // The folder may not exist before the first sample, and the write needs it in place.
            std::filesystem::create_directories(path.parent_path());
            write_file_atomic(path, made.sample_audio);
            sample = path.string();
        }
        // What the API leaves empty in its answer is filled with the requested name and model.
        emit finished(qtext(made.id),
                      qtext(made.display_name.empty() ? params_.name : made.display_name),
                      qtext(made.model.empty() ? params_.model : made.model),
                      qtext(made.expire_time), qtext(sample));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

}  // namespace quillsong::desktop
