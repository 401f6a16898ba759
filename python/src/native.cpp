/*
 * Encodes strings into one Python bytes object, each as its length in a varint followed by its
 * bytes. The text comes from an index's records, from a sequence of Python values, or from codes
 * that pick among a few values. Each encoder first sums the exact size, then allocates, then fills
 * through a bare pointer that checks no bounds, so both passes must count the same bytes for each
 * item.
 */
#include "native.h"

#include "selection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vyrpy {
namespace {

// Bytes put_varint writes for n, seven bits to a byte: 0 to 127 take one, 128 takes two. The two
// loops must stay in step.
size_t varint_size(size_t n)
{
    size_t k = 1;
    while (n >= 0x80) {
        n >>= 7;
        k++;
    }
    return k;
}

// Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02. Returns the
// position after the last byte written.
uint8_t *put_varint(uint8_t *p, size_t n)
{
    while (n >= 0x80) {
        *p++ = static_cast<uint8_t>(n | 0x80);
        n >>= 7;
    }
    *p++ = static_cast<uint8_t>(n);
    return p;
}

// A bytes object of n bytes to fill; its buffer is ours until returned.
py::bytes new_bytes(size_t n, uint8_t **buffer)
{
    // With a null source the contents start uninitialised, so the caller must fill all n bytes
    // before Python sees the object.
    PyObject *o = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(n));
    if (o == nullptr)
        throw py::error_already_set();
    *buffer = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(o));
    return py::reinterpret_steal<py::bytes>(o);
}

} // namespace

py::bytes native_strings(Core &core, const std::string &which, const py::object &rows, size_t start, size_t stop)
{
    bool desc = which == "desc";
    if (!desc && which != "data")
        throw py::value_error("which must be 'desc' or 'data'");
    // This reference keeps the index alive while the GIL is released below, whatever other threads
    // do with core.
    std::shared_ptr<LogIndex> held = core.live();
    const LogIndex &x = *held;
    Rows at(rows, x.size());
    // The two tests together bound start as well; start equal to stop is allowed and gives empty
    // bytes.
    if (start > stop || stop > at.size())
        throw py::index_error("rows " + std::to_string(start) + " to " + std::to_string(stop) + " of " +
                              std::to_string(at.size()));
    size_t size = 0;
    {
        py::gil_scoped_release free;
        for (size_t k = start; k < stop; k++) {
            vyrbinlog::Record r = x.record(at[k]);
            size_t n = desc ? r.desc_len : r.data_len;
            size += varint_size(n) + n;
        }
    }
    uint8_t *p = nullptr;
    py::bytes out = new_bytes(size, &p);
    {
        py::gil_scoped_release free;
        for (size_t k = start; k < stop; k++) {
            vyrbinlog::Record r = x.record(at[k]);
            size_t n = desc ? r.desc_len : r.data_len;
            p = put_varint(p, n);
            if (n != 0)
                std::memcpy(p, desc ? r.desc : r.data, n);
            p += n;
        }
    }
    return out;
}

py::bytes native_objects(const py::object &values)
{
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(values.ptr(), "values must be a sequence"));
    if (!seq)
        throw py::error_already_set();
    // The item pointers are borrowed from seq, which must outlive both passes.
    py::ssize_t count = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    // A str keeps its UTF-8 form once asked for it: the second pass finds
    // it again at no cost.
    auto value = [](PyObject *o, py::ssize_t *n) -> const char * {
        if (PyUnicode_Check(o)) {
            const char *s = PyUnicode_AsUTF8AndSize(o, n);
            if (s == nullptr)
                throw py::error_already_set();
            return s;
        }
        if (PyBytes_Check(o)) {
            *n = PyBytes_GET_SIZE(o);
            return PyBytes_AS_STRING(o);
        }
        throw py::type_error(std::string("a String column's value must be str or bytes, not ") + Py_TYPE(o)->tp_name);
    };
    // A column often holds one object many times over (a device's name, a
    // boot's): each run of the same object is looked at once.
    size_t size = 0;
    // Runs are told by identity, not equality; null matches no item, so the first is always looked
    // at.
    PyObject *last = nullptr;
    size_t last_size = 0;
    for (py::ssize_t k = 0; k < count; k++) {
        if (items[k] != last) {
            py::ssize_t n = 0;
            value(items[k], &n);
            last = items[k];
            last_size = varint_size(static_cast<size_t>(n)) + static_cast<size_t>(n);
        }
        size += last_size;
    }
    uint8_t *p = nullptr;
    py::bytes out = new_bytes(size, &p);
    // Without this reset, a column holding one object throughout would skip value() here and be
    // written as empty strings.
    last = nullptr;
    const char *s = nullptr;
    py::ssize_t n = 0;
    for (py::ssize_t k = 0; k < count; k++) {
        if (items[k] != last) {
            s = value(items[k], &n);
            last = items[k];
        }
        p = put_varint(p, static_cast<size_t>(n));
        if (n != 0)
            std::memcpy(p, s, static_cast<size_t>(n));
        p += n;
    }
    return out;
}

py::bytes native_coded(const py::array_t<int64_t, py::array::c_style | py::array::forcecast> &codes,
                       const std::vector<py::object> &values)
{
    // Each value's bytes once, with its length before them.
    std::vector<std::string> forms;
    forms.reserve(values.size());
    for (const py::object &v : values) {
        py::bytes one = native_objects(py::make_tuple(v));
        forms.emplace_back(one);
    }
    // A length of zero and no bytes: what a negative code writes.
    const std::string empty(1, '\0');
    const int64_t *c = codes.data();
    auto count = static_cast<size_t>(codes.size());
    auto form = [&](int64_t code) -> const std::string & {
        if (code < 0)
            return empty;
        if (static_cast<size_t>(code) >= forms.size())
            throw py::index_error("a code past the values: " + std::to_string(code));
        return forms[static_cast<size_t>(code)];
    };
    // For values "a" and "bc", codes 1, -1, 0 take 3 + 1 + 2 = 6 bytes.
    size_t size = 0;
    for (size_t k = 0; k < count; k++)
        size += form(c[k]).size();
    uint8_t *p = nullptr;
    py::bytes out = new_bytes(size, &p);
    // Every code was checked above.
    py::gil_scoped_release free;
    for (size_t k = 0; k < count; k++) {
        const std::string &f = c[k] < 0 ? empty : forms[static_cast<size_t>(c[k])];
        p = std::copy(f.begin(), f.end(), p);
    }
    // The GIL guard, declared after out, is destroyed before it, so the GIL is held again when
    // Python references are dropped.
    return out;
}

} // namespace vyrpy
