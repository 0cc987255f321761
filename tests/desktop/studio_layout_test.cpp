// The main window's layout holds: a long status message neither widens the window nor raises its
// minimum width; the status line shows it cut, with the whole text as its tooltip. The window
// fits a laptop's screen: at 1366 x 768 and 1024 x 700 every control of the three columns can be
// reached (scrolled to) and none is cut; the columns' widths are the user's and are kept.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/widgets/combo_elider.h"
#include "quillsong/interfaces/desktop/widgets/status_line.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QAbstractItemView>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QScrollBar>
#include <QSplitter>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::ScopedHome;
using testing::wait_until;

TEST(StudioLayout, LongStatusMessageDoesNotWidenTheWindow) {
    ScopedHome home;
    user_data::reset_data_root();
    Quillsong w;
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    QApplication::processEvents();
    const int width = w.width();
    const int minimum = w.minimumSizeHint().width();

    // An error text of 2,000 characters without a blank to wrap at, with a line break inside.
    const QString message = QStringLiteral("Error: ") + QString(1000, QLatin1Char('x')) +
                            QLatin1Char('\n') + QString(992, QLatin1Char('y'));
    ASSERT_EQ(message.size(), 2000);
    w.on_status(message);
    wait_until([] { return false; }, 100);  // layouts and paints run

    EXPECT_EQ(w.width(), width);
    EXPECT_EQ(w.minimumSizeHint().width(), minimum);
    EXPECT_LE(w.status_label->width(), width);
    EXPECT_EQ(w.status_label->text(), message);  // the handlers still read the whole text
    auto* line = qobject_cast<StatusLine*>(w.status_label);
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->shown_text().endsWith(QChar(0x2026)));
    EXPECT_FALSE(line->shown_text().contains(QLatin1Char('\n')));
    EXPECT_EQ(line->toolTip(), message);
    EXPECT_EQ(w.status_label->height(), w.status_label->sizeHint().height());

    // A short text stands whole, without a tooltip.
    w.on_status(QStringLiteral("Done."));
    wait_until([] { return false; }, 50);
    EXPECT_EQ(line->shown_text(), QStringLiteral("Done."));
    EXPECT_TRUE(line->toolTip().isEmpty());
    w.close();
}

// The window's size inside a screen of the given size, less a window manager's frame and panel.
struct ScreenCase {
    const char* name;
    int width;
    int height;
};

// The program's own font (Noto Sans Khmer, 12 points) and style sheet, as the studio starts with
// them; put back afterwards.
class StudioLook {
  public:
    StudioLook() : font_(QApplication::font()), sheet_(qApp->styleSheet()) {
        load_khmer_font(*qApp);
        load_stylesheet(*qApp);
    }
    ~StudioLook() {
        qApp->setStyleSheet(sheet_);
        QApplication::setFont(font_);
    }
    StudioLook(const StudioLook&) = delete;
    StudioLook& operator=(const StudioLook&) = delete;

  private:
    QFont font_;
    QString sheet_;
};

