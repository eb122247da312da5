#include "browser_host/control_site.h"

#include <cstring>

#include "browser_host/external_dispatch.h"
#include "halvorn_config.h"

const WString& TrustedPrefix()
{
    static const WString prefix = WString(u"https://") + HALVORN_TRUSTED_HOST + u"/";
    return prefix;
}

struct CustomControlSiteMap {
    static CCustomControlSite& Site(COleControlSite& site) { return static_cast<CCustomControlSite&>(site); }

    static void* DocHostUIHandler(COleControlSite& site)
    {
        return static_cast<IDocHostUIHandler*>(&Site(site).m_xDocHostUIHandler);
    }
    static void* InternetSecurityManager(COleControlSite& site)
    {
        return static_cast<IInternetSecurityManager*>(&Site(site).m_xInternetSecurityManager);
    }
    static void* ServiceProvider(COleControlSite& site)
    {
        return static_cast<IServiceProvider*>(&Site(site).m_xServiceProvider);
    }

    // The first entry is the site's identity: IID_IUnknown yields it.
    static constexpr InterfaceMapEntry kEntries[] = {
        {&IID_IDocHostUIHandler, &DocHostUIHandler},
        {&IID_IInternetSecurityManager, &InternetSecurityManager},
        {&IID_IServiceProvider, &ServiceProvider},
    };
};

CCustomControlSite::CCustomControlSite(COleControlContainer* pCtrlCont) : COleControlSite(pCtrlCont) {}

CCustomControlSite::~CCustomControlSite() = default;

const InterfaceMap* CCustomControlSite::GetInterfaceMap() const
{
    static const InterfaceMap map = {COleControlSite::GetInterfaceMap(), CustomControlSiteMap::kEntries};
    return &map;
}

// --- XDocHostUIHandler ---

HRESULT CCustomControlSite::XDocHostUIHandler::QueryInterface(REFIID riid, void** ppvObject)
{
    return m_site.ExternalQueryInterface(riid, ppvObject);
}

ULONG CCustomControlSite::XDocHostUIHandler::AddRef()
{
    return m_site.ExternalAddRef();
}

ULONG CCustomControlSite::XDocHostUIHandler::Release()
{
    return m_site.ExternalRelease();
}

HRESULT CCustomControlSite::XDocHostUIHandler::ShowContextMenu(DWORD, const POINT*, IUnknown*, IDispatch*)
{
    return S_OK;
}

HRESULT CCustomControlSite::XDocHostUIHandler::GetHostInfo(DOCHOSTUIINFO*)
{
    return S_OK;
}

HRESULT CCustomControlSite::XDocHostUIHandler::TranslateAccelerator(const MSG*, const GUID*, DWORD)
{
    return S_FALSE;
}

HRESULT CCustomControlSite::XDocHostUIHandler::GetExternal(IDispatch** ppDispatch)
{
    if (g_pExternalDispatch == nullptr)
        return E_NOTIMPL;
    if (ppDispatch == nullptr)
        return E_POINTER;
    *ppDispatch = g_pExternalDispatch;
    g_pExternalDispatch->AddRef();
    return S_OK;
}

// Never asked by this browser: the answers the design specifies.

HRESULT CCustomControlSite::XDocHostUIHandler::ShowUI(DWORD, IUnknown*, IUnknown*, IUnknown*, IUnknown*)
{
    return S_OK;
}

HRESULT CCustomControlSite::XDocHostUIHandler::HideUI()
{
    return S_OK;
}

HRESULT CCustomControlSite::XDocHostUIHandler::UpdateUI()
{
    return S_OK;
}

HRESULT CCustomControlSite::XDocHostUIHandler::EnableModeless(bool)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::OnDocWindowActivate(bool)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::OnFrameWindowActivate(bool)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::ResizeBorder(const RECT*, IUnknown*, bool)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::GetOptionKeyPath(WString*, DWORD)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::GetDropTarget(IUnknown*, IUnknown**)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::TranslateUrl(DWORD, const WString&, WString*)
{
    return E_NOTIMPL;
}

HRESULT CCustomControlSite::XDocHostUIHandler::FilterDataObject(IUnknown*, IUnknown**)
{
    return E_NOTIMPL;
}

// --- XInternetSecurityManager ---

HRESULT CCustomControlSite::XInternetSecurityManager::QueryInterface(REFIID riid, void** ppvObject)
{
    return m_site.ExternalQueryInterface(riid, ppvObject);
}

ULONG CCustomControlSite::XInternetSecurityManager::AddRef()
{
    return m_site.ExternalAddRef();
}

ULONG CCustomControlSite::XInternetSecurityManager::Release()
{
    return m_site.ExternalRelease();
}

HRESULT CCustomControlSite::XInternetSecurityManager::ProcessUrlAction(const WString&, DWORD, BYTE* pPolicy,
                                                                       DWORD cbPolicy, BYTE*, DWORD, DWORD, DWORD)
{
    if (cbPolicy < sizeof(DWORD))
        return S_FALSE;
    if (pPolicy == nullptr)
        return E_POINTER;
    const DWORD allow = URLPOLICY_ALLOW;
    std::memcpy(pPolicy, &allow, sizeof allow);
    return S_OK;
}

// Never asked by this browser: the answers the design specifies.

HRESULT CCustomControlSite::XInternetSecurityManager::SetSecuritySite(IUnknown*)
{
    return INET_E_DEFAULT_ACTION;
}

HRESULT CCustomControlSite::XInternetSecurityManager::GetSecuritySite(IUnknown**)
{
    return INET_E_DEFAULT_ACTION;
}

HRESULT CCustomControlSite::XInternetSecurityManager::MapUrlToZone(const WString& url, DWORD* pdwZone, DWORD)
{
    // An exact, case-sensitive comparison: no canonicalisation of the address.
    if (!url.starts_with(TrustedPrefix()))
        return INET_E_DEFAULT_ACTION;
    if (pdwZone == nullptr)
        return E_POINTER;
    *pdwZone = URLZONE_TRUSTED;
    return S_OK;
}

HRESULT CCustomControlSite::XInternetSecurityManager::GetSecurityId(const WString&, BYTE*, DWORD*, std::uintptr_t)
{
    return INET_E_DEFAULT_ACTION;
}

HRESULT CCustomControlSite::XInternetSecurityManager::QueryCustomPolicy(const WString&, REFGUID, BYTE**, DWORD*, BYTE*,
                                                                        DWORD, DWORD)
{
    return INET_E_DEFAULT_ACTION;
}

HRESULT CCustomControlSite::XInternetSecurityManager::SetZoneMapping(DWORD, const WString&, DWORD)
{
    return INET_E_DEFAULT_ACTION;
}

HRESULT CCustomControlSite::XInternetSecurityManager::GetZoneMappings(DWORD, IUnknown**, DWORD)
{
    return INET_E_DEFAULT_ACTION;
}

// --- XServiceProvider ---

HRESULT CCustomControlSite::XServiceProvider::QueryInterface(REFIID riid, void** ppvObject)
{
    return m_site.ExternalQueryInterface(riid, ppvObject);
}

ULONG CCustomControlSite::XServiceProvider::AddRef()
{
    return m_site.ExternalAddRef();
}

ULONG CCustomControlSite::XServiceProvider::Release()
{
    return m_site.ExternalRelease();
}

HRESULT CCustomControlSite::XServiceProvider::QueryService(REFGUID guidService, REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    if (guidService == SID_SInternetSecurityManager && riid == IID_IInternetSecurityManager)
        return m_site.ExternalQueryInterface(riid, ppvObject);
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}
