// Interned strings made once at import: attribute names, dict keys and texts.
#pragma once

#include "ref.hpp"

namespace py {

struct Interned {
    PyObject** slot;
    const char* text;
};

// Fills every empty slot; the strings live as long as the process. Throws when
// one cannot be made, leaving the others for the next attempt.
void intern_all(const Interned* begin, const Interned* end);

}  // namespace py

// Declares `names::id` for each X(id, "text") of a list.
#define PY_DECLARE_NAME(id, text) extern PyObject* id;
// Defines them and the table that `intern_all` fills.
#define PY_DEFINE_NAME(id, text) PyObject* id = nullptr;
#define PY_NAME_ENTRY(id, text) {&id, text},
