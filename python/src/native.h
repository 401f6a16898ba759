// Columns in the form a ClickHouse server reads them over its native
// protocol, made here rather than from a Python object per value: a String
// column is each value's length as a LEB128 varint, then its bytes.
#pragma once

#include "core.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyrpy {

namespace py = pybind11;

// The String column of the descriptions ("desc") or payloads ("data") of
// the records at rows[start:stop] (rows None: the index's own rows), as
// bytes. Builds it with the GIL let go.
py::bytes native_strings(Core &core, const std::string &which, const py::object &rows, size_t start, size_t stop);

// The String column of a sequence of str (as UTF-8) and bytes objects (an
// object array or a list), as bytes. Throws TypeError for another value.
py::bytes native_objects(const py::object &values);

// The String column of values[codes[k]] for each k (an empty value for a
// code below 0), as bytes; values are str or bytes. Throws IndexError for a
// code past the values.
py::bytes native_coded(const py::array_t<int64_t, py::array::c_style | py::array::forcecast> &codes,
                       const std::vector<py::object> &values);

} // namespace vyrpy
