#include "platform/ui/browser/page_box.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <utility>

using html_dialog_detail::PageBox;

namespace {

// A page's text is the page's: shown as it is, never as markup, and no longer than this.
constexpr qsizetype kMaxTextLength = 1024;
constexpr int kMaxTextWidth = 480;

}  // namespace

PageBox::PageBox(QWidget& window, Kind kind, const QString& text, const QString& value, std::function<void()> leave)
    : QDialog(&window, Qt::Dialog), m_leave(std::move(leave))
{
    setWindowTitle(window.windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(text.size() > kMaxTextLength ? text.left(kMaxTextLength) + u'\u2026' : text, this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(kMaxTextWidth);
    layout->addWidget(label);
    if (kind == Kind::Text) {
        m_edit = new QLineEdit(value, this);
        layout->addWidget(m_edit);
    }
    auto* buttons = new QDialogButtonBox(
        kind == Kind::Message ? QDialogButtonBox::Ok : QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Cancel is an answer; only Escape and the close box leave the window.
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(Rejected); });
}

QString PageBox::Value() const
{
    return m_edit ? m_edit->text() : QString();
}

void PageBox::reject()
{
    m_leave();
    done(Rejected);
}
