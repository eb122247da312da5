#pragma once
// The interfaces through which the embedded browser asks its host how to behave,
// and the control site base from which a host builds its own site.

#include <cstdint>
#include <span>

#include "platform/core/com.h"
#include "platform/core/win_types.h"

using BYTE = std::uint8_t;

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// A keyboard message as the browser hands it to TranslateAccelerator.
struct MSG {
    unsigned message;       // WM_KEYDOWN or WM_KEYUP
    std::uintptr_t wParam;  // the platform's key code
    std::intptr_t lParam;
};

inline constexpr unsigned WM_KEYDOWN = 0x0100;
inline constexpr unsigned WM_KEYUP = 0x0101;

inline constexpr IID IID_IDocHostUIHandler = {
    0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
inline constexpr IID IID_IInternetSecurityManager = {
    0x79EAC9EE, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr GUID SID_SInternetSecurityManager = IID_IInternetSecurityManager;
inline constexpr IID IID_IServiceProvider = {
    0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
inline constexpr GUID CLSID_WebBrowser = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};

// Security zones and URL policies
inline constexpr DWORD URLZONE_TRUSTED = 2;
inline constexpr DWORD URLPOLICY_ALLOW = 0x00;

// The URL actions the browser asks its host about
inline constexpr DWORD URLACTION_SCRIPT_RUN = 0x00001400;
inline constexpr DWORD URLACTION_SCRIPT_PASTE = 0x00001407;  // programmatic clipboard access
inline constexpr DWORD URLACTION_HTML_MIXED_CONTENT = 0x00001609;

// What the host may add to the browser's presentation in GetHostInfo
struct DOCHOSTUIINFO {
    ULONG cbSize;
    DWORD dwFlags;
    DWORD dwDoubleClick;
};

inline constexpr DWORD DOCHOSTUIFLAG_SCROLL_NO = 0x00000008;
inline constexpr DWORD DOCHOSTUIDBLCLK_DEFAULT = 0;

// The host's say in the browser's user interface. Every out-parameter is written
// only by a host that supplies it. The Qt browser asks four of the members; the rest
// are kept for the interface's shape, and their comments say what happens instead.
struct IDocHostUIHandler : IUnknown {
    // Asked at every context-menu request in the browser, with the point in global
    // coordinates. S_OK: the host has dealt with the menu, and the browser shows none;
    // otherwise the browser shows its standard menu.
    virtual HRESULT ShowContextMenu(DWORD dwID, const POINT* ppt, IUnknown* pcmdtReserved,
                                    IDispatch* pdispReserved) = 0;
    // Asked once, when the browser is created. Of the flags, DOCHOSTUIFLAG_SCROLL_NO
    // counts: the pages show no scroll bars.
    virtual HRESULT GetHostInfo(DOCHOSTUIINFO* pInfo) = 0;
    // Asked once for every key press and release that the window system brings to the
    // dialog's window, before the browser sees it. S_OK: the host has handled the key,
    // and the browser does not see it.
    virtual HRESULT TranslateAccelerator(const MSG* lpMsg, const GUID* pguidCmdGroup, DWORD nCmdID) = 0;
    // Asked at every Navigate for the names of the object's methods, which window.external
    // then offers, and whenever a caller's document calls window.external.
    virtual HRESULT GetExternal(IDispatch** ppDispatch) = 0;

    // Never asked by this browser. The host's answers to these are the ones its design
    // specifies, kept so that a reader finds each of them here; nothing acts on them.
    // The Qt browser has no menus or toolbars to merge with the host's.
    virtual HRESULT ShowUI(DWORD dwID, IUnknown* pActiveObject, IUnknown* pCommandTarget, IUnknown* pFrame,
                           IUnknown* pDoc) = 0;
    virtual HRESULT HideUI() = 0;
    virtual HRESULT UpdateUI() = 0;
    // The dialog is modal through Qt, which also tells the browser when the
    // window is activated.
    virtual HRESULT EnableModeless(bool fEnable) = 0;
    virtual HRESULT OnDocWindowActivate(bool fActivate) = 0;
    virtual HRESULT OnFrameWindowActivate(bool fActivate) = 0;
    // The browser fills the dialog's whole client area, which has no borders.
    virtual HRESULT ResizeBorder(const RECT* prcBorder, IUnknown* pUIWindow, bool fFrameWindow) = 0;
    // The browser reads no settings; its profile is off the record.
    virtual HRESULT GetOptionKeyPath(WString* pKey, DWORD dw) = 0;
    // The browser takes what is dropped on it itself.
    virtual HRESULT GetDropTarget(IUnknown* pDropTarget, IUnknown** ppDropTarget) = 0;
    // The dialog's page rules decide where a page goes (html_dialog.h, GetPageRules).
    virtual HRESULT TranslateUrl(DWORD dwTranslate, const WString& url, WString* pUrlOut) = 0;
    // What is copied or dragged out of a page is the browser's affair.
    virtual HRESULT FilterDataObject(IUnknown* pDO, IUnknown** ppDORet) = 0;

protected:
    ~IDocHostUIHandler() = default;
};

// The host's say in the browser's security decisions. The Qt browser asks only
// ProcessUrlAction; the rest are kept for the interface's shape.
struct IInternetSecurityManager : IUnknown {
    // Asked with URLACTION_SCRIPT_RUN for every navigation of the top frame that goes
    // ahead, and once with an empty address when the browser is created (whether scripts
    // run), and with URLACTION_SCRIPT_PASTE at every Navigate (whether the
    // callers' documents may use the clipboard). S_OK with URLPOLICY_ALLOW in pPolicy
    // allows, S_OK with any other policy and S_FALSE refuse, anything else leaves the
    // action to the browser. Mixed content is never asked about: scripts over plain
    // http never run in an https page.
    virtual HRESULT ProcessUrlAction(const WString& url, DWORD dwAction, BYTE* pPolicy, DWORD cbPolicy, BYTE* pContext,
                                     DWORD cbContext, DWORD dwFlags, DWORD dwReserved) = 0;

    // Never asked by this browser. The host's answers to these are the ones its design
    // specifies, kept so that a reader finds each of them here; nothing acts on them.
    // The browser keeps its site itself.
    virtual HRESULT SetSecuritySite(IUnknown* pSite) = 0;
    virtual HRESULT GetSecuritySite(IUnknown** ppSite) = 0;
    // The Qt browser has no security zones. The host's answer for each
    // action (ProcessUrlAction) stands in for the policy of an address's zone.
    virtual HRESULT MapUrlToZone(const WString& url, DWORD* pdwZone, DWORD dwFlags) = 0;
    // The browser tells origins apart itself.
    virtual HRESULT GetSecurityId(const WString& url, BYTE* pbSecurityId, DWORD* pcbSecurityId,
                                  std::uintptr_t dwReserved) = 0;
    // The browser has no custom policies and no zones to map.
    virtual HRESULT QueryCustomPolicy(const WString& url, REFGUID guidKey, BYTE** ppPolicy, DWORD* pcbPolicy,
                                      BYTE* pContext, DWORD cbContext, DWORD dwReserved) = 0;
    virtual HRESULT SetZoneMapping(DWORD dwZone, const WString& pattern, DWORD dwFlags) = 0;
    virtual HRESULT GetZoneMappings(DWORD dwZone, IUnknown** ppEnumString, DWORD dwFlags) = 0;

protected:
    ~IInternetSecurityManager() = default;
};

struct IServiceProvider : IUnknown {
    // Asked once, when the browser is created, for SID_SInternetSecurityManager.
    virtual HRESULT QueryService(REFGUID guidService, REFIID riid, void** ppvObject) = 0;

protected:
    ~IServiceProvider() = default;
};

class COleControlSite;

// One interface of a site: its id and how to reach it on a given site object.
struct InterfaceMapEntry {
    const IID* piid;
    void* (*get)(COleControlSite& site);  // the interface pointer, of the entry's interface type
};

struct InterfaceMap {
    const InterfaceMap* base;  // searched after this map's own entries
    std::span<const InterfaceMapEntry> entries;
};

// The browser's control container; the HTML dialog owns it, and it owns the site.
class COleControlContainer;

// The site through which the browser reaches its host. Reference-counted; its
// lifetime belongs to the container, so the count reaching zero frees nothing.
class COleControlSite {
public:
    explicit COleControlSite(COleControlContainer* pCtrlCont);
    virtual ~COleControlSite();
    COleControlSite(const COleControlSite&) = delete;
    COleControlSite& operator=(const COleControlSite&) = delete;

    // Looks the interface up in the interface map chain; on success adds one
    // reference. IID_IUnknown yields the first entry of the most derived map.
    virtual HRESULT QueryInterface(REFIID iid, void** ppvObject);

    HRESULT ExternalQueryInterface(REFIID iid, void** ppvObject) { return QueryInterface(iid, ppvObject); }
    ULONG ExternalAddRef();
    ULONG ExternalRelease();

    COleControlContainer* m_pCtrlCont;

protected:
    // This site's interfaces; the base site adds none of its own.
    virtual const InterfaceMap* GetInterfaceMap() const;

private:
    ULONG m_dwRef = 1;
};
