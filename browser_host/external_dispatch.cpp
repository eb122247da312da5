#include "browser_host/external_dispatch.h"

IDispatch* g_pExternalDispatch = nullptr;

CExternalPublication::~CExternalPublication()
{
    Withdraw();
}

void CExternalPublication::Publish(IDispatch* object)
{
    Withdraw();
    m_pObject = object;
    g_pExternalDispatch = object;
}

void CExternalPublication::Withdraw()
{
    if (m_pObject == nullptr)
        return;
    // A later publication keeps its place.
    if (g_pExternalDispatch == m_pObject)
        g_pExternalDispatch = nullptr;
    m_pObject->Release();
    m_pObject = nullptr;
}
