// Node load: the CPU busy fraction between two samples, one node's usage record,
// and the usage list of every listed node with the memory its VEs reserve.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity {

// A delta of zero keeps the older sample, so the next movement is measured from it.
Ref numa::get_cpu_usage(const Frame& f)
{
    Obj self = f.self();
    Ref sample = py::call_method(self, names::get_cpu_stats_member);
    Ref new_total = py::getattr(sample, names::total);
    Ref old_total = py::getattr(py::getattr(self, names::cpu_stats), names::total);
    Ref total_delta = py::subtract(new_total, old_total);
    if (!py::compare_truth(total_delta, py::integer(0), Py_EQ)) {
        Ref new_idle = py::getattr(sample, names::idle);
        Ref old_idle = py::getattr(py::getattr(self, names::cpu_stats), names::idle);
        Ref idle_delta = py::subtract(new_idle, old_idle);
        py::setattr(self, names::cpu_stats, sample);
        Ref busy = py::to_float(py::subtract(total_delta, idle_delta));
        py::setattr(self, names::cpu_usage_cache, py::true_divide(busy, total_delta));
    }
    Ref cached = py::getattr(self, names::cpu_usage_cache);
    if (py::truth(cached)) return cached;
    return py::take(PyFloat_FromDouble(0.0));
}

Ref numa::get_usage(const Frame& f)
{
    Obj self = f.self();
    Ref cpu_usage = py::call_method(self, names::get_cpu_usage);
    Ref memory = py::call_method(self, names::get_mem_stats);
    Ref total = py::getitem(memory, names::memtotal);
    Ref available = py::getitem(memory, names::memavailable);
    Ref used = py::subtract(total, available);
    Ref memory_usage = py::true_divide(used, py::getitem(memory, names::memtotal));
    Ref load = py::multiply(py::true_divide(py::add(cpu_usage, memory_usage), py::integer(2)), py::integer(100));
    Ref capacity = py::getitem(memory, names::memtotal);
    Ref free_memory = py::getitem(memory, names::memfree);
    Ref node = py::getattr(self, names::numa_id);

    Ref record = py::new_dict();
    py::setitem(record, names::node_id, node);
    py::setitem(record, names::capacity, capacity);
    py::setitem(record, names::load, load);
    py::setitem(record, names::free_memory, free_memory);
    return record;
}

Ref policy::get_numa_usage(const Frame& f)
{
    Obj self = f.self();
    Ref by_node = py::new_dict();
    Ref zero = py::integer(0);
    Ref nodes = py::iterate(py::getattr(self, names::numa_nodes));
    while (Ref node = py::next(nodes)) {
        Ref record = py::call_method(node, names::get_usage);
        Ref node_id = py::getattr(node, names::numa_id);
        py::setitem(by_node, node_id, record);
        py::setitem(py::getitem(by_node, node_id), names::ve_mem_min, zero);
    }

    Ref records = py::iterate(py::call_method(py::getattr(self, names::ves), names::values));
    while (Ref ver = py::next(records)) {
        Ref node_id = py::getattr(ver, names::node_id);
        if (node_id.get() == Py_None) continue;
        // A VE the daemon bound to a node we do not list (one without memory)
        // reserves nothing here; failing would stop every later measurement.
        PyObject* listed = PyDict_GetItemWithError(by_node.get(), node_id.get());
        if (listed == nullptr) {
            if (PyErr_Occurred()) py::throw_error_set();
            continue;
        }
        Ref record = Ref::borrow(listed);
        Ref reserved = py::getitem(record, names::ve_mem_min);
        Ref sum = py::add(reserved, py::call_method(ver, names::get_mem_min));
        py::setitem(record, names::ve_mem_min, sum);
    }
    return py::take(PySequence_List(py::take(PyDict_Values(by_node.get())).get()));
}

}  // namespace qordensity
