// Node load: the CPU busy fraction between two samples, one node's usage record,
// and the usage list of every listed node with the memory its VEs reserve.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/ops.hpp"

#include <vector>

namespace qordensity {

// A delta of zero keeps the older sample, so the next movement is measured from it.
const py::Body numa::get_cpu_usage = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    Ref sample = py::call_method(self, names::get_cpu_stats_);
    Ref new_total = py::getattr(sample, names::total);
    Ref old_total = py::getattr(py::getattr(self, names::cpu_stats_), names::total);
    Ref total_delta = py::subtract(new_total, old_total);
    if (!py::compare_truth(total_delta, py::small_int<0>(), Py_EQ)) {
        Ref new_idle = py::getattr(sample, names::idle);
        Ref old_idle = py::getattr(py::getattr(self, names::cpu_stats_), names::idle);
        Ref idle_delta = py::subtract(new_idle, old_idle);
        py::setattr(self, names::cpu_stats_, sample);
        Ref busy = py::to_float(py::subtract(total_delta, idle_delta));
        py::setattr(self, names::cpu_usage_cache_, py::true_divide(busy, total_delta));
    }
    Ref cached = py::getattr(self, names::cpu_usage_cache_);
    if (py::truth(cached)) return cached;
    return py::floating(0.0);
});

const py::Body numa::get_usage = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    Ref cpu_usage = py::call_method(self, names::get_cpu_usage);
    Ref memory = py::call_method(self, names::get_mem_stats);
    Ref total = py::getitem(memory, names::memtotal);
    Ref available = py::getitem(memory, names::memavailable);
    Ref used = py::subtract(total, available);
    Ref memory_usage = py::true_divide(used, py::getitem(memory, names::memtotal));
    Ref load =
        py::multiply(py::true_divide(py::add(cpu_usage, memory_usage), py::small_int<2>()), py::small_int<100>());
    Ref capacity = py::getitem(memory, names::memtotal);
    Ref free_memory = py::getitem(memory, names::memfree);
    Ref node = py::getattr(self, names::numa_id);

    Ref record = py::new_dict();
    py::setitem(record, names::node_id, node);
    py::setitem(record, names::capacity, capacity);
    py::setitem(record, names::load, load);
    py::setitem(record, names::free_memory, free_memory);
    return record;
});

namespace {

// `record["ve_mem_min"] = record["ve_mem_min"] + ver.get_mem_min()` for each
// VE. The sums of the records that the module's own get_usage made (exact
// dicts that no one else holds) are kept aside and stored once at the end;
// any other record is read and written at each step.
class ReservedMemory {
public:
    void own(Obj record)
    {
        if (PyDict_CheckExact(record.get())) entries_.push_back({Ref::borrow(record.get()), py::Sum(), false});
    }

    void add(Obj record, Obj ver)
    {
        Entry* entry = find(record);
        if (entry == nullptr) {
            Ref reserved = py::getitem(record, names::ve_mem_min);
            py::setitem(record, names::ve_mem_min, py::add(reserved, py::call_method(ver, names::get_mem_min)));
            return;
        }
        if (!entry->started) {
            entry->sum = py::Sum(py::getitem(record, names::ve_mem_min));
            entry->started = true;
        }
        entry->sum.add(py::call_method(ver, names::get_mem_min));
    }

    void store()
    {
        for (Entry& entry : entries_)
            if (entry.started) py::setitem(entry.record, names::ve_mem_min, entry.sum.value());
    }

private:
    struct Entry {
        Ref record;
        py::Sum sum;
        bool started;
    };

    Entry* find(Obj record)
    {
        for (Entry& entry : entries_)
            if (entry.record.get() == record.get()) return &entry;
        return nullptr;
    }

    std::vector<Entry> entries_;
};

// `by_node`, the measurement's dict from node id to record. While every id
// stored is an exact int, a lookup by an exact int is answered from a small
// array of the ids: their hash and equality run no code, so the answer is the
// dict's own.
class RecordsByNode {
public:
    Obj dict() const { return dict_; }

    // by_node[node_id] = record
    void store(Obj node_id, Obj record)
    {
        py::setitem(dict_, node_id, record);
        long long id = 0;
        if (!by_value_ || !py::small_int_value(node_id.get(), id)) {
            by_value_ = false;
            return;
        }
        for (Entry& entry : entries_)
            if (entry.id == id) {
                entry.record = Ref::borrow(record.get());
                return;
            }
        entries_.push_back({id, Ref::borrow(record.get())});
    }

    // by_node.get(node_id)
    Ref get(Obj node_id) const
    {
        long long id = 0;
        if (!by_value_ || !py::small_int_value(node_id.get(), id)) return py::dict_get(dict_, node_id);
        for (const Entry& entry : entries_)
            if (entry.id == id) return entry.record.copy();
        return Ref();
    }

private:
    struct Entry {
        long long id;
        Ref record;
    };
    Ref dict_ = py::new_dict();
    std::vector<Entry> entries_;
    bool by_value_ = true;
};

}  // namespace

const py::Body policy::get_numa_usage = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    RecordsByNode by_node;
    ReservedMemory reserved;
    Ref nodes = py::iterate(py::getattr(self, names::numa_nodes_));
    while (Ref node = py::next(nodes)) {
        py::Method get_usage(node, names::get_usage);
        Ref record = get_usage();
        Ref node_id = py::getattr(node, names::numa_id);
        by_node.store(node_id, record);
        py::setitem(py::getitem(by_node.dict(), node_id), names::ve_mem_min, py::small_int<0>());
        if (get_usage.runs(numa::get_usage)) reserved.own(record);
    }

    Ref records = py::iterate(py::call_method(py::getattr(self, names::ves_), names::values));
    while (Ref ver = py::next(records)) {
        Ref node_id = py::getattr(ver, names::node_id);
        if (node_id.get() == Py_None) continue;
        // A VE the daemon bound to a node we do not list (one without memory)
        // reserves nothing here; failing would stop every later measurement.
        Ref record = by_node.get(node_id);
        if (!record) continue;
        reserved.add(record, ver);
    }
    reserved.store();
    return py::dict_values(by_node.dict());
});

}  // namespace qordensity
