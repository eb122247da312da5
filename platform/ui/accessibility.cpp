#include "platform/ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QList>
#include <QQuickRenderControl>
#include <QQuickWindow>

namespace {

// The application as assistive technology sees it: its windows. Qt would list every
// top-level window, among them the off-screen window in which a Qt Quick widget (the
// browser's view) draws what its own window shows: a frame "Offscreen" that is never
// on screen and holds nothing.
class ProgramAccessible final : public QAccessibleApplication {
public:
    int childCount() const override { return static_cast<int>(Windows().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const QList<QAccessibleInterface*> windows = Windows();
        return index >= 0 && index < windows.size() ? windows.at(index) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return static_cast<int>(Windows().indexOf(const_cast<QAccessibleInterface*>(child)));
    }

private:
    static bool DrawnForAnotherWindow(QAccessibleInterface* window)
    {
        auto* quick = qobject_cast<QQuickWindow*>(window->object());
        return quick && QQuickRenderControl::renderWindowFor(quick) != nullptr;
    }

    QList<QAccessibleInterface*> Windows() const
    {
        QList<QAccessibleInterface*> windows;
        for (int i = 0, count = QAccessibleApplication::childCount(); i < count; ++i) {
            QAccessibleInterface* window = QAccessibleApplication::child(i);
            if (window && !DrawnForAnotherWindow(window))
                windows << window;
        }
        return windows;
    }
};

QAccessibleInterface* ProgramAccessibleFor(const QString&, QObject* object)
{
    return object && object == QCoreApplication::instance() ? new ProgramAccessible : nullptr;
}

}  // namespace

void InstallApplicationAccessible()
{
    QAccessible::installFactory(ProgramAccessibleFor);
}
