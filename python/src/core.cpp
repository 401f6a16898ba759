/*
 * Builds one shared LogIndex from the log paths and an optional schema, then answers queries from
 * Python by copying parts of it into numpy arrays, dicts and lists. Queries over many rows first
 * take a pointer from live(), which throws once the index is gone and otherwise keeps it alive for
 * the call. Passes that need the history (boots, clock jumps, corrected times) fetch the history
 * order with the GIL held, release the GIL, feed a tracker and collect plain C++ results. Python
 * objects are made only after the GIL is back. Decoding goes through the shared scratch member
 * values_, so it stays under the GIL.
 */
#include "core.h"

#include "selection.h"
#include "values.h"

#include "boots.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace vyrpy {
namespace {

std::shared_ptr<const vyrbinlog::Schema> load(const std::string &path)
{
    auto schema = std::make_shared<vyrbinlog::Schema>();
    std::string why;
    vyrbinlog::SchemaError err;
    if (!vyrbinlog::load_schema(path.c_str(), schema.get(), &why, &err)) {
        if (err.line == 0)
            throw FileError{err.error, why};
        throw SchemaFail{why, err.line, err.column};
    }
    return schema;
}

// Takes ownership of a new reference from a C API style call. Null means that call has set a
// Python exception, which is thrown on from here. A borrowed reference must not be passed, as its
// count would drop once too often.
py::object steal(PyObject *o)
{
    if (o == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// An object array of n entries, all null (numpy takes null as None).
py::array object_array(size_t n)
{
    return py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// The numbers start out uninitialised, so a caller has to fill each entry or cut off the ones it
// did not reach.
py::array number_array(vyrbinlog::FieldKind kind, size_t n)
{
    return py::array(py::dtype(numpy_code(kind)), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// No base object is given, so pybind11 copies the values and the vector may go out of scope
// afterwards.
template <class T> py::array_t<T> column(const std::vector<T> &v)
{
    return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Milliseconds as int64, as numpy and pandas hold epoch times: the
// format's 48-bit times fit, and the difference of two is signed (a clock
// set back gives a negative step, not a wrapped one).
py::array_t<int64_t> time_column(const std::vector<uint64_t> &v, const Rows &at)
{
    // Entry k of the result belongs to row at[k] of the index, so the output follows the
    // selection's order and length.
    py::array_t<int64_t> out(static_cast<py::ssize_t>(at.size()));
    int64_t *p = out.mutable_data();
    for (size_t k = 0; k < at.size(); k++)
        p[k] = static_cast<int64_t>(v[at[k]]);
    return out;
}

// What the reader library's tracker tells of the history: its boots, its
// clock jumps (with the boot of each) and the runs the corrected clock
// estimates.
class History : public vyrbinlog::BootSink {
public:
    struct Jump {
        uint64_t boot;
        vyrbinlog::ClockJump jump;
    };

    // These are called while the GIL is released, so they may only copy plain C++ values and must
    // not touch Python objects.
    void boot(const vyrbinlog::Boot &b) override { boots.push_back(b); }
    void fix(const vyrbinlog::ClockFix &f) override { fixes.push_back(f); }
    void jump(uint64_t boot, const vyrbinlog::ClockJump &j) override { jumps.push_back(Jump{boot, j}); }

    std::vector<vyrbinlog::Boot> boots;
    std::vector<vyrbinlog::ClockFix> fixes;
    std::vector<Jump> jumps;
};

// The index of the k-th record in history order (`order`, or the index's
// own when null).
size_t in_history(const std::vector<uint32_t> *order, size_t k)
{
    return order == nullptr ? k : (*order)[k];
}

// The history's records in history order through the tracker.
void track(const LogIndex &x, const std::vector<uint32_t> *order, uint64_t jump_ms, History *h)
{
    vyrbinlog::BootTracker tracker(jump_ms, vyrbinlog::BootMarker(x.schema()), h);
    for (size_t k = 0; k < x.size(); k++) {
        size_t i = in_history(order, k);
        tracker.record(x.file_of(i), x.record(i));
    }
    // Has to follow the last record: the tracker can hold something back until a later record
    // arrives, and here none will.
    tracker.finish();
}

// The index of the record at `at`: positions grow in history order. The
// tracker tells of a forward jump only at a later record, so the record is
// found by its position.
size_t record_at(const LogIndex &x, const std::vector<uint32_t> *order, vyrbinlog::Position at)
{
    // Binary search for the first record not before `at`. With offsets 0, 40 and 90 in one file
    // and `at` at 40, the middle record is not less, so hi becomes 1; record 0 is less, so lo
    // becomes 1, the answer. The position must be that of a record or lie before one: past the
    // last, lo would equal size() and index nothing.
    size_t lo = 0;
    size_t hi = x.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        size_t i = in_history(order, mid);
        if (vyrbinlog::Position{x.file_of(i), x.record(i).offset} < at)
            lo = mid + 1;
        else
            hi = mid;
    }
    return in_history(order, lo);
}

// Asks Python whether a signal handler raised (Ctrl-C: KeyboardInterrupt),
// with the GIL taken for the moment of the question. The exception stays
// set for the caller to raise.
class PythonSignals final : public Interrupts {
public:
    bool stop() override
    {
        // The index is built with the GIL released, and the signal check needs it. Python runs
        // signal handlers on its main thread only, so on another thread this does not see Ctrl-C.
        py::gil_scoped_acquire held;
        return PyErr_CheckSignals() != 0;
    }
};

py::array_t<bool> bool_column(const std::vector<uint8_t> &v, const Rows &at)
{
    py::array_t<bool> out(static_cast<py::ssize_t>(at.size()));
    bool *p = out.mutable_data();
    for (size_t k = 0; k < at.size(); k++)
        p[k] = v[at[k]] != 0;
    return out;
}

} // namespace

Core::Core(const std::vector<py::bytes> &paths, std::vector<py::str> names, const py::object &schema_path, bool merge,
           const std::vector<uint64_t> &starts)
    : names_(std::move(names))
{
    // Copied into plain strings first, as the index is built without the GIL and must not reach
    // into Python objects.
    std::vector<std::string> p;
    p.reserve(paths.size());
    for (const py::bytes &b : paths)
        p.emplace_back(b);
    std::shared_ptr<const vyrbinlog::Schema> schema;
    if (!schema_path.is_none())
        schema = load(schema_path.cast<std::string>());
    PythonSignals signals;
    try {
        py::gil_scoped_release unlocked;
        index_ = std::make_shared<LogIndex>(p, merge, schema, &signals, starts);
    } catch (const Interrupted &) {
        // Unwinding has already taken the GIL back, and the exception raised by the signal handler
        // is still set, so this picks it up and passes it to the caller.
        throw py::error_already_set();
    }
    // Made once, in schema order, so that a definition's index in the schema is also its index
    // here.
    if (schema != nullptr)
        for (const vyrbinlog::TypeDef &t : schema->types)
            type_names_.push_back(py::str(t.name));
}

// Callers keep the returned pointer for the whole call even where they only use a reference to the
// index: if index_ is reset while the GIL is released, that reference stays valid.
std::shared_ptr<LogIndex> Core::live() const
{
    if (index_ == nullptr)
        throw py::value_error("the Log is closed");
    return index_;
}

// A negative definition stands for a record the schema does not describe and gives None. Any other
// value must be an index into the schema's types.
py::object Core::type_name(int32_t def) const
{
    return def < 0 ? py::object(py::none()) : type_names_[static_cast<size_t>(def)];
}

py::list Core::type_names() const
{
    py::list out;
    for (const py::object &n : type_names_)
        out.append(n);
    return out;
}

// None comes back both for a record without a definition and for one whose data does not fit it;
// misfit() tells the two apart, as it names a reason only for the second.
py::object Core::fields(size_t i)
{
    int32_t d = definition(i);
    if (d < 0)
        return py::none();
    vyrbinlog::Record r = index_->record(i);
    if (vyrbinlog::decode(index_->schema()->types[static_cast<size_t>(d)], r.data, r.data_len, &values_) !=
        vyrbinlog::Fit::ok)
        return py::none();
    py::dict out;
    // The decoded values live in values_, which the next decode overwrites, so they are turned
    // into Python objects at once.
    for (const vyrbinlog::FieldValue &v : values_)
        out[py::str(v.field->name)] = steal(value_object(v));
    return std::move(out);
}

py::dict Core::columns(const py::object &jump_ms, const py::object &rows, const py::object &wanted)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    Rows at(rows, x.size());
    size_t n = at.size();
    // None for `wanted` asks for all columns; otherwise it is any Python object that supports
    // `in`.
    auto want = [&wanted](const char *name) { return wanted.is_none() || wanted.contains(name); };
    py::dict out;
    if (want("offset"))
        out["offset"] = pick(x.offset_column(), at);
    if (want("type"))
        out["type"] = pick(x.type_column(), at);
    if (want("mono_ms"))
        out["mono_ms"] = time_column(x.mono_column(), at);
    if (want("utc_ms"))
        out["utc_ms"] = time_column(x.utc_column(), at);
    // The corrected columns depend on jump_ms alone and are not looked up in `wanted`.
    if (!jump_ms.is_none()) {
        Corrected c = corrected(jump_ms.cast<uint64_t>());
        out["corrected_ms"] = time_column(c.utc, at);
        out["estimated"] = bool_column(c.estimated, at);
    }
    // With a single file this column is left out even when asked for by name; the same goes for
    // "name" without a schema.
    if (x.files() > 1 && want("file"))
        out["file"] = pick(x.file_column(), at);
    if (x.schema() != nullptr && want("name"))
        out["name"] = pick(x.definitions(), at);
    bool descs = want("desc");
    bool datas = want("data");
    if (!descs && !datas)
        return out;
    // An unwanted column gets length 0, and the loop below then leaves its pointer alone.
    py::array desc = object_array(descs ? n : 0);
    py::array data = object_array(datas ? n : 0);
    auto *ds = static_cast<PyObject **>(desc.mutable_data());
    auto *dt = static_cast<PyObject **>(data.mutable_data());
    // Each new bytes object goes straight into a null slot, and the array takes over the
    // reference. If a later one fails, destroying the arrays releases those already made.
    for (size_t k = 0; k < n; k++) {
        vyrbinlog::Record r = x.record(at[k]);
        if (descs && (ds[k] = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(r.desc), r.desc_len)) == nullptr)
            throw py::error_already_set();
        if (datas && (dt[k] = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(r.data), r.data_len)) == nullptr)
            throw py::error_already_set();
    }
    if (descs)
        out["desc"] = desc;
    if (datas)
        out["data"] = data;
    return out;
}

// Makes the table of one definition in two passes: the first counts its records to size the
// columns, the second decodes them and writes each one that fits to the next free row. A schema
// must be loaded and def must be an index into its types.
py::tuple Core::table(int32_t def, const py::object &jump_ms, const py::object &selected)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    Rows at(selected, x.size());
    bool correct = !jump_ms.is_none();
    Corrected c;
    if (correct)
        c = corrected(jump_ms.cast<uint64_t>());
    const vyrbinlog::TypeDef &t = x.schema()->types[static_cast<size_t>(def)];
    const std::vector<int32_t> &defs = x.definitions();
    const std::vector<uint16_t> &types = x.type_column();
    size_t n = 0;
    for (size_t k = 0; k < at.size(); k++)
        if (types[at[k]] == t.type && defs[at[k]] == def)
            n++;

    // Filled in place, row by row: numbers at their width, objects as new
    // references into the null entries.
    std::vector<py::array> cols;
    // These point into the numpy buffers, not into `cols`, so they stay valid when the vector
    // grows and moves its array handles.
    std::vector<uint8_t *> raw;
    for (const vyrbinlog::Field &f : t.fields) {
        cols.push_back(is_object_kind(f.kind) ? object_array(n) : number_array(f.kind, n));
        raw.push_back(static_cast<uint8_t *>(cols.back().mutable_data()));
    }
    std::vector<uint64_t> offset(n);
    std::vector<int64_t> mono(n);
    std::vector<int64_t> utc(n);
    // Stays empty for a single file, which is also how the fill loop knows not to write it.
    std::vector<uint32_t> file(x.files() > 1 ? n : 0);
    std::vector<uint32_t> row(n);
    std::vector<int64_t> fixed(correct ? n : 0);
    std::vector<uint8_t> estimated(fixed.size());
    size_t rows = 0;
    size_t misfits = 0;
    for (size_t k = 0; k < at.size(); k++) {
        size_t i = at[k];
        // Has to be the same test as in the counting pass, or `rows` could run past the n entries
        // that were allocated.
        if (types[i] != t.type || defs[i] != def)
            continue;
        vyrbinlog::Record r = x.record(i);
        // A misfit is counted and skipped before anything is written, so the next fitting record
        // takes its row. With 5 matching records and 2 misfits, `rows` ends at 3 and the columns
        // are cut from 5 to 3.
        if (vyrbinlog::decode(t, r.data, r.data_len, &values_) != vyrbinlog::Fit::ok) {
            misfits++;
            continue;
        }
        // Here c is the field number; it hides the Corrected c only inside this loop, and the code
        // after it uses the outer one again.
        for (size_t c = 0; c < values_.size(); c++) {
            const vyrbinlog::FieldValue &v = values_[c];
            if (!is_object_kind(v.field->kind)) {
                // The offset is in bytes: for a field 4 bytes wide, row 3 starts at byte 12.
                // column_width() must therefore agree with the item size of the dtype that
                // numpy_code() chose.
                store_number(v, raw[c] + rows * column_width(v.field->kind));
                continue;
            }
            PyObject *o = value_object(v);
            if (o == nullptr)
                throw py::error_already_set();
            // The slot is still null, so nothing has to be released first, and the array now owns
            // the reference.
            reinterpret_cast<PyObject **>(raw[c])[rows] = o;
        }
        offset[rows] = r.offset;
        row[rows] = static_cast<uint32_t>(i);
        mono[rows] = static_cast<int64_t>(r.mono_ms);
        utc[rows] = static_cast<int64_t>(r.utc_ms);
        if (!file.empty())
            file[rows] = x.file_of(i);
        if (correct) {
            // The corrected times cover the whole index and are read by record number i, while the
            // output is written by table row.
            fixed[rows] = static_cast<int64_t>(c.utc[i]);
            estimated[rows] = c.estimated[i];
        }
        rows++;
    }
    offset.resize(rows);
    mono.resize(rows);
    utc.resize(rows);
    file.resize(file.empty() ? 0 : rows);
    row.resize(rows);
    py::dict out;
    out["offset"] = column(offset);
    out["row"] = column(row);
    out["mono_ms"] = column(mono);
    out["utc_ms"] = column(utc);
    if (correct) {
        fixed.resize(rows);
        estimated.resize(rows);
        out["corrected_ms"] = column(fixed);
        // These flags are already one per table row, so they are taken with a None selection over
        // their own length; using `at` would apply the selection a second time.
        out["estimated"] = bool_column(estimated, Rows(py::none(), estimated.size()));
    }
    if (x.files() > 1)
        out["file"] = column(file);
    py::list fields;
    for (size_t c = 0; c < cols.size(); c++) {
        // The rows of misfits were never filled: cut them off.
        py::object col = cols[c];
        // A plain slice would be a view that keeps the whole n-row buffer alive; the copy holds
        // just the filled rows.
        if (rows != n)
            col = cols[c][py::slice(0, static_cast<py::ssize_t>(rows), 1)].attr("copy")();
        fields.append(py::make_tuple(t.fields[c].name, col));
    }
    return py::make_tuple(out, fields, misfits);
}

// A record without a definition counts as fitting, since there is nothing to hold it against. The
// call overwrites values_.
vyrbinlog::Fit Core::fit(size_t i)
{
    int32_t d = definition(i);
    if (d < 0)
        return vyrbinlog::Fit::ok;
    vyrbinlog::Record r = index_->record(i);
    return vyrbinlog::decode(index_->schema()->types[static_cast<size_t>(d)], r.data, r.data_len, &values_);
}

py::object Core::misfit(size_t i)
{
    vyrbinlog::Fit f = fit(i);
    return f == vyrbinlog::Fit::ok ? py::object(py::none()) : py::object(py::str(vyrbinlog::fit_name(f)));
}

// Works in two steps: find the rows that do not fit and why, then fill columns of exactly that
// length. fit() decodes each candidate, so no values are kept from the first step.
py::dict Core::misfit_columns(const py::object &selected)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    Rows at(selected, x.size());
    std::vector<uint32_t> rows;
    std::vector<int8_t> why;
    // Without a schema nothing can misfit, but the result still has all its columns, with length
    // 0, so callers need no special case.
    if (x.schema() != nullptr) {
        const std::vector<int32_t> &defs = x.definitions();
        for (size_t k = 0; k < at.size(); k++) {
            size_t i = at[k];
            if (defs[i] < 0)
                continue;
            vyrbinlog::Fit f = fit(i);
            if (f == vyrbinlog::Fit::ok)
                continue;
            rows.push_back(static_cast<uint32_t>(i));
            // Stored as an index into misfit_words, whose first entry is too_short: a Fit value of
            // 1 becomes 0, a value of 2 becomes 1. This relies on too_short having the value 1.
            why.push_back(static_cast<int8_t>(static_cast<int>(f) - 1));
        }
    }
    size_t n = rows.size();
    std::vector<uint64_t> offset(n);
    std::vector<uint16_t> type(n);
    std::vector<int64_t> mono(n);
    std::vector<int64_t> utc(n);
    std::vector<uint32_t> file(n);
    std::vector<int32_t> def(n);
    py::array desc = object_array(n);
    py::array data = object_array(n);
    auto *ds = static_cast<PyObject **>(desc.mutable_data());
    auto *dt = static_cast<PyObject **>(data.mutable_data());
    for (size_t k = 0; k < n; k++) {
        size_t i = rows[k];
        vyrbinlog::Record r = x.record(i);
        offset[k] = r.offset;
        type[k] = r.type;
        mono[k] = static_cast<int64_t>(r.mono_ms);
        utc[k] = static_cast<int64_t>(r.utc_ms);
        file[k] = x.file_of(i);
        def[k] = x.definitions()[i];
        ds[k] = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(r.desc), r.desc_len);
        dt[k] = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(r.data), r.data_len);
        if (ds[k] == nullptr || dt[k] == nullptr)
            throw py::error_already_set();
    }
    py::list words;
    // The words follow the numeric order of Fit, from too_short to bad_utf8. A kind of misfit
    // added outside that range would have a code but no word, so the bounds must move with the
    // enum.
    for (int f = static_cast<int>(vyrbinlog::Fit::too_short); f <= static_cast<int>(vyrbinlog::Fit::bad_utf8); f++)
        words.append(py::str(vyrbinlog::fit_name(static_cast<vyrbinlog::Fit>(f))));
    py::dict out;
    out["file"] = column(file);
    out["offset"] = column(offset);
    out["type"] = column(type);
    out["name"] = column(def);
    out["mono_ms"] = column(mono);
    out["utc_ms"] = column(utc);
    out["misfit"] = column(why);
    out["misfit_words"] = words;
    out["desc"] = desc;
    out["data"] = data;
    return out;
}

