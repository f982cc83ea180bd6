// The driver's two kinds of message, through the host's err(): information
// (class 8) and alarms (class 32). Macros, so that the format string itself
// reaches err() and the compiler checks the arguments against it.
#ifndef TAVRO_CORE_LOG_H
#define TAVRO_CORE_LOG_H

#include "host/sylvex.h"

#define TAVRO_INFO(...) err(sylvexClassInfo, __VA_ARGS__)
#define TAVRO_ALARM(...) err(sylvexClassAlarm, __VA_ARGS__)

#endif
