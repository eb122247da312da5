// The control site's answers to the browser.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "browser_host/control_site.h"
#include "browser_host/external_dispatch.h"

namespace {

constexpr GUID kOtherGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// IDocHostUIHandler2 and IOleCommandTarget: host interfaces the site does not offer.
constexpr IID kDocHostUIHandler2 = {0x3050F6D0, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
constexpr IID kOleCommandTarget = {0xB722BCCB, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};

// An automation object that only counts its references.
class CountingDispatch final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetIDsOfNames(const WString&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, const std::vector<VARIANT>&) override { return DISP_E_MEMBERNOTFOUND; }
    ULONG refs = 1;
};

class ControlSiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(site.QueryInterface(IID_IDocHostUIHandler, reinterpret_cast<void**>(&ui)), S_OK);
        ASSERT_EQ(site.QueryInterface(IID_IInternetSecurityManager, reinterpret_cast<void**>(&security)), S_OK);
        ASSERT_EQ(site.QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services)), S_OK);
        // The site starts with one reference; the three queries added three.
        ASSERT_EQ(site.ExternalAddRef(), 5u);
        ASSERT_EQ(site.ExternalRelease(), 4u);
    }

    IUnknown* Via(int which) const
    {
        switch (which) {
        case 0: return ui;
        case 1: return security;
        default: return services;
        }
    }

    CCustomControlSite site{nullptr};
    IDocHostUIHandler* ui = nullptr;
    IInternetSecurityManager* security = nullptr;
    IServiceProvider* services = nullptr;
};

TEST_F(ControlSiteTest, QueryInterfaceThroughEveryInterfaceReachesTheSameSite)
{
    struct Case {
        const char* name;
        const IID* iid;
        int expected;  // 0 ui, 1 security, 2 services, -1 none
    };
    const Case cases[] = {
        {"IUnknown is the first entry", &IID_IUnknown, 0},
        {"IDocHostUIHandler", &IID_IDocHostUIHandler, 0},
        {"IInternetSecurityManager", &IID_IInternetSecurityManager, 1},
        {"IServiceProvider", &IID_IServiceProvider, 2},
        {"IDispatch", &IID_IDispatch, -1},
        {"IDocHostUIHandler2", &kDocHostUIHandler2, -1},
        {"IOleCommandTarget", &kOleCommandTarget, -1},
        {"unknown", &kOtherGuid, -1},
    };
    ULONG count = 4;
    for (int through = 0; through < 3; ++through) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " through interface " + std::to_string(through));
            void* out = &count;  // any non-null value
            const HRESULT hr = Via(through)->QueryInterface(*c.iid, &out);
            if (c.expected < 0) {
                EXPECT_EQ(hr, E_NOINTERFACE);
                EXPECT_EQ(out, nullptr);
            } else {
                EXPECT_EQ(hr, S_OK);
                ++count;
                const void* want = c.expected == 0   ? static_cast<const void*>(ui)
                                   : c.expected == 1 ? static_cast<const void*>(security)
                                                     : static_cast<const void*>(services);
                EXPECT_EQ(out, want);
            }
            EXPECT_EQ(site.ExternalAddRef(), count + 1);
            EXPECT_EQ(site.ExternalRelease(), count);
        }
    }
}

TEST_F(ControlSiteTest, InterfacesShareTheSiteCount)
{
    EXPECT_EQ(ui->AddRef(), 5u);
    EXPECT_EQ(security->AddRef(), 6u);
    EXPECT_EQ(services->AddRef(), 7u);
    EXPECT_EQ(ui->Release(), 6u);
    EXPECT_EQ(security->Release(), 5u);
    EXPECT_EQ(services->Release(), 4u);
    EXPECT_EQ(site.ExternalRelease(), 3u);
}

