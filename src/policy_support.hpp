// Small steps that several of the policy's operations share.
#pragma once

#include "QorDensity.hpp"
#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity {

// `super(QorDensity, self).<name>`, with the class read from the module now.
inline Ref base_policies_member(const Frame& f, Obj name)
{
    Ref policy_class = f.global(names::QorDensity);
    Ref base = py::call(reinterpret_cast<PyObject*>(&PySuper_Type), policy_class, f.self());
    return py::getattr(base, name);
}

// `self.logger.<level>`, read before its arguments are evaluated.
inline Ref logger_method(const Frame& f, Obj level)
{
    return py::getattr(py::getattr(f.self(), names::logger), level);
}

// `usage.sort(key=itemgetter("load"))`
inline void sort_by_load(const Frame& f, Obj usage)
{
    Ref sort = py::getattr(usage, names::sort);
    Ref key = py::call(f.global(names::itemgetter), names::load);
    py::call_with_key(sort, key);
}

// `with self._ves_lock: <body>`; an empty handle when the lock's exit suppressed an error.
template <class Body>
Ref with_ves_lock(const Frame& f, Body&& body)
{
    Ref lock = py::getattr(f.self(), names::ves_lock_);
    return py::with(f, lock, [&](Obj) { return body(); });
}

}  // namespace qordensity
