/*
 * Defines the interned names declared by the header and fills them in at import.
 */
#include "names.hpp"

#include <iterator>

namespace qordensity::names {

QORDENSITY_NAMES(PY_DEFINE_NAME)

void intern()
{
    // The definitions and this table expand the same list, so no name can be defined and then left
    // out of the interning.
    static const py::Interned table[] = {QORDENSITY_NAMES(PY_NAME_ENTRY)};
    py::intern_all(std::begin(table), std::end(table));
}

}  // namespace qordensity::names
