// The message boxes of configuration mode: Qt dialogs with the product's
// buttons, answering with the button pressed; asked on another thread, a box
// is not waited for.
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <future>
#include <utility>

#include "tests/ui_test_support.h"
#include "ui/qt_message_box.h"

namespace orvet::test {
namespace {

// Presses the button with this text on the next message box.
void PressOnNextBox(const QString& text, QString* shownText, QStringList* buttons) {
    WhenModalOpens<QMessageBox>([=](QMessageBox* box) {
        *shownText = box->windowTitle() + "|" + box->text();
        for (QAbstractButton* button : box->buttons()) buttons->push_back(button->text());
        for (QAbstractButton* button : box->buttons())
            if (button->text() == text) button->click();
    });
}

TEST(QtMessageBox, AnswersWithThePressedButton) {
    GuiApplication();
    QtMessageBoxPresenter presenter;
    struct Case {
        UINT type;
        const char16_t* press;
        int answer;
        QStringList buttons;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONERROR, u"OK", IDOK, {Q(u"OK")}},
        {MB_YESNO | MB_ICONEXCLAMATION, u"Нет", IDNO, {Q(u"Да"), Q(u"Нет")}},
        {MB_YESNOCANCEL | MB_ICONEXCLAMATION, u"Отмена", IDCANCEL, {Q(u"Да"), Q(u"Нет"), Q(u"Отмена")}},
        {MB_YESNOCANCEL | MB_ICONEXCLAMATION, u"Да", IDYES, {Q(u"Да"), Q(u"Нет"), Q(u"Отмена")}},
    };
    for (const Case& c : cases) {
        QString shown;
        QStringList buttons;
        PressOnNextBox(Q(c.press), &shown, &buttons);
        EXPECT_EQ(presenter.Show(nullptr, u"Текст", u"Внимание", c.type), c.answer);
        EXPECT_EQ(shown, Q(u"Внимание|Текст"));
        buttons.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected);
    }
}

// From the keyboard: Return presses the default button (the first), Escape
// gives Cancel, or No where the box has no Cancel, and OK alone.
TEST(QtMessageBox, ReturnAndEscapeGiveTheDefaultAndTheEscapeAnswerOfEachKind) {
    GuiApplication();
    QtMessageBoxPresenter presenter;
    struct Case {
        UINT type;
        int onReturn;
        int onEscape;
    };
    const Case cases[] = {
        {MB_YESNOCANCEL | MB_ICONEXCLAMATION, IDYES, IDCANCEL},
        {MB_YESNO | MB_ICONEXCLAMATION, IDYES, IDNO},
        {MB_OK | MB_ICONERROR, IDOK, IDOK},
    };
    for (const Case& c : cases) {
        for (const auto& [key, answer] :
             {std::pair{Qt::Key_Return, c.onReturn}, std::pair{Qt::Key_Escape, c.onEscape}}) {
            WhenModalOpens<QMessageBox>([key = key](QMessageBox* box) { QTest::keyClick(box, key); });
            EXPECT_EQ(presenter.Show(nullptr, u"Текст", u"Внимание", c.type), answer)
                << "type " << c.type << ", key " << key;
        }
    }
}

TEST(QtMessageBox, OnAnotherThreadItGivesTheDefaultAtOnce) {
    GuiApplication();
    QtMessageBoxPresenter presenter;
    auto answer = std::async(std::launch::async,
                             [&] { return presenter.Show(nullptr, u"Текст", u"Ошибка", MB_YESNOCANCEL); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), IDYES);
}

TEST(QtMessageBox, OwnerHandlesAreLiveWidgetsOnly) {
    GuiApplication();
    auto* widget = new QWidget();
    const HWND handle = HandleOf(widget);
    EXPECT_EQ(WidgetOf(handle), widget);
    delete widget;
    EXPECT_EQ(WidgetOf(handle), nullptr);
    EXPECT_EQ(WidgetOf(nullptr), nullptr);
}

}  // namespace
}  // namespace orvet::test
