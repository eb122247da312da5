#pragma once
// The program's site for the embedded browser: no context menu, no browser UI of
// its own, the campaign window's automation object as window.external, the sister
// web application trusted, and every URL action allowed.

#include "platform/core/host_interfaces.h"

class CCustomControlSite : public COleControlSite {
public:
    explicit CCustomControlSite(COleControlContainer* pCtrlCont);
    ~CCustomControlSite() override;

    class XDocHostUIHandler final : public IDocHostUIHandler {
    public:
        explicit XDocHostUIHandler(CCustomControlSite& site) : m_site(site) {}
        HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
        ULONG AddRef() override;
        ULONG Release() override;

        HRESULT ShowContextMenu(DWORD dwID, const POINT* ppt, IUnknown* pcmdtReserved,
                                IDispatch* pdispReserved) override;
        HRESULT GetHostInfo(DOCHOSTUIINFO* pInfo) override;
        HRESULT TranslateAccelerator(const MSG* lpMsg, const GUID* pguidCmdGroup, DWORD nCmdID) override;
        HRESULT GetExternal(IDispatch** ppDispatch) override;

        // Never asked by this browser; the answers the design specifies (host_interfaces.h).
        HRESULT ShowUI(DWORD dwID, IUnknown* pActiveObject, IUnknown* pCommandTarget, IUnknown* pFrame,
                       IUnknown* pDoc) override;
        HRESULT HideUI() override;
        HRESULT UpdateUI() override;
        HRESULT EnableModeless(bool fEnable) override;
        HRESULT OnDocWindowActivate(bool fActivate) override;
        HRESULT OnFrameWindowActivate(bool fActivate) override;
        HRESULT ResizeBorder(const RECT* prcBorder, IUnknown* pUIWindow, bool fFrameWindow) override;
        HRESULT GetOptionKeyPath(WString* pKey, DWORD dw) override;
        HRESULT GetDropTarget(IUnknown* pDropTarget, IUnknown** ppDropTarget) override;
        HRESULT TranslateUrl(DWORD dwTranslate, const WString& url, WString* pUrlOut) override;
        HRESULT FilterDataObject(IUnknown* pDO, IUnknown** ppDORet) override;

    private:
        CCustomControlSite& m_site;
    };

    class XInternetSecurityManager final : public IInternetSecurityManager {
    public:
        explicit XInternetSecurityManager(CCustomControlSite& site) : m_site(site) {}
        HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
        ULONG AddRef() override;
        ULONG Release() override;

        HRESULT ProcessUrlAction(const WString& url, DWORD dwAction, BYTE* pPolicy, DWORD cbPolicy, BYTE* pContext,
                                 DWORD cbContext, DWORD dwFlags, DWORD dwReserved) override;

        // Never asked by this browser; the answers the design specifies (host_interfaces.h).
        HRESULT SetSecuritySite(IUnknown* pSite) override;
        HRESULT GetSecuritySite(IUnknown** ppSite) override;
        HRESULT MapUrlToZone(const WString& url, DWORD* pdwZone, DWORD dwFlags) override;
        HRESULT GetSecurityId(const WString& url, BYTE* pbSecurityId, DWORD* pcbSecurityId,
                              std::uintptr_t dwReserved) override;
        HRESULT QueryCustomPolicy(const WString& url, REFGUID guidKey, BYTE** ppPolicy, DWORD* pcbPolicy,
                                  BYTE* pContext, DWORD cbContext, DWORD dwReserved) override;
        HRESULT SetZoneMapping(DWORD dwZone, const WString& pattern, DWORD dwFlags) override;
        HRESULT GetZoneMappings(DWORD dwZone, IUnknown** ppEnumString, DWORD dwFlags) override;

    private:
        CCustomControlSite& m_site;
    };

    class XServiceProvider final : public IServiceProvider {
    public:
        explicit XServiceProvider(CCustomControlSite& site) : m_site(site) {}
        HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
        ULONG AddRef() override;
        ULONG Release() override;

        HRESULT QueryService(REFGUID guidService, REFIID riid, void** ppvObject) override;

    private:
        CCustomControlSite& m_site;
    };

protected:
    const InterfaceMap* GetInterfaceMap() const override;

private:
    friend struct CustomControlSiteMap;

    XDocHostUIHandler m_xDocHostUIHandler{*this};
    XInternetSecurityManager m_xInternetSecurityManager{*this};
    XServiceProvider m_xServiceProvider{*this};
};

// The root address of the sister web application, below which pages are trusted.
const WString& TrustedPrefix();
