/*
 * Implements the base control site. QueryInterface walks the interface map chain, starting from
 * the most derived GetInterfaceMap override and following each base link. The reference count only
 * counts and never frees the site.
 */
#include "platform/core/host_interfaces.h"

COleControlSite::COleControlSite(COleControlContainer* pCtrlCont) : m_pCtrlCont(pCtrlCont) {}

COleControlSite::~COleControlSite() = default;

const InterfaceMap* COleControlSite::GetInterfaceMap() const
{
    static const InterfaceMap map = {nullptr, {}};
    return &map;
}

HRESULT COleControlSite::QueryInterface(REFIID iid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;

    const InterfaceMap* first = GetInterfaceMap();
    for (const InterfaceMap* map = first; map != nullptr; map = map->base) {
        for (const InterfaceMapEntry& entry : map->entries) {
            // IID_IUnknown is answered by the first entry of the most derived map, so each such
            // request yields the same pointer.
            const bool identity = iid == IID_IUnknown && map == first && &entry == &map->entries.front();
            if (identity || *entry.piid == iid) {
                *ppvObject = entry.get(*this);
                ExternalAddRef();
                return S_OK;
            }
        }
    }
    return E_NOINTERFACE;
}

ULONG COleControlSite::ExternalAddRef()
{
    return ++m_dwRef;
}

ULONG COleControlSite::ExternalRelease()
{
    // Stops at zero rather than wrapping below it.
    if (m_dwRef > 0)
        --m_dwRef;
    return m_dwRef;
}
