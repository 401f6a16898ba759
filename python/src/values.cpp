/*
 * Turns a decoded field value into a Python object or into the raw bytes of a numpy column
 * element, choosing by the field's kind. For a numeric kind, numpy_code, column_width and
 * store_number describe the same element, so a change to one must be matched in the other two. The
 * kinds that is_object_kind accepts have no raw form and become objects through value_object.
 */
#include "values.h"

#include <cstring>

namespace vyrpy {

using vyrbinlog::FieldKind;

bool is_object_kind(FieldKind kind)
{
    switch (kind) {
    case FieldKind::bytes_fixed:
    case FieldKind::char_fixed:
    case FieldKind::cstring:
    case FieldKind::bytes_rest:
    case FieldKind::string_rest:
        return true;
    default:
        return false;
    }
}

PyObject *value_object(const vyrbinlog::FieldValue &v)
{
    auto text = reinterpret_cast<const char *>(v.data);
    auto len = static_cast<Py_ssize_t>(v.len);
    switch (v.field->kind) {
    case FieldKind::i8:
    case FieldKind::i16:
    case FieldKind::i32:
    case FieldKind::i64:
        return PyLong_FromLongLong(v.i);
    case FieldKind::u8:
    case FieldKind::u16:
    case FieldKind::u32:
    case FieldKind::u64:
        // Unsigned kinds read u, not i: a u64 of 2^63 or more would come out negative as a signed
        // number.
        return PyLong_FromUnsignedLongLong(v.u);
    case FieldKind::f32:
    case FieldKind::f64:
        return PyFloat_FromDouble(v.f);
    case FieldKind::boolean:
        return PyBool_FromLong(v.b ? 1 : 0);
    case FieldKind::bytes_fixed:
    case FieldKind::bytes_rest:
        // The length is passed, so zero bytes inside the value are kept.
        return PyBytes_FromStringAndSize(text, len);
    case FieldKind::char_fixed:
    case FieldKind::cstring:
    case FieldKind::string_rest:
        // decode() let through only well-formed UTF-8.
        return PyUnicode_DecodeUTF8(text, len, "strict");
    }
    // Reached only for a kind that no case above names; CPython needs an error set along with the
    // null.
    PyErr_SetString(PyExc_SystemError, "unknown field kind");
    return nullptr;
}

const char *numpy_code(FieldKind kind)
{
    // The digit is the width in bytes, as in column_width. No byte order is given, so numpy
    // assumes the host's, which is what put() writes.
    switch (kind) {
    case FieldKind::i8: return "i1";
    case FieldKind::i16: return "i2";
    case FieldKind::i32: return "i4";
    case FieldKind::i64: return "i8";
    case FieldKind::u8: return "u1";
    case FieldKind::u16: return "u2";
    case FieldKind::u32: return "u4";
    case FieldKind::u64: return "u8";
    case FieldKind::f32: return "f4";
    case FieldKind::f64: return "f8";
    case FieldKind::boolean: return "?";
    default: return "O";
    }
}

size_t column_width(FieldKind kind)
{
    switch (kind) {
    case FieldKind::i8:
    case FieldKind::u8:
    case FieldKind::boolean:
        return 1;
    case FieldKind::i16:
    case FieldKind::u16:
        return 2;
    case FieldKind::i32:
    case FieldKind::u32:
    case FieldKind::f32:
        return 4;
    default:
        // Right for i64, u64 and f64, but object kinds land here too, so the result means
        // something only after is_object_kind has said no.
        return 8;
    }
}

namespace {

template <class T> void put(T v, uint8_t *p)
{
    // memcpy works at any alignment of p. T alone decides how many bytes are written, hence the
    // casts in store_number.
    memcpy(p, &v, sizeof v);
}

// An f32 field's four bytes as stored, in host order. Not v.f: making the
// float a double and back quiets a signalling NaN (0x7f800001 would come
// out 0x7fc00001), and a column of float32 holds the bits as written.
uint32_t f32_bits(const vyrbinlog::FieldValue &v)
{
    uint32_t bits = 0;
    for (unsigned i = 0; i < 4; i++) {
        // Big-endian bytes 3f 80 00 00 are shifted by 24, 16, 8 and 0, giving 0x3f800000 (1.0);
        // little-endian 00 00 80 3f gives the same.
        unsigned shift = 8 * (v.field->big_endian ? 3 - i : i);
        bits |= static_cast<uint32_t>(v.data[i]) << shift;
    }
    return bits;
}

} // namespace

// p must have room for column_width(kind) bytes; no alignment is needed.
void store_number(const vyrbinlog::FieldValue &v, uint8_t *p)
{
    switch (v.field->kind) {
    case FieldKind::i8: put(static_cast<int8_t>(v.i), p); break;
    case FieldKind::i16: put(static_cast<int16_t>(v.i), p); break;
    case FieldKind::i32: put(static_cast<int32_t>(v.i), p); break;
    case FieldKind::i64: put(v.i, p); break;
    case FieldKind::u8: put(static_cast<uint8_t>(v.u), p); break;
    case FieldKind::u16: put(static_cast<uint16_t>(v.u), p); break;
    case FieldKind::u32: put(static_cast<uint32_t>(v.u), p); break;
    case FieldKind::u64: put(v.u, p); break;
    case FieldKind::f32: put(f32_bits(v), p); break;
    case FieldKind::f64: put(v.f, p); break;
    case FieldKind::boolean: *p = v.b ? 1 : 0; break;
    // Object kinds leave p untouched.
    default: break;
    }
}

} // namespace vyrpy
