// The HTML dialog's window and modal run. Geometry is handled in device pixels on
// the platform window itself: logical Qt sizes cannot express every device size at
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
#include <array>

#include "platform/resources.h"

using html_dialog_detail::GateDialog;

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

CDHtmlDialogPrivate::~CDHtmlDialogPrivate()
{
    DestroyAll();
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
    m_resizable = (style & WS_THICKFRAME) != 0;

    m_window = new GateDialog(*this, flags);
    m_window->setWindowModality(Qt::ApplicationModal);
    if (tmpl && tmpl->caption)
        m_window->setWindowTitle(QString::fromUtf16(tmpl->caption));
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_icon)
        m_window->setWindowIcon(m_icon->icon);

    m_window->winId();  // the platform window, still unmapped

    m_moved = false;
    m_positioned = false;
    m_margins = QMargins();
    const int cx = tmpl ? tmpl->cx * kBaseUnitX / 4 : 400;
    const int cy = tmpl ? tmpl->cy * kBaseUnitY / 8 : 300;
    ApplyOuterGeometry(QRect(0, 0, cx, cy));
}

bool CDHtmlDialogPrivate::IsVisible() const
{
    return m_window && m_window->isVisible();
}

QRect CDHtmlDialogPrivate::OuterGeometry() const
{
    return m_outer;
}

void CDHtmlDialogPrivate::ApplyOuterGeometry(const QRect& outer)
{
    QPlatformWindow* platformWindow = PlatformWindow(m_window);
    if (!platformWindow)
        return;
    QWindow* window = m_window->windowHandle();
    if (window != m_watchedWindow) {
        // Qt makes a new platform window when the browser's surface joins the window.
        window->installEventFilter(new FrameWatcher(*this, window));
        m_watchedWindow = window;
    }
    m_outer = outer;
    m_margins = platformWindow->frameMargins();
    QRect client = outer.marginsRemoved(m_margins);
    client.setSize(client.size().expandedTo(QSize(1, 1)));
    if (m_positioned)
        qt_window_private(window)->positionAutomatic = false;
    platformWindow->setGeometry(client);
    // Let the widgets follow at once rather than when the window system confirms.
    QWindowSystemInterface::handleGeometryChange<QWindowSystemInterface::SynchronousDelivery>(window, client);
    WriteFixedSizeHints(client);
}

void CDHtmlDialogPrivate::OnFrameMarginsMaybeKnown()
{
    QPlatformWindow* platformWindow = PlatformWindow(m_window);
    if (platformWindow && platformWindow->frameMargins() != m_margins)
        ApplyOuterGeometry(m_outer);
}

void CDHtmlDialogPrivate::WriteFixedSizeHints(const QRect& client)
{
    // Qt derives the window manager's size limits from logical sizes, which cannot
    // hold every device size; the window's own limits are written here instead.
    if (m_resizable || !m_window)
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    enum : std::uint32_t {
        USPosition = 1, PPosition = 4, PSize = 8, PMinSize = 16, PMaxSize = 32, PWinGravity = 512,
    };
    constexpr std::uint32_t kStaticGravity = 10;
    std::array<std::uint32_t, 18> hints{};
    hints[0] = PSize | PMinSize | PMaxSize | PWinGravity | (m_positioned ? USPosition | PPosition : 0);
    hints[1] = static_cast<std::uint32_t>(client.x());
    hints[2] = static_cast<std::uint32_t>(client.y());
    hints[3] = hints[5] = hints[7] = static_cast<std::uint32_t>(client.width());
    hints[4] = hints[6] = hints[8] = static_cast<std::uint32_t>(client.height());
    hints[17] = kStaticGravity;
    xcb_connection_t* connection = x11->connection();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(m_window->winId()),
                        XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
    xcb_flush(connection);
}

bool CDHtmlDialogPrivate::SetWindowPos(int x, int y, int cx, int cy, unsigned flags)
{
    if (!m_window)
        return false;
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
        m_moved = true;
        m_positioned = true;
    }
    if (target != current)
        ApplyOuterGeometry(target);

    if (pos.flags & SWP_HIDEWINDOW) {
        m_window->applyVisible(false);
    } else if (pos.flags & SWP_SHOWWINDOW) {
        m_window->applyVisible(true);
        // Showing wrote Qt's own size limits; put the fixed ones back.
        WriteFixedSizeHints(m_window->windowHandle()->handle()->geometry());
        if (!(pos.flags & SWP_NOACTIVATE))
            m_window->activateWindow();
    }
    if (!(pos.flags & SWP_NOZORDER) && m_window->isVisible())
        m_window->raise();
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
    const bool moved = m_moved;
    SetWindowPos(x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    m_moved = moved;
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

CDHtmlDialog::~CDHtmlDialog()
{
    d->DestroyAll();
}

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
        if (focusBrowser && d->m_view)
            d->m_view->setFocus();
        if (!d->IsVisible() && !d->m_moved)
            d->CentreOnPrimaryScreen();
        // As a modal loop does once its queue first runs empty: ask to show the window.
        QTimer::singleShot(0, d->m_window, [this] {
            if (!d->m_ended)
                ShowWindow(SW_SHOWNORMAL);
        });
        loop.exec();
    }

    if (d->m_window)
        d->SetWindowPos(0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    d->m_running = false;
    d->m_loop = nullptr;
    d->DestroyAll();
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
    if (d->m_window)
        d->m_window->setWindowIcon(icon ? icon->icon : QIcon());
}

void CDHtmlDialog::SetTimer(unsigned id, unsigned elapseMs)
{
    QTimer*& timer = d->m_timers[id];
    if (!timer) {
        timer = new QTimer();
        QObject::connect(timer, &QTimer::timeout, timer, [this, id] { OnTimer(id); });
    }
    timer->start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFF)));
}

void CDHtmlDialog::KillTimer(unsigned id)
{
    auto it = d->m_timers.find(id);
    if (it == d->m_timers.end())
        return;
    // The timer may be the one whose signal is being delivered.
    it->second->stop();
    it->second->deleteLater();
    d->m_timers.erase(it);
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