// Gives one count per schema definition, in schema order, with zeros for those that have no
// misfit; without a schema the result is empty.
std::vector<size_t> Core::misfits(const py::object &rows)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    Rows at(rows, x.size());
    std::vector<size_t> count(x.schema() == nullptr ? 0 : x.schema()->types.size());
    const std::vector<int32_t> &defs = x.definitions();
    for (size_t k = 0; k < at.size(); k++) {
        size_t i = at[k];
        if (defs[i] < 0)
            continue;
        const vyrbinlog::TypeDef &t = x.schema()->types[static_cast<size_t>(defs[i])];
        vyrbinlog::Record r = x.record(i);
        if (vyrbinlog::decode(t, r.data, r.data_len, &values_) != vyrbinlog::Fit::ok)
            count[static_cast<size_t>(defs[i])]++;
    }
    return count;
}

py::list Core::damage() const
{
    std::shared_ptr<LogIndex> held = live();
    py::list out;
    for (const DamageAt &d : index_->damage())
        out.append(py::make_tuple(d.file, d.damage.offset, d.damage.length, vyrbinlog::damage_name(d.damage.kind)));
    return out;
}

// An invalid head becomes None instead of being dropped, so positions in the list still match
// those in the index's own list.
py::list Core::heads() const
{
    std::shared_ptr<LogIndex> held = live();
    py::list out;
    for (const HeadRecord &h : index_->heads()) {
        if (!h.valid)
            out.append(py::none());
        else
            out.append(py::make_tuple(h.offset, h.type, h.mono_ms, h.utc_ms, py::bytes(h.desc), py::bytes(h.data)));
    }
    return out;
}

