#include "test_resources.h"

#include <iterator>

namespace dialog_harness {
namespace {

// A popup with a caption bar and a close box, a fixed frame and a taskbar button.
const DialogTemplate kTemplates[] = {
    {kTestDialogId, kTestCaption, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS,
     WS_EX_APPWINDOW, 0, 0, 538, 287, u"MS Shell Dlg", 8},
};

// Icon kTestIconId: tests/browser/CMakeLists.txt puts it under this root.
const ResourceTable kTable{kTemplates, std::size(kTemplates), ":/test-icons/"};

}  // namespace

const ResourceTable& TestResources()
{
    return kTable;
}

}  // namespace dialog_harness
