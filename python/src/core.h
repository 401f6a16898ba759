// The log a Python Log holds: the index of its records and the Python
// objects its records share, and the columns made from them.
#pragma once

#include "log_index.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyrpy {

namespace py = pybind11;

// A schema that does not parse: the tool's message, and where.
struct SchemaFail {
    std::string text;
    int line;
    int column;
};

class Core {
public:
    // Reads the files (paths as bytes, names as Python shows them) with the
    // schema at schema_path (or None). Throws FileError and SchemaFail, and
    // error_already_set when a signal handler raised (Ctrl-C) meanwhile.
    // starts: per file the offset to take its records from (LogIndex).
    Core(const std::vector<py::bytes> &paths, std::vector<py::str> names, const py::object &schema_path, bool merge,
         const std::vector<uint64_t> &starts = {});

    LogIndex &index() { return *index_; } // not closed()
    // The index, held for a call that lets the GIL go, so that a close()
    // meanwhile frees it only after the call. Throws ValueError once closed.
    std::shared_ptr<LogIndex> live() const;
    // Frees the index (the records' copy with it) once no call holds it.
    void close() { index_.reset(); }
    bool closed() const { return index_ == nullptr; }
    const py::str &file_name(size_t input) const { return names_[input]; }
    // The schema's name of definition def, None for -1.
    py::object type_name(int32_t def) const;
    py::list type_names() const;
    int32_t definition(size_t i) { return index_->definitions()[i]; }

    // Record i's decoded fields as a dict; None without a definition or
    // for a payload that does not fit it.
    py::object fields(size_t i);

    // The columns of to_pandas(), as numpy arrays, at the rows (None: all
    // of them; else a uint32 array of select_rows()); with jump_ms (not
    // None) also the corrected clock's times, corrected_ms and estimated.
    // wanted (None: all) names the columns to build: the others are not.
    py::dict columns(const py::object &jump_ms, const py::object &rows, const py::object &wanted);
    // The columns of table(): (fixed columns, [(field, column)], misfits)
    // for the records of definition def among the rows that fit it;
    // jump_ms and rows as columns(). The fixed columns include row, each
    // record's row of the index.
    py::tuple table(int32_t def, const py::object &jump_ms, const py::object &selected);
    // Per definition, the records of its type among the rows that do not
    // fit it.
    std::vector<size_t> misfits(const py::object &rows);
    // How record i fits its definition: ok also without one.
    vyrbinlog::Fit fit(size_t i);
    // The tool's word for how record i does not fit its definition
    // ("short"...), None when it has none or fits it.
    py::object misfit(size_t i);
    // The records that do not fit their definition, as the columns of
    // to_pandas() (file always) and misfit: codes into misfit_words, the
    // tool's words; among the rows as columns().
    py::dict misfit_columns(const py::object &selected);
    // (file, offset, length, kind) of each damaged region.
    py::list damage() const;
    // Per file: its first record as (offset, type, mono_ms, utc_ms, desc,
    // data), or None; and where its reading ended.
    py::list heads() const;
    std::vector<uint64_t> ends() const;
    // Per file, whether it was decompressed.
    std::vector<bool> packed() const;
    // A dict per boot with the keys of `vyrbinlog boots -o json`; boot_id
    // as its 16 bytes.
    py::list boots(uint64_t jump_ms);
    // The boots of the history read in parts: its records (all of them,
    // in order; not merged) decided as `vyrbinlog boots` decides them, from
    // the state (bytes of an earlier call, or None for the history's start)
    // on. (starts, ids, state): the records that start a boot, each boot's
    // id (16 bytes) from its first marker or None, and the state after the
    // last record. Throws ValueError for a state that is not one.
    py::tuple boot_track(uint64_t jump_ms, const py::object &state);
    // Every clock jump of the history, as columns: boot, file, offset (of
    // the record after it), step_ms and utc_ms (that record's).
    py::dict clock_jumps(uint64_t jump_ms);
    // What a timeline draws, and only that: per record its type, the time
    // it is drawn at (the corrected clock's with `correct`) and whether
    // that is estimated; per boot its first record and the earliest and
    // latest time drawn; per type number its records and the schema's
    // names of them; per clock jump the record after it and its step.
    // Reads the files' maps only where a name or boot marker needs a
    // description or payload.
    py::dict timeline(uint64_t jump_ms, bool correct);
    // Per (file, offset): the last record of that file at or before the
    // offset, else the file's first record, else -1.
    std::vector<int64_t> rows_near(const std::vector<uint32_t> &files, const std::vector<uint64_t> &offsets);

private:
    // Per record of the index, its time by the corrected clock (the stored
    // one when not estimated) and whether it is estimated.
    struct Corrected {
        std::vector<uint64_t> utc;
        std::vector<uint8_t> estimated;
    };
    // Called with the GIL held; lets it go while it reads.
    Corrected corrected(uint64_t jump_ms);

    std::vector<py::str> names_;
    std::vector<py::object> type_names_;
    std::shared_ptr<LogIndex> index_;
    std::vector<vyrbinlog::FieldValue> values_;
};

} // namespace vyrpy
