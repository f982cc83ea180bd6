// The host runtime's logging service, imported by the driver from SYLVEX.
#ifndef TAVRO_HOST_SYLVEX_H
#define TAVRO_HOST_SYLVEX_H

#if defined(_WIN32) && defined(SYLVEX_BUILD)
#define SYLVEX_API __declspec(dllexport)
#elif defined(_WIN32)
#define SYLVEX_API __declspec(dllimport)
#elif defined(SYLVEX_BUILD)
#define SYLVEX_API __attribute__((visibility("default")))
#else
#define SYLVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Message classes used by the driver.
enum { sylvexClassInfo = 8, sylvexClassAlarm = 32 };

// Formats one message, printf style, and hands it to the current sink.
// The driver never adds a line feed and never looks at the result.
SYLVEX_API int err(int cls, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Where messages go. A null sink restores the default: one line per message,
// with its class, on standard error.
typedef void (*SylvexLogSink)(int cls, const char* text);
SYLVEX_API void sylvexSetLogSink(SylvexLogSink sink);

#ifdef __cplusplus
}
#endif

#endif
