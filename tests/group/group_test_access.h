// COpcGroupTestAccess: reaches into a group for the white-box tests
// (declared a friend of COpcGroup).
#pragma once

#include <memory>

#include "group/opc_group.h"

struct COpcGroupTestAccess {
    // Adds an item marked changed, so the update thread delivers.
    static void AddChangedItem(COpcGroup& group) {
        auto item = std::make_unique<COpcItem>();
        item->m_bActive = TRUE;
        item->m_bChanged = TRUE;
        ItemTable::Locked table(group.m_table);
        table.Items().Add(std::move(item));
    }

    // Gives the group its update clock; call before Init starts the thread.
    static void SetClock(COpcGroup& group, std::shared_ptr<UpdateClock> clock) {
        group.m_pClock = std::move(clock);
    }
};
