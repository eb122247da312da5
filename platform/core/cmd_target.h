#pragma once
// Automation for program objects: a class lists its script-callable methods in a
// dispatch map, and GetIDispatch hands out an IDispatch that calls them by name
// (and, as IDispatchEx, lists them).

#include <memory>
#include <span>

#include "platform/core/com.h"

class CCmdTarget;

// One script-callable method that takes one text. The dispatch id is the
// entry's position in its map, counting from 1.
struct DispatchEntry {
    const char16_t* name;
    void (*call)(CCmdTarget& target, const WString& arg);
};

struct DispatchMap {
    const DispatchMap* base;  // searched after this map's own entries
    std::span<const DispatchEntry> entries;
};

class CCmdTarget {
public:
    CCmdTarget();
    virtual ~CCmdTarget();
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Makes the dispatch map answer calls through GetIDispatch.
    void EnableAutomation();
    // The object's automation interface (null unless automation is enabled);
    // with bAddRef one reference is added for the caller.
    IDispatch* GetIDispatch(bool bAddRef);

protected:
    virtual const DispatchMap* GetDispatchMap() const;

private:
    class XDispatch;
    std::unique_ptr<XDispatch> m_xDispatch;
};
