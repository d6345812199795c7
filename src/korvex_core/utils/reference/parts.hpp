// _parts: the check and split of one member name, the first step of the
// index for every member.
#pragma once

#include "../shared/common.hpp"
#include "../state.hpp"


namespace korvex {
namespace {


PyObject* unsafe_path(PyObject* name) {
    raise_rejection(texts::kUnsafePath, name);
    return nullptr;
}

// The steps as Python operations on the name, so its own methods decide and
// their exceptions pass through unchanged (an exact str's cannot be replaced).
PyObject* parts_of(const Names& names, PyObject* name) {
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
            drop = drop || equal;
            if (drop) {
                break;
            }
        }
        if (!drop && PyList_Append(kept.get(), piece.get()) < 0) {
            return nullptr;
        }
    }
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

PyObject* parts_impl(PyObject* module, PyObject* const* args) { return parts_of(names_of(module), args[0]); }


}  // namespace
}  // namespace korvex
