#pragma once
// The dialog window's outer geometry, kept on the platform window itself in device
// pixels: logical Qt sizes cannot express every device size at fractional or odd scale
// factors. Follows the window manager's frame as it becomes known and holds the window
// at its size when it is not resizable.

#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWindow>

#include <optional>
#include <vector>

class QWidget;

namespace html_dialog_detail {

class FrameWatcher;

class DialogGeometry {
public:
    DialogGeometry(QWidget& window, bool resizable);
    ~DialogGeometry();
    DialogGeometry(const DialogGeometry&) = delete;
    DialogGeometry& operator=(const DialogGeometry&) = delete;

    // The outer rectangle in device pixels, frame included.
    QRect Outer() const { return m_outer; }
    void Apply(const QRect& outer);
    // Notes a move: from now on the window manager must keep the position it is given.
    void NoteMoved();
    // The window moved since creation (centring puts back what it was).
    bool Moved() const { return m_moved; }
    void SetMoved(bool moved) { m_moved = moved; }
    // Where the window stands centred on the primary screen's work area, kept on the
    // work area where it fits; none without a screen.
    std::optional<QPoint> CentredPosition() const;
    // Showing writes Qt's own size limits; puts the fixed ones back.
    void RestoreSizeHints();

    // The window manager's frame may have changed: the outer rectangle is kept.
    void OnFrameMarginsMaybeKnown();

private:
    void WriteFixedSizeHints(const QRect& client);

    QWidget& m_window;
    bool m_resizable;
    bool m_moved = false;       // moved since creation
    bool m_positioned = false;  // a position was ever set, so the window manager must keep it
    QRect m_outer;              // device pixels
    QMargins m_margins;         // the frame, in the platform window's units
    QPointer<QWindow> m_watchedWindow;
    std::vector<QPointer<FrameWatcher>> m_watchers;
};

}  // namespace html_dialog_detail
