/*
 * Makes two CPython types: a record, which is a row number plus a reference that keeps its log
 * alive, and an iterator that produces such records. add_record_types must run first, since it
 * fills the type pointers that record_iterator and iter_next allocate from and the datetime API
 * that get_utc_datetime calls. A record copies nothing from the log: a getter looks its value up
 * in the Core's index on access. Closing the Log therefore cuts off records already handed out,
 * and the getters are wrapped in open_only so that they raise ValueError then.
 */
#include "record_type.h"

#include "core.h"

#include "civil_date.h"

#include <datetime.h>

#include <cstring>
#include <string>

namespace vyrpy {
namespace {

struct RecordObject {
    PyObject_HEAD
    PyObject *owner; // keeps core alive
    Core *core;
    // The record's row in the index, not its place in the iteration: over rows [5, 9] the second
    // record has i = 9.
    size_t i;
};

struct IterObject {
    PyObject_HEAD
    PyObject *owner;
    Core *core;
    // Steps taken so far, counted against n, which is fixed when the iterator is made. It is a row
    // of the index only when listed is false.
    size_t i;
    size_t n;
    bool listed;   // rows holds the records' indexes (uint32); else all of them
    Py_buffer rows;
};

// Both stay null until add_type sets them, and each then owns a reference to its type.
PyTypeObject *record_type = nullptr;
PyTypeObject *iter_type = nullptr;

// Runs a getter that uses pybind11, turning its C++ exceptions into
// Python ones.
template <class F> PyObject *guarded(F &&f)
{
    try {
        // release() hands the reference to the caller; without it the temporary's destructor would
        // drop the object being returned.
        return f().release().ptr();
    } catch (py::error_already_set &e) {
        // This handler must come before the one for std::exception, from which error_already_set
        // derives. Otherwise a Python error such as KeyError would turn into a RuntimeError.
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

RecordObject *rec(PyObject *self)
{
    return reinterpret_cast<RecordObject *>(self);
}

// Whether the Log of core was closed (then with ValueError set): its
// records are gone.
bool closed(Core *core)
{
    if (!core->closed())
        return false;
    PyErr_SetString(PyExc_ValueError, "the Log is closed");
    return true;
}

// A getter that first makes sure the record's Log is not closed.
template <PyObject *(*F)(PyObject *, void *)> PyObject *open_only(PyObject *self, void *closure)
{
    // F runs only on an open Log, so the getters below use the index without a test of their own.
    // Being a template parameter, F leaves a plain function pointer with the signature PyGetSetDef
    // wants.
    return closed(rec(self)->core) ? nullptr : F(self, closure);
}

void record_dealloc(PyObject *self)
{
    // Kept in a local because self is freed before the type is released. An instance of a heap
    // type owns a reference to its type, which has to be given back here.
    PyTypeObject *type = Py_TYPE(self);
    Py_DECREF(rec(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *get_file(PyObject *self, void *)
{
    RecordObject *r = rec(self);
    PyObject *name = r->core->file_name(r->core->index().file_of(r->i)).ptr();
    // ptr() only lends the reference, while a getter must return one that the caller owns.
    Py_INCREF(name);
    return name;
}

PyObject *get_offset(PyObject *self, void *)
{
    return PyLong_FromUnsignedLongLong(rec(self)->core->index().offset_column()[rec(self)->i]);
}

PyObject *get_type(PyObject *self, void *)
{
    return PyLong_FromUnsignedLong(rec(self)->core->index().type_column()[rec(self)->i]);
}

// The times are int64, as in the columns (48-bit values: exact).
PyObject *get_mono(PyObject *self, void *)
{
    return PyLong_FromLongLong(static_cast<int64_t>(rec(self)->core->index().mono_column()[rec(self)->i]));
}

PyObject *get_utc(PyObject *self, void *)
{
    return PyLong_FromLongLong(static_cast<int64_t>(rec(self)->core->index().utc_column()[rec(self)->i]));
}

PyObject *get_desc(PyObject *self, void *)
{
    vyrbinlog::Record x = rec(self)->core->index().record(rec(self)->i);
    // Copies the bytes, so the result outlives the Log. The explicit length keeps zero bytes
    // inside the description.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(x.desc), x.desc_len);
}

PyObject *get_data(PyObject *self, void *)
{
    vyrbinlog::Record x = rec(self)->core->index().record(rec(self)->i);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(x.data), x.data_len);
}

PyObject *get_name(PyObject *self, void *)
{
    RecordObject *r = rec(self);
    // An exception must not unwind into CPython, which calls getters as C functions; guarded stops
    // it here.
    return guarded([r] { return r->core->type_name(r->core->definition(r->i)); });
}

PyObject *get_fields(PyObject *self, void *)
{
    RecordObject *r = rec(self);
    return guarded([r] { return r->core->fields(r->i); });
}

PyObject *get_misfit(PyObject *self, void *)
{
    RecordObject *r = rec(self);
    return guarded([r] { return r->core->misfit(r->i); });
}

// The stored wall-clock time as a datetime in UTC; None past 9999-12-31,
// which a datetime cannot hold (the format reaches 10889).
PyObject *get_utc_datetime(PyObject *self, void *)
{
    constexpr uint64_t day_ms = 86400000;
    uint64_t ms = rec(self)->core->index().utc_column()[rec(self)->i];
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    vyrbinlog::civil_from_days(static_cast<int64_t>(ms / day_ms), &year, &month, &day);
    if (year > 9999)
        Py_RETURN_NONE;
    // Below 86400000, so it fits an int. For ms = 90123004 the day is 1 (1970-01-02) and in_day is
    // 3723004, which splits into 1 h, 2 min, 3 s and 4000 microseconds: 01:02:03.004.
    auto in_day = static_cast<int>(ms % day_ms);
    return PyDateTimeAPI->DateTime_FromDateAndTime(static_cast<int>(year), static_cast<int>(month),
                                                   static_cast<int>(day), in_day / 3600000, in_day / 60000 % 60,
                                                   in_day / 1000 % 60, in_day % 1000 * 1000, PyDateTime_TimeZone_UTC,
                                                   PyDateTimeAPI->DateTimeType);
}

PyObject *record_repr(PyObject *self)
{
    RecordObject *r = rec(self);
    // repr does not go through open_only. It answers with a text instead of raising, so a leftover
    // record can still be printed.
    if (r->core->closed())
        return PyUnicode_FromString("<Record of a closed Log>");
    LogIndex &x = r->core->index();
    std::string tail = "@" + std::to_string(x.offset_column()[r->i]) + " type " + std::to_string(x.type_column()[r->i]) + ">";
    return PyUnicode_FromFormat("<Record %U%s", r->core->file_name(x.file_of(r->i)).ptr(), tail.c_str());
}

// The all-null entry ends the table. The null second pointers mean no setter, so the attributes
// are read-only.
PyGetSetDef record_getset[] = {
    {"file", open_only<get_file>, nullptr, "the file's path, as given", nullptr},
    {"offset", open_only<get_offset>, nullptr, "the record's offset in its file", nullptr},
    {"type", open_only<get_type>, nullptr, "the record's type number", nullptr},
    {"mono_ms", open_only<get_mono>, nullptr, "the monotonic time, ms", nullptr},
    {"utc_ms", open_only<get_utc>, nullptr, "the stored wall-clock time, ms since 1970 (UTC)", nullptr},
    {"desc", open_only<get_desc>, nullptr, "the description, bytes", nullptr},
    {"data", open_only<get_data>, nullptr, "the payload, bytes", nullptr},
    {"name", open_only<get_name>, nullptr, "the schema's name of the record's type, or None", nullptr},
    {"fields", open_only<get_fields>, nullptr, "the decoded fields (a dict), or None without a definition or for a misfit",
     nullptr},
    {"utc", open_only<get_utc_datetime>, nullptr,
     "utc_ms as a datetime, tz-aware (UTC); None past 9999-12-31, which a datetime cannot hold", nullptr},
    {"misfit", open_only<get_misfit>, nullptr,
     "why the payload does not fit its type's definition, as the tool says it (short, long, no-nul, bad-bool, "
     "bad-pad, bad-utf8); None without a definition or when it fits",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot record_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(record_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(record_repr)},
    {Py_tp_getset, record_getset},
    {Py_tp_doc, const_cast<char *>("One record of a log: its place, header fields, bytes and decoded fields")},
    {0, nullptr},
};

// Python code cannot call the type, so a Record with owner and core unset cannot be made that way.
PyType_Spec record_spec = {"vyrbinlog.Record", sizeof(RecordObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, record_slots};

IterObject *iter(PyObject *self)
{
    return reinterpret_cast<IterObject *>(self);
}

void iter_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    // Without a row list the view was never acquired, so there is nothing to release.
    if (iter(self)->listed)
        PyBuffer_Release(&iter(self)->rows);
    Py_DECREF(iter(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *iter_self(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

PyObject *iter_next(PyObject *self)
{
    IterObject *it = iter(self);
    // Tested on each step and before the end test, so closing the Log midway raises ValueError
    // rather than looking like a normal end.
    if (closed(it->core))
        return nullptr;
    if (it->i >= it->n)
        return nullptr; // the end: no error set
    // PyObject_New leaves the fields after the header uninitialised; all three must be set before
    // the record can be released.
    auto *r = PyObject_New(RecordObject, record_type);
    if (r == nullptr)
        return nullptr;
    // Each record holds the owner itself and so may outlive the iterator.
    Py_INCREF(it->owner);
    r->owner = it->owner;
    r->core = it->core;
    r->i = it->listed ? static_cast<const uint32_t *>(it->rows.buf)[it->i] : it->i;
    // Advanced only once the record exists: after a failed allocation the next call tries the same
    // row again.
    it->i++;
    return reinterpret_cast<PyObject *>(r);
}

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void *>(iter_next)},
    {0, nullptr},
};

PyType_Spec iter_spec = {"vyrbinlog.RecordIterator", sizeof(IterObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iter_slots};

bool add_type(PyObject *module, PyType_Spec *type_spec, PyTypeObject **out)
{
    PyObject *type = PyType_FromSpec(type_spec);
    if (type == nullptr)
        return false;
    *out = reinterpret_cast<PyTypeObject *>(type);
    // The name must contain a dot, as strrchr would otherwise return null. "vyrbinlog.Record"
    // gives "Record".
    const char *name = strrchr(type_spec->name, '.') + 1;
    Py_INCREF(type); // one reference stays with *out
    return PyModule_AddObject(module, name, type) == 0;
}

} // namespace

bool add_record_types(PyObject *module)
{
    // Sets a pointer that is static to this source file, so an import done in another one would
    // not serve get_utc_datetime.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr)
        return false;
    return add_type(module, &record_spec, &record_type) && add_type(module, &iter_spec, &iter_type);
}

PyObject *record_iterator(PyObject *owner, Core *core, PyObject *rows)
{
    Py_buffer view{};
    bool listed = rows != Py_None;
    if (listed) {
        // Contiguity lets iter_next index the buffer as a flat array, so a strided slice is
        // refused. PyBUF_FORMAT is needed for the type test below, since format would be null
        // without it.
        if (PyObject_GetBuffer(rows, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            return nullptr;
        // The size alone is not enough: an int32 array also has 4-byte items, but its format is
        // "i".
        if (view.itemsize != sizeof(uint32_t) || view.format == nullptr || strcmp(view.format, "I") != 0) {
            PyBuffer_Release(&view);
            PyErr_SetString(PyExc_TypeError, "rows must be a uint32 array");
            return nullptr;
        }
    }
    auto *it = PyObject_New(IterObject, iter_type);
    if (it == nullptr) {
        // The iterator does not own the view yet, so this path has to release it.
        if (listed)
            PyBuffer_Release(&view);
        return nullptr;
    }
    Py_INCREF(owner);
    it->owner = owner;
    it->core = core;
    it->i = 0;
    it->listed = listed;
    // The buffer now belongs to the iterator, and iter_dealloc releases it; the local copy must
    // not be released as well.
    it->rows = view;
    // view.len counts bytes: 12 bytes are 3 rows.
    it->n = listed ? static_cast<size_t>(view.len) / sizeof(uint32_t) : core->index().size();
    return reinterpret_cast<PyObject *>(it);
}

} // namespace vyrpy
