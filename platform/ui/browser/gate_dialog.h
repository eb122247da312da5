#pragma once
// The dialog's window. Showing and hiding, whoever asks for it, goes through the
// gate of whoever runs the window first.

#include <QDialog>

namespace html_dialog_detail {

class GateDialog final : public QDialog {
    Q_OBJECT
public:
    // What the window asks of whoever runs it.
    class Gate {
    public:
        // Whether changes of visibility go through the gate: only during a run.
        virtual bool Gating() const = 0;
        // A change of visibility asked of the window; the gate carries it out with applyVisible.
        virtual void RequestVisible(bool visible) = 0;
        // The close box and Escape.
        virtual void UserClose() = 0;

    protected:
        ~Gate() = default;
    };

    GateDialog(Gate& gate, Qt::WindowFlags flags);

    void setVisible(bool visible) override;
    // Carries out a change that has passed the gate.
    void applyVisible(bool visible);

public Q_SLOTS:
    void reject() override;

private:
    Gate& m_gate;
    bool m_applying = false;
};

}  // namespace html_dialog_detail
