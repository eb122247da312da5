#pragma once
// The dialog's input: asks the host's keyboard hook about every keystroke that reaches
// the dialog's window, before the browser sees it; the keys the page does not use come
// back to the window, Escape among them. Notes the user's presses of keys and buttons
// in the window, of which a page's hand-over to the desktop (a download, an address of
// elsewhere) takes one each. From its creation until it goes.

#include <QObject>

#include "platform/core/host_interfaces.h"

class QWebEngineView;
class QWidget;

namespace html_dialog_detail {

class InputFilter final : public QObject {
public:
    // uiHandler: the host's, or null.
    InputFilter(QWidget& window, QWebEngineView& view, IDocHostUIHandler* uiHandler);
    ~InputFilter() override;
    bool eventFilter(QObject* receiver, QEvent* event) override;

    // Whether the user pressed a key or button in the window since the last hand-over.
    bool UserPressed() const { return m_userAsked; }
    // The same; if so, this is a hand-over.
    bool TakeUserRequest();

private:
    void NoteUserInput(QObject* receiver, const QEvent* event);
    bool TranslateKey(QObject* receiver, QEvent* event);
    // The receiver, if it is a widget of the window.
    QWidget* WidgetInWindow(QObject* receiver) const;

    QWidget& m_window;
    QWebEngineView& m_view;
    IDocHostUIHandler* m_uiHandler;
    bool m_userAsked = false;
};

}  // namespace html_dialog_detail
