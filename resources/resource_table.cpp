#include "resources/resource_table.h"

#include <iterator>

#include "resources/resource.h"

namespace {

const DialogTemplate kTemplates[] = {
    {IDD_HALVORN_DIALOG, u"Quarrin Software",
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS, WS_EX_APPWINDOW, 0, 0, 538, 287,
     u"MS Shell Dlg", 8},
};

// Icon IDR_MAINFRAME: resources/CMakeLists.txt puts it under this root.
const ResourceTable kTable{kTemplates, std::size(kTemplates), ":/icons/"};

}  // namespace

const ResourceTable& ProgramResources()
{
    return kTable;
}
