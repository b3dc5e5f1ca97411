// Number operations as the interpreter performs them. Exact ints that fit in
// a machine word and exact floats are computed in C, to the same result bit
// for bit (each shortcut applies only where the interpreter's own arithmetic
// is the same C operation); everything else goes through its number protocol.
#pragma once

#include "error.hpp"

#include <longintrepr.h>

namespace py {

inline Ref integer(Py_ssize_t value) { return take(PyLong_FromSsize_t(value)); }
inline Ref floating(double value) { return take(PyFloat_FromDouble(value)); }

// A small int made once; the interpreter keeps -5 to 256 for the process.
template <long value>
Obj small_int()
{
    static_assert(-5 <= value && value <= 256, "only the interpreter's cached ints");
    static PyObject* const object = PyLong_FromLong(value);
    return object;
}

// The value of an exact int that fits in a long long.
inline bool small_int_value(PyObject* object, long long& value) noexcept
{
    if (!PyLong_CheckExact(object)) return false;
    Py_ssize_t size = Py_SIZE(object);
    if (size >= -1 && size <= 1) {
        value = size * static_cast<long long>(reinterpret_cast<PyLongObject*>(object)->ob_digit[0]);
        return true;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(object, &overflow);
    return overflow == 0;
}

// An exact int or float whose value a double holds exactly (|x| < 2**53 for ints).
inline bool exact_double_value(PyObject* object, double& value) noexcept
{
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    long long integer_value = 0;
    constexpr long long limit = 1LL << 53;
    if (!small_int_value(object, integer_value) || integer_value <= -limit || integer_value >= limit) return false;
    value = static_cast<double>(integer_value);
    return true;
}

inline Ref from_long_long(long long value) { return take(PyLong_FromLongLong(value)); }

// left + right (and left += right: exact ints and floats have no in-place form)
inline Ref add(Obj left, Obj right)
{
    long long a = 0, b = 0, sum = 0;
    if (small_int_value(left.get(), a) && small_int_value(right.get(), b) && !__builtin_add_overflow(a, b, &sum))
        return from_long_long(sum);
    if (PyFloat_CheckExact(left.get()) && PyFloat_CheckExact(right.get()))
        return floating(PyFloat_AS_DOUBLE(left.get()) + PyFloat_AS_DOUBLE(right.get()));
    return take(PyNumber_Add(left.get(), right.get()));
}

inline Ref add_in_place(Obj left, Obj right)
{
    if ((PyLong_CheckExact(left.get()) || PyFloat_CheckExact(left.get())) &&
        (PyLong_CheckExact(right.get()) || PyFloat_CheckExact(right.get())))
        return add(left, right);
    return take(PyNumber_InPlaceAdd(left.get(), right.get()));
}

inline Ref subtract(Obj left, Obj right)
{
    long long a = 0, b = 0, difference = 0;
    if (small_int_value(left.get(), a) && small_int_value(right.get(), b) &&
        !__builtin_sub_overflow(a, b, &difference))
        return from_long_long(difference);
    if (PyFloat_CheckExact(left.get()) && PyFloat_CheckExact(right.get()))
        return floating(PyFloat_AS_DOUBLE(left.get()) - PyFloat_AS_DOUBLE(right.get()));
    return take(PyNumber_Subtract(left.get(), right.get()));
}

// left * right, where one side is a float
inline Ref multiply(Obj left, Obj right)
{
    double a = 0, b = 0;
    if ((PyFloat_CheckExact(left.get()) || PyFloat_CheckExact(right.get())) &&
        exact_double_value(left.get(), a) && exact_double_value(right.get(), b))
        return floating(a * b);
    return take(PyNumber_Multiply(left.get(), right.get()));
}

// left / right: a float and a number, or two ints below 2**53 (the
// interpreter's own shortcut for ints), by a non-zero divisor
inline Ref true_divide(Obj left, Obj right)
{
    double a = 0, b = 0;
    if (exact_double_value(left.get(), a) && exact_double_value(right.get(), b) && b != 0.0) return floating(a / b);
    return take(PyNumber_TrueDivide(left.get(), right.get()));
}

// float(value)
inline Ref to_float(Obj value)
{
    if (PyFloat_CheckExact(value.get())) return Ref::borrow(value.get());
    double converted = 0;
    if (exact_double_value(value.get(), converted)) return floating(converted);
    return take(PyNumber_Float(value.get()));
}

// bool(obj)
inline bool truth(Obj object)
{
    if (object.get() == Py_True) return true;
    if (object.get() == Py_False || object.get() == Py_None) return false;
    return require(PyObject_IsTrue(object.get())) != 0;
}

template <class T>
bool compare_values(T a, T b, int op) noexcept
{
    switch (op) {
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_GT: return a > b;
    default: return a >= b;
    }
}

// left <op> right, as a value, and as its truth value
inline Ref compare(Obj left, Obj right, int op) { return take(PyObject_RichCompare(left.get(), right.get(), op)); }
inline bool compare_truth(Obj left, Obj right, int op)
{
    long long a = 0, b = 0;
    if (small_int_value(left.get(), a) && small_int_value(right.get(), b)) return compare_values(a, b, op);
    // A float against a float, or against an int of at most 48 bits: the
    // interpreter compares the two as doubles.
    double x = 0, y = 0;
    constexpr long long limit = 1LL << 48;
    auto as_double = [&](PyObject* object, double& value) {
        if (PyFloat_CheckExact(object)) {
            value = PyFloat_AS_DOUBLE(object);
            return true;
        }
        long long integer_value = 0;
        if (!small_int_value(object, integer_value) || integer_value <= -limit || integer_value >= limit) return false;
        value = static_cast<double>(integer_value);
        return true;
    };
    if ((PyFloat_CheckExact(left.get()) || PyFloat_CheckExact(right.get())) && as_double(left.get(), x) &&
        as_double(right.get(), y))
        return compare_values(x, y, op);
    return truth(compare(left, right, op));
}

// left <op> (minuend - subtrahend), with no int made for the difference
// when all three are exact ints in machine words
inline bool compare_to_difference(Obj left, Obj minuend, Obj subtrahend, int op)
{
    long long a = 0, b = 0, c = 0, difference = 0;
    if (small_int_value(left.get(), a) && small_int_value(minuend.get(), b) &&
        small_int_value(subtrahend.get(), c) && !__builtin_sub_overflow(b, c, &difference))
        return compare_values(a, difference, op);
    return compare_truth(left, subtract(minuend, subtrahend), op);
}

// A running sum with the interpreter's addition, from the integer 0 or a
// given start, kept in a machine word while every term is an exact int and
// nothing overflows.
class Sum {
public:
    Sum() = default;
    explicit Sum(Obj start)
    {
        if (!small_int_value(start.get(), small_)) big_ = Ref::borrow(start.get());
    }
    // total += term
    void add_in_place(Obj term)
    {
        long long value = 0;
        if (!big_ && small_int_value(term.get(), value) && add_small(value)) return;
        become_big();
        big_ = py::add_in_place(big_, term);
    }
    // total = total + term
    void add(Obj term)
    {
        long long value = 0;
        if (!big_ && small_int_value(term.get(), value) && add_small(value)) return;
        become_big();
        big_ = py::add(big_, term);
    }
    // Adds a machine value; false (and nothing added) when it would overflow.
    bool add_small(long long value) noexcept
    {
        long long sum = 0;
        if (big_ || __builtin_add_overflow(small_, value, &sum)) return false;
        small_ = sum;
        return true;
    }
    void add_big(long long value)
    {
        become_big();
        big_ = py::add_in_place(big_, from_long_long(value));
    }
    Ref value() const { return big_ ? big_.copy() : from_long_long(small_); }

private:
    void become_big()
    {
        if (!big_) big_ = from_long_long(small_);
    }
    long long small_ = 0;
    Ref big_;
};

}  // namespace py
