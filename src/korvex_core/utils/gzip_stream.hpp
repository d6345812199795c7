// The native stream that safetar's tar reader reads a gzip archive from.
//
// While the module's `tarfile` and everything tarfile.open(mode="r:gz")
// would use for gzip are the standard library's own (see `pins`), the
// archive is opened as tarfile.open(mode="r:", fileobj=<this stream>): the
// stream inflates natively (gzip_core.hpp) and gives the reader the bytes,
// positions and errors the interpreter's gzip.GzipFile would give it.
// Anything else gets exactly the calls it got before.
//
// Errors: the native decoder reports any anomaly (bad header or trailer,
// bad deflate data, data cut short, other bytes where a member should
// start).  The stream then makes the interpreter's own GzipFile over the same
// input, replays every call the reader has made so far on it, and forwards
// the current call and all later ones to it, so that the exception (type,
// message and the call it comes from) is the interpreter's.  During the
// index the stream inflates kLookAhead bytes beyond what each call needs, so
// that it meets an anomaly no later than the interpreter's reader (which
// reads ahead through its buffer) would, and hands over before that call.
//
// During the index the stream also runs the header guard (tar_guard.hpp) on
// every read, and at the end of the index it reads on to the end of the last
// gzip member, so that every member's CRC-32 and length are checked before
// anything is written.
//
// Only the public C API is used; the stream type is a heap type of the
// module, kept with every captured object in the module state.
#pragma once

#include "gzip_core.hpp"
#include "korvex_native.hpp"
#include "tar_guard.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace gzip_stream {

// --- small shims over the API of the version compiled ------------------------

// The raised exception, taken over (normalised, with its traceback).
inline PyObject* take_exception() { return take_error().release(); }

// Raises `value` (a reference is stolen).
inline void give_exception(PyObject* value) { restore_error(Ref::steal(value)); }

// mapping[key] as a new reference: 1 found, 0 absent, -1 error.
inline int lookup(PyObject* mapping, PyObject* key, PyObject** found) {
    *found = nullptr;
    if (PyDict_Check(mapping)) {
        Ref value;
        const int result = dict_get(mapping, key, value);
        *found = value.release();
        return result;
    }
    *found = PyObject_GetItem(mapping, key);
    if (*found != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// --- what must be the standard library's own ---------------------------------

// The objects whose names are looked up.
enum Where : unsigned char {
    kSafetar,  // the module's namespace, as its functions read it
    kTarfile,
    kTarFile,  // tarfile.TarFile's class dictionary
    kIo,
    kGzip,
    kGzipFile,
    kGzipReader,
    kDecompressReader,
    kZlib,
    kBuiltins,
    kSysModules,
    kWhereCount,
};

struct Pin {
    Where where;
    const char* key;
};

// A name absent when the module was executed (some exist only in some
// versions) must stay absent.
const Pin pins[] = {
    {kSafetar, "tarfile"},
    {kSafetar, "io"},
    {kTarfile, "open"},
    {kTarfile, "TarFile"},
    {kTarfile, "ReadError"},
    {kTarFile, "open"},
    {kTarFile, "gzopen"},
    {kTarFile, "taropen"},
    {kTarFile, "OPEN_METH"},
    {kTarFile, "__init__"},
    {kTarFile, "__new__"},
    {kTarFile, "__getattr__"},
    {kTarFile, "__getattribute__"},
    {kIo, "BytesIO"},
    {kSysModules, "gzip"},
    {kGzip, "GzipFile"},
    {kGzip, "_GzipReader"},
    {kGzip, "_PaddedFile"},
    {kGzip, "BadGzipFile"},
    {kGzip, "builtins"},
    {kGzip, "zlib"},
    {kGzip, "io"},
    {kGzip, "_compression"},
    {kGzip, "struct"},
    {kGzip, "_read_gzip_header"},
    {kGzip, "_read_exact"},
    {kGzip, "READ_BUFFER_SIZE"},
    {kGzipFile, "__init__"},
    {kGzipFile, "read"},
    {kGzipFile, "seek"},
    {kGzipFile, "tell"},
    {kGzipFile, "close"},
    {kGzipFile, "readable"},
    {kGzipFile, "seekable"},
    {kGzipFile, "_check_not_closed"},
    {kGzipReader, "__init__"},
    {kGzipReader, "read"},
    {kGzipReader, "_read_eof"},
    {kGzipReader, "_read_gzip_header"},
    {kGzipReader, "_init_read"},
    {kGzipReader, "_add_read_data"},
    {kGzipReader, "_rewind"},
    {kDecompressReader, "read"},
    {kDecompressReader, "readinto"},
    {kDecompressReader, "seek"},
    {kDecompressReader, "_rewind"},
    {kDecompressReader, "readall"},
    {kZlib, "decompressobj"},
    {kZlib, "_ZlibDecompressor"},
    {kZlib, "crc32"},
    {kZlib, "error"},
    {kBuiltins, "open"},
    {kBuiltins, "__import__"},
};
constexpr std::size_t kPins = sizeof(pins) / sizeof(pins[0]);
// Rows used by name below.
constexpr std::size_t kPinTarfileOpen = 2;
constexpr std::size_t kPinReadError = 4;
constexpr std::size_t kPinOpenMeth = 8;
constexpr std::size_t kPinBytesIO = 13;
constexpr std::size_t kPinGzipFile = 15;
constexpr std::size_t kPinBadGzipFile = 18;
constexpr std::size_t kPinOpen = 51;

struct State {
    bool usable;                     // every pin was captured and recognised
    PyObject* stream_type;           // the stream's heap type
    PyObject* holders[kWhereCount];  // the objects looked in (kSafetar: none, the functions' globals)
    PyObject* values[kPins];         // what each name was (nullptr: absent)
    PyObject* keys;  // the pins' names, interned, in a tuple
    PyObject* text;  // interned texts and argument tuples, see capture()
    // Per gzip_core::Fault: the interpreter's reader raises it as
    // boundary_error() does (checked when the module is executed).
    bool reported[gzip_core::kFaults];
    bool reserved_flags_ignored;
    bool header_crc_checked;
};

inline int traverse(State* state, visitproc visit, void* arg) {
    Py_VISIT(state->stream_type);
    for (PyObject* holder : state->holders) {
        Py_VISIT(holder);
    }
    for (PyObject* value : state->values) {
        Py_VISIT(value);
    }
    Py_VISIT(state->keys);
    Py_VISIT(state->text);
    return 0;
}

inline int clear(State* state) {
    state->usable = false;
    Py_CLEAR(state->stream_type);
    for (PyObject*& holder : state->holders) {
        Py_CLEAR(holder);
    }
    for (PyObject*& value : state->values) {
        Py_CLEAR(value);
    }
    Py_CLEAR(state->keys);
    Py_CLEAR(state->text);
    return 0;
}

// The texts the stream uses, kept in a tuple in the state.
enum Text : Py_ssize_t {
    kRead,
    kSeek,
    kTell,
    kClose,
    kModeTar,      // "r:"
    kModeBinary,   // "rb"
    kNine,     // 9 (the compresslevel gzopen passes)
    kKwFileobj,    // ("mode", "fileobj")
    kKwNamed,      // ("name", "mode", "fileobj")
    kNotGzip,      // "not a gzip file"
    kNotGzipped,   // "Not a gzipped file"
    kStartswith,   // "startswith"
    kDict,         // "__dict__"
    kExtfileobj,   // "_extfileobj"
    kTextCount,
};

inline PyObject* text(const State* state, Text which) { return PyTuple_GET_ITEM(state->text, which); }

// The dictionary names are looked up in: a module's, a class's (a read-only
// view), or sys.modules.
inline Ref namespace_of(const State* state, Where where, PyObject* globals) {
    if (where == kSafetar) {
        return Ref::borrow(globals);
    }
    if (where == kSysModules) {
        return Ref::borrow(PyImport_GetModuleDict());
    }
    PyObject* holder = state->holders[where];
    if (PyModule_Check(holder)) {
        return Ref::borrow(PyModule_GetDict(holder));
    }
    // An interned name: the interpreter's attribute cache may keep it.
    return Ref::steal(PyObject_GetAttr(holder, text(state, kDict)));
}

// A function (or a method wrapping one) defined where expected: its module
// and qualified name are the standard library's.
inline bool recognised(PyObject* value, const char* module, const char* qualname) {
    Ref function = Ref::borrow(value);
    if (!PyFunction_Check(value)) {
        Ref inner = Ref::steal(PyObject_GetAttrString(value, "__func__"));
        if (!inner) {
            PyErr_Clear();
            return true;  // not a Python function: a type, a builtin, a module, a constant
        }
        function = std::move(inner);
        if (!PyFunction_Check(function.get())) {
            return true;
        }
    }
    Ref got_module = Ref::steal(PyObject_GetAttrString(function.get(), "__module__"));
    Ref got_qualname = Ref::steal(PyObject_GetAttrString(function.get(), "__qualname__"));
    if (!got_module || !got_qualname) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(got_module.get()) || PyUnicode_CompareWithASCIIString(got_module.get(), module) != 0 ||
        !PyUnicode_Check(got_qualname.get())) {
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(got_qualname.get(), qualname) == 0) {
        return true;
    }
    // A module-level name bound to a class's method (tarfile.open is
    // TarFile.open): "Class.name".
    const char* got = PyUnicode_AsUTF8(got_qualname.get());
    if (got == nullptr) {
        PyErr_Clear();
        return false;
    }
    const char* dot = std::strrchr(got, '.');
    return std::strchr(qualname, '.') == nullptr && dot != nullptr && std::strcmp(dot + 1, qualname) == 0;
}


inline Ref attr(PyObject* obj, const char* name) { return Ref::steal(PyObject_GetAttrString(obj, name)); }

inline bool make_texts(State* state) {
    Ref texts = Ref::steal(PyTuple_New(kTextCount));
    if (!texts) {
        return false;
    }
    const char* plain[] = {"read", "seek", "tell", "close", "r:", "rb"};
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* item = PyUnicode_InternFromString(plain[i]);
        if (item == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(texts.get(), i, item);
    }
    PyObject* items[] = {
        PyLong_FromLong(9),
        Py_BuildValue("(ss)", "mode", "fileobj"),
        Py_BuildValue("(sss)", "name", "mode", "fileobj"),
        PyUnicode_FromString("not a gzip file"),
        PyUnicode_FromString("Not a gzipped file"),
        PyUnicode_InternFromString("startswith"),
        PyUnicode_InternFromString("__dict__"),
        PyUnicode_InternFromString("_extfileobj"),
    };
    bool ok = true;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        ok = ok && items[i] != nullptr;
        PyTuple_SET_ITEM(texts.get(), kNine + i, items[i]);
    }
    if (!ok) {
        return false;
    }
    state->text = texts.release();
    return true;
}

