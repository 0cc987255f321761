// The main window's layout holds: a long status message neither widens the window nor raises its
// minimum width; the status line shows it cut, with the whole text as its tooltip.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/interfaces/desktop/widgets/status_line.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>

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

}  // namespace
}  // namespace quillsong::desktop
