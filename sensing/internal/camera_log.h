// Log lines of the camera-stream units: the log's short head (tag and level only).
#ifndef ULKA_SENSING_CAMERA_LOG_H
#define ULKA_SENSING_CAMERA_LOG_H

#include "link/log.h"

// The state argument is the name of a Log getter: it replaces the token in .state(), so
// ULKA_CAM_STATUS calls getStatusLogState() and hands the result to title() as an int.
// ##__VA_ARGS__ drops the comma when only fmt is given.
#define ULKA_CAM_LOG(state, tag, fmt, ...)                                                                   \
    KRO::ULKA::Singleton<KRO::ULKA::Log>::instance()                                                         \
        .title(static_cast<int>(KRO::ULKA::Singleton<KRO::ULKA::Log>::instance().state()), tag)              \
        .print(fmt, ##__VA_ARGS__)
#define ULKA_CAM_STATUS(fmt, ...) ULKA_CAM_LOG(getStatusLogState, "STATUS", fmt, ##__VA_ARGS__)
#define ULKA_CAM_ERROR(fmt, ...) ULKA_CAM_LOG(getErrorLogState, "ERRORLOG", fmt, ##__VA_ARGS__)
#define ULKA_CAM_DEBUG(fmt, ...) ULKA_CAM_LOG(getDebugLogState, "DEBUG", fmt, ##__VA_ARGS__)

#endif  // ULKA_SENSING_CAMERA_LOG_H
