// Between the command engine (command.cpp) and its bulk-reader and pipeline-stack task hooks
// (command_tasks.cpp). No other unit includes this.
#ifndef ULKA_COMMAND_TASKS_H
#define ULKA_COMMAND_TASKS_H

#include "link/internal/command.h"

#define ULKA_CMD_TASK_STACK_SIZE 1024u

// Admission of a caller into the engine for the length of one operation.
class T_CmdEngineUse {
public:
    T_CmdEngineUse();
    ~T_CmdEngineUse();
    T_CmdEngineUse(const T_CmdEngineUse &) = delete;
    T_CmdEngineUse &operator=(const T_CmdEngineUse &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// False, and logged, when the engine is not running.
bool UlkaCommand_Admitted(const T_CmdEngineUse &use);

// The handler registered for the request's command, copied out under the table's lock. False
// when the lock could not be taken; *found tells whether a handler is registered.
bool UlkaCommand_FindRecvHandler(T_CmdHandle *handle, const T_CmdInfo *info, T_RecvCmdHandler *func, void **userData,
                                 bool *found);

// Ends both bulk readers; the engine's stop calls it once nobody can start or stop one.
void UlkaCommand_StopBigDataTasks(void);

#endif  // ULKA_COMMAND_TASKS_H
