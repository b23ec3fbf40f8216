/* Offsets into the interpreter's internal state, for compat.hpp. This file is
 * C because the interpreter's internal headers are not valid C++; it holds
 * constants only and calls nothing. */
#define Py_BUILD_CORE_MODULE 1
#include "interpreter_layout.h"
#include "tested_versions.h"

#include <stddef.h>

#if PY_VERSION_HEX < 0x030D0000 && __has_include("internal/pycore_interp.h")
#include "internal/pycore_interp.h"
const Py_ssize_t vstrings_eval_breaker_offset = offsetof(PyInterpreterState, ceval.eval_breaker);
const Py_ssize_t vstrings_recursion_limit_offset =
    offsetof(PyInterpreterState, ceval.recursion_limit);
#else
const Py_ssize_t vstrings_eval_breaker_offset = -1;
const Py_ssize_t vstrings_recursion_limit_offset = -1;
#endif

/* Only on the versions whose headers were checked (3.13 to the newest tested). */
#if VSTRINGS_TESTED(0x030D0000) && \
    __has_include("internal/pycore_ceval.h")
#include "internal/pycore_ceval.h"
const uintptr_t vstrings_eval_breaker_events = _PY_EVAL_EVENTS_MASK;
#else
const uintptr_t vstrings_eval_breaker_events = 0;
#endif
