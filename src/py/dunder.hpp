// The interpreter's own names that the C++ layer uses.
#pragma once

#include "interned.hpp"

#define PY_DUNDER_NAMES(X)                \
    X(dunder_name, "__name__")            \
    X(dunder_qualname, "__qualname__")    \
    X(dunder_module, "__module__")        \
    X(dunder_package, "__package__")      \
    X(dunder_import, "__import__")        \
    X(dunder_prepare, "__prepare__")      \
    X(dunder_mro_entries, "__mro_entries__") \
    X(dunder_orig_bases, "__orig_bases__") \
    X(dunder_enter, "__enter__")          \
    X(dunder_exit, "__exit__")            \
    X(dunder_file, "__file__")            \
    X(self, "self")                       \
    X(key, "key")                         \
    X(values, "values")

namespace py::dunder {
PY_DUNDER_NAMES(PY_DECLARE_NAME)
// The keyword names of a call with the single keyword `key`.
extern PyObject* key_kwnames;
void intern();
}  // namespace py::dunder
