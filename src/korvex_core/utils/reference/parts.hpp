// _parts: the check and split of one member name, the first step of the
// index for every member.
//
// The steps are Python operations on the name, so its own methods decide
// and their exceptions pass through unchanged (an exact str's cannot be
// replaced).  Each check gives 1 (unsafe), 0, or -1 with an exception set.
#pragma once

#include "../shared/common.hpp"
#include "../state.hpp"

namespace korvex {
namespace {

// The whole name: empty, led by a separator, or holding a backslash or a NUL.
int unsafe_name(const Names& names, PyObject* name) {
    int unsafe = PyObject_Not(name);
    if (unsafe == 0) {
        unsafe = truth(call_method(name, names.startswith, names.leading_separators));
    }
    if (unsafe == 0) {
        unsafe = PySequence_Contains(name, names.backslash);
    }
    if (unsafe == 0) {
        unsafe = PySequence_Contains(name, names.nul);
    }
    return unsafe;
}

// The pieces of name.split("/") that are neither "" nor ".", as a tuple.
Ref kept_pieces(const Names& names, PyObject* name) {
    Ref pieces = call_method(name, names.split, names.slash);
    Ref kept = pieces ? Ref::steal(PyList_New(0)) : Ref();
    Ref iterator = kept ? Ref::steal(PyObject_GetIter(pieces.get())) : Ref();
    if (!iterator) {
        return {};
    }
    while (Ref piece = Ref::steal(PyIter_Next(iterator.get()))) {
        int skipped = PyObject_RichCompareBool(piece.get(), names.empty, Py_EQ);
        if (skipped == 0) {
            skipped = PyObject_RichCompareBool(piece.get(), names.dot, Py_EQ);
        }
        if (skipped < 0 || (skipped == 0 && PyList_Append(kept.get(), piece.get()) < 0)) {
            return {};
        }
    }
    return PyErr_Occurred() ? Ref() : Ref::steal(PyList_AsTuple(kept.get()));
}

// The parts: any of them "..", or a drive's ":" in the first.
int unsafe_parts(const Names& names, PyObject* parts) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    for (Py_ssize_t i = 0; i < count; ++i) {
        int parent = PyObject_RichCompareBool(PyTuple_GET_ITEM(parts, i), names.dotdot, Py_EQ);
        if (parent != 0) {
            return parent;
        }
    }
    return count > 0 ? PySequence_Contains(PyTuple_GET_ITEM(parts, 0), names.colon) : 0;
}

// The parts of the name, or its rejection when a check finds it unsafe.
PyObject* parts_impl(PyObject* module, PyObject* const* args) {
    const Names& names = names_of(module);
    PyObject* name = args[0];
    int unsafe = unsafe_name(names, name);
    Ref parts = unsafe == 0 ? kept_pieces(names, name) : Ref();
    if (unsafe == 0) {
        unsafe = parts ? unsafe_parts(names, parts.get()) : -1;
    }
    if (unsafe > 0) {
        raise_rejection(texts::kUnsafePath, name);
    }
    return unsafe == 0 ? parts.release() : nullptr;
}

}  // namespace
}  // namespace korvex