// Takes what the native path depends on, when `module` (whose namespace is
// filled) is executed.  Only errors such as running out of memory fail;
// anything not recognisably the standard library's leaves the native path
// unused.
inline bool capture_pins(State* state, PyObject* module) {
    state->usable = false;
    if (state->keys == nullptr) {
        Ref keys = Ref::steal(PyTuple_New(kPins));
        if (!keys) {
            return false;
        }
        for (std::size_t i = 0; i < kPins; ++i) {
            PyObject* key = PyUnicode_InternFromString(pins[i].key);
            if (key == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), key);
        }
        state->keys = keys.release();
    }
    if (state->text == nullptr && !make_texts(state)) {
        return false;
    }
    PyObject* globals = PyModule_GetDict(module);
    // Owned at once: the imports below run code.
    Ref tarfile_ref = Ref::borrow(PyDict_GetItemString(globals, "tarfile"));
    Ref io_ref = Ref::borrow(PyDict_GetItemString(globals, "io"));
    PyObject* tarfile = tarfile_ref.get();
    PyObject* io = io_ref.get();
    Ref gzip = import_module("gzip");
    Ref zlib = import_module("zlib");
    Ref builtins = import_module("builtins");
    if (!gzip || !zlib || !builtins) {
        PyErr_Clear();
        return true;
    }
    if (!module_named(tarfile, "tarfile") || !module_named(io, "io") || !module_named(gzip.get(), "gzip")) {
        return true;
    }
    Ref tar_class = attr(tarfile, "TarFile");
    Ref gzip_file = attr(gzip.get(), "GzipFile");
    Ref gzip_reader = attr(gzip.get(), "_GzipReader");
    // The class the reader derives from: DecompressReader, of _compression up
    // to 3.13 and of compression._common._streams from 3.14 on.
    Ref bases = gzip_reader ? attr(gzip_reader.get(), "__bases__") : Ref();
    Ref decompress_reader = bases && PyTuple_Check(bases.get()) && PyTuple_GET_SIZE(bases.get()) > 0
                                ? Ref::borrow(PyTuple_GET_ITEM(bases.get(), 0))
                                : Ref();
    Ref reader_home = decompress_reader ? attr(decompress_reader.get(), "__module__") : Ref();
    Ref reader_name = decompress_reader ? attr(decompress_reader.get(), "__qualname__") : Ref();
    const char* reader_module = reader_home && PyUnicode_Check(reader_home.get()) ? PyUnicode_AsUTF8(reader_home.get())
                                                                                  : nullptr;
    if (reader_module == nullptr || !reader_name || !PyUnicode_Check(reader_name.get()) ||
        PyUnicode_CompareWithASCIIString(reader_name.get(), "DecompressReader") != 0 ||
        (std::strcmp(reader_module, "_compression") != 0 &&
         std::strcmp(reader_module, "compression._common._streams") != 0)) {
        PyErr_Clear();
        return true;
    }
    if (!tar_class || !gzip_file || !gzip_reader || !decompress_reader) {
        PyErr_Clear();
        return true;
    }
    PyObject* holders[kWhereCount] = {nullptr,           tarfile,         tar_class.get(),         io,
                                      gzip.get(),        gzip_file.get(), gzip_reader.get(),       decompress_reader.get(),
                                      zlib.get(),        builtins.get(),  nullptr};
    for (int i = 0; i < kWhereCount; ++i) {
        Py_XINCREF(holders[i]);
        Py_XSETREF(state->holders[i], holders[i]);
    }
    const char* homes[kWhereCount] = {nullptr,  "tarfile",    "tarfile",     "io",   "gzip", "gzip",
                                      "gzip",   reader_module, "zlib", "builtins", nullptr};
    const char* classes[kWhereCount] = {nullptr, nullptr, "TarFile", nullptr, nullptr, "GzipFile", "_GzipReader",
                                        "DecompressReader", nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < kPins; ++i) {
        const Pin& pin = pins[i];
        Ref ns = namespace_of(state, pin.where, globals);
        if (!ns) {
            PyErr_Clear();
            return true;
        }
        PyObject* value = nullptr;
        const int found = lookup(ns.get(), PyTuple_GET_ITEM(state->keys, static_cast<Py_ssize_t>(i)), &value);
        if (found < 0) {
            PyErr_Clear();
            return true;
        }
        Py_XSETREF(state->values[i], value);
        if (value == nullptr || homes[pin.where] == nullptr) {
            continue;
        }
        std::string qualname = classes[pin.where] ? std::string(classes[pin.where]) + "." + pin.key : pin.key;
        if (!recognised(value, homes[pin.where], qualname.c_str())) {
            return true;
        }
    }
    // The names the native path calls must be there.
    for (std::size_t row : {kPinTarfileOpen, kPinReadError, kPinOpenMeth, kPinBytesIO, kPinGzipFile,
                            kPinBadGzipFile, kPinOpen}) {
        if (state->values[row] == nullptr) {
            return true;
        }
    }
    state->usable = true;
    return true;
}

