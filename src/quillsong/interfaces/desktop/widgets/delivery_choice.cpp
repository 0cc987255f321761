/*
 * Fills a drop-down box from one table of label and key pairs, reads the chosen key back from the
 * item data, and builds the loudness line of the run summary from a result.
 */
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"

#include "quillsong/application/services/loudness_delivery.h"

namespace quillsong::desktop {

namespace {

struct Choice {
    const char* label;
    const char* key;
};

// The first row becomes the current item when an empty box is filled, so the order here sets the
// default.
constexpr Choice kTargets[] = {{"Studio level", "studio"},
                               {"ACX / Audible", "acx"},
                               {"Podcast", "podcast"},
                               {"Broadcast (EBU R128)", "broadcast"}};

}  // namespace

void fill_delivery_targets(QComboBox* combo) {
    for (const Choice& choice : kTargets) {
        combo->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.key));
    }
}

DeliveryChoice::DeliveryChoice(QWidget* parent) : QComboBox(parent) {
    setObjectName(QStringLiteral("DeliveryChoice"));
    setToolTip(QStringLiteral("Delivery: the loudness standard the final file is brought to"));
    fill_delivery_targets(this);
}

std::string DeliveryChoice::target() const {
    return currentData().toString().toStdString();
}

QString delivery_summary_line(const TTSResult& result) {
    if (!result.delivery.contains("delivery")) {
        return {};
    }
    // Empty words give an empty line, not a bare "Loudness: " prefix.
    const std::string words = loudness_in_words(result.delivery["delivery"]);
    return words.empty() ? QString() : QStringLiteral("Loudness: ") + QString::fromStdString(words);
}

}  // namespace quillsong::desktop
