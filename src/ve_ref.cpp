// QorDensity.VERef: the policy's record of one VE. Every figure is read from
// the daemon's VE object at each call; the record adds only the node it knows.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity::ve_ref {
namespace {

Ref ve_of(const Frame& f) { return py::getattr(f.self(), names::ve); }

Ref one_element_list(Obj item)
{
    Ref list = py::take(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Ref::borrow(item.get()).release());
    return list;
}

// The node is remembered only once the daemon's call has returned.
Ref pin_with(const Frame& f, Obj request)
{
    Obj node = f.arg(1);
    Ref ve = ve_of(f);
    py::call_method(ve, request, one_element_list(node));
    py::setattr(f.self(), names::node_id_member, node);
    return py::none();
}

}  // namespace

Ref init(const Frame& f)
{
    py::setattr(f.self(), names::ve, f.arg(1));
    py::call_method(ve_of(f), names::numa_enforce_settings);
    py::setattr(f.self(), names::node_id_member, Py_None);
    return py::none();
}

Ref get_name(const Frame& f) { return py::getattr(ve_of(f), names::name); }

Ref get_mem_limit(const Frame& f) { return py::getattr(py::getattr(ve_of(f), names::config), names::limit); }

Ref get_mem_min(const Frame& f) { return py::getattr(ve_of(f), names::mem_min); }

Ref get_mem_rss(const Frame& f) { return py::call_method(ve_of(f), names::get_rss); }

Ref pin_to_node(const Frame& f) { return pin_with(f, names::set_node_list); }

Ref pin_to_node_cpus(const Frame& f) { return pin_with(f, names::set_cpus_by_nodes); }

// Adopts the daemon's binding when it names exactly one node.
Ref refresh_node_cpus_pin(const Frame& f)
{
    Ref nodes = py::call_method(ve_of(f), names::get_cpus_nodes);
    if (py::length(nodes) == 1) {
        Ref node = py::call_method(nodes, names::pop);
        py::setattr(f.self(), names::node_id_member, node);
    }
    return py::none();
}

Ref reset_node_list(const Frame& f)
{
    if (py::truth(py::call_method(ve_of(f), names::numa_configured))) return py::none();
    py::call_method(ve_of(f), names::reset_numa_settings);
    py::setattr(f.self(), names::node_id_member, Py_None);
    return py::none();
}

Ref get_vcpu_num(const Frame& f) { return py::getattr(ve_of(f), names::nr_cpus); }

Ref node_id(const Frame& f) { return py::getattr(f.self(), names::node_id_member); }

Ref numa_configured(const Frame& f) { return py::call_method(ve_of(f), names::numa_configured); }

}  // namespace qordensity::ve_ref