// Whether the native path may serve a call whose module namespace is
// `globals`: every pinned name is what it was, tarfile.TarFile.OPEN_METH still
// maps "gz" and "tar" as the standard library does.  (Whether a trace,
// profile or monitoring tool would see the calls is the caller's question.)
// -1 with an exception set on error.
inline int may_serve(const State* state, PyObject* globals) {
    if (!state->usable) {
        return 0;
    }
    for (std::size_t i = 0; i < kPins; ++i) {
        Ref ns = namespace_of(state, pins[i].where, globals);
        if (!ns) {
            return -1;
        }
        PyObject* value = nullptr;
        const int found = lookup(ns.get(), PyTuple_GET_ITEM(state->keys, static_cast<Py_ssize_t>(i)), &value);
        Py_XDECREF(value);
        if (found < 0) {
            return -1;
        }
        if (value != state->values[i]) {
            return 0;
        }
    }
    PyObject* methods = state->values[kPinOpenMeth];
    if (!PyDict_CheckExact(methods)) {
        return 0;
    }
    for (const auto& entry : {std::pair<const char*, const char*>{"gz", "gzopen"}, {"tar", "taropen"}}) {
        PyObject* method = PyDict_GetItemString(methods, entry.first);  // an exact dict of str keys: no code runs
        if (method == nullptr || !PyUnicode_CheckExact(method) ||
            PyUnicode_CompareWithASCIIString(method, entry.second) != 0) {
            return 0;
        }
    }
    return 1;
}

// --- errors at a member's end, raised as the interpreter's reader raises them -------

// The exception the interpreter's reader raises for the fault `decoder`
// stopped at; false with it set.
inline bool boundary_error(const State* state, const gzip_core::Decoder& decoder) {
    Ref message;
    PyObject* type = state->values[kPinBadGzipFile];
    switch (decoder.fault()) {
        case gzip_core::Fault::kCrc:
            message = Ref::steal(
                PyUnicode_FromFormat("CRC check failed 0x%x != 0x%x", decoder.stored_crc(), decoder.crc()));
            break;
        case gzip_core::Fault::kLength:
            message = Ref::steal(PyUnicode_FromString("Incorrect length of data produced"));
            break;
        case gzip_core::Fault::kCutTrailer:
        case gzip_core::Fault::kCut:
            type = PyExc_EOFError;
            message = Ref::steal(PyUnicode_FromString("Compressed file ended before the end-of-stream marker was reached"));
            break;
        case gzip_core::Fault::kBadMagic: {
            Ref magic = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(decoder.magic()),
                                                             static_cast<Py_ssize_t>(decoder.magic_size())));
            message = magic ? Ref::steal(PyUnicode_FromFormat("Not a gzipped file (%R)", magic.get())) : Ref();
            break;
        }
        case gzip_core::Fault::kBadMethod:
            message = Ref::steal(PyUnicode_FromString("Unknown compression method"));
            break;
        case gzip_core::Fault::kOther:
            PyErr_SetString(PyExc_SystemError, "no error to report");
            return false;
    }
    Ref error = message ? Ref::steal(PyObject_CallOneArg(type, message.get())) : Ref();
    if (error) {
        PyErr_SetObject(type, error.get());
    }
    return false;
}