std::vector<uint64_t> Core::ends() const
{
    return live()->ends();
}

std::vector<bool> Core::packed() const
{
    return live()->packed();
}

namespace {

// The boot classifier's state, as bytes: "VBT", a version, the jump
// threshold it was made with, each value of the clock and the boot id
// known, then a checksum of all that, so that a state that was cut,
// changed or made by another version is refused rather than misread.
constexpr char kStateMagic[] = "VBT";
// Must change whenever the layout or the meaning of the saved values changes, as the size and
// checksum alone would not notice a new meaning.
constexpr uint8_t kStateVersion = 1;

// 64-bit FNV-1a: each byte is mixed in by exclusive or, then the hash is multiplied by the prime,
// wrapping modulo 2^64.
uint64_t fnv1a(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (char c : s) {
        // The cast keeps bytes above 0x7f from being sign-extended into the upper bits where char
        // is signed, which would make the checksum differ between platforms.
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

// Writes the low byte first whatever the machine's own byte order: 0x0102 becomes 02 01 and six
// zero bytes.
void put_u64(std::string *out, uint64_t v)
{
    for (int k = 0; k < 8; k++)
        out->push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// The reverse of put_u64. The caller must have made sure that eight bytes are there from `at` on.
uint64_t get_u64(const std::string &s, size_t at)
{
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + static_cast<size_t>(k)])) << (8 * k);
    return v;
}

// Layout: magic in bytes 0 to 2, version in byte 3, jump threshold in bytes 4 to 11, then eight
// bytes per clock value from byte 12, one byte telling whether the id is known, the id itself, and
// the checksum. restore_state() reads by these same offsets, so the two must change together.
std::string save_state(vyrbinlog::BootClock *clock, const vyrbinlog::BootIds &ids)
{
    std::string out(kStateMagic, 3);
    out.push_back(static_cast<char>(kStateVersion));
    put_u64(&out, clock->jump_ms());
    clock->each_value([&out](auto &v) { put_u64(&out, static_cast<uint64_t>(v)); });
    out.push_back(static_cast<char>(ids.known() ? 1 : 0));
    out.append(reinterpret_cast<const char *>(ids.id().data()), ids.id().size());
    // The argument is computed before put_u64 appends, so the checksum covers all bytes up to
    // itself and none of its own.
    put_u64(&out, fnv1a(out));
    return out;
}

// Runs every check before it writes to clock or ids, so a refused state leaves both as they were.
// Magic and version come before the size, so a state of another version gets its own message
// instead of being reported as cut.
void restore_state(const std::string &s, vyrbinlog::BootClock *clock, vyrbinlog::BootIds *ids)
{
    // The number of values is asked of the clock itself, so the expected size follows it: with 2
    // values it is 4 + 8 + 16 + 1 + 8 = 37 bytes plus the size of the id.
    size_t values = 0;
    clock->each_value([&values](auto &) { values++; });
    size_t size = 4 + 8 + 8 * values + 1 + sizeof(vyrbinlog::BootId) + 8;
    if (s.size() < 4 || s.compare(0, 3, kStateMagic) != 0)
        throw py::value_error("not a saved boot state");
    if (static_cast<uint8_t>(s[3]) != kStateVersion)
        throw py::value_error("a boot state of version " + std::to_string(static_cast<uint8_t>(s[3])) +
                              ", not " + std::to_string(kStateVersion));
    // The size is compared first; only when it matches is it certain that the last eight bytes can
    // be read.
    if (s.size() != size || get_u64(s, size - 8) != fnv1a(s.substr(0, size - 8)))
        throw py::value_error("a boot state that was cut short or changed");
    uint64_t jump_ms = get_u64(s, 4);
    // The saved values came from decisions made with that threshold, so going on with another one
    // would mix two rules in a single history.
    if (jump_ms != clock->jump_ms())
        throw py::value_error("a boot state made with jump_ms=" + std::to_string(jump_ms) + ", not " +
                              std::to_string(clock->jump_ms()));
    // Byte 12 is where the values start, after 4 bytes of magic and version and 8 of threshold.
    // each_value() must visit them in the same order as when they were saved.
    size_t at = 12;
    clock->each_value([&s, &at](auto &v) {
        v = static_cast<std::remove_reference_t<decltype(v)>>(get_u64(s, at));
        at += 8;
    });
    vyrbinlog::BootId id;
    // The loop has left `at` just past the last clock value, on the known flag; the id follows
    // directly.
    bool known = s[at] != 0;
    std::memcpy(id.data(), s.data() + at + 1, id.size());
    ids->restore(known, id);
}

} // namespace

