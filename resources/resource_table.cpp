#include "resources/resource_table.h"

#include <iterator>

#include "resources/resource.h"

namespace {

const DialogTemplate kTemplates[] = {
    {IDD_HALVORN_DIALOG, u"Quarrin Software", WS_POPUP | WS_CAPTION | WS_SYSMENU, 538, 287},
};

// Icon IDR_MAINFRAME: resources/CMakeLists.txt puts it under this root.
const ResourceTable kTable{kTemplates, std::size(kTemplates), ":/icons/"};

}  // namespace

const ResourceTable& ProgramResources()
{
    return kTable;
}
