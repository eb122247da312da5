#include "platform/ui/message_box.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

int MessageBoxW(void* owner, const WString& text, const WString& caption, unsigned /*type*/)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdU16String(caption), QString::fromStdU16String(text),
                    QMessageBox::Ok, static_cast<QWidget*>(owner));
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return IDOK;
}