// Finds the records that start a boot, beginning from a saved state if one is given, and returns
// their rows, their ids and the state after the last record. Passing that state to the call for
// the next records carries the classification on as one run.
py::tuple Core::boot_track(uint64_t jump_ms, const py::object &state)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    if (x.merged())
        throw py::value_error("the boots of a merged Log are not read in parts");
    vyrbinlog::BootMarker marker(x.schema());
    vyrbinlog::BootClock clock(jump_ms);
    vyrbinlog::BootIds ids(marker);
    if (!state.is_none())
        restore_state(state.cast<std::string>(), &clock, &ids);
    bool marked = marker.any();
    std::vector<int64_t> starts;
    // Kept as C++ values because the loop runs without the GIL; they become bytes or None
    // afterwards.
    std::vector<std::optional<vyrbinlog::BootId>> named;
    {
        py::gil_scoped_release unlocked;
        // As BootTracker decides: only the steps matter here, not the
        // boots' clocks.
        for (size_t k = 0; k < x.size(); k++) {
            vyrbinlog::Record r = x.record(k);
            // When this returns true the clock has dealt with the record, and classify() and
            // apply() are skipped. With a boot marker in the schema the shortcut is off, since
            // ids.step() has to see each record.
            if (!marked && clock.take_in_order(r.mono_ms, r.utc_ms))
                continue;
            // The order matters: the clock proposes a step, the marker may change it, and only the
            // final step is applied to the clock.
            vyrbinlog::Step s = clock.classify(r.mono_ms, r.utc_ms);
            if (marked)
                s = ids.step(s, r);
            if (s == vyrbinlog::Step::boot) {
                starts.push_back(static_cast<int64_t>(k));
                // Adds one empty slot per start, so that `named` and `starts` stay the same
                // length.
                named.emplace_back();
            }
            clock.apply(s, r.mono_ms, r.utc_ms);
            // The id may become known only some records after the boot began; it then fills the
            // newest slot, once. While no boot has started in this call, a known id belongs to one
            // begun earlier and shows only in the saved state.
            if (marked && ids.known() && !named.empty() && !named.back())
                named.back() = ids.id();
        }
    }
    py::list id_list;
    for (const auto &id : named) {
        if (id)
            id_list.append(py::bytes(reinterpret_cast<const char *>(id->data()), id->size()));
        else
            id_list.append(py::none());
    }
    return py::make_tuple(column(starts), id_list, py::bytes(save_state(&clock, ids)));
}

