/* The interpreter versions the module has been tested on, in one place for
 * the C++ sources (compat.hpp) and the C one (interpreter_layout.c). Include
 * after Python.h. */
#ifndef VSTRINGS_TESTED_VERSIONS_H
#define VSTRINGS_TESTED_VERSIONS_H

/* The newest interpreter version (major.minor) the module has been tested on. */
#define VSTRINGS_NEWEST_TESTED 0x030F0000

/* Whether the running build's version is `version` or newer, and no newer
 * than the newest tested one. */
#define VSTRINGS_TESTED(version) \
    (PY_VERSION_HEX >= (version) && PY_VERSION_HEX < VSTRINGS_NEWEST_TESTED + 0x10000)

#endif
