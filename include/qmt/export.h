// Symbol visibility for the shared framework library `qmt`.
#pragma once

#if defined(_WIN32)
#if defined(QMT_BUILDING_LIBRARY)
#define QMT_API __declspec(dllexport)
#else
#define QMT_API __declspec(dllimport)
#endif
#else
#define QMT_API __attribute__((visibility("default")))
#endif
