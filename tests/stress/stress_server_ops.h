// Server-level calls the stress workers mix into their group work: the
// server-wide system variables, cloning a group, renaming it and finding it
// by name, and enumerating the registry while other threads change it.
// Each call frees what the server hands back; `step` names every call for
// the watchdog before it is made.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tessel/com.h"
#include "tessel/opcda.h"

namespace tessel::stress {

using StepFn = std::function<void(const char*)>;

// Adds "@SystemVariable@AsyncPriority" and "@SystemVariable@Debug" to the
// group, writes value to both and removes them again.
void FlipSystemVariables(IOPCItemMgt* items, LONG value, const StepFn& step);
// CloneGroup, then RemoveGroup of the clone (with or without force) while
// it is still held, then its release.
void CloneAndRemove(IOPCServer* server, IUnknown* group, bool bForce, const StepFn& step);
// SetName(name), then GetGroupByName(name) and the release of what it gave.
void RenameAndFind(IOPCServer* server, IUnknown* group, const std::u16string& name,
                   const StepFn& step);
// Walks CreateGroupEnumerator (groups or names) to its end.
void EnumerateGroups(IOPCServer* server, bool bNames, const StepFn& step);

// The administrator's side, on a thread of its own until `deadline`: the
// driver disconnected and connected again, a driver setting changed (the
// setting-dependent items move), the driver loaded anew (every group
// registers its items with the new instance) and status reads, each while
// the workers use the groups.  Leaves the driver loaded and connecting.
// Returns the number of driver changes made.
unsigned long RunAdmin(IOPCServer* server, std::chrono::steady_clock::time_point deadline,
                       unsigned seed, const StepFn& step);

}  // namespace tessel::stress
