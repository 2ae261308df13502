// Log lines on behalf of a named operation: the samples' shared helpers log under the name of
// the operation that called them, as the operation would itself.
#ifndef ULKA_SAMPLES_SAMPLE_LOG_H
#define ULKA_SAMPLES_SAMPLE_LOG_H

#include "link/log.h"

#define SAMPLE_LOG_AS(state, tag, func, fmt, ...)                                                          \
    KRO::ULKA::Singleton<KRO::ULKA::Log>::instance()                                                       \
        .title(static_cast<int>(KRO::ULKA::Singleton<KRO::ULKA::Log>::instance().state()), tag, func,       \
               __LINE__)                                                                                   \
        .print(fmt, ##__VA_ARGS__)

#define SAMPLE_STATUS_AS(func, fmt, ...) SAMPLE_LOG_AS(getStatusLogState, "STATUS", func, fmt, ##__VA_ARGS__)
#define SAMPLE_ERROR_AS(func, fmt, ...) SAMPLE_LOG_AS(getErrorLogState, "ERRORLOG", func, fmt, ##__VA_ARGS__)

#endif  // ULKA_SAMPLES_SAMPLE_LOG_H
