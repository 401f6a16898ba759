// The records a filtered Log holds: rows of its index chosen with the
// reader library's record filter and choice of a boot (the tool's --type,
// --since, --until, --desc and --boot), and by the schema's type names.
// The rows are chosen from the index's columns before any column of the
// result is built, so a filter that keeps few records builds little.
#pragma once

#include "core.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyrpy {

// The rows of the index one call covers: all of them, or a list of them in
// index order (a uint32 array that select() made).
class Rows {
public:
    Rows(const py::object &rows, size_t all);

    size_t size() const { return n_; }
    bool all() const { return list_ == nullptr; }
    size_t operator[](size_t k) const { return list_ == nullptr ? k : list_[k]; }

private:
    py::object keep_; // holds the array that list_ points into
    const uint32_t *list_ = nullptr;
    size_t n_;
};

// The column v (one value per row of the index) at the rows.
template <class T> py::array_t<T> pick(const std::vector<T> &v, const Rows &rows)
{
    if (rows.all())
        return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
    py::array_t<T> out(static_cast<py::ssize_t>(rows.size()));
    T *p = out.mutable_data();
    for (size_t k = 0; k < rows.size(); k++)
        p[k] = v[rows[k]];
    return out;
}

// Chooses among `rows` (None: all of the index) the records that pass:
// types (None, or a list of type numbers) and defs (None, or a list of
// indexes of schema definitions) together choose the records of one of
// those types or definitions; since and until bound the stored wall-clock
// time; descs (None, or a list of bytes) the exact descriptions; boot (None,
// or a boot number as the tool's --boot takes it, with the tool's
// --jump-threshold jump_ms) one boot of the history. Returns (rows, damage):
// the rows as a uint32 array, and with a boot the indexes of the damaged
// regions in it (else None). Throws py::value_error when there is no such
// boot, with the tool's message.
py::tuple select_rows(Core &core, const py::object &rows, const py::object &types, const py::object &defs,
                      uint64_t since, uint64_t until, const py::object &descs, const py::object &boot,
                      uint64_t jump_ms);

} // namespace vyrpy