py::list Core::boots(uint64_t jump_ms)
{
    std::shared_ptr<LogIndex> held = live();
    History all;
    LogIndex &x = *index_;
    // Made while the GIL is held, as another thread may ask for it too.
    const std::vector<uint32_t> *order = x.history_order();
    {
        py::gil_scoped_release unlocked;
        track(x, order, jump_ms, &all);
    }
    py::list out;
    for (const vyrbinlog::Boot &b : all.boots) {
        py::dict d;
        d["boot"] = b.number;
        // Counts back from the end: of 3 boots, number 2 gives -1 and number 0 gives -3. Both
        // sides are made signed first, as an unsigned difference would wrap.
        d["boot_from_last"] = static_cast<int64_t>(b.number) - static_cast<int64_t>(all.boots.size());
        d["first_file"] = file_name(b.first.input);
        d["first_offset"] = b.first.offset;
        d["last_file"] = file_name(b.last.input);
        d["last_offset"] = b.last.offset;
        d["records"] = b.records;
        d["mono_first_ms"] = b.mono_first;
        d["mono_last_ms"] = b.mono_last;
        d["utc_first_ms"] = b.utc_first;
        d["utc_last_ms"] = b.utc_last;
        d["clock_jumps"] = b.clock_jumps;
        // The first_jump keys exist only for a boot that has a jump, and boot_id only for one with
        // an id, so readers must allow for missing keys.
        if (b.clock_jumps != 0) {
            d["first_jump_file"] = file_name(b.first_jump.at.input);
            d["first_jump_offset"] = b.first_jump.at.offset;
            d["first_jump"] = vyrbinlog::jump_direction(b.first_jump.step_ms);
            d["first_jump_ms"] = b.first_jump.step_ms;
        }
        if (b.has_id)
            d["boot_id"] = vyrbinlog::boot_id_text(b.id);
        out.append(d);
    }
    return out;
}

