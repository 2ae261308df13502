// Stopping a task whose context its owner is about to free.
//
// A cooperative stop waits a bounded time; a task that is still inside a long call by then keeps
// running and keeps reading its context. The owner hands the context over instead of freeing it:
// a reaper thread goes on stopping the task and frees the context once the task has ended.
#ifndef ULKA_VEHICLE_TASK_HANDOVER_H
#define ULKA_VEHICLE_TASK_HANDOVER_H

#include <functional>

#include "link/platform_tables.h"

namespace KRO {
namespace ULKA {

// True when the task stopped and freeContext ran here. False when the stop timed out (logged
// once, with `what`): freeContext runs on the reaper once the task has ended.
bool stopTaskOrHandOver(T_UlkaTaskHandle task, const char *what, std::function<void()> freeContext);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_TASK_HANDOVER_H
