// vyrbinlog.Record and the iterator of Log.records(), as plain CPython
// types: an object per record that holds only its log and its index, and
// getters that read the log's columns, so that iterating costs little more
// than the objects themselves.
#pragma once

#include <Python.h>

namespace vyrpy {

class Core;

// Adds the types Record and RecordIterator to the module. False with a
// Python error set when that fails.
bool add_record_types(PyObject *module);

// A new iterator over the records of core, which owner (the Python object
// that holds core) keeps alive: all of them when rows is None, else those
// of the rows that a uint32 array lists. Null with a Python error set on
// failure.
PyObject *record_iterator(PyObject *owner, Core *core, PyObject *rows);

} // namespace vyrpy
