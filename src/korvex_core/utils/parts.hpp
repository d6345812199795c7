// _parts: the check and split of one member name, the first step of the
// index for every member.
#pragma once

#include "state.hpp"

#include <memory>
#include <new>

namespace korvex {
namespace {


// Turns a name into a tuple of its "/"-separated pieces, leaving out empty ones and ".", or
// refuses it with ValueError. parts_of picks one of two routes: an exact str is scanned by
// character index, anything else goes through Python calls. Both test in the same order:
// emptiness, leading separator, backslash or NUL, ".." pieces, then a colon in the first kept
// piece. Each refusal ends in unsafe_path, which returns null with an exception set, so callers
// can return its result directly.
PyObject* unsafe_path(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("Unsafe archive path: %R", name));
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return nullptr;
}

// The same steps for an exact str, done on its characters: no method of an
// exact str can be replaced, so nobody can tell this from the general path.
PyObject* parts_of_exact_str(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    if (length == 0) {
        return unsafe_path(name);
    }
    Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (first == '/' || first == '\\') {
        return unsafe_path(name);
    }
    // Counts separators, not kept pieces, so it only gives an upper bound: "a//./b" has 3
    // separators, room for 4 pieces, and keeps 2.
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\' || c == 0) {
            return unsafe_path(name);
        }
        if (c == '/') {
            ++kept;
        }
    }
    // Piece boundaries; at most one piece more than there are separators.
    constexpr Py_ssize_t kInline = 32;
    Py_ssize_t inline_bounds[2 * kInline];
    std::unique_ptr<Py_ssize_t[]> heap_bounds;
    Py_ssize_t* bounds = inline_bounds;
    // Up to 31 separators fit the stack array; the 32nd moves the bounds to the heap.
    if (kept + 1 > kInline) {
        heap_bounds.reset(new (std::nothrow) Py_ssize_t[2 * (kept + 1)]);
        if (!heap_bounds) {
            PyErr_NoMemory();
            return nullptr;
        }
        bounds = heap_bounds.get();
    }
    Py_ssize_t count = 0;
    Py_ssize_t start = 0;
    // Runs one step past the last character so that the final piece is closed too; the i < length
    // test keeps that step from reading there. For "a//./b" the recorded bounds are (0,1) and
    // (5,6).
    for (Py_ssize_t i = 0; i <= length; ++i) {
        if (i < length && PyUnicode_READ(kind, data, i) != '/') {
            continue;
        }
        const Py_ssize_t size = i - start;
        const bool is_dot = size == 1 && PyUnicode_READ(kind, data, start) == '.';
        if (size > 0 && !is_dot) {
            bounds[2 * count] = start;
            bounds[2 * count + 1] = i;
            ++count;
        }
        start = i + 1;
    }
    // Only a piece that is exactly ".." is refused, at any depth; "..." and "..a" pass.
    for (Py_ssize_t p = 0; p < count; ++p) {
        const Py_ssize_t s = bounds[2 * p];
        if (bounds[2 * p + 1] - s == 2 && PyUnicode_READ(kind, data, s) == '.' &&
            PyUnicode_READ(kind, data, s + 1) == '.') {
            return unsafe_path(name);
        }
    }
    // Looks at the first kept piece only: "./c:/x" is refused, "a/b:c" passes. A name such as "."
    // keeps nothing and yields an empty tuple, not an error.
    if (count > 0) {
        for (Py_ssize_t i = bounds[0]; i < bounds[1]; ++i) {
            if (PyUnicode_READ(kind, data, i) == ':') {
                return unsafe_path(name);
            }
        }
    }
    Ref parts = Ref::steal(PyTuple_New(count));
    if (!parts) {
        return nullptr;
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        PyObject* piece = PyUnicode_Substring(name, bounds[2 * p], bounds[2 * p + 1]);
        if (piece == nullptr) {
            return nullptr;
        }
        // The tuple takes over the reference to the piece, so an early return above frees the
        // pieces already stored along with it.
        PyTuple_SET_ITEM(parts.get(), p, piece);
    }
    return parts.release();
}

// Every other object: the steps as Python operations on the object, so its
// own methods decide and their exceptions pass through unchanged.
PyObject* parts_of_object(const Names& names, PyObject* name) {
    int is_true = PyObject_IsTrue(name);
    if (is_true < 0) {
        return nullptr;
    }
    if (!is_true) {
        return unsafe_path(name);
    }
    Ref leading = Ref::steal(PyObject_CallMethodOneArg(name, names.startswith, names.leading_separators));
    if (!leading) {
        return nullptr;
    }
    is_true = PyObject_IsTrue(leading.get());
    // Nonzero covers both true and -1; on -1 the object's own exception is already set and must
    // not be replaced by ValueError.
    if (is_true != 0) {
        return is_true < 0 ? nullptr : unsafe_path(name);
    }
    for (PyObject* needle : {names.backslash, names.nul}) {
        int found = PySequence_Contains(name, needle);
        if (found != 0) {
            return found < 0 ? nullptr : unsafe_path(name);
        }
    }
    Ref pieces = Ref::steal(PyObject_CallMethodOneArg(name, names.split, names.slash));
    if (!pieces) {
        return nullptr;
    }
    Ref kept = Ref::steal(PyList_New(0));
    Ref iterator = Ref::steal(PyObject_GetIter(pieces.get()));
    if (!kept || !iterator) {
        return nullptr;
    }
    while (Ref piece = Ref::steal(PyIter_Next(iterator.get()))) {
        bool drop = false;
        for (PyObject* skipped : {names.empty, names.dot}) {
            int equal = PyObject_RichCompareBool(piece.get(), skipped, Py_EQ);
            if (equal < 0) {
                return nullptr;
            }
            // A match with the empty string ends the loop before "." is compared, so the piece's
            // own equality runs no more than needed.
            drop = drop || equal;
            if (drop) {
                break;
            }
        }
        if (!drop && PyList_Append(kept.get(), piece.get()) < 0) {
            return nullptr;
        }
    }
    // PyIter_Next returns null both at the end and on failure; without this test a failed
    // iteration would pass as a shorter name.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Ref parts = Ref::steal(PyList_AsTuple(kept.get()));
    if (!parts) {
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        int parent = PyObject_RichCompareBool(PyTuple_GET_ITEM(parts.get(), i), names.dotdot, Py_EQ);
        if (parent != 0) {
            return parent < 0 ? nullptr : unsafe_path(name);
        }
    }
    if (count > 0) {
        int drive = PySequence_Contains(PyTuple_GET_ITEM(parts.get(), 0), names.colon);
        if (drive != 0) {
            return drive < 0 ? nullptr : unsafe_path(name);
        }
    }
    return parts.release();
}

PyObject* parts_of(const Names& names, PyObject* name) {
    // The test is for an exact str because a subclass may override startswith, split or
    // containment, which the character scan would bypass.
    return PyUnicode_CheckExact(name) ? parts_of_exact_str(name) : parts_of_object(names, name);
}

// Reads args[0] without checking a count, so the caller must supply at least one argument.
PyObject* parts_impl(PyObject* module, PyObject* const* args) { return parts_of(names_of(module), args[0]); }


}  // namespace
}  // namespace korvex
