#include "browser_host/external_dispatch.h"

IDispatch* g_pExternalDispatch = nullptr;

CExternalPublication::~CExternalPublication()
{
    Withdraw();
}

void CExternalPublication::Publish(IDispatch* object)
{
    Withdraw();
    m_object = ComPtr(object);
    g_pExternalDispatch = object;
}

void CExternalPublication::Withdraw()
{
    // A later publication keeps its place.
    if (m_object && g_pExternalDispatch == m_object.get())
        g_pExternalDispatch = nullptr;
    m_object = {};
}