// The outcome of the interpreter's reader reading all of `data`: nullptr and
// no exception set when it reads it whole, else the exception it raises.
inline Ref interpreter_reads(const State* state, const std::uint8_t* data, std::size_t size, bool& whole) {
    whole = false;
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                     static_cast<Py_ssize_t>(size)));
    Ref fileobj = bytes ? Ref::steal(PyObject_CallOneArg(state->values[kPinBytesIO], bytes.get())) : Ref();
    if (!fileobj) {
        return {};
    }
    PyObject* args[] = {Py_None, text(state, kModeBinary), text(state, kNine), fileobj.get()};
    Ref reader = Ref::steal(PyObject_Vectorcall(state->values[kPinGzipFile], args, 4, nullptr));
    Ref read = reader ? Ref::steal(PyObject_CallMethodNoArgs(reader.get(), text(state, kRead))) : Ref();
    if (read) {
        whole = true;
        return {};
    }
    return Ref::steal(take_exception());
}

// Whether the interpreter's reader raises each fault at a member's end as
// boundary_error() does, and ignores reserved header flags: the native
// decoder and the interpreter's reader read the same small streams, and
// their exceptions must be the same.  A fault raised otherwise goes to the
// interpreter's reader whenever it happens.
inline bool calibrate(State* state) {
    // An empty member, and a stored block of "hello" (with its CRC-32).
    const unsigned char empty[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char hello[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 1, 5, 0, 0xfa, 0xff,
                                   'h', 'e', 'l', 'l', 'o', 0x86, 0xa6, 0x10, 0x36, 5, 0, 0, 0};
    struct Case {
        gzip_core::Fault fault;
        const unsigned char* data;
        std::size_t size;
        int at;  // a byte to change (-1: none)
        unsigned char value;
    };
    const Case cases[] = {
        {gzip_core::Fault::kCrc, empty, sizeof(empty), 12, 0x2a},
        {gzip_core::Fault::kLength, empty, sizeof(empty), 16, 5},
        {gzip_core::Fault::kCutTrailer, empty, sizeof(empty) - 3, -1, 0},
        {gzip_core::Fault::kCut, hello, 6, -1, 0},
        {gzip_core::Fault::kCut, empty, 2, -1, 0},
        {gzip_core::Fault::kBadMagic, empty, 1, -1, 0},
        {gzip_core::Fault::kBadMagic, empty, sizeof(empty), 1, 0x8c},
        {gzip_core::Fault::kBadMethod, empty, sizeof(empty), 2, 7},
    };
    for (bool& reported : state->reported) {
        reported = true;
    }
    for (const Case& c : cases) {
        unsigned char data[sizeof(hello)];
        std::memcpy(data, c.data, c.size);
        if (c.at >= 0) {
            data[c.at] = c.value;
        }
        gzip_core::Decoder decoder;
        decoder.input().use_memory(data, c.size);
        unsigned char out[16];
        std::size_t produced = 0;
        gzip_core::Produced outcome = gzip_core::Produced::kMore;
        while (outcome == gzip_core::Produced::kMore) {
            outcome = decoder.produce(out, sizeof(out), produced);
        }
        bool whole = false;
        Ref theirs = interpreter_reads(state, data, c.size, whole);
        if (!theirs && !whole) {
            return false;
        }
        bool same = outcome == gzip_core::Produced::kAnomaly && decoder.fault() == c.fault && theirs;
        if (same) {
            boundary_error(state, decoder);
            Ref ours = Ref::steal(take_exception());
            Ref their_text = Ref::steal(PyObject_Str(theirs.get()));
            Ref our_text = ours ? Ref::steal(PyObject_Str(ours.get())) : Ref();
            if (!their_text || !our_text) {
                return false;
            }
            const int equal = PyObject_RichCompareBool(their_text.get(), our_text.get(), Py_EQ);
            if (equal < 0) {
                return false;
            }
            same = equal == 1 && Py_TYPE(theirs.get()) == Py_TYPE(ours.get());
        }
        state->reported[static_cast<int>(c.fault)] = state->reported[static_cast<int>(c.fault)] && same;
    }
    state->reported[static_cast<int>(gzip_core::Fault::kOther)] = false;
    // Reserved flags: the interpreter's reader reads such a member whole.
    unsigned char flagged[sizeof(empty)];
    std::memcpy(flagged, empty, sizeof(empty));
    flagged[3] = 0xe0;
    bool whole = false;
    Ref theirs = interpreter_reads(state, flagged, sizeof(flagged), whole);
    if (!theirs && !whole) {
        return false;
    }
    state->reserved_flags_ignored = whole;
    // A header CRC (FHCRC) that does not match the header: read and not
    // checked by the interpreter's reader up to 3.14, checked from 3.15 on,
    // where a mismatch is then handed to it.
    unsigned char checked[sizeof(empty) + 2];
    std::memcpy(checked, empty, 10);
    checked[3] = 2;  // FHCRC
    checked[10] = 0;
    checked[11] = 0;  // not the CRC-16 of this header
    std::memcpy(checked + 12, empty + 10, sizeof(empty) - 10);
    bool read_whole = false;
    Ref refused = interpreter_reads(state, checked, sizeof(checked), read_whole);
    if (!refused && !read_whole) {
        return false;
    }
    state->header_crc_checked = !read_whole;
    return true;
}

// --- the stream -----------------------------------------------------------------------

constexpr std::int64_t kLookAhead = std::int64_t{256} * 1024;
constexpr std::size_t kBufferBytes = std::size_t{2} * 1024 * 1024;
constexpr std::int64_t kDrainRead = std::int64_t{1024} * 1024;

// One call of the reader, as it is replayed on the interpreter's reader.
struct Call {
    enum Kind : unsigned char { kRead, kSeek, kDrain, kOther } kind;
    std::int64_t value;  // read: the size; seek: the position; other: index into `others`
};

struct Impl {
    PyObject* module = nullptr;  // the owning module, whose state is `state`
    State* state = nullptr;
    PyObject* archive = nullptr;  // the bytes object, or the path
    PyObject* file = nullptr;     // the file opened for a path
    PyObject* name = nullptr;     // what GzipFile.name would be
    PyObject* delegate = nullptr; // the interpreter's GzipFile, once handed over
    PyObject* others = nullptr;   // list of (method name, args) of calls not native

    gzip_core::Decoder decoder;
    std::unique_ptr<std::uint8_t[]> buffer;  // decompressed bytes [buffer_pos, buffer_pos + held)
    std::size_t held = 0;
    std::int64_t buffer_pos = 0;
    std::int64_t pos = 0;  // the reader's position
    bool ended = false;    // the decoder has produced everything
    bool anomaly = false;  // the decoder stopped at an anomaly
    bool indexing = true;  // the header guard and the look-ahead are on
    bool closed = false;
    bool busy = false;
    const char* refusal = nullptr;  // the guard's refusal, once made
    tar_guard::Guard guard;
    std::vector<Call> calls;
};

struct StreamObject {
    PyObject_HEAD
    Impl* impl;
};

inline Impl* impl_of(PyObject* self) { return reinterpret_cast<StreamObject*>(self)->impl; }

inline int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Impl* impl = impl_of(self);
    if (impl != nullptr) {
        Py_VISIT(impl->module);
        Py_VISIT(impl->archive);
        Py_VISIT(impl->file);
        Py_VISIT(impl->name);
        Py_VISIT(impl->delegate);
        Py_VISIT(impl->others);
    }
    return 0;
}

