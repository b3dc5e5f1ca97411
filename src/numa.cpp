// QorDensity.Numa: one NUMA node, its CPU list read once from sysfs and its CPU
// samples summed over that list.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity::numa {

const py::Body init = py::body([](const Frame& f) -> Ref {
    Obj self = f.self(), node = f.arg(1);
    py::setattr(self, names::numa_id_, node);
    py::setattr(self, names::host_, py::call(f.global(names::Host)));
    Ref open = f.global(names::open);
    Ref path = py::call_method(names::cpulist_path, names::format, node);
    Ref file = py::call(open, path);
    py::with(f, file, [&](Obj opened) {
        Ref parse = f.global(names::parse_range_list);
        Ref text = py::call_method(opened, names::read);
        py::setattr(self, names::cpu_list_, py::call(parse, text));
        return py::none();
    });
    py::setattr(self, names::cpu_stats_, py::call_method(self, names::get_cpu_stats_));
    py::setattr(self, names::cpu_usage_cache_, Py_None);
    return py::none();
});

const py::Body numa_id = py::body([](const Frame& f) -> Ref {
    return py::getattr(f.self(), names::numa_id_);
});

const py::Body get_mem_stats = py::body([](const Frame& f) -> Ref {
    Ref snapshot = py::call_method(py::getattr(f.self(), names::host_), names::get_numa_stats);
    return py::getitem(snapshot, py::getattr(f.self(), names::numa_id_));
});

// One CPU snapshot, summed over the node's CPUs: every counter into total, "cpuidle" into idle.
const py::Body get_cpu_stats = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    Ref snapshot = py::call_method(py::getattr(self, names::host_), names::get_cpu_stats);
    py::Sum total, idle;  // both from the integer 0
    Ref cpus = py::iterate(py::getattr(self, names::cpu_list_));
    while (Ref cpu = py::next(cpus)) {
        py::add_sum_of_values(total, py::getitem(snapshot, cpu));
        // Each entry is read once: no use remembering its "cpuidle".
        idle.add_in_place(py::getitem(py::getitem(snapshot, cpu), Obj(names::cpuidle)));
    }
    return py::call(py::getattr(self, names::CpuStat), total.value(), idle.value());
});

const py::Body get_capacity = py::body([](const Frame& f) -> Ref {
    return py::getitem(py::call_method(f.self(), names::get_mem_stats), names::memtotal);
});

const py::Body get_cpu_num = py::body([](const Frame& f) -> Ref {
    return py::integer(py::length(py::getattr(f.self(), names::cpu_list_)));
});

}  // namespace qordensity::numa