// Gives a time and an estimated flag for each record of the index, in index order and not limited
// to a selection; callers pick their rows from it. The caller must hold the GIL and keep the index
// alive.
Core::Corrected Core::corrected(uint64_t jump_ms)
{
    LogIndex &x = *index_;
    const std::vector<uint32_t> *order = x.history_order();
    Corrected c;
    py::gil_scoped_release unlocked;
    History h;
    track(x, order, jump_ms, &h);
    // Starts as a copy of the recorded times, because estimate() gets a pointer to the entry and
    // works on it in place.
    c.utc = x.utc_column();
    c.estimated.assign(x.size(), 0);
    // Each file's records are in offset order in the index, merged or not.
    vyrbinlog::CorrectedClock clock(std::move(h.fixes), x.files(), jump_ms);
    for (size_t i = 0; i < x.size(); i++)
        c.estimated[i] = clock.estimate(x.file_of(i), x.record(i), &c.utc[i]) ? 1 : 0;
    return c;
}

py::dict Core::clock_jumps(uint64_t jump_ms)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    const std::vector<uint32_t> *order = x.history_order();
    History h;
    {
        py::gil_scoped_release unlocked;
        track(x, order, jump_ms, &h);
    }
    size_t n = h.jumps.size();
    std::vector<uint64_t> boot(n);
    std::vector<uint32_t> file(n);
    std::vector<uint64_t> offset(n);
    std::vector<int64_t> step(n);
    std::vector<int64_t> utc(n);
    for (size_t k = 0; k < n; k++) {
        const History::Jump &j = h.jumps[k];
        boot[k] = j.boot;
        file[k] = static_cast<uint32_t>(j.jump.at.input);
        offset[k] = j.jump.at.offset;
        step[k] = j.jump.step_ms;
        // A jump carries a position and not a row, so its record has to be searched for to get the
        // time recorded there.
        utc[k] = static_cast<int64_t>(x.utc_column()[record_at(x, order, j.jump.at)]);
    }
    py::dict out;
    out["boot"] = column(boot);
    out["file"] = column(file);
    out["offset"] = column(offset);
    out["step_ms"] = column(step);
    out["utc_ms"] = column(utc);
    return out;
}

} // namespace vyrpy

