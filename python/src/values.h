// Decoded field values as Python objects and as numpy columns.
#pragma once

#include "schema.h"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyrpy {

// A new reference to the value as Python has it: int, float, bool, bytes
// or str. Null with a Python error set when it cannot be made.
PyObject *value_object(const vyrbinlog::FieldValue &v);

// Whether the field's values are Python objects in a column (bytes and
// text) rather than numbers.
bool is_object_kind(vyrbinlog::FieldKind kind);

// The numpy type code of a numeric field's column: "u1", "f4", "?"...
const char *numpy_code(vyrbinlog::FieldKind kind);

// The bytes a numeric field's value takes in its column.
size_t column_width(vyrbinlog::FieldKind kind);

// Writes a numeric value at p, in its column's type.
void store_number(const vyrbinlog::FieldValue &v, uint8_t *p);

} // namespace vyrpy