TEST_F(ControlSiteTest, DocHostUIHandlerAnswersAndLeavesOutParametersAlone)
{
    auto* const sentinel = reinterpret_cast<IUnknown*>(0x1234);
    IUnknown* dropTarget = sentinel;
    IUnknown* dataObject = sentinel;
    WString key = u"untouched";
    WString url = u"untouched";
    const POINT pt = {10, 20};
    const RECT border = {0, 0, 10, 10};
    const MSG keyMsg = {WM_KEYDOWN, 0x41, 0};

    struct Case {
        const char* name;
        HRESULT got;
        HRESULT want;
    };
    const Case cases[] = {
        {"ShowContextMenu", ui->ShowContextMenu(0, &pt, nullptr, nullptr), S_OK},
        {"ShowUI", ui->ShowUI(0, nullptr, nullptr, nullptr, nullptr), S_OK},
        {"HideUI", ui->HideUI(), S_OK},
        {"UpdateUI", ui->UpdateUI(), S_OK},
        {"EnableModeless", ui->EnableModeless(true), E_NOTIMPL},
        {"OnDocWindowActivate", ui->OnDocWindowActivate(true), E_NOTIMPL},
        {"OnFrameWindowActivate", ui->OnFrameWindowActivate(false), E_NOTIMPL},
        {"ResizeBorder", ui->ResizeBorder(&border, nullptr, true), E_NOTIMPL},
        {"TranslateAccelerator", ui->TranslateAccelerator(&keyMsg, nullptr, 0), S_FALSE},
        {"GetOptionKeyPath", ui->GetOptionKeyPath(&key, 0), E_NOTIMPL},
        {"GetDropTarget", ui->GetDropTarget(nullptr, &dropTarget), E_NOTIMPL},
        {"TranslateUrl", ui->TranslateUrl(0, u"https://x.example/", &url), E_NOTIMPL},
        {"FilterDataObject", ui->FilterDataObject(nullptr, &dataObject), E_NOTIMPL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(dropTarget, sentinel);
    EXPECT_EQ(dataObject, sentinel);
    EXPECT_EQ(key, u"untouched");
    EXPECT_EQ(url, u"untouched");

    DOCHOSTUIINFO info = {sizeof(DOCHOSTUIINFO), 0x00040010, 7};
    EXPECT_EQ(ui->GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.cbSize, sizeof(DOCHOSTUIINFO));
    EXPECT_EQ(info.dwFlags, 0x00040010u);
    EXPECT_EQ(info.dwDoubleClick, 7u);
}

TEST_F(ControlSiteTest, GetExternalServesThePublishedObjectWhileItIsPublished)
{
    auto* const sentinel = reinterpret_cast<IDispatch*>(0x5678);
    IDispatch* out = sentinel;
    EXPECT_EQ(ui->GetExternal(&out), E_NOTIMPL);
    EXPECT_EQ(out, sentinel);

    CountingDispatch external, later;
    {
        CExternalPublication publication;
        external.AddRef();  // the slot's own
        publication.Publish(&external);
        for (ULONG call = 1; call <= 3; ++call) {
            out = nullptr;
            EXPECT_EQ(ui->GetExternal(&out), S_OK);
            EXPECT_EQ(out, &external);
            EXPECT_EQ(external.refs, 2 + call);
        }
    }
    // Gone with its publication, the slot's reference given back.
    EXPECT_EQ(external.refs, 4u);
    out = sentinel;
    EXPECT_EQ(ui->GetExternal(&out), E_NOTIMPL);
    EXPECT_EQ(out, sentinel);

    // An earlier publication that goes leaves a later one in place.
    {
        CExternalPublication laterPublication;
        {
            CExternalPublication earlier;
            external.AddRef();
            earlier.Publish(&external);
            later.AddRef();
            laterPublication.Publish(&later);
        }
        EXPECT_EQ(ui->GetExternal(&out), S_OK);
        EXPECT_EQ(out, &later);
    }
    EXPECT_EQ(ui->GetExternal(&out), E_NOTIMPL);
}

TEST_F(ControlSiteTest, MapUrlToZoneTrustsOnlyTheExactPrefix)
{
    const WString& prefix = TrustedPrefix();
    const WString host = prefix.substr(8, prefix.size() - 9);
    WString upperHost = host;
    for (auto& c : upperHost)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    ASSERT_EQ(prefix, u"https://" + host + u"/");
    ASSERT_FALSE(host.empty());

    struct Case {
        WString url;
        bool trusted;
    };
    const Case cases[] = {
        {prefix, true},
        {prefix + u"path/page.html", true},
        {prefix + u"?q=1", true},
        {prefix + u"#top", true},
        {u"https://" + host, false},
        {u"https://" + upperHost + u"/", false},
        {u"HTTPS://" + host + u"/", false},
        {u"http://" + host + u"/", false},
        {u"https://other.example/?next=" + prefix, false},
        {u"https://" + host + u".evil.example/", false},
        {u"https://" + host + u":443/", false},
        {u" " + prefix, false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
        for (DWORD flags : {0u, 1u, 2u}) {
            DWORD zone = 0xDEADBEEF;
            const HRESULT hr = security->MapUrlToZone(c.url, &zone, flags);
            EXPECT_EQ(hr, c.trusted ? S_OK : INET_E_DEFAULT_ACTION);
            EXPECT_EQ(zone, c.trusted ? URLZONE_TRUSTED : 0xDEADBEEF);
        }
    }
}

TEST_F(ControlSiteTest, ProcessUrlActionAllowsEverythingWhenTheBufferHoldsAPolicy)
{
    const DWORD actions[] = {
        URLACTION_SCRIPT_RUN, URLACTION_SCRIPT_PASTE, URLACTION_HTML_MIXED_CONTENT, 0x1809, 0x1A00, 0xFFFFFFFF};
    const WString urls[] = {u"", TrustedPrefix(), u"http://plain.example/page"};
    for (DWORD size = 0; size <= 8; ++size) {
        for (DWORD action : actions) {
            for (const WString& url : urls) {
                std::array<BYTE, 8> buffer;
                buffer.fill(0xAB);
                BYTE context[4] = {1, 2, 3, 4};
                const HRESULT hr =
                    security->ProcessUrlAction(url, action, buffer.data(), size, context, sizeof context, 0x40, 0);
                std::array<BYTE, 8> want;
                want.fill(0xAB);
                if (size >= 4)
                    std::memset(want.data(), 0, 4);
                EXPECT_EQ(hr, size >= 4 ? S_OK : S_FALSE) << "size " << size << " action " << action;
                EXPECT_EQ(buffer, want) << "size " << size << " action " << action;
                EXPECT_EQ(context[3], 4);
            }
        }
    }
}

TEST_F(ControlSiteTest, SecurityManagerLeavesEverythingElseToTheBrowser)
{
    auto* const sentinel = reinterpret_cast<IUnknown*>(0x9ABC);
    IUnknown* unknownOut = sentinel;
    BYTE id[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    DWORD idSize = sizeof id;
    BYTE* policy = reinterpret_cast<BYTE*>(0x1111);
    DWORD policySize = 99;

    EXPECT_EQ(security->SetSecuritySite(nullptr), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(security->GetSecuritySite(&unknownOut), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(unknownOut, sentinel);
    EXPECT_EQ(security->GetSecurityId(TrustedPrefix(), id, &idSize, 0), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(idSize, sizeof id);
    EXPECT_EQ(id[0], 5);
    EXPECT_EQ(security->QueryCustomPolicy(TrustedPrefix(), kOtherGuid, &policy, &policySize, nullptr, 0, 0),
              INET_E_DEFAULT_ACTION);
    EXPECT_EQ(policy, reinterpret_cast<BYTE*>(0x1111));
    EXPECT_EQ(policySize, 99u);
    EXPECT_EQ(security->SetZoneMapping(URLZONE_TRUSTED, u"https://x.example", 0), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(security->GetZoneMappings(URLZONE_TRUSTED, &unknownOut, 0), INET_E_DEFAULT_ACTION);
    EXPECT_EQ(unknownOut, sentinel);
}

TEST_F(ControlSiteTest, QueryServiceOffersOnlyTheSecurityManager)
{
    struct Case {
        const char* name;
        const GUID* service;
        const IID* iid;
        bool found;
    };
    const Case cases[] = {
        {"security manager", &SID_SInternetSecurityManager, &IID_IInternetSecurityManager, true},
        {"right service, IUnknown", &SID_SInternetSecurityManager, &IID_IUnknown, false},
        {"right service, IDocHostUIHandler", &SID_SInternetSecurityManager, &IID_IDocHostUIHandler, false},
        {"other service, right interface", &kOtherGuid, &IID_IInternetSecurityManager, false},
        {"service provider as service", &IID_IServiceProvider, &IID_IServiceProvider, false},
    };
    ULONG count = 4;
    for (const Case& c : cases) {
        void* out = &count;
        const HRESULT hr = services->QueryService(*c.service, *c.iid, &out);
        if (c.found) {
            ++count;
            EXPECT_EQ(hr, S_OK) << c.name;
            EXPECT_EQ(out, static_cast<void*>(security)) << c.name;
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE) << c.name;
            EXPECT_EQ(out, nullptr) << c.name;
        }
        EXPECT_EQ(site.ExternalAddRef(), count + 1) << c.name;
        EXPECT_EQ(site.ExternalRelease(), count) << c.name;
    }
}

}  // namespace
