#pragma once
// The dialog's input: asks the host's keyboard hook about every keystroke that reaches
// the dialog's window, before the browser sees it; the keys the page does not use come
// back to the window, Escape among them. Notes when the user last pressed a key or
// button in the window; a page's hand-over to the desktop (a download, an address of
// elsewhere) takes that press. From its creation until it goes.

#include <QEvent>
#include <QObject>
#include <QPoint>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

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

    // How long ago the user last pressed a key or button in the window, unless a hand-over
    // has taken that press.
    std::optional<std::chrono::milliseconds> PressAge() const;
    // A hand-over takes the press.
    void TakePress() { m_pressedAt.reset(); }
    // Called with the user's input in the view before the browser has it: a pointer's
    // moves, presses and releases with the point in the view, keys' presses and releases
    // without one.
    void SetInputWatcher(std::function<void(QEvent::Type type, std::optional<QPoint> at)> watcher)
    {
        m_inputWatcher = std::move(watcher);
    }

private:
    void NoteUserInput(QObject* receiver, const QEvent* event);
    void WatchInput(QObject* receiver, const QEvent* event);
    bool TranslateKey(QObject* receiver, QEvent* event);
    // The receiver, if it is a widget of the window.
    QWidget* WidgetInWindow(QObject* receiver) const;

    QWidget& m_window;
    QWebEngineView& m_view;
    IDocHostUIHandler* m_uiHandler;
    std::optional<std::chrono::steady_clock::time_point> m_pressedAt;
    std::function<void(QEvent::Type, std::optional<QPoint>)> m_inputWatcher;
};

}  // namespace html_dialog_detail
