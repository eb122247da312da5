#pragma once
// A small object model in the manner of the one the browser host speaks:
// result codes, interface ids, reference-counted interfaces and late-bound dispatch.

#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/wide_string.h"

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DISPID = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT INET_E_DEFAULT_ACTION = static_cast<HRESULT>(0x800C0011);

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_STARTENUM = -1;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// What a page's script can pass in a call: nothing, null, a boolean, a number or a text.
using VARIANT = std::variant<std::monostate, std::nullptr_t, bool, double, WString>;

struct IDispatch : IUnknown {
    // Looks a member up by name; names match without regard to letter case.
    virtual HRESULT GetIDsOfNames(const WString& name, DISPID* pDispId) = 0;
    // Calls a method with the script's arguments, in order.
    virtual HRESULT Invoke(DISPID dispId, const std::vector<VARIANT>& args) = 0;

protected:
    ~IDispatch() = default;
};

// An object whose members can be listed, so that a script host can offer exactly those.
struct IDispatchEx : IDispatch {
    // The member after id (DISPID_STARTENUM: the first) in *pid; S_FALSE, with
    // DISPID_UNKNOWN, when there is none.
    virtual HRESULT GetNextDispID(std::uint32_t grfdex, DISPID id, DISPID* pid) = 0;
    virtual HRESULT GetMemberName(DISPID id, WString* pName) = 0;

protected:
    ~IDispatchEx() = default;
};

inline constexpr std::uint32_t fdexEnumAll = 0x2;

// Holds one reference to an interface and releases it when it goes.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference that the caller holds.
    explicit ComPtr(T* adopted) : m_p(adopted) {}
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr()
    {
        if (m_p)
            m_p->Release();
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    void swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    T* m_p = nullptr;
};