inline int stream_clear(PyObject* self) {
    Impl* impl = impl_of(self);
    if (impl != nullptr) {
        Py_CLEAR(impl->module);
        Py_CLEAR(impl->archive);
        Py_CLEAR(impl->file);
        Py_CLEAR(impl->name);
        Py_CLEAR(impl->delegate);
        Py_CLEAR(impl->others);
    }
    return 0;
}

inline void stream_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    stream_clear(self);
    delete impl_of(self);
    reinterpret_cast<StreamObject*>(self)->impl = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

inline PyObject* closed_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
    return nullptr;
}

// Refuses with the guard's verdict, and remembers it: whatever the reader
// makes of the exception, the index ends with this one.
inline PyObject* refuse(Impl* impl, tar_guard::Verdict verdict) {
    impl->refusal = verdict == tar_guard::Verdict::kTooLarge ? "Archive header exceeds size limit"
                                                             : "Archive has a malformed extended header";
    PyErr_SetString(PyExc_ValueError, impl->refusal);
    return nullptr;
}

inline std::int64_t buffer_end(const Impl* impl) { return impl->buffer_pos + static_cast<std::int64_t>(impl->held); }

// Inflates until the buffer reaches `target` (or the decoder ends or meets an
// anomaly), keeping the bytes from the reader's position on.  With
// `discard`, nothing is kept.  False with MemoryError set.
inline bool fill_to(Impl* impl, std::int64_t target, bool discard = false) {
    if (buffer_end(impl) >= target || impl->ended || impl->anomaly) {
        return true;
    }
    bool no_memory = false;
    impl->busy = true;
    Py_BEGIN_ALLOW_THREADS
    while (buffer_end(impl) < target && !impl->ended && !impl->anomaly) {
        std::int64_t keep = discard ? buffer_end(impl) : std::min(impl->pos, buffer_end(impl));
        if (keep > impl->buffer_pos) {
            const std::size_t drop = static_cast<std::size_t>(keep - impl->buffer_pos);
            std::memmove(impl->buffer.get(), impl->buffer.get() + drop, impl->held - drop);
            impl->held -= drop;
            impl->buffer_pos = keep;
        }
        std::size_t room = std::min(kBufferBytes - impl->held, gzip_core::kStep);
        if (room == 0) {
            break;  // the caller asked for more than the buffer holds
        }
        std::size_t produced = 0;
        const gzip_core::Produced outcome = impl->decoder.produce(impl->buffer.get() + impl->held, room, produced);
        impl->held += produced;
        if (outcome == gzip_core::Produced::kEnd) {
            impl->ended = true;
        } else if (outcome == gzip_core::Produced::kAnomaly) {
            impl->anomaly = true;
        } else if (outcome == gzip_core::Produced::kNoMemory) {
            no_memory = true;
            break;
        }
    }
    Py_END_ALLOW_THREADS
    impl->busy = false;
    if (no_memory) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// An anomaly the interpreter's reader could meet within a call that needs
// the bytes up to `needed`.
inline bool anomaly_within(const Impl* impl, std::int64_t needed) {
    return impl->anomaly && buffer_end(impl) < needed + (impl->indexing ? kLookAhead : 0);
}

// The decoder stopped at a member's end with a fault raised as the
// interpreter's reader raises it: no hand-over, the call that needs a byte
// past that end raises it.
inline bool boundary_fault(const Impl* impl) {
    return impl->anomaly && impl->state->reported[static_cast<int>(impl->decoder.fault())];
}

inline PyObject* raise_boundary(Impl* impl) {
    boundary_error(impl->state, impl->decoder);
    return nullptr;
}

inline bool record(Impl* impl, Call::Kind kind, std::int64_t value) {
    try {
        impl->calls.push_back({kind, value});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The interpreter's reader, owned for the length of a call into it (a
// callback may close the stream meanwhile), or nullptr with an error set.
inline Ref delegate_of(Impl* impl) {
    if (impl->delegate == nullptr) {
        closed_error();
        return {};
    }
    return Ref::borrow(impl->delegate);
}

// Reads the interpreter's reader to its end, as the end of the index does: a
// member that does not start with the gzip magic ends the stream.
inline bool drain_delegate(Impl* impl) {
    Ref size = Ref::steal(PyLong_FromLongLong(kDrainRead));
    if (!size) {
        return false;
    }
    for (;;) {
        Ref delegate = delegate_of(impl);
        if (!delegate) {
            return false;
        }
        Ref block = Ref::steal(PyObject_CallMethodOneArg(delegate.get(), text(impl->state, kRead), size.get()));
        if (!block) {
            if (!PyErr_ExceptionMatches(impl->state->values[kPinBadGzipFile])) {
                return false;
            }
            Ref error = Ref::steal(take_exception());
            Ref message = error ? Ref::steal(PyObject_Str(error.get())) : Ref();
            Ref starts = message ? Ref::steal(PyObject_CallMethodOneArg(message.get(), text(impl->state, kStartswith),
                                                                        text(impl->state, kNotGzipped)))
                                 : Ref();
            if (!starts) {
                return false;
            }
            if (starts.get() == Py_True) {
                return true;
            }
            give_exception(error.release());
            return false;
        }
        const Py_ssize_t got = PyObject_Size(block.get());
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
    }
}

// One recorded call, made again on the interpreter's reader.
inline bool replay(Impl* impl, const Call& call) {
    State* state = impl->state;
    Ref delegate = delegate_of(impl);
    if (!delegate) {
        return false;
    }
    switch (call.kind) {
        case Call::kRead:
        case Call::kSeek: {
            Ref arg = Ref::steal(PyLong_FromLongLong(call.value));
            Ref result = arg ? Ref::steal(PyObject_CallMethodOneArg(
                                   delegate.get(), text(state, call.kind == Call::kRead ? kRead : kSeek), arg.get()))
                             : Ref();
            return bool(result);
        }
        case Call::kDrain:
            return drain_delegate(impl);
        case Call::kOther: {
            // Owned: the attribute lookup below can run code.
            Ref entry = Ref::borrow(PyList_GET_ITEM(impl->others, call.value));
            Ref method = Ref::steal(PyObject_GetAttr(delegate.get(), PyTuple_GET_ITEM(entry.get(), 0)));
            return method && Ref::steal(PyObject_Call(method.get(), PyTuple_GET_ITEM(entry.get(), 1), nullptr));
        }
    }
    return false;
}

// Hands the stream over to the interpreter's GzipFile, made as gzopen makes
// it, with every call but the last (the current one) replayed on it.  A
// path's archive is read from the file opened at the start, never opened
// again by its path (another file may have been renamed over it since).
// The stream is busy meanwhile: a callback that runs during the hand-over
// (a gc hook, a finaliser) cannot close it under the replay.
inline bool hand_over(Impl* impl) {
    if (impl->delegate != nullptr) {
        return true;
    }
    if (impl->closed) {
        closed_error();
        return false;
    }
    State* state = impl->state;
    impl->busy = true;
    Ref fileobj = impl->file == nullptr ? Ref::steal(PyObject_CallOneArg(state->values[kPinBytesIO], impl->archive))
                                        : Ref::borrow(impl->file);
    Ref delegate;
    if (fileobj) {
        PyObject* args[] = {Py_None, text(state, kModeBinary), text(state, kNine), fileobj.get()};
        delegate = Ref::steal(PyObject_Vectorcall(state->values[kPinGzipFile], args, 4, nullptr));
    }
    bool ok = bool(delegate);
    if (ok) {
        impl->delegate = delegate.release();
        impl->buffer.reset();
        impl->held = 0;
        for (std::size_t i = 0; ok && i + 1 < impl->calls.size(); ++i) {
            ok = replay(impl, impl->calls[i]);
        }
    }
    impl->busy = false;
    return ok;
}

// A call the native path does not make itself: recorded, then made on the
// interpreter's reader.
inline PyObject* forward(Impl* impl, Text method, PyObject* const* args, Py_ssize_t nargs) {
    if (impl->delegate == nullptr) {
        Ref packed = Ref::steal(PyTuple_New(nargs));
        if (!packed) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(packed.get(), i, Py_NewRef(args[i]));
        }
        if (impl->others == nullptr && (impl->others = PyList_New(0)) == nullptr) {
            return nullptr;
        }
        Ref entry = Ref::steal(PyTuple_Pack(2, text(impl->state, method), packed.get()));
        if (!entry || PyList_Append(impl->others, entry.get()) < 0 ||
            !record(impl, Call::kOther, PyList_GET_SIZE(impl->others) - 1) || !hand_over(impl)) {
            return nullptr;
        }
    }
    Ref delegate = delegate_of(impl);
    Ref bound = delegate ? Ref::steal(PyObject_GetAttr(delegate.get(), text(impl->state, method))) : Ref();
    return bound ? PyObject_Vectorcall(bound.get(), args, nargs, nullptr) : nullptr;
}

inline PyObject* delegate_read(Impl* impl, std::int64_t size) {
    Ref delegate = delegate_of(impl);
    Ref arg = delegate ? Ref::steal(PyLong_FromLongLong(size)) : Ref();
    return arg ? PyObject_CallMethodOneArg(delegate.get(), text(impl->state, kRead), arg.get()) : nullptr;
}

// read(size) for a size >= 0, natively, or by the interpreter's reader once
// handed over.
inline PyObject* read_bytes(Impl* impl, std::int64_t size) {
    if (!record(impl, Call::kRead, size)) {
        return nullptr;
    }
    if (impl->indexing) {
        const tar_guard::Verdict verdict = impl->guard.before_read(impl->pos, size);
        if (verdict != tar_guard::Verdict::kOk) {
            return refuse(impl, verdict);
        }
    }
    Ref result;
    const std::int64_t start = impl->pos;
    if (impl->delegate == nullptr) {
        // Bytes are copied into the result as they come; the result is only
        // given once the look-ahead past its end has been inflated.
        const std::int64_t chunk = static_cast<std::int64_t>(kBufferBytes / 2);
        result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(std::min(size, chunk))));
        std::int64_t copied = 0;
        while (result && copied < size) {
            const std::int64_t want = std::min(size - copied, chunk);
            if (!fill_to(impl, impl->pos + want)) {
                return nullptr;
            }
            const std::int64_t available = std::min(want, buffer_end(impl) - impl->pos);
            if (available <= 0) {
                break;
            }
            if (copied + available > PyBytes_GET_SIZE(result.get())) {
                PyObject* grown = result.release();
                const Py_ssize_t next = static_cast<Py_ssize_t>(std::min(size, 2 * (copied + available)));
                if (_PyBytes_Resize(&grown, next) < 0) {
                    return nullptr;
                }
                result = Ref::steal(grown);
            }
            std::memcpy(PyBytes_AS_STRING(result.get()) + copied,
                        impl->buffer.get() + (impl->pos - impl->buffer_pos), static_cast<std::size_t>(available));
            copied += available;
            impl->pos += available;
        }
        if (!result) {
            return nullptr;
        }
        if (!fill_to(impl, impl->pos + (impl->indexing ? kLookAhead : 0))) {
            return nullptr;
        }
        if (boundary_fault(impl)) {
            if (start + size > buffer_end(impl)) {
                return raise_boundary(impl);
            }
        } else if (anomaly_within(impl, start + size)) {
            result = Ref();
            if (!hand_over(impl)) {
                return nullptr;
            }
        }
        if (result && copied != PyBytes_GET_SIZE(result.get())) {
            PyObject* shrunk = result.release();
            if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(copied)) < 0) {
                return nullptr;
            }
            result = Ref::steal(shrunk);
        }
    }
    if (!result) {
        result = Ref::steal(delegate_read(impl, size));
        if (!result) {
            return nullptr;
        }
        if (!PyBytes_Check(result.get())) {
            return result.release();
        }
        impl->pos = start + PyBytes_GET_SIZE(result.get());
    }
    if (impl->indexing) {
        const tar_guard::Verdict verdict = impl->guard.after_read(
            start, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(result.get())),
            PyBytes_GET_SIZE(result.get()));
        if (verdict != tar_guard::Verdict::kOk) {
            return refuse(impl, verdict);
        }
    }
    return result.release();
}

