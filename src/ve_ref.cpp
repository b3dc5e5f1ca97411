// QorDensity.VERef: the policy's record of one VE. Every figure is read from
// the daemon's VE object at each call; the record adds only the node it knows.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity::ve_ref {
namespace {

Ref ve_of(const Frame& f) { return py::getattr(f.self(), names::ve_); }

// The node is remembered only once the daemon's call has returned.
Ref pin_with(const Frame& f, const py::Name& request)
{
    Obj node = f.arg(1);
    Ref ve = ve_of(f);
    py::call_method(ve, request, py::list_of_one(node));
    py::setattr(f.self(), names::node_id_, node);
    return py::none();
}

}  // namespace

const py::Body init = py::body([](const Frame& f) -> Ref {
    py::setattr(f.self(), names::ve_, f.arg(1));
    py::call_method(ve_of(f), names::numa_enforce_settings);
    py::setattr(f.self(), names::node_id_, Py_None);
    return py::none();
});

const py::Body get_name = py::body([](const Frame& f) -> Ref { return py::getattr(ve_of(f), names::name); });

const py::Body get_mem_limit = py::body([](const Frame& f) -> Ref {
    return py::getattr(py::getattr(ve_of(f), names::config), names::limit);
});

const py::Body get_mem_min = py::body([](const Frame& f) -> Ref {
    return py::getattr(ve_of(f), names::mem_min);
});

const py::Body get_mem_rss = py::body([](const Frame& f) -> Ref {
    return py::call_method(ve_of(f), names::get_rss);
});

const py::Body pin_to_node = py::body([](const Frame& f) -> Ref {
    return pin_with(f, names::set_node_list);
});

const py::Body pin_to_node_cpus = py::body([](const Frame& f) -> Ref {
    return pin_with(f, names::set_cpus_by_nodes);
});

// Adopts the daemon's binding when it names exactly one node.
const py::Body refresh_node_cpus_pin = py::body([](const Frame& f) -> Ref {
    Ref nodes = py::call_method(ve_of(f), names::get_cpus_nodes);
    if (py::length(nodes) == 1) {
        Ref node = py::call_method(nodes, names::pop);
        py::setattr(f.self(), names::node_id_, node);
    }
    return py::none();
});

const py::Body reset_node_list = py::body([](const Frame& f) -> Ref {
    if (py::truth(py::call_method(ve_of(f), names::numa_configured))) return py::none();
    py::call_method(ve_of(f), names::reset_numa_settings);
    py::setattr(f.self(), names::node_id_, Py_None);
    return py::none();
});

const py::Body get_vcpu_num = py::body([](const Frame& f) -> Ref {
    return py::getattr(ve_of(f), names::nr_cpus);
});

const py::Body node_id = py::body([](const Frame& f) -> Ref {
    return py::getattr(f.self(), names::node_id_);
});

const py::Body numa_configured = py::body([](const Frame& f) -> Ref {
    return py::call_method(ve_of(f), names::numa_configured);
});

}  // namespace qordensity::ve_ref
