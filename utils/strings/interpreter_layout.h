/* Where the interpreter keeps the word its evaluation loop tests for pending
 * periodic work, as the internal headers of the interpreter the module is
 * built against give it. Filled in by interpreter_layout.c; read (never
 * written) by compat.hpp, which checks it against the running interpreter
 * before use. */
#ifndef VSTRINGS_INTERPRETER_LAYOUT_H
#define VSTRINGS_INTERPRETER_LAYOUT_H

#include <Python.h>  // also brings uintptr_t

#ifdef __cplusplus
extern "C" {
#endif

/* 3.11 and 3.12: byte offsets, within PyInterpreterState, of the eval-breaker
 * word (an atomic int) and of the recursion limit beside it; -1 when the
 * internal headers were not available to the build. */
extern const Py_ssize_t vstrings_eval_breaker_offset;
extern const Py_ssize_t vstrings_recursion_limit_offset;

/* 3.13 to 3.15: the bits of PyThreadState.eval_breaker that request work (the rest
 * hold the instrumentation version); 0 when unknown. */
extern const uintptr_t vstrings_eval_breaker_events;

#ifdef __cplusplus
}
#endif

#endif
