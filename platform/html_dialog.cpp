// The HTML dialog's window and modal run. Geometry is handled on the platform window
// itself, from device pixels: logical Qt sizes cannot express every device size at
// fractional or odd scale factors.

#include "platform/html_dialog_p.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtGui/private/qwindow_p.h>
#include <QtGui/qpa/qplatformscreen.h>
#include <QtGui/qpa/qplatformwindow.h>
#include <QtGui/qpa/qwindowsysteminterface.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

#include "platform/resources.h"

using html_dialog_detail::GateDialog;
using html_dialog_detail::ModalRun;

namespace {

// Dialog units of the template's font ("MS Shell Dlg", 8 points) at 96 dots per inch.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

// Learns when the window manager's frame becomes known, once the window is mapped.
class FrameWatcher final : public QObject {
public:
    FrameWatcher(CDHtmlDialogPrivate& owner, QObject* parent) : QObject(parent), m_owner(owner) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Expose || event->type() == QEvent::Move)
            m_owner.OnFrameMarginsMaybeKnown();
        return false;
    }

private:
    CDHtmlDialogPrivate& m_owner;
};

// WM_NORMAL_HINTS as the window manager reads them (ICCCM 4.1.2.3): 18 32-bit fields.
struct WmSizeHints {
    enum Flags : std::uint32_t {
        USPosition = 1, PPosition = 4, PSize = 8, PMinSize = 16, PMaxSize = 32, PWinGravity = 512,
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

// --- GateDialog ---

GateDialog::GateDialog(CDHtmlDialogPrivate& owner, Qt::WindowFlags flags)
    : QDialog(nullptr, flags), m_owner(owner)
{
}

void GateDialog::setVisible(bool visible)
{
    if (m_applying || !m_owner.m_running) {
        // Outside a run (creation, destruction) nothing may show the window.
        if (m_applying || !visible)
            QDialog::setVisible(visible);
        return;
    }
    const unsigned change = visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW | SWP_NOACTIVATE;
    m_owner.SetWindowPos(0, 0, 0, 0, change | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
}

void GateDialog::applyVisible(bool visible)
{
    if (visible == isVisible())
        return;
    m_applying = true;
    // Qt would otherwise size and place a window that it shows for the first time.
    setAttribute(Qt::WA_Moved);
    setAttribute(Qt::WA_Resized);
    QDialog::setVisible(visible);
    m_applying = false;
}

void GateDialog::reject()
{
    // The close box and Escape: the run ends; the window goes with it.
    m_owner.UserClose();
}

// --- CDHtmlDialogPrivate: window ---

CDHtmlDialogPrivate::CDHtmlDialogPrivate(CDHtmlDialog& owner, unsigned templateId)
    : q(owner), m_templateId(templateId)
{
}

void CDHtmlDialogPrivate::CreateWindowFromTemplate()
{
    const DialogTemplate* tmpl = FindDialogTemplate(m_templateId);
    const std::uint32_t style = tmpl ? tmpl->style : (WS_POPUP | WS_CAPTION | WS_SYSMENU);

    // A window of its own (not a transient dialog), so that it has a taskbar entry.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if (style & WS_MAXIMIZEBOX)
        flags |= Qt::WindowMaximizeButtonHint;

    m_run = std::make_unique<ModalRun>();
    m_run->resizable = (style & WS_THICKFRAME) != 0;
    m_run->window = std::make_unique<GateDialog>(*this, flags);
    GateDialog* window = m_run->window.get();
    window->setWindowModality(Qt::ApplicationModal);
    if (tmpl && tmpl->caption)
        window->setWindowTitle(QString::fromUtf16(tmpl->caption));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_icon)
        window->setWindowIcon(m_icon->icon);

    window->winId();  // the platform window, still unmapped

    const int cx = tmpl ? tmpl->cx * kBaseUnitX / 4 : 400;
    const int cy = tmpl ? tmpl->cy * kBaseUnitY / 8 : 300;
    ApplyOuterGeometry(QRect(0, 0, cx, cy));
}

bool CDHtmlDialogPrivate::IsVisible() const
{
    return m_run && m_run->window->isVisible();
}

QRect CDHtmlDialogPrivate::OuterGeometry() const
{
    return m_run ? m_run->outer : QRect();
}

void CDHtmlDialogPrivate::ApplyOuterGeometry(const QRect& outer)
{
    QPlatformWindow* platformWindow = m_run ? PlatformWindow(m_run->window.get()) : nullptr;
    if (!platformWindow)
        return;
    QWindow* window = m_run->window->windowHandle();
    if (window != m_run->watchedWindow) {
        // Qt makes a new platform window when the browser's surface joins the window.
        window->installEventFilter(new FrameWatcher(*this, window));
        m_run->watchedWindow = window;
    }
    m_run->outer = outer;
    m_run->margins = platformWindow->frameMargins();
    QRect client = ToPlatformUnits(outer, platformWindow->devicePixelRatio()).marginsRemoved(m_run->margins);
    client.setSize(client.size().expandedTo(QSize(1, 1)));
    if (m_run->positioned)
        qt_window_private(window)->positionAutomatic = false;
    platformWindow->setGeometry(client);
    // Let the widgets follow at once rather than when the window system confirms.
    QWindowSystemInterface::handleGeometryChange<QWindowSystemInterface::SynchronousDelivery>(window, client);
    WriteFixedSizeHints(client);
}

void CDHtmlDialogPrivate::OnFrameMarginsMaybeKnown()
{
    QPlatformWindow* platformWindow = m_run ? PlatformWindow(m_run->window.get()) : nullptr;
    if (platformWindow && platformWindow->frameMargins() != m_run->margins)
        ApplyOuterGeometry(m_run->outer);
}

void CDHtmlDialogPrivate::WriteFixedSizeHints(const QRect& client)
{
    if (!m_run || m_run->resizable)
        return;
    QWindow* window = m_run->window->windowHandle();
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
    if (m_run->positioned)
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

bool CDHtmlDialogPrivate::SetWindowPos(int x, int y, int cx, int cy, unsigned flags)
{
    if (!m_run)
        return false;
    GateDialog* window = m_run->window.get();
    const QRect current = OuterGeometry();
    WINDOWPOS pos = {x, y, cx, cy, flags};
    if (flags & SWP_NOMOVE) {
        pos.x = current.x();
        pos.y = current.y();
    }
    if (flags & SWP_NOSIZE) {
        pos.cx = current.width();
        pos.cy = current.height();
    }
    if (m_running)
        q.OnWindowPosChanging(&pos);

    QRect target = current;
    if (!(pos.flags & SWP_NOSIZE))
        target.setSize(QSize(std::max(pos.cx, 0), std::max(pos.cy, 0)));
    if (!(pos.flags & SWP_NOMOVE)) {
        target.moveTopLeft(QPoint(pos.x, pos.y));
        m_run->moved = true;
        m_run->positioned = true;
    }
    if (target != current)
        ApplyOuterGeometry(target);

    if (pos.flags & SWP_HIDEWINDOW) {
        window->applyVisible(false);
    } else if (pos.flags & SWP_SHOWWINDOW) {
        window->applyVisible(true);
        // Showing wrote Qt's own size limits; put the fixed ones back.
        WriteFixedSizeHints(window->windowHandle()->handle()->geometry());
        if (!(pos.flags & SWP_NOACTIVATE))
            window->activateWindow();
    }
    if (!(pos.flags & SWP_NOZORDER) && window->isVisible())
        window->raise();
    return true;
}

void CDHtmlDialogPrivate::CentreOnPrimaryScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->handle())
        return;
    const QRect area = screen->handle()->availableGeometry();
    const QRect outer = OuterGeometry();
    int x = (area.left() + area.left() + area.width()) / 2 - outer.width() / 2;
    int y = (area.top() + area.top() + area.height()) / 2 - outer.height() / 2;
    // Keep the window on the work area where it fits.
    x = std::max(area.left(), std::min(x, area.left() + area.width() - outer.width()));
    y = std::max(area.top(), std::min(y, area.top() + area.height() - outer.height()));
    const bool moved = m_run->moved;
    SetWindowPos(x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    m_run->moved = moved;
}

void CDHtmlDialogPrivate::UserClose()
{
    q.EndDialog(IDCANCEL);
}

// --- CDHtmlDialog ---

CDHtmlDialog::CDHtmlDialog(unsigned templateId, unsigned, void*)
    : d(std::make_unique<CDHtmlDialogPrivate>(*this, templateId))
{
}

CDHtmlDialog::~CDHtmlDialog() = default;

INT_PTR CDHtmlDialog::DoModal()
{
    QEventLoop loop;
    d->m_loop = &loop;
    d->m_ended = false;
    d->m_result = IDCANCEL;
    d->m_running = true;
    d->CreateWindowFromTemplate();

    const bool focusBrowser = OnInitDialog();
    if (!d->m_ended) {
        if (focusBrowser && d->m_run->view)
            d->m_run->view->setFocus();
        if (!d->IsVisible() && !d->m_run->moved)
            d->CentreOnPrimaryScreen();
        // As a modal loop does once its queue first runs empty: ask to show the window.
        QTimer::singleShot(0, d->m_run->window.get(), [this] {
            if (!d->m_ended)
                ShowWindow(SW_SHOWNORMAL);
        });
        loop.exec();
    }

    d->SetWindowPos(0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    d->m_running = false;
    d->m_loop = nullptr;
    // The window goes, and the browser with it: its helper processes end with its pages.
    d->m_run.reset();
    // The browser's widgets leave by deferred deletion; no event loop may follow.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return d->m_result;
}

void CDHtmlDialog::EndDialog(int nResult)
{
    if (d->m_ended)
        return;
    d->m_ended = true;
    d->m_result = nResult;
    if (d->m_loop)
        d->m_loop->exit(nResult);
}

bool CDHtmlDialog::SetWindowPos(const void*, int x, int y, int cx, int cy, unsigned flags)
{
    return d->SetWindowPos(x, y, cx, cy, flags);
}

bool CDHtmlDialog::ShowWindow(int nCmdShow)
{
    const bool wasVisible = d->IsVisible();
    if (nCmdShow == SW_HIDE)
        d->SetWindowPos(0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    else
        d->SetWindowPos(0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
    return wasVisible;
}

void CDHtmlDialog::SetIcon(HICON icon, bool)
{
    // The platform keeps one icon per window and scales it for each use.
    d->m_icon = icon;
    if (d->m_run)
        d->m_run->window->setWindowIcon(icon ? icon->icon : QIcon());
}

void CDHtmlDialog::SetTimer(unsigned id, unsigned elapseMs)
{
    // A timer belongs to the window and goes with it.
    if (!d->m_run)
        return;
    QTimer*& timer = d->m_run->timers[id];
    if (!timer) {
        timer = new QTimer(d->m_run->window.get());
        QObject::connect(timer, &QTimer::timeout, timer, [this, id] { OnTimer(id); });
    }
    timer->start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFF)));
}

void CDHtmlDialog::KillTimer(unsigned id)
{
    if (!d->m_run)
        return;
    auto it = d->m_run->timers.find(id);
    if (it == d->m_run->timers.end())
        return;
    // The timer may be the one whose signal is being delivered.
    it->second->stop();
    it->second->deleteLater();
    d->m_run->timers.erase(it);
}

bool CDHtmlDialog::OnInitDialog()
{
    return d->CreateBrowser();
}

void CDHtmlDialog::OnWindowPosChanging(WINDOWPOS*) {}

void CDHtmlDialog::OnNavigateComplete(void*, const WString&) {}

void CDHtmlDialog::OnTimer(unsigned) {}

bool CDHtmlDialog::CreateControlSite(COleControlContainer*, COleControlSite** ppSite, unsigned, const GUID&)
{
    if (ppSite)
        *ppSite = nullptr;
    return false;
}

HICON LoadIconW(unsigned resourceId)
{
    // Loaded icons live as long as the process, as the platform's shared icons do.
    static auto* icons = new std::map<unsigned, HICON>();
    HICON& slot = (*icons)[resourceId];
    if (!slot) {
        QIcon icon;
        const QString base = QString::fromLatin1(kIconResourceRoot) + QString::number(resourceId) + u'/' +
                             QString::number(resourceId) + u'-';
        for (int size : {16, 32, 48, 256}) {
            const QString path = base + QString::number(size) + QStringLiteral(".png");
            if (QFile::exists(path))
                icon.addFile(path, QSize(size, size));
        }
        if (icon.isNull())
            return nullptr;
        slot = new HICON__{icon};
    }
    return slot;
}
