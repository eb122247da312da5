#pragma once
// The page's external object: the campaign window publishes its automation object
// here, and the control site hands it to every page that asks.

#include "platform/core/com.h"

extern IDispatch* g_pExternalDispatch;

// Keeps an object in g_pExternalDispatch while it lives, with the one reference the slot
// holds, and takes it out again when it goes: no page is ever handed an object that has gone.
class CExternalPublication {
public:
    CExternalPublication() = default;
    ~CExternalPublication();

    CExternalPublication(const CExternalPublication&) = delete;
    CExternalPublication& operator=(const CExternalPublication&) = delete;

    // Puts object into the slot; the slot takes over a reference the caller has added.
    void Publish(IDispatch* object);

private:
    void Withdraw();

    ComPtr<IDispatch> m_object;
};
