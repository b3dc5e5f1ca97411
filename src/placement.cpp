// Placement of one VE: the first fit over a usage list, and the placement
// attempt that the event handlers run.
#include "policy_support.hpp"

namespace qordensity {

// The first node, in list order, with CPUs for every vCPU and unreserved
// guaranteed memory for the VE's minimum.
const py::Body policy::first_fit = py::body([](const Frame& f) -> Ref {
    Obj self = f.self(), ver = f.arg(1), usage = f.arg(2);
    Ref vcpus = py::call_method(ver, names::get_vcpu_num);
    Ref records = py::iterate(usage);
    while (Ref record = py::next(records)) {
        Ref node_id = py::getitem(record, names::node_id);
        Ref node_cpus = py::getitem(py::getattr(self, names::cpus_per_node_), node_id);
        if (py::compare_truth(vcpus, node_cpus, Py_GT)) continue;

        Ref mem_min = py::call_method(ver, names::get_mem_min);
        Ref capacity = py::getitem(record, names::capacity);
        Ref reserved = py::getitem(record, names::ve_mem_min);
        if (py::compare_to_difference(mem_min, capacity, reserved, Py_GT)) continue;

        Ref debug = logger_method(f, names::debug);
        py::call(debug, names::msg_cpu_pin, py::call_method(ver, names::get_name), node_id);
        py::call_method(ver, names::pin_to_node_cpus, node_id);
        return py::boolean(true);
    }
    Ref debug = logger_method(f, names::debug);
    py::call(debug, names::msg_too_fat, py::call_method(ver, names::get_name));
    return py::boolean(false);
});

const py::Body policy::try_to_pin_ve = py::body([](const Frame& f) -> Ref {
    Obj self = f.self(), ve_name = f.arg(1), action = f.arg(2);
    if (!py::contains(py::getattr(self, names::ves_), ve_name)) return py::none();
    Ref ver = py::getitem(py::getattr(self, names::ves_), ve_name);

    // A VE with a NUMA configuration of its own is not ours to bind.
    if (py::truth(py::call_method(ver, names::numa_configured))) {
        py::setattr(ver, names::node_id_, Py_None);
        py::call_method(py::getattr(self, names::unpinned_ves_), names::add, ve_name);
        return py::none();
    }
    py::call_method(ver, names::refresh_node_cpus_pin);
    if (py::getattr(ver, names::node_id).get() != Py_None) return py::none();

    Ref usage = py::call_method(self, names::get_numa_usage);
    sort_by_load(f, usage);
    Ref debug = logger_method(f, names::debug);
    py::call(debug, names::msg_try_to_pin, py::call_method(ver, names::get_name), action);
    py::Method first_fit(self, names::mangled_try_to_pin_ve);
    if (!py::truth(first_fit(ver, usage)))
        py::call_method(py::getattr(self, names::unpinned_ves_), names::add, ve_name);
    return py::none();
});

}  // namespace qordensity
