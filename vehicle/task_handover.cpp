#include "vehicle/internal/task_handover.h"

#include <thread>

#include "link/log.h"

namespace KRO {
namespace ULKA {

bool stopTaskOrHandOver(T_UlkaTaskHandle task, const char *what, std::function<void()> freeContext) {
    const E_UlkaStat stat = task != nullptr ? UlkaOsal_TaskDestroy(task) : ULKA_STAT_OK;
    if (stat != ULKA_STAT_ERR_TIMEOUT) {
        if (freeContext) freeContext();
        return true;
    }
    ULKA_ERROR("%s task did not stop in time; its context is kept until it ends.", what);
    std::thread([task, freeContext = std::move(freeContext)] {
        // Each try waits its own bounded time; the task's stop flag is already raised.
        while (UlkaOsal_TaskDestroy(task) == ULKA_STAT_ERR_TIMEOUT) {
        }
        if (freeContext) freeContext();
    }).detach();
    return false;
}

}  // namespace ULKA
}  // namespace KRO
