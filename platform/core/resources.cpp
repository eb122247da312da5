/*
 * Keeps the program's resource table in one atomic pointer that SetResourceTable replaces and each
 * lookup loads once. Lookups return null while no table is set.
 */
#include "platform/core/resources.h"

#include <atomic>

namespace {

std::atomic<const ResourceTable*> g_table{nullptr};

}  // namespace

void SetResourceTable(const ResourceTable* table)
{
    g_table.store(table);
}

const DialogTemplate* FindDialogTemplate(unsigned id)
{
    const ResourceTable* table = g_table.load();
    if (!table)
        return nullptr;
    // Linear search; among duplicate ids the earliest entry wins.
    for (std::size_t i = 0; i < table->dialogCount; ++i)
        if (table->dialogs[i].id == id)
            return &table->dialogs[i];
    return nullptr;
}

const char* IconResourceRoot()
{
    const ResourceTable* table = g_table.load();
    return table ? table->iconRoot : nullptr;
}
