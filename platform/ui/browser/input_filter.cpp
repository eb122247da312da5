#include "platform/ui/browser/input_filter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWebEngineView>
#include <QWheelEvent>

using html_dialog_detail::InputFilter;

namespace {

// The browser's own zoom: Ctrl and the wheel, or a pinch on a touchpad.
bool IsZoom(const QEvent* event)
{
    if (event->type() == QEvent::Wheel)
        return (static_cast<const QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) != 0;
    if (event->type() == QEvent::NativeGesture) {
        const Qt::NativeGestureType gesture = static_cast<const QNativeGestureEvent*>(event)->gestureType();
        return gesture == Qt::ZoomNativeGesture || gesture == Qt::SmartZoomNativeGesture;
    }
    return false;
}

}  // namespace

InputFilter::InputFilter(QWidget& window, QWebEngineView& view, IDocHostUIHandler* uiHandler)
    : m_window(window), m_view(view), m_uiHandler(uiHandler)
{
    qApp->installEventFilter(this);
}

InputFilter::~InputFilter()
{
    qApp->removeEventFilter(this);
}

bool InputFilter::eventFilter(QObject* receiver, QEvent* event)
{
    // The page is laid out for the window's fixed size, and stays at its own scale.
    if (IsZoom(event) && WidgetInWindow(receiver))
        return true;
    WatchInput(receiver, event);
    NoteUserInput(receiver, event);
    return TranslateKey(receiver, event);
}

std::optional<std::chrono::milliseconds> InputFilter::PressAge() const
{
    if (!m_pressedAt)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *m_pressedAt);
}

QWidget* InputFilter::WidgetInWindow(QObject* receiver) const
{
    auto* widget = qobject_cast<QWidget*>(receiver);
    return widget && widget->window() == &m_window ? widget : nullptr;
}

void InputFilter::NoteUserInput(QObject* receiver, const QEvent* event)
{
    // From the window system only: page script can synthesise events, but not these.
    const QEvent::Type type = event->type();
    if (!event->spontaneous() ||
        (type != QEvent::KeyPress && type != QEvent::MouseButtonPress && type != QEvent::TouchBegin))
        return;
    if (WidgetInWindow(receiver))
        m_pressedAt = std::chrono::steady_clock::now();
}

void InputFilter::WatchInput(QObject* receiver, const QEvent* event)
{
    const QEvent::Type type = event->type();
    const bool pointer =
        type == QEvent::MouseMove || type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease;
    if (!m_inputWatcher || !event->spontaneous() ||
        !(pointer || type == QEvent::KeyPress || type == QEvent::KeyRelease))
        return;
    QWidget* widget = WidgetInWindow(receiver);
    if (!widget || (widget != &m_view && !m_view.isAncestorOf(widget)))
        return;
    std::optional<QPoint> at;
    if (pointer)
        at = widget->mapTo(&m_view, static_cast<const QMouseEvent*>(event)->position().toPoint());
    m_inputWatcher(type, at);
}

bool InputFilter::TranslateKey(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    QWidget* widget = WidgetInWindow(receiver);
    if (!widget)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Once per keystroke, as it comes from the window system: not again when the browser
    // hands a key it did not use back to the window.
    if (m_uiHandler && event->spontaneous()) {
        const MSG msg = {event->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, key->nativeVirtualKey(), 0};
        // S_OK: the host has handled the key, and the browser does not see it.
        if (m_uiHandler->TranslateAccelerator(&msg, nullptr, 0) == S_OK)
            return true;
    }
    // The browser hands the window every key its page did not use, and the window's
    // Escape ends the run. But Qt WebEngine passes Escape's text (U+001B) on as a
    // character, which Chromium always consumes, so the press would never come back:
    // the browser gets Escape as the bare key, which comes back unless the page used it.
    if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape && !key->text().isEmpty() &&
        widget != &m_view && m_view.isAncestorOf(widget)) {
        QKeyEvent bare(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                       key->nativeModifiers(), QString(), key->isAutoRepeat(), key->count(), key->device());
        QCoreApplication::sendEvent(widget, &bare);
        return true;
    }
    return false;
}
