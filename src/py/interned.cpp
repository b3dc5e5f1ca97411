#include "interned.hpp"

#include "error.hpp"

namespace py {

void intern_all(const Interned* begin, const Interned* end)
{
    for (const Interned* entry = begin; entry != end; ++entry) {
        if (*entry->slot != nullptr) continue;
        *entry->slot = take(PyUnicode_InternFromString(entry->text)).release();
    }
}

}  // namespace py
