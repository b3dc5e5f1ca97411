// QorDensity.Numa: one NUMA node, its CPU list read once from sysfs and its CPU
// samples summed over that list.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

namespace qordensity::numa {
namespace {

// `sum(values)`: from the integer 0, with a fast path while every term is a small int.
Ref sum_from_zero(Obj iterable)
{
    Ref iterator = py::iterate(iterable);
    long long small = 0;
    Ref item;
    while ((item = py::next(iterator))) {
        if (!PyLong_CheckExact(item.get())) break;
        int overflow = 0;
        long long term = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
        long long sum = 0;
        if (overflow != 0 || __builtin_add_overflow(small, term, &sum)) break;
        small = sum;
    }
    Ref total = py::take(PyLong_FromLongLong(small));
    for (; item; item = py::next(iterator)) total = py::add(total, item);
    return total;
}

}  // namespace

Ref init(const Frame& f)
{
    Obj self = f.self(), node = f.arg(1);
    py::setattr(self, names::numa_id_member, node);
    py::setattr(self, names::host, py::call(f.global(names::Host)));
    Ref open = f.global(names::open);
    Ref path = py::call_method(names::cpulist_path, names::format, node);
    Ref file = py::call(open, path);
    py::with(file, [&](Obj opened) {
        Ref parse = f.global(names::parse_range_list);
        Ref text = py::call_method(opened, names::read);
        py::setattr(self, names::cpu_list, py::call(parse, text));
        return py::none();
    });
    py::setattr(self, names::cpu_stats, py::call_method(self, names::get_cpu_stats_member));
    py::setattr(self, names::cpu_usage_cache, Py_None);
    return py::none();
}

Ref numa_id(const Frame& f) { return py::getattr(f.self(), names::numa_id_member); }

Ref get_mem_stats(const Frame& f)
{
    Ref snapshot = py::call_method(py::getattr(f.self(), names::host), names::get_numa_stats);
    return py::getitem(snapshot, py::getattr(f.self(), names::numa_id_member));
}

// One CPU snapshot, summed over the node's CPUs: every counter into total, "cpuidle" into idle.
Ref get_cpu_stats(const Frame& f)
{
    Obj self = f.self();
    Ref snapshot = py::call_method(py::getattr(self, names::host), names::get_cpu_stats);
    Ref total = py::integer(0), idle = py::integer(0);
    Ref cpus = py::iterate(py::getattr(self, names::cpu_list));
    while (Ref cpu = py::next(cpus)) {
        Ref counters = py::call_method(py::getitem(snapshot, cpu), names::values);
        total = py::add_in_place(total, sum_from_zero(counters));
        idle = py::add_in_place(idle, py::getitem(py::getitem(snapshot, cpu), names::cpuidle));
    }
    return py::call(py::getattr(self, names::CpuStat), total, idle);
}

Ref get_capacity(const Frame& f)
{
    return py::getitem(py::call_method(f.self(), names::get_mem_stats), names::memtotal);
}

Ref get_cpu_num(const Frame& f)
{
    return py::take(PyLong_FromSsize_t(py::length(py::getattr(f.self(), names::cpu_list))));
}

}  // namespace qordensity::numa
