#include "platform/ui/browser/dialog_geometry.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtGui/private/qwindow_p.h>
#include <QtGui/qguiapplication_platform.h>
#include <QtGui/qpa/qplatformscreen.h>
#include <QtGui/qpa/qplatformwindow.h>
#include <QtGui/qpa/qwindowsysteminterface.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace html_dialog_detail {

// Learns when the window manager's frame becomes known, once the window is mapped.
class FrameWatcher final : public QObject {
public:
    FrameWatcher(DialogGeometry& owner, QObject* parent) : QObject(parent), m_owner(owner) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Expose || event->type() == QEvent::Move)
            m_owner.OnFrameMarginsMaybeKnown();
        return false;
    }

private:
    DialogGeometry& m_owner;
};

}  // namespace html_dialog_detail

using html_dialog_detail::DialogGeometry;
using html_dialog_detail::FrameWatcher;

namespace {

// WM_NORMAL_HINTS as the window manager reads them (ICCCM 4.1.2.3): 18 32-bit fields.
struct WmSizeHints {
    enum Flags : std::uint32_t {
        USPosition = 1,
        PPosition = 4,
        PSize = 8,
        PMinSize = 16,
        PMaxSize = 32,
        PWinGravity = 512,
    };
    static constexpr std::uint32_t StaticGravity = 10;

    std::uint32_t flags;
    std::int32_t x, y, width, height;
    std::int32_t minWidth, minHeight;
    std::int32_t maxWidth, maxHeight;
    std::int32_t widthIncrement, heightIncrement;
    std::int32_t minAspectNumerator, minAspectDenominator;
    std::int32_t maxAspectNumerator, maxAspectDenominator;
    std::int32_t baseWidth, baseHeight;
    std::uint32_t winGravity;
};
static_assert(sizeof(WmSizeHints) == 18 * sizeof(std::uint32_t));

// The platform window's own units: device pixels on X11; on Wayland the compositor's
// logical pixels, of which each surface has a whole number at its buffer scale.
QRect ToPlatformUnits(const QRect& device, qreal bufferScale)
{
    auto convert = [bufferScale](int value) { return static_cast<int>(std::lround(value / bufferScale)); };
    return {convert(device.x()), convert(device.y()), convert(device.width()), convert(device.height())};
}

QPlatformWindow* PlatformWindow(QWidget* widget)
{
    QWindow* window = widget ? widget->windowHandle() : nullptr;
    return window ? window->handle() : nullptr;
}

}  // namespace

DialogGeometry::DialogGeometry(QWidget& window, bool resizable) : m_window(window), m_resizable(resizable) {}

DialogGeometry::~DialogGeometry()
{
    // The platform windows may outlive this; their frame no longer concerns it.
    for (const QPointer<FrameWatcher>& watcher : m_watchers)
        delete watcher.data();
}

void DialogGeometry::Apply(const QRect& outer)
{
    QPlatformWindow* platformWindow = PlatformWindow(&m_window);
    if (!platformWindow)
        return;
    QWindow* window = m_window.windowHandle();
    if (window != m_watchedWindow) {
        // Qt makes a new platform window when the browser's surface joins the window.
        auto* watcher = new FrameWatcher(*this, window);
        window->installEventFilter(watcher);
        m_watchers.emplace_back(watcher);
        m_watchedWindow = window;
    }
    m_outer = outer;
    m_margins = platformWindow->frameMargins();
    QRect client = ToPlatformUnits(outer, platformWindow->devicePixelRatio()).marginsRemoved(m_margins);
    client.setSize(client.size().expandedTo(QSize(1, 1)));
    if (m_positioned)
        qt_window_private(window)->positionAutomatic = false;
    platformWindow->setGeometry(client);
    // Let the widgets follow at once rather than when the window system confirms.
    QWindowSystemInterface::handleGeometryChange<QWindowSystemInterface::SynchronousDelivery>(window, client);
    WriteFixedSizeHints(client);
}

void DialogGeometry::NoteMoved()
{
    m_moved = true;
    m_positioned = true;
}

void DialogGeometry::OnFrameMarginsMaybeKnown()
{
    QPlatformWindow* platformWindow = PlatformWindow(&m_window);
    if (platformWindow && platformWindow->frameMargins() != m_margins)
        Apply(m_outer);
}

void DialogGeometry::RestoreSizeHints()
{
    WriteFixedSizeHints(m_window.windowHandle()->handle()->geometry());
}

void DialogGeometry::WriteFixedSizeHints(const QRect& client)
{
    if (m_resizable)
        return;
    QWindow* window = m_window.windowHandle();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        // Elsewhere (Wayland) the platform's units are whole logical pixels of the
        // compositor, which Qt's own limits can hold.
        const qreal qtScale = window->devicePixelRatio() / window->handle()->devicePixelRatio();
        const QSize size(qRound(client.width() / qtScale), qRound(client.height() / qtScale));
        window->setMinimumSize(size);
        window->setMaximumSize(size);
        return;
    }
    // Qt derives the window manager's size limits from logical sizes, which cannot
    // hold every device size; the window's own limits are written here instead.
    WmSizeHints hints{};
    hints.flags = WmSizeHints::PSize | WmSizeHints::PMinSize | WmSizeHints::PMaxSize | WmSizeHints::PWinGravity;
    if (m_positioned)
        hints.flags |= WmSizeHints::USPosition | WmSizeHints::PPosition;
    hints.x = client.x();
    hints.y = client.y();
    hints.width = hints.minWidth = hints.maxWidth = client.width();
    hints.height = hints.minHeight = hints.maxHeight = client.height();
    hints.winGravity = WmSizeHints::StaticGravity;
    xcb_connection_t* connection = x11->connection();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, sizeof hints / 4, &hints);
    xcb_flush(connection);
}

std::optional<QPoint> DialogGeometry::CentredPosition() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->handle())
        return std::nullopt;
    const QRect area = screen->handle()->availableGeometry();
    int x = (area.left() + area.left() + area.width()) / 2 - m_outer.width() / 2;
    int y = (area.top() + area.top() + area.height()) / 2 - m_outer.height() / 2;
    // Keep the window on the work area where it fits.
    x = std::max(area.left(), std::min(x, area.left() + area.width() - m_outer.width()));
    y = std::max(area.top(), std::min(y, area.top() + area.height() - m_outer.height()));
    return QPoint(x, y);
}
