#include "platform/ui/browser/gate_dialog.h"

using html_dialog_detail::GateDialog;

GateDialog::GateDialog(Gate& gate, Qt::WindowFlags flags) : QDialog(nullptr, flags), m_gate(gate) {}

void GateDialog::setVisible(bool visible)
{
    if (m_applying || !m_gate.Gating()) {
        // Outside a run (creation, destruction) nothing may show the window.
        if (m_applying || !visible)
            QDialog::setVisible(visible);
        return;
    }
    m_gate.RequestVisible(visible);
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
    // The run ends; the window goes with it.
    m_gate.UserClose();
}
