#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "app/halvorn_app.h"
#include "platform/ui/message_box.h"
#include "tests/case_name.h"
#include "tests/platform/arg_vector.h"
#include "tests/platform/store_fixture.h"

namespace {

struct ShownBox {
    std::string caption;
    std::string text;
    bool onlyOk;
    bool noIcon;
    bool modal;
    bool plainText;
    bool operator==(const ShownBox&) const = default;
};

void PrintTo(const ShownBox& b, std::ostream* os)
{
    *os << "{" << b.caption << ", " << b.text << ", onlyOk " << b.onlyOk << ", noIcon " << b.noIcon << ", modal "
        << b.modal << ", plain " << b.plainText << "}";
}

// Plays the user: closes each message box with its OK button once it shows, and
// notes every box and any other window that showed.
class User : public QObject {
public:
    std::function<void(std::size_t)> onShown;
    std::vector<ShownBox> boxes;
    int otherWindows = 0;

    User()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &User::Look);
        m_timer.start();
    }

private:
    void Look()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && !qobject_cast<QMessageBox*>(w))
                ++otherWindows;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                         box->buttons().size() == 1 && box->button(QMessageBox::Ok) != nullptr,
                         box->icon() == QMessageBox::NoIcon, box->isModal(), box->textFormat() == Qt::PlainText});
        if (onShown)
            onShown(boxes.size());
        box->button(QMessageBox::Ok)->click();
    }

    QTimer m_timer;
};

struct StartCase {
    const char* name;
    std::string store;  // empty: no store file
    std::vector<std::string> args;
    std::vector<std::string> texts;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

bool RunInitInstance(const std::vector<std::string>& args, CHalvornApp& app)
{
    ArgVector argv(args);
    CmdLineInfo cmdInfo;
    ParseCommandLine(argv.argc(), argv.argv(), cmdInfo);
    app.UseCommandLine(cmdInfo);
    return app.InitInstance();
}

class InitInstanceTest : public SettingsStoreTest, public testing::WithParamInterface<StartCase> {};

TEST_P(InitInstanceTest, ShowsTheDebugMessagesAroundStartUpOnly)
{
    const StartCase& c = GetParam();
    if (!c.store.empty())
        WriteStore(c.store);
    User user;
    CHalvornApp app;
    EXPECT_FALSE(RunInitInstance(c.args, app));
    std::vector<ShownBox> expected;
    for (const auto& text : c.texts)
        expected.push_back({"Debug", text, true, true, true, true});
    EXPECT_EQ(user.boxes, expected);
    EXPECT_EQ(user.otherWindows, 0);
    EXPECT_EQ(app.ExitInstance(), 0);
}

const std::vector<std::string> kBoth{"QuarrinHalvorn start", "QuarrinHalvorn end"};

INSTANTIATE_TEST_SUITE_P(
    Cases, InitInstanceTest,
    testing::Values(
        StartCase{"DebugOnNoArguments", DebugStore("00000001"), {}, kBoth},
        StartCase{"DebugOtherValueOnlyCampaign", DebugStore("00010000"), {"AdCampaignId", "17"}, kBoth},
        StartCase{"DebugOnOnlyMachine", DebugStore("00000001"), {"MachineGuid", "G1", "Language", "1031"}, kBoth},
        StartCase{"DebugOnEmptyMachine", DebugStore("00000001"), {"AdCampaignId", "17", "MachineGuid", ""}, kBoth},
        StartCase{"DebugZero", DebugStore("00000000"), {}, {}},
        StartCase{"NoStoreOnlyCampaign", "", {"/AdCampaignId", "17"}, {}}),
    CaseName());

TEST_F(SettingsStoreTest, EndMessageFollowsTheSwitchAsItIsThen)
{
    WriteStore(DebugStore("00000001"));
    User user;
    user.onShown = [this](std::size_t n) {
        if (n == 1)
            WriteStore(DebugStore("00000000"));
    };
    CHalvornApp app;
    EXPECT_FALSE(RunInitInstance({"MachineGuid", "G1"}, app));
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].text, "QuarrinHalvorn start");
}

TEST(MessageBoxTest, ReturnsOkOnceClosed)
{
    User user;
    EXPECT_EQ(MessageBoxW(nullptr, u"Gr\u00FC\u00DFe <b>x</b>", u"Caption \u20AC", MB_OK), IDOK);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0], (ShownBox{"Caption \u20AC", "Gr\u00FC\u00DFe <b>x</b>", true, true, true, true}));
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    return RUN_ALL_TESTS();
}
