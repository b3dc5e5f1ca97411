/*
 * Defines the header's names and interns them on request.
 */
#include "dunder.hpp"

#include "error.hpp"

#include <iterator>

namespace py::dunder {

PY_DUNDER_NAMES(PY_DEFINE_NAME)
PyObject* key_kwnames = nullptr;

void intern()
{
    static const Interned table[] = {PY_DUNDER_NAMES(PY_NAME_ENTRY)};
    intern_all(std::begin(table), std::end(table));
    // Follows intern_all because the tuple needs `key`; repeated calls keep it.
    if (key_kwnames == nullptr) key_kwnames = take(PyTuple_Pack(1, key.get())).release();
}

}  // namespace py::dunder
