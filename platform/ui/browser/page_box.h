#pragma once
// A box in which the dialog's page asks the user something: a message with OK, a question
// with OK and Cancel, or a line of text with OK and Cancel. It belongs to the dialog's
// window and shows over it. The user's way out of the box (Escape, its close box) is the
// way out of the window: the host learns of it, and the box answers as dismissed.

#include <QDialog>
#include <QString>

#include <functional>

class QLineEdit;

namespace html_dialog_detail {

class PageBox final : public QDialog {
    Q_OBJECT
public:
    enum class Kind { Message, Question, Text };

    // leave: the user wants out of the window.
    PageBox(QWidget& window, Kind kind, const QString& text, const QString& value, std::function<void()> leave);

    // The text filled in.
    QString Value() const;

public Q_SLOTS:
    void reject() override;

private:
    std::function<void()> m_leave;
    QLineEdit* m_edit = nullptr;
};

}  // namespace html_dialog_detail
