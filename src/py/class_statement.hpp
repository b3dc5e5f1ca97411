// A class statement run from a member table: bases, __mro_entries__, the
// metaclass, __prepare__, the namespace in table order, the metaclass call.
#pragma once

#include "function.hpp"

#include <cstddef>

namespace py {

struct ClassDef;

enum class MemberKind {
    operation,     // a def
    property,      // @property def, the getter made right before `property` is called
    nested_class,  // a class statement inside the body
    record_type,   // namedtuple(type_name, [fields...])
    decorated,     // @<global>.<attribute> def
};

struct MemberDef {
    MemberKind kind;
    const char* key;  // the name in the namespace (a private name already mangled)
    OperationDef operation;
    const ClassDef* nested;
    const char* global;     // the name the body looks up: property, namedtuple, the decorator's owner
    const char* attribute;  // the decorator's attribute
    std::array<const char*, 2> fields;
};

struct ClassDef {
    const char* name;
    const char* qualname;
    std::array<const char*, 2> bases;  // global names; nullptr ends the list
    const MemberDef* members;
    std::size_t member_count;
};

constexpr MemberDef operation(const char* key, const char* name, const Body& body,
                              std::array<const char*, max_parameters> params = {})
{
    return {MemberKind::operation, key, {name, &body, params}, nullptr, nullptr, nullptr, {}};
}
constexpr MemberDef operation(const char* name, const Body& body,
                              std::array<const char*, max_parameters> params = {})
{
    return operation(name, name, body, params);
}
constexpr MemberDef property(const char* name, const Body& getter)
{
    return {MemberKind::property, name, {name, &getter, {}}, nullptr, "property", nullptr, {}};
}
constexpr MemberDef nested_class(const ClassDef& nested)
{
    return {MemberKind::nested_class, nested.name, {}, &nested, nullptr, nullptr, {}};
}
constexpr MemberDef record_type(const char* name, std::array<const char*, 2> fields)
{
    return {MemberKind::record_type, name, {}, nullptr, "namedtuple", nullptr, fields};
}
constexpr MemberDef decorated(const char* owner, const char* attribute, const char* name, const Body& body)
{
    return {MemberKind::decorated, name, {name, &body, {}}, nullptr, owner, attribute, {}};
}

// Runs the class statement of `def` in the module whose dict is `globals` and
// returns the new class.
Ref class_statement(const ClassDef& def, Obj globals);

}  // namespace py