// seek(target) for a target >= 0.
inline PyObject* seek_to(Impl* impl, std::int64_t target) {
    if (!record(impl, Call::kSeek, target)) {
        return nullptr;
    }
    if (impl->delegate == nullptr) {
        if (target < impl->buffer_pos) {
            // Back before what is held: inflate again from the start, as the
            // interpreter's reader does.
            impl->decoder.rewind();
            impl->buffer_pos = 0;
            impl->held = 0;
            impl->pos = 0;
            impl->ended = false;
            impl->anomaly = false;
        }
        impl->pos = target;  // what is held before it is let go
        if (!fill_to(impl, target + (impl->indexing ? kLookAhead : 0))) {
            return nullptr;
        }
        if (boundary_fault(impl) && target > buffer_end(impl)) {
            return raise_boundary(impl);
        }
        if (boundary_fault(impl) || !anomaly_within(impl, target)) {
            impl->pos = std::min(target, buffer_end(impl));
            return PyLong_FromLongLong(impl->pos);
        }
        if (!hand_over(impl)) {
            return nullptr;
        }
    }
    Ref arg = Ref::steal(PyLong_FromLongLong(target));
    Ref delegate = arg ? delegate_of(impl) : Ref();
    Ref result = delegate ? Ref::steal(PyObject_CallMethodOneArg(delegate.get(), text(impl->state, kSeek), arg.get()))
                          : Ref();
    if (!result) {
        return nullptr;
    }
    const long long now = PyLong_AsLongLong(result.get());
    if (now == -1 && PyErr_Occurred()) {
        PyErr_Clear();
    } else {
        impl->pos = now;
    }
    return result.release();
}

