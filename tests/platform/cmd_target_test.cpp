// Automation of program objects: dispatch maps reached through IDispatch.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/cmd_target.h"
#include "platform/core/host_interfaces.h"

namespace {

class Scriptable : public CCmdTarget {
public:
    explicit Scriptable(bool automate)
    {
        if (automate)
            EnableAutomation();
    }
    std::vector<std::pair<std::string, WString>> calls;

protected:
    const DispatchMap* GetDispatchMap() const override;
};

void Record(CCmdTarget& target, const char* what, const WString& arg)
{
    static_cast<Scriptable&>(target).calls.emplace_back(what, arg);
}

const DispatchEntry kBaseEntries[] = {
    {u"Close", [](CCmdTarget& t, const WString& a) { Record(t, "Close", a); }},
};
const DispatchMap kBaseMap = {nullptr, kBaseEntries};
const DispatchEntry kEntries[] = {
    {u"OpenLink", [](CCmdTarget& t, const WString& a) { Record(t, "OpenLink", a); }},
    {u"Navigate", [](CCmdTarget& t, const WString& a) { Record(t, "Navigate", a); }},
};
const DispatchMap kMap = {&kBaseMap, kEntries};

const DispatchMap* Scriptable::GetDispatchMap() const
{
    return &kMap;
}

TEST(CmdTargetTest, IDispatchOnlyOnceAutomationIsEnabled)
{
    Scriptable plain(false);
    EXPECT_EQ(plain.GetIDispatch(true), nullptr);

    Scriptable object(true);
    IDispatch* dispatch = object.GetIDispatch(false);
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ(object.GetIDispatch(true), dispatch);
    EXPECT_EQ(dispatch->AddRef(), 3u);
    EXPECT_EQ(dispatch->Release(), 2u);

    void* out = nullptr;
    EXPECT_EQ(dispatch->QueryInterface(IID_IDispatch, &out), S_OK);
    EXPECT_EQ(out, dispatch);
    EXPECT_EQ(dispatch->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, dispatch);
    EXPECT_EQ(dispatch->QueryInterface(IID_IDocHostUIHandler, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dispatch->Release(), 3u);
}

TEST(CmdTargetTest, NamesMatchWithoutRegardToLetterCase)
{
    Scriptable object(true);
    IDispatch* dispatch = object.GetIDispatch(false);
    struct Case {
        WString name;
        HRESULT hr;
        DISPID id;
    };
    const Case cases[] = {
        {u"OpenLink", S_OK, 1},
        {u"openlink", S_OK, 1},
        {u"OPENLINK", S_OK, 1},
        {u"oPeNlInK", S_OK, 1},
        {u"navigate", S_OK, 2},
        {u"close", S_OK, 0x10001},  // first entry of the next map up
        {u"OpenLinks", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {u"OpenLin", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {u"Open Link", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {WString(u"OpenLink\0", 9), DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {u"\u00D6penLink", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {u"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {u"then", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    for (const Case& c : cases) {
        DISPID id = 12345;
        EXPECT_EQ(dispatch->GetIDsOfNames(c.name, &id), c.hr) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(id, c.id) << std::string(c.name.begin(), c.name.end());
    }
}

TEST(CmdTargetTest, MembersAreListedInIdOrderWithTheirOwnNames)
{
    Scriptable object(true);
    IDispatch* dispatch = object.GetIDispatch(false);
    void* ex = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_IDispatchEx, &ex), S_OK);
    ASSERT_EQ(ex, static_cast<void*>(dispatch));
    auto* members = static_cast<IDispatchEx*>(ex);

    std::vector<std::pair<DISPID, WString>> listed;
    DISPID id = DISPID_STARTENUM;
    HRESULT hr;
    while ((hr = members->GetNextDispID(fdexEnumAll, id, &id)) == S_OK && listed.size() < 10) {
        WString name;
        EXPECT_EQ(members->GetMemberName(id, &name), S_OK);
        listed.emplace_back(id, name);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    const std::vector<std::pair<DISPID, WString>> want = {{1, u"OpenLink"}, {2, u"Navigate"}, {0x10001, u"Close"}};
    EXPECT_EQ(listed, want);

    WString name = u"kept";
    EXPECT_EQ(members->GetMemberName(3, &name), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(name, u"kept");
    EXPECT_EQ(members->GetNextDispID(fdexEnumAll, 0x20001, &id), DISP_E_MEMBERNOTFOUND);
    members->Release();

    // An object whose map is empty lists nothing.
    class Bare : public CCmdTarget {
    public:
        Bare() { EnableAutomation(); }
    } bare;
    void* bareEx = nullptr;
    ASSERT_EQ(bare.GetIDispatch(false)->QueryInterface(IID_IDispatchEx, &bareEx), S_OK);
    EXPECT_EQ(static_cast<IDispatchEx*>(bareEx)->GetNextDispID(fdexEnumAll, DISPID_STARTENUM, &id), S_FALSE);
}

TEST(CmdTargetTest, InvokeCallsWithExactlyOneText)
{
    Scriptable object(true);
    IDispatch* dispatch = object.GetIDispatch(false);
    struct Case {
        const char* name;
        DISPID id;
        std::vector<VARIANT> args;
        HRESULT hr;
    };
    const Case cases[] = {
        {"text", 1, {WString(u"https://a.example/?x=1&y=\u00E9")}, S_OK},
        {"empty text", 1, {WString()}, S_OK},
        {"base map member", 0x10001, {WString(u"bye")}, S_OK},
        {"second member", 2, {WString(u"n")}, S_OK},
        {"no argument", 1, {}, DISP_E_BADPARAMCOUNT},
        {"two texts", 1, {WString(u"a"), WString(u"b")}, DISP_E_BADPARAMCOUNT},
        {"number", 1, {VARIANT(1.5)}, DISP_E_TYPEMISMATCH},
        {"boolean", 1, {VARIANT(true)}, DISP_E_TYPEMISMATCH},
        {"null", 1, {VARIANT(nullptr)}, DISP_E_TYPEMISMATCH},
        {"undefined", 1, {VARIANT()}, DISP_E_TYPEMISMATCH},
        {"unknown id", 3, {WString(u"a")}, DISP_E_MEMBERNOTFOUND},
        {"unknown map level", 0x20001, {WString(u"a")}, DISP_E_MEMBERNOTFOUND},
        {"zero id", 0, {WString(u"a")}, DISP_E_MEMBERNOTFOUND},
        {"DISPID_UNKNOWN", DISPID_UNKNOWN, {WString(u"a")}, DISP_E_MEMBERNOTFOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dispatch->Invoke(c.id, c.args), c.hr) << c.name;

    const std::vector<std::pair<std::string, WString>> want = {
        {"OpenLink", u"https://a.example/?x=1&y=\u00E9"},
        {"OpenLink", u""},
        {"Close", u"bye"},
        {"Navigate", u"n"},
    };
    EXPECT_EQ(object.calls, want);
}

}  // namespace
