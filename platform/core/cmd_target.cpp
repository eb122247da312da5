#include "platform/core/cmd_target.h"

#include <cstdint>

namespace {

char16_t FoldAscii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool NamesMatch(const char16_t* entryName, const WString& name)
{
    std::size_t i = 0;
    for (; entryName[i] != u'\0'; ++i) {
        if (i >= name.size() || FoldAscii(entryName[i]) != FoldAscii(name[i]))
            return false;
    }
    return i == name.size();
}

// A member's id: its position in its own map (from 1) in the low word, and how
// many maps up the chain that map sits in the high word, so the most derived
// map's first method is 1.
DISPID MakeDispId(unsigned level, std::size_t index)
{
    return static_cast<DISPID>((level << 16) | static_cast<unsigned>(index + 1));
}

}  // namespace

class CCmdTarget::XDispatch final : public IDispatchEx {
public:
    explicit XDispatch(CCmdTarget& owner) : m_owner(owner) {}

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) {
            *ppvObject = static_cast<IDispatchEx*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override { return ++m_ref; }

    ULONG Release() override
    {
        // The owner decides the object's lifetime; the count is only kept.
        if (m_ref > 0)
            --m_ref;
        return m_ref;
    }

    HRESULT GetIDsOfNames(const WString& name, DISPID* pDispId) override
    {
        if (pDispId == nullptr)
            return E_POINTER;
        unsigned level = 0;
        for (const DispatchMap* map = m_owner.GetDispatchMap(); map != nullptr; map = map->base, ++level) {
            for (std::size_t i = 0; i < map->entries.size(); ++i) {
                if (NamesMatch(map->entries[i].name, name)) {
                    *pDispId = MakeDispId(level, i);
                    return S_OK;
                }
            }
        }
        *pDispId = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }

    HRESULT Invoke(DISPID dispId, const std::vector<VARIANT>& args) override
    {
        const DispatchEntry* entry = Find(dispId);
        if (entry == nullptr)
            return DISP_E_MEMBERNOTFOUND;
        // Every script-callable method takes exactly one text; anything else is not a call of it.
        if (args.size() != 1)
            return DISP_E_BADPARAMCOUNT;
        const WString* text = std::get_if<WString>(&args.front());
        if (text == nullptr)
            return DISP_E_TYPEMISMATCH;
        entry->call(m_owner, *text);
        return S_OK;
    }

    HRESULT GetNextDispID(std::uint32_t, DISPID id, DISPID* pid) override
    {
        if (pid == nullptr)
            return E_POINTER;
        *pid = DISPID_UNKNOWN;
        // Members in id order: the most derived map's first, each map's in its own order.
        unsigned level = 0;
        std::size_t index = 0;
        if (id != DISPID_STARTENUM) {
            if (Find(id) == nullptr)
                return DISP_E_MEMBERNOTFOUND;
            level = static_cast<unsigned>(id) >> 16;
            index = (static_cast<unsigned>(id) & 0xFFFFu);  // the next one's position from 0
        }
        for (const DispatchMap* map = MapAt(level); map != nullptr; map = map->base, ++level, index = 0) {
            if (index < map->entries.size()) {
                *pid = MakeDispId(level, index);
                return S_OK;
            }
        }
        return S_FALSE;
    }

    HRESULT GetMemberName(DISPID id, WString* pName) override
    {
        if (pName == nullptr)
            return E_POINTER;
        const DispatchEntry* entry = Find(id);
        if (entry == nullptr)
            return DISP_E_UNKNOWNNAME;
        *pName = entry->name;
        return S_OK;
    }

private:
    const DispatchMap* MapAt(unsigned level) const
    {
        const DispatchMap* map = m_owner.GetDispatchMap();
        for (unsigned i = 0; i < level && map != nullptr; ++i)
            map = map->base;
        return map;
    }

    const DispatchEntry* Find(DISPID dispId) const
    {
        if (dispId <= 0)
            return nullptr;
        const unsigned level = static_cast<unsigned>(dispId) >> 16;
        const unsigned position = static_cast<unsigned>(dispId) & 0xFFFFu;
        const DispatchMap* map = MapAt(level);
        if (map == nullptr || position == 0 || position > map->entries.size())
            return nullptr;
        return &map->entries[position - 1];
    }

    CCmdTarget& m_owner;
    ULONG m_ref = 1;  // the owner's own reference
};

CCmdTarget::CCmdTarget() = default;

CCmdTarget::~CCmdTarget() = default;

void CCmdTarget::EnableAutomation()
{
    if (!m_xDispatch)
        m_xDispatch = std::make_unique<XDispatch>(*this);
}

IDispatch* CCmdTarget::GetIDispatch(bool bAddRef)
{
    if (!m_xDispatch)
        return nullptr;
    if (bAddRef)
        m_xDispatch->AddRef();
    return m_xDispatch.get();
}

const DispatchMap* CCmdTarget::GetDispatchMap() const
{
    static const DispatchMap map = {nullptr, {}};
    return &map;
}
