// vyrbinlog._vyrbinlog: the log files read by the reader library, their
// columns built here into numpy arrays; the package's Python side
// (vyrbinlog/__init__.py) makes the DataFrames and the exceptions.
#include "core.h"
#include "native.h"
#include "record_type.h"
#include "selection.h"

#include "record_filter.h"
#include "time_parse.h"

#include "rotated_set.h"

#include <pybind11/stl.h>

#include <map>

namespace py = pybind11;

PYBIND11_MODULE(_vyrbinlog, m)
{
    using vyrpy::Core;
    m.doc() = "The compiled part of vyrbinlog: log files read by the reader library";

    // Raised with (errno, message) and (message, line, column), the
    // messages as bytes: a path in them need not be UTF-8, and the Python
    // side decodes them as it decodes file names (os.fsdecode) when it
    // raises OSError and SchemaError from them.
    static py::exception<vyrpy::FileError> file_error(m, "_FileError", PyExc_OSError);
    static py::exception<vyrpy::SchemaFail> schema_fail(m, "_SchemaFail", PyExc_ValueError);
    // pybind11 takes a translator of a std::exception_ptr by value.
    py::register_exception_translator([](std::exception_ptr p) { // NOLINT(performance-unnecessary-value-param)
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const vyrpy::FileError &e) {
            py::object args = py::make_tuple(e.err, py::bytes(e.text));
            PyErr_SetObject(file_error.ptr(), args.ptr());
        } catch (const vyrpy::SchemaFail &e) {
            py::object args = py::make_tuple(py::bytes(e.text), e.line, e.column);
            PyErr_SetObject(schema_fail.ptr(), args.ptr());
        }
    });

    // The tool's syntax of --since and --until, and of a --type list, for
    // the filters of read(): (ok, ms, reason) and the numbers (or None).
    m.def("parse_time", [](const py::bytes &text, int64_t now_ms) {
        std::string t = text;
        int64_t ms = 0;
        std::string why;
        bool ok = vyrbinlog::parse_time(t.c_str(), now_ms, &ms, &why);
        return py::make_tuple(ok, ms, why);
    });
    m.def("parse_type_list", [](const py::bytes &text) -> py::object {
        std::string t = text;
        std::vector<bool> types;
        if (!vyrbinlog::parse_type_list(t.c_str(), &types))
            return py::none();
        py::list out;
        for (size_t k = 0; k < types.size(); k++)
            if (types[k])
                out.append(k);
        return std::move(out);
    });

    if (!vyrpy::add_record_types(m.ptr()))
        throw py::error_already_set();

    // The files in the order the tool reads them (a rotated set oldest
    // first), as indexes into the list given.
    m.def("history_order", [](const std::vector<std::string> &paths) {
        std::vector<const char *> files;
        files.reserve(paths.size());
        for (const std::string &p : paths)
            files.push_back(p.c_str());
        const std::vector<const char *> given = files;
        vyrbinlog::put_in_history_order(&files);
        // Each name is its own string: found again by its address.
        std::map<const char *, size_t> at;
        for (size_t k = 0; k < given.size(); k++)
            at[given[k]] = k;
        std::vector<size_t> order;
        order.reserve(files.size());
        for (const char *f : files)
            order.push_back(at[f]);
        return order;
    });

    m.def("native_objects", &vyrpy::native_objects);
    m.def("native_coded", &vyrpy::native_coded);

    py::class_<Core, std::shared_ptr<Core>>(m, "Core")
        .def(py::init<const std::vector<py::bytes> &, std::vector<py::str>, const py::object &, bool,
                      const std::vector<uint64_t> &>(),
             py::arg("paths"), py::arg("names"), py::arg("schema"), py::arg("merge"),
             py::arg("starts") = std::vector<uint64_t>())
        .def("__len__", [](Core &c) { return c.live()->size(); })
        .def("close", &Core::close)
        .def_property_readonly("closed", &Core::closed)
        .def("records",
             [](const py::object &self, const py::object &rows) {
                 Core &c = self.cast<Core &>();
                 c.live();
                 PyObject *it = vyrpy::record_iterator(self.ptr(), &c, rows.ptr());
                 if (it == nullptr)
                     throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(it);
             })
        .def("type_names", &Core::type_names)
        .def("columns", &Core::columns)
        .def("table", &Core::table)
        .def("misfits", &Core::misfits)
        .def("misfit_columns", &Core::misfit_columns)
        .def("field_names",
             [](Core &c, size_t def) {
                 py::list out;
                 for (const vyrbinlog::Field &f : c.index().schema()->types.at(def).fields)
                     out.append(py::str(f.name));
                 return out;
             })
        .def("damage", &Core::damage)
        .def("boots", &Core::boots)
        .def("boot_track", &Core::boot_track)
        .def("heads", &Core::heads)
        .def("ends", &Core::ends)
        .def("packed", &Core::packed)
        .def("clock_jumps", &Core::clock_jumps)
        .def("select", &vyrpy::select_rows)
        .def("timeline", &Core::timeline)
        .def("rows_near", &Core::rows_near)
        .def("native_strings", &vyrpy::native_strings)
        .def("index_bytes", [](Core &c) { return c.live()->bytes(); });
}
