// The root task: a thread that runs the work list about once a millisecond.
#ifndef ULKA_ROOT_TASK_H
#define ULKA_ROOT_TASK_H

#include "link/internal/work_list.h"

E_UlkaStat UlkaCore_RootTaskInit(void);
E_UlkaStat UlkaCore_RootTaskDeInit(void);
T_WorkList *UlkaCore_GetWorkInstance(void);
uint32_t UlkaCore_GetRootTaskFreq(void);

#endif  // ULKA_ROOT_TASK_H