namespace vyrpy {
namespace {

// Record i as the boot tracker and the corrected clock take it, from the
// index's columns: the map is read only for a possible boot marker.
vyrbinlog::Record head_record(const LogIndex &x, size_t i, const vyrbinlog::TypeDef *marker)
{
    uint16_t type = x.type_column()[i];
    if (marker != nullptr && type == marker->type)
        return x.record(i);
    // Zero-initialised, so the description and data stay null with length 0. Code that takes such
    // a record may use only its offset, type and times.
    vyrbinlog::Record r{};
    r.offset = x.offset_column()[i];
    r.type = type;
    r.mono_ms = x.mono_column()[i];
    r.utc_ms = x.utc_column()[i];
    return r;
}

} // namespace

// Gathers what is needed to draw the whole log in one call: a type and time per record in index
// order, the time span of each boot, the jumps as index rows, and the names in use per type
// number.
py::dict Core::timeline(uint64_t jump_ms, bool correct)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    size_t n = x.size();
    const std::vector<uint32_t> *order = x.history_order();
    const vyrbinlog::Schema *schema = x.schema();
    const vyrbinlog::TypeDef *marker = schema != nullptr ? schema->boot_marker_type() : nullptr;
    py::array_t<uint16_t> type(static_cast<py::ssize_t>(n));
    py::array_t<int64_t> when(static_cast<py::ssize_t>(n));
    py::array_t<bool> estimated(static_cast<py::ssize_t>(correct ? n : 0));
    // The arrays are created and their pointers taken while the GIL is held; the unlocked block
    // below writes only through these raw pointers.
    uint16_t *tp = type.mutable_data();
    int64_t *wp = when.mutable_data();
    bool *ep = estimated.mutable_data();
    History h;
    std::vector<int64_t> first;
    std::vector<int64_t> last;
    // Per type number, the definitions its records have (by index).
    std::vector<std::vector<uint32_t>> names(65536);
    // One entry for each possible 16-bit type number, so a type can index it directly without a
    // range check.
    std::vector<uint64_t> counts(65536, 0);
    std::vector<int64_t> jump_row;
    std::vector<int64_t> jump_step;
    std::vector<uint32_t> boot_file;
    std::vector<uint64_t> boot_offset;
    {
        py::gil_scoped_release unlocked;
        vyrbinlog::BootTracker tracker(jump_ms, vyrbinlog::BootMarker(schema), &h);
        for (size_t k = 0; k < n; k++) {
            size_t i = in_history(order, k);
            tracker.record(x.file_of(i), head_record(x, i, marker));
        }
        tracker.finish();
        vyrbinlog::CorrectedClock clock(h.fixes, x.files(), jump_ms);
        for (size_t i = 0; i < n; i++) {
            tp[i] = x.type_column()[i];
            counts[tp[i]]++;
            // Without correction t keeps the recorded time; with it, estimate() may replace the
            // value before it is stored.
            uint64_t t = x.utc_column()[i];
            if (correct)
                ep[i] = clock.estimate(x.file_of(i), head_record(x, i, marker), &t);
            wp[i] = static_cast<int64_t>(t);
        }
        // Boots are runs of the history: each record's is the one whose last
        // record it does not come after.
        for (const vyrbinlog::Boot &bt : h.boots) {
            boot_file.push_back(static_cast<uint32_t>(bt.first.input));
            boot_offset.push_back(bt.first.offset);
        }
        // Starting from the extremes lets the first record set both bounds. The span is the
        // smallest and largest time within the boot, not the times of its first and last record,
        // which differ when the clock was set back.
        first.assign(h.boots.size(), INT64_MAX);
        last.assign(h.boots.size(), INT64_MIN);
        // Records and boots both run in history order, so b only moves forward and one walk is
        // enough. If boots end at offsets 100 and 300 of one file, the record at 100 stays in boot
        // 0 and the one at 140 moves on to boot 1.
        size_t b = 0;
        for (size_t k = 0; k < n; k++) {
            size_t i = in_history(order, k);
            vyrbinlog::Position at{x.file_of(i), x.offset_column()[i]};
            while (b + 1 < h.boots.size() && h.boots[b].last < at)
                b++;
            if (b < h.boots.size()) {
                first[b] = std::min(first[b], wp[i]);
                last[b] = std::max(last[b], wp[i]);
            }
        }
        for (const History::Jump &j : h.jumps) {
            jump_row.push_back(static_cast<int64_t>(record_at(x, order, j.jump.at)));
            jump_step.push_back(j.jump.step_ms);
        }
        if (schema != nullptr) {
            // 0 means no record has the type, 1 that the type number alone settles its names, 2
            // that the description of each record must be looked at. This limits reading the
            // records themselves to types marked 2.
            std::vector<uint8_t> seen(65536, 0);
            for (size_t t = 0; t < seen.size(); t++) {
                if (counts[t] == 0)
                    continue;
                seen[t] = 1;
                std::vector<uint32_t> defs = schema->of_type(static_cast<uint16_t>(t));
                if (defs.size() == 1 && !schema->types[defs[0]].has_desc)
                    names[t] = defs; // every record of the type is of it
                else if (!defs.empty())
                    seen[t] = 2;
            }
            // Types told apart by their description: look at each record's.
            const vyrbinlog::TypeDef *base = schema->types.data();
            for (size_t i = 0; i < n; i++) {
                if (seen[tp[i]] != 2)
                    continue;
                vyrbinlog::Record r = x.record(i);
                const vyrbinlog::TypeDef *def = schema->find(tp[i], r.desc, r.desc_len);
                std::vector<uint32_t> &got = names[tp[i]];
                // The definition's index is its distance from the start of the schema's type list.
                // UINT32_MAX only fills the variable when nothing matched, and the test below
                // keeps it out of the list.
                auto d = def == nullptr ? UINT32_MAX : static_cast<uint32_t>(def - base);
                if (def != nullptr && std::find(got.begin(), got.end(), d) == got.end())
                    got.push_back(d);
            }
        }
    }
    py::dict out;
    out["type"] = type;
    out["when_ms"] = when;
    if (correct)
        out["estimated"] = estimated;
    out["boot_file"] = column(boot_file);
    out["boot_offset"] = column(boot_offset);
    out["boot_first_ms"] = column(first);
    out["boot_last_ms"] = column(last);
    out["type_counts"] = column(counts);
    out["jump_row"] = column(jump_row);
    out["jump_ms"] = column(jump_step);
    py::dict named;
    for (size_t t = 0; t < names.size(); t++) {
        if (names[t].empty())
            continue;
        // The description pass adds definitions in the order they are met; sorting puts the names
        // in schema order whatever the log holds.
        std::sort(names[t].begin(), names[t].end());
        py::list l;
        for (uint32_t d : names[t])
            l.append(type_names_[d]);
        named[py::int_(t)] = l;
    }
    out["names"] = named;
    return out;
}

