// Compiled with the aarch64 compiler against an interpreter's headers: the layout pyconfig.h
// records must be the target's, or the extension would disagree with the interpreter.
#include <pyconfig.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <sys/types.h>

#ifdef WORDS_BIGENDIAN
#error "headers describe a big-endian target"
#endif

#define SAME_SIZE(macro, type) static_assert(macro == sizeof(type), #macro " differs from sizeof(" #type ")")
SAME_SIZE(SIZEOF_SHORT, short);
SAME_SIZE(SIZEOF_INT, int);
SAME_SIZE(SIZEOF_LONG, long);
SAME_SIZE(SIZEOF_LONG_LONG, long long);
SAME_SIZE(SIZEOF_VOID_P, void*);
SAME_SIZE(SIZEOF_SIZE_T, size_t);
SAME_SIZE(SIZEOF_FLOAT, float);
SAME_SIZE(SIZEOF_DOUBLE, double);
SAME_SIZE(SIZEOF_LONG_DOUBLE, long double);
SAME_SIZE(SIZEOF_WCHAR_T, wchar_t);
SAME_SIZE(SIZEOF_TIME_T, time_t);
SAME_SIZE(SIZEOF_OFF_T, off_t);
SAME_SIZE(SIZEOF_PID_T, pid_t);
SAME_SIZE(SIZEOF_UINTPTR_T, uintptr_t);
SAME_SIZE(SIZEOF_FPOS_T, fpos_t);
SAME_SIZE(SIZEOF__BOOL, bool);
#ifdef ALIGNOF_LONG
static_assert(ALIGNOF_LONG == alignof(long), "ALIGNOF_LONG differs");
#endif
#ifdef ALIGNOF_SIZE_T
static_assert(ALIGNOF_SIZE_T == alignof(size_t), "ALIGNOF_SIZE_T differs");
#endif