TEST(StudioLayout, EveryControlIsReachableAndWholeOnLaptopScreens) {
    ScopedHome home;
    user_data::reset_data_root();
    StudioLook look;
    {
        Quillsong w;
        EXPECT_LE(w.minimumSize().width(), 1000);
        EXPECT_LE(w.minimumSize().height(), 680);
    }
    for (const ScreenCase& screen :
         {ScreenCase{"default", 1300, 800}, ScreenCase{"1366x768", 1346, 728},
          ScreenCase{"1024x700", 1004, 660}}) {
        SCOPED_TRACE(screen.name);
        Quillsong w;
        w.resize(screen.width, screen.height);
        w._restore_column_widths();  // the first widths for this size, as at the start
        w.show();
        ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
        wait_until([] { return false; }, 100);
        EXPECT_EQ(w.width(), screen.width);
        EXPECT_EQ(w.height(), screen.height);
        EXPECT_EQ(testing::layout_faults(w.stack->widget(0)), QStringList());
        // On every laptop screen, 1024 x 700 too, the centre needs no sideways scrolling at the
        // columns' first widths: its rows wrap or stack instead.
        EXPECT_LE(w.center_scroll->widget()->width(), w.center_scroll->viewport()->width());
        EXPECT_FALSE(w.center_scroll->horizontalScrollBar()->isVisible());
        // The centre scrolls as a whole: its text, run row and output are inside one scroll area.
        EXPECT_TRUE(w.center_scroll->widget()->isAncestorOf(w.text_area));
        EXPECT_TRUE(w.center_scroll->widget()->isAncestorOf(w.btn_run));
        EXPECT_TRUE(w.center_scroll->widget()->isAncestorOf(w.output_info));
        w.close();
    }
    // The check sees a column that cannot scroll sideways: the centre without its bar is cut.
    Quillsong w;
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    w.resize(1004, 660);
    w.center_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    w.center_scroll->widget()->setMinimumWidth(900);
    wait_until([] { return false; }, 100);
    EXPECT_FALSE(testing::layout_faults(w.stack->widget(0)).isEmpty());
    // ... and two controls over each other.
    w.center_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    w.center_scroll->widget()->setMinimumWidth(0);
    auto* stray = new QPushButton(QStringLiteral("Stray"), w.btn_run->parentWidget());
    stray->setGeometry(w.btn_run->geometry());
    stray->show();
    wait_until([] { return false; }, 100);
    EXPECT_TRUE(testing::layout_faults(w.stack->widget(0))
                    .join(u'\n')
                    .contains(QStringLiteral("lies over")));
    w.close();
}

TEST(StudioLayout, ALongRunStatusWrapsInsteadOfWideningTheCentre) {
    ScopedHome home;
    user_data::reset_data_root();
    Quillsong w;
    w.resize(1346, 728);
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    // The panels the headline goes into are shown first (with a short text): their own width
    // is not the headline's.
    w.chunk_list->title->setText(QStringLiteral("Done."));
    w.chunk_list->show();
    w.result_card->verdict->setText(QStringLiteral("Done."));
    w.result_card->show();
    wait_until([] { return false; }, 100);
    const int before = w.center_scroll->widget()->minimumSizeHint().width();
    const QString headline = QStringLiteral(
        "Done, needs attention: chunk 1 rejected (too_silent, low_energy, "
        "no_speech, low_quality_score, length_mismatch); misses ACX: RMS silent "
        "dBFS is below ACX's minimum -23.0; The final audio is empty.");
    w.chunk_list->title->setText(headline);
    w.chunk_list->show();
    w.result_card->verdict->setText(headline);
    w.result_card->show();
    w.on_status(headline);
    wait_until([] { return false; }, 100);
    EXPECT_EQ(w.center_scroll->widget()->minimumSizeHint().width(), before);
    EXPECT_LE(w.center_scroll->widget()->width(), w.center_scroll->viewport()->width());
    w.close();
}

TEST(StudioLayout, ColumnWidthsAreKeptForTheNextStart) {
    ScopedHome home;
    user_data::reset_data_root();
    QList<int> moved;
    {
        Quillsong w;
        w.show();
        ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
        const QList<int> first = w.column_splitter->sizes();
        ASSERT_EQ(first.size(), 3);
        EXPECT_GT(first[1], first[0]);  // the centre is the widest column
        w.column_splitter->setSizes({first[0] + 60, first[1] - 100, first[2] + 40});
        moved = w.column_splitter->sizes();
        emit w.column_splitter->splitterMoved(first[0] + 60, 1);
        ASSERT_TRUE(wait_until([] { return load_studio_choice(kColumnWidthsKey).has_value(); }));
        w.close();
    }
    Quillsong again;
    again.show();
    ASSERT_TRUE(wait_until([&] { return again.isVisible(); }));
    EXPECT_EQ(again.column_splitter->sizes(), moved);
    again.close();
}

TEST(StudioLayout, ANarrowDropDownShowsItsTextCutAndWholeInItsTooltipAndList) {
    ScopedHome home;
    user_data::reset_data_root();
    Quillsong w;
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    w.resize(1004, 660);
    wait_until([] { return false; }, 100);
    QComboBox* box = w.tts_model_combo;
    ASSERT_TRUE(combo_text_elided(box)) << box->width();
    EXPECT_GE(box->view()->minimumWidth(), box->view()->sizeHintForColumn(0));
    // A box whose text fits is not cut.
    EXPECT_FALSE(combo_text_elided(w.workflow_combo));
    w.close();
}

}  // namespace
}  // namespace quillsong::desktop
