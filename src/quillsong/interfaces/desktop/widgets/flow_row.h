#pragma once

// A row of controls that wraps: items stand side by side while the row is wide enough and go on
// to the next line when it is not, so a narrow column never needs sideways scrolling. Its
// minimum width is its widest item's; its height follows its width (height for width). Spacers
// (addStretch) take no room. Items keep their order; each line is left-aligned.
//
//   auto* row = new FlowRow;
//   row->addWidget(btn_run);
//   row->addWidget(delivery_choice);
//   layout->addLayout(row);
//
// User-interface thread only.

#include <QLayout>
#include <QList>

#include <initializer_list>

namespace quillsong::desktop {

class FlowRow : public QLayout {
  public:
    explicit FlowRow(QWidget* parent = nullptr);
    ~FlowRow() override;

    void addItem(QLayoutItem* item) override;
    // A spacer (addStretch of a box row): nothing in a flow.
    void addStretch() {}
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Lays the items out in `rect` (only measures when `apply` is false); the height used.
    int arrange(const QRect& rect, bool apply) const;
    int gap() const;

    QList<QLayoutItem*> items_;
};

// Widgets that wrap as one (a label and its control): side by side in a box of their own.
QWidget* kept_together(std::initializer_list<QWidget*> widgets, QWidget* parent);

}  // namespace quillsong::desktop
