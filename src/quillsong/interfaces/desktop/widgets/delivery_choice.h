#pragma once

// The "Delivery" choice next to Run (which loudness standard a run's final is brought to) and the
// loudness line of the run summary. User-interface thread only.

#include <QComboBox>
#include <QString>

#include <string>

#include "quillsong/domain/value_objects/tts_result.h"

namespace quillsong::desktop {

// "Studio level", "ACX / Audible", "Podcast", "Broadcast (EBU R128)"; object name
// "DeliveryChoice"; studio first and chosen.
class DeliveryChoice : public QComboBox {
    Q_OBJECT
  public:
    explicit DeliveryChoice(QWidget* parent = nullptr);
    std::string target() const;  // "studio", "acx", "podcast", "broadcast"
};

// Adds the four standards (label, key as item data) to `combo`.
void fill_delivery_targets(QComboBox* combo);

// "Loudness: −19.1 LUFS, peaks −3.2 dBFS: meets ACX" for a result with a delivery; empty
// otherwise.
QString delivery_summary_line(const TTSResult& result);

}  // namespace quillsong::desktop
