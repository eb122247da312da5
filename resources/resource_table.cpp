#include "platform/resources.h"
#include "resources/resource.h"

namespace {

const DialogTemplate kTemplates[] = {
    {IDD_HALVORN_DIALOG, u"Quarrin Software",
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS, WS_EX_APPWINDOW,
     0, 0, 538, 287, u"MS Shell Dlg", 8},
};

}  // namespace

const DialogTemplate* FindDialogTemplate(unsigned id)
{
    for (const auto& t : kTemplates)
        if (t.id == id)
            return &t;
    return nullptr;
}
