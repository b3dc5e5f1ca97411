// Interned strings made once at import: attribute names, dict keys and texts.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace py {

// What the lookup of one name on one type gave; valid while the type's
// version tag is the one recorded (CPython's method cache keys on the same).
struct TypeLookup {
    enum class Kind : unsigned char {
        generic,        // anything else: the interpreter's own path
        instance_dict,  // nothing in the type: the instance's dict decides
        function,       // one of the module's function objects
        property,       // a property whose getter is one of the module's functions
        data_descriptor,  // any other descriptor with __set__ (a slot, a property): it decides
    };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::generic;
    PyObject* found = nullptr;  // function or property; the type holds it while the version stands
};

// A module global as last resolved; valid while both dicts keep the recorded
// versions (PEP 509), so that a patch takes effect at the next read.
struct GlobalLookup {
    PyObject* globals = nullptr;
    std::uint64_t globals_version = 0;
    PyObject* builtins = nullptr;
    std::uint64_t builtins_version = 0;
    PyObject* value = nullptr;  // borrowed from the dict that holds it
};

// The name's last lookup in an instance's dict; valid while that dict keeps
// the recorded version (PEP 509): it changes at every write to the dict, and
// no two dicts share one.
struct DictLookup {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
    PyObject* value = nullptr;  // nullptr: absent; else borrowed from the dict
};

// An interned name, with the lookups made through it remembered.
struct Name {
    PyObject* object = nullptr;
    mutable TypeLookup types[2];
    mutable unsigned char next_type = 0;  // the entry to replace on a miss
    mutable DictLookup instance;  // in the instance dicts of attribute reads
    mutable GlobalLookup global;

    operator Obj() const noexcept { return object; }
    PyObject* get() const noexcept { return object; }
};

struct Interned {
    PyObject** slot;
    const char* text;
};

// Fills every empty slot; the strings live as long as the process. Throws when
// one cannot be made, leaving the others for the next attempt.
void intern_all(const Interned* begin, const Interned* end);

}  // namespace py

// Declares `names::id` for each X(id, "text") of a list.
#define PY_DECLARE_NAME(id, text) extern py::Name id;
// Defines them and the table that `intern_all` fills.
#define PY_DEFINE_NAME(id, text) py::Name id;
#define PY_NAME_ENTRY(id, text) {&id.object, text},