// An exact int that fits, else false (the call is then forwarded).
inline bool small_int(PyObject* value, std::int64_t& out) {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = n;
    return true;
}

inline bool enter(Impl* impl) {
    if (impl->busy) {
        PyErr_SetString(PyExc_RuntimeError, "stream in use");
        return false;
    }
    return true;
}

inline PyObject* stream_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Impl* impl = impl_of(self);
    if (!enter(impl)) {
        return nullptr;
    }
    if (impl->closed) {
        return closed_error();
    }
    std::int64_t size = -1;
    if (nargs == 1 && small_int(args[0], size) && size >= 0) {
        if (size == 0) {
            return PyBytes_FromStringAndSize(nullptr, 0);
        }
        return read_bytes(impl, size);
    }
    if (impl->indexing) {
        // Everything, or an argument the native path does not take: in the
        // index, whatever it reads is unbounded.
        return refuse(impl, tar_guard::Verdict::kTooLarge);
    }
    return forward(impl, kRead, args, nargs);
}

inline PyObject* stream_seek(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Impl* impl = impl_of(self);
    if (!enter(impl)) {
        return nullptr;
    }
    if (impl->closed) {
        return closed_error();
    }
    std::int64_t target = 0;
    std::int64_t whence = 0;
    if ((nargs == 1 || (nargs == 2 && small_int(args[1], whence) && (whence == 0 || whence == 1))) &&
        small_int(args[0], target)) {
        if (whence == 1) {
            target += impl->pos;
        }
        if (target >= 0) {
            return seek_to(impl, target);
        }
    }
    return forward(impl, kSeek, args, nargs);
}

inline PyObject* stream_tell(PyObject* self, PyObject*) {
    Impl* impl = impl_of(self);
    if (!enter(impl)) {
        return nullptr;
    }
    if (impl->closed) {
        return closed_error();
    }
    if (impl->delegate != nullptr) {
        Ref delegate = Ref::borrow(impl->delegate);
        return PyObject_CallMethodNoArgs(delegate.get(), text(impl->state, kTell));
    }
    return PyLong_FromLongLong(impl->pos);
}

inline PyObject* stream_true(PyObject* self, PyObject*) {
    if (impl_of(self)->closed) {
        return closed_error();
    }
    Py_RETURN_TRUE;
}

// Closes the delegate and the file; the stream can no longer be read.
inline bool close_impl(Impl* impl) {
    if (impl->closed) {
        return true;
    }
    impl->closed = true;
    impl->buffer.reset();
    bool ok = true;
    for (PyObject** owned : {&impl->delegate, &impl->file}) {
        if (*owned != nullptr) {
            Ref done = Ref::steal(PyObject_CallMethodNoArgs(*owned, text(impl->state, kClose)));
            ok = ok && bool(done);
            Py_CLEAR(*owned);
        }
    }
    return ok;
}

