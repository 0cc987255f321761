#pragma once

#include <QSize>
#include <QWidget>

#include <vector>

class QMouseEvent;
class QPaintEvent;

namespace quillsong::desktop {

// The waveform overview, drawn one column per pixel with the played part in the accent colour.
class WaveformView : public QWidget {
    Q_OBJECT

  public:
    explicit WaveformView(QWidget* parent = nullptr);
    void set_peaks(std::vector<float> peaks);
    void set_progress(double fraction);  // 0 to 1
    const std::vector<float>& peaks() const { return peaks_; }
    QSize sizeHint() const override;

  signals:
    void seek_requested(double fraction);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::vector<float> peaks_;
    double progress_ = 0.0;
};

}  // namespace quillsong::desktop