// For each file and offset pair, gives the row of the nearest record at or before it in that file,
// else the file's first record, else -1. The position need not be that of a record. If the lists
// differ in length, the extra entries of the longer one are ignored.
std::vector<int64_t> Core::rows_near(const std::vector<uint32_t> &files, const std::vector<uint64_t> &offsets)
{
    std::shared_ptr<LogIndex> held = live();
    LogIndex &x = *index_;
    const std::vector<uint32_t> *order = x.history_order();
    std::vector<int64_t> out;
    size_t n = x.size();
    for (size_t k = 0; k < files.size() && k < offsets.size(); k++) {
        // The first record after the position, in history order, where
        // each file's records are in turn and in offset order.
        vyrbinlog::Position at{files[k], offsets[k]};
        size_t lo = 0;
        size_t hi = n;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            size_t i = in_history(order, mid);
            if (at < vyrbinlog::Position{x.file_of(i), x.offset_column()[i]})
                hi = mid;
            else
                lo = mid + 1;
        }
        // With records at offsets 16, 40 and 90 in the only file, offset 50 leaves lo at 2 and
        // gives the record at 40, while offset 4 leaves lo at 0 and gives the one at 16. The file
        // is compared because the neighbour may belong to another one; if neither neighbour is in
        // the file, it has no records.
        int64_t row = -1;
        if (lo > 0 && x.file_of(in_history(order, lo - 1)) == files[k])
            row = static_cast<int64_t>(in_history(order, lo - 1));
        else if (lo < n && x.file_of(in_history(order, lo)) == files[k])
            row = static_cast<int64_t>(in_history(order, lo));
        out.push_back(row);
    }
    return out;
}

} // namespace vyrpy