inline PyObject* stream_close(PyObject* self, PyObject*) {
    Impl* impl = impl_of(self);
    if (!enter(impl) || !close_impl(impl)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

inline PyObject* stream_get_name(PyObject* self, void*) {
    PyObject* name = impl_of(self)->name;
    return Py_NewRef(name != nullptr ? name : Py_None);
}

inline PyObject* stream_get_closed(PyObject* self, void*) { return PyBool_FromLong(impl_of(self)->closed); }

inline PyMethodDef stream_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_read)), METH_FASTCALL, nullptr},
    {"seek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_seek)), METH_FASTCALL, nullptr},
    {"tell", stream_tell, METH_NOARGS, nullptr},
    {"readable", stream_true, METH_NOARGS, nullptr},
    {"seekable", stream_true, METH_NOARGS, nullptr},
    {"close", stream_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef stream_getset[] = {
    {"name", stream_get_name, nullptr, nullptr, nullptr},
    {"closed", stream_get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

inline PyType_Spec stream_spec = {
    "korvex_core.utils.safetar._GzipStream",
    sizeof(StreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

// --- the hooks safetar.cpp calls ----------------------------------------------------

// At module execution: the stream type and the captured names.
inline bool init(PyObject* module, State* state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &stream_spec, nullptr);
    if (type == nullptr) {
        return false;
    }
    Py_XSETREF(state->stream_type, type);
    return capture_pins(state, module) && (!state->usable || calibrate(state));
}

// A new stream over `archive` (bytes, or a path opened as GzipFile opens it).
inline Ref make_stream(PyObject* module, State* state, PyObject* archive) {
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) {
        PyErr_NoMemory();
        return {};
    }
    impl->buffer.reset(new (std::nothrow) std::uint8_t[kBufferBytes]);
    if (!impl->buffer) {
        PyErr_NoMemory();
        return {};
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(state->stream_type);
    StreamObject* stream = PyObject_GC_New(StreamObject, type);
    if (stream == nullptr) {
        return {};
    }
    stream->impl = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(stream));
    impl->module = Py_NewRef(module);
    impl->state = state;
    impl->decoder.set_reserved_flags_ignored(state->reserved_flags_ignored);
    impl->decoder.set_header_crc_checked(state->header_crc_checked);
    impl->archive = Py_NewRef(archive);
    Impl* raw = impl.get();
    stream->impl = impl.release();
    PyObject_GC_Track(owner.get());
    if (PyBytes_Check(archive)) {
        raw->decoder.input().use_memory(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(archive)),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(archive)));
        raw->name = PyUnicode_FromString("");
        return raw->name ? std::move(owner) : Ref();
    }
    raw->file = PyObject_CallFunctionObjArgs(state->values[kPinOpen], archive, text(state, kModeBinary), nullptr);
    if (raw->file == nullptr) {
        return {};
    }
    raw->name = PyOS_FSPath(archive);
    const int fd = raw->name ? PyObject_AsFileDescriptor(raw->file) : -1;
    if (fd < 0 || !raw->decoder.input().use_file(fd)) {
        if (fd >= 0) {
            PyErr_NoMemory();
        }
        PyObject* error = take_exception();
        if (!close_impl(raw)) {
            PyErr_Clear();
        }
        give_exception(error);
        return {};
    }
    return owner;
}

enum class Opened { kDeclined, kDone, kFailed };

// tarfile.open in gzip mode over the native stream (the caller decided that
// it serves this call, may_serve() among the rest); `opened` is the archive.
inline Opened open_archive(PyObject* module, State* state, PyObject* archive, Ref& opened) {
    Ref stream = make_stream(module, state, archive);
    if (!stream) {
        return Opened::kFailed;
    }
    Impl* impl = impl_of(stream.get());
    const bool named = impl->file != nullptr;
    PyObject* args[] = {named ? archive : text(state, kModeTar), named ? text(state, kModeTar) : stream.get(),
                        stream.get()};
    PyObject* kwnames = text(state, named ? kKwNamed : kKwFileobj);
    opened = Ref::steal(PyObject_Vectorcall(state->values[kPinTarfileOpen], args, 0, kwnames));
    if (opened) {
        // As gzopen: closing the archive closes the stream (and its file).
        if (PyObject_SetAttr(opened.get(), text(state, kExtfileobj), Py_False) < 0) {
            opened = Ref();
            return Opened::kFailed;
        }
        return Opened::kDone;
    }
    // As gzopen: the stream is closed; an OSError becomes ReadError("not a
    // gzip file") from it.  A refusal of the guard stands, whatever became
    // of it.
    PyObject* error = take_exception();
    if (!close_impl(impl)) {
        PyErr_Clear();
    }
    if (impl->refusal != nullptr) {
        Py_XDECREF(error);
        PyErr_SetString(PyExc_ValueError, impl->refusal);
        return Opened::kFailed;
    }
    if (error != nullptr && PyErr_GivenExceptionMatches(error, PyExc_OSError)) {
        Ref read_error =
            Ref::steal(PyObject_CallOneArg(state->values[kPinReadError], text(state, kNotGzip)));
        if (!read_error) {
            Py_DECREF(error);
            return Opened::kFailed;
        }
        PyException_SetContext(read_error.get(), Py_NewRef(error));
        PyException_SetCause(read_error.get(), error);  // steals; sets __suppress_context__
        give_exception(read_error.release());
        return Opened::kFailed;
    }
    give_exception(error);
    return Opened::kFailed;
}

// The native stream an archive opened by open_archive() reads from, or
// nullptr (borrowed from the archive, which the caller holds).
inline PyObject* stream_of(const State* state, PyObject* archive) {
    if (state->stream_type == nullptr || state->values[kPinTarfileOpen] == nullptr) {
        return nullptr;
    }
    PyObject* tar_class = state->holders[kTarFile];
    if (tar_class == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(archive)) != tar_class) {
        return nullptr;
    }
    PyObject* dict = PyObject_GenericGetDict(archive, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* fileobj = PyDict_GetItemString(dict, "fileobj");  // an instance dict of str keys: no code runs
    Py_DECREF(dict);
    if (fileobj == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(fileobj)) != state->stream_type) {
        return nullptr;
    }
    return fileobj;
}

// At the end of the index loop (`ok`: it completed).  On success the guard
// is turned off for the writing and, unless the proof pass has checked them
// (`proven`), the stream is read to the end of its last gzip member, so that
// every member's CRC-32 and length are checked.  On
// failure a refusal of the guard replaces whatever the reader made of it.
inline bool index_done(const State* state, PyObject* archive, bool ok, bool proven) {
    PyObject* stream = stream_of(state, archive);
    if (stream == nullptr) {
        return ok;
    }
    Ref hold = Ref::borrow(stream);
    Impl* impl = impl_of(stream);
    if (!ok) {
        if (impl->refusal != nullptr) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, impl->refusal);
        }
        return false;
    }
    if (impl->busy || impl->closed) {
        return true;
    }
    impl->indexing = false;
    if (proven) {
        return true;  // the proof pass read every member to its end
    }
    if (!record(impl, Call::kDrain, 0)) {
        return false;
    }
    if (impl->delegate == nullptr) {
        if (impl->anomaly && impl->decoder.fault() == gzip_core::Fault::kBadMagic) {
            // Met ahead of the reader: other bytes after a complete member,
            // which the end of the stream ignores.
            impl->anomaly = false;
            impl->ended = true;
        }
        impl->decoder.set_trailing_ignored(true);
        if (!fill_to(impl, INT64_MAX, true)) {
            return false;
        }
        impl->decoder.set_trailing_ignored(false);
        impl->pos = buffer_end(impl);  // at the end, as the interpreter's reader is once drained
        if (!impl->anomaly) {
            return true;
        }
        if (boundary_fault(impl)) {
            raise_boundary(impl);
            return false;
        }
        if (!hand_over(impl)) {
            return false;
        }
    }
    return drain_delegate(impl);
}

}  // namespace gzip_stream
}  // namespace
}  // namespace korvex
