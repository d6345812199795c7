// The native engine: a whole extraction without the host's tar reader,
// gzip or path functions, for an archive given as an exact `bytes` or an
// exact `str` path, while the standard library's functions are the ones
// the module captured when it was executed.
//
// It opens the input once, inflates it and walks every tar header in one
// pass (tar_index.hpp), plans (plan.hpp), looks at what already exists along
// the planned directories, and only then writes (writer.hpp), inflating the
// input a second time for the member data.  On anything it does not fully
// handle it declines before anything is written, and the caller runs its
// other steps from the start.  The engine that ran is told by the audit
// event kEngineEvent with the argument "native", raised once the engine is
// committed: before its rejection, or before the destination is created.
#pragma once

#include "korvex_native.hpp"
#include "writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex {
namespace {
namespace native {

// A limit as an int64: false when it is not an exact int that fits (the
// host's comparisons are then left to decide).
inline bool limit_of(PyObject* globals, const char* name, PyObject* given, std::int64_t& out) {
    Ref bound;
    if (given == nullptr && dict_get(globals, name, bound) < 0) {
        PyErr_Clear();
    }
    PyObject* value = given != nullptr ? given : bound.get();
    if (value == nullptr || !PyLong_CheckExact(value)) {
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

// The engine is committed: its event, then, for an input opened by path,
// the `open` event the host's open of it raises.  The input was opened
// before without an event, so that an observer of a call the engine
// declines sees only the events of the steps that then run.
inline bool commit(PyObject* path) {
    return PySys_Audit(kEngineEvent, "s", "native") == 0 &&
           (path == nullptr || PySys_Audit("open", "Osi", path, "r", O_RDONLY | O_CLOEXEC) == 0);
}

// The plan's event (common.hpp), as the host's steps raise it.
inline bool announce_plan(const std::vector<Member>& members, const Plan& plan) {
    std::string path;
    return korvex::announce_plan(plan.planned().size(), [&](std::size_t i, Ref& text, Ref& size) {
        const Member& m = members[plan.planned()[i].member];
        plan.path(plan.planned()[i].node, path);
        text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        size = text && m.kind != Kind::kDirectory ? Ref::steal(PyLong_FromLongLong(m.size)) : Ref();
        return text && (size || m.kind == Kind::kDirectory);
    });
}

// The rejection as the host raises it, once the engine is committed; -1.
inline int refuse(const Rejection& rejection, PyObject* path) {
    if (commit(path)) {
        raise_rejection(rejection.message, rejection.name);
    }
    return -1;
}

// Whether three more descriptors can be opened now.  The writer holds the
// destination's descriptor and one of a directory besides each file it
// writes, where the host's steps hold only the file: with fewer to spare,
// the engine declines and the host's steps meet the limit where they meet it.
inline bool spare_descriptors() {
    Descriptor fds[3];
    for (Descriptor& spare : fds) {
        if ((spare.fd = open("/", O_PATH | O_CLOEXEC)) < 0) {
            return false;
        }
    }
    return true;
}

// The host's functions the engine calls, read from the namespace at the
// call's start, so that a rebinding while the call runs (by another thread
// while the lock is released) governs the next call, not this one.
struct Host {
    Ref normalize;  // unicodedata.normalize
    Ref realpath;   // os.path.realpath
    Ref makedirs;   // os.makedirs

    bool read(PyObject* globals) {
        Ref unicodedata;
        Ref os;
        if (dict_get(globals, "unicodedata", unicodedata) < 0 || dict_get(globals, "os", os) < 0) {
            return false;
        }
        Ref os_path = os ? attr_of(os.get(), "path") : Ref();
        normalize = unicodedata ? attr_of(unicodedata.get(), "normalize") : Ref();
        realpath = os_path ? attr_of(os_path.get(), "realpath") : Ref();
        makedirs = os ? attr_of(os.get(), "makedirs") : Ref();
        return normalize && realpath && makedirs;
    }
};

// The plan of the members, made with the lock released when no name needs
// Python (all ASCII): 1 planned, 0 refused (`rejection`), -1 error, else the
// engine declines.
inline int make_plan(const Host& host, const std::vector<Member>& members, bool strip, Plan& plan,
                     Rejection& rejection) {
    const bool all_ascii = std::all_of(members.begin(), members.end(), [](const Member& m) { return ascii(m.name); });
    int planned = -1;
    if (!released(all_ascii, [&](PyThreadState*&) { planned = plan.build(host.normalize.get(), strip, rejection); })) {
        PyErr_NoMemory();
        return -1;
    }
    return planned;
}

// The destination resolved to `root`: what exists there is looked at, the
// engine commits, os.makedirs(root, exist_ok=True), then the writing.  1
// done, 0 declined, -1 error.
inline int write_into(const Host& host, const std::vector<Member>& members, const Plan& plan, TarStream& tar,
                      PyObject* path, PyObject* root) {
    std::string root_bytes;
    if (!fs_bytes(root, root_bytes)) {
        return 0;
    }
    Writer writer(members, plan, tar, std::move(root_bytes));
    bool plain = false;
    released(true, [&](PyThreadState*&) { plain = writer.survey(); });  // a failed allocation: the engine declines
    if (!plain || !spare_descriptors()) {
        return 0;
    }
    if (!commit(path) || !announce_plan(members, plan)) {
        return -1;
    }
    Ref args = Ref::steal(PyTuple_Pack(1, root));
    Ref kwargs = args ? Ref::steal(Py_BuildValue("{sO}", "exist_ok", Py_True)) : Ref();
    Ref made = kwargs ? Ref::steal(PyObject_Call(host.makedirs.get(), args.get(), kwargs.get())) : Ref();
    return made && writer.write() ? 1 : -1;
}

// The rest of a call whose input is open (`path`: the archive's path, or
// null for bytes): 1 done, 0 declined, -1 error.
inline int extract_input(const Host& host, Input& input, PyObject* path, const Limits& limits, PyObject* destination,
                         bool strip) {
    GzipReader reader(input);
    TarStream tar(reader);
    std::vector<Member> members;
    Rejection rejection;
    Indexer indexer(tar, limits, members, rejection);
    const Pass pass = indexer.run();
    if (pass == Pass::kRejected) {
        return refuse(rejection, path);
    }
    if (pass != Pass::kDone) {
        return raised(pass) ? -1 : 0;
    }
    Plan plan(members);
    const int planned = make_plan(host, members, strip, plan, rejection);
    if (planned != 1) {
        return planned == 0 ? refuse(rejection, path) : planned < 0 ? -1 : 0;
    }
    // The destination as the host resolves it.  Its error is the host's
    // outcome, with the events the host's steps raise before it; a root
    // the engine cannot take as a path leaves the host's steps to run.
    Ref root = Ref::steal(PyObject_CallOneArg(host.realpath.get(), destination));
    if (!root) {
        Ref error = take_error();
        if (commit(path) && announce_plan(members, plan)) {
            restore_error(std::move(error));
        }
        return -1;
    }
    return write_into(host, members, plan, tar, path, root.get());
}

// The engine for one call: 1 done (None to return), 0 declined (nothing
// done, no exception), -1 error.
inline int extract(PyObject* module, PyObject* archive, PyObject* destination, PyObject* strip_top_level,
                   PyObject* max_bytes) {
    const bool is_bytes = PyBytes_CheckExact(archive);
    if ((!is_bytes && !PyUnicode_CheckExact(archive)) || !PyUnicode_CheckExact(destination) ||
        !(PyBool_Check(strip_top_level) || strip_top_level == Py_None)) {
        return 0;
    }
    PyObject* globals = PyModule_GetDict(module);
    Limits limits{};
    PyObject* given = max_bytes == Py_None ? nullptr : max_bytes;
    if (!limit_of(globals, "MAX_ARCHIVE_BYTES", given, limits.archive) ||
        !limit_of(globals, "MAX_EXPANDED_BYTES", given, limits.expanded) ||
        !limit_of(globals, "MAX_MEMBER_BYTES", given, limits.member) ||
        !limit_of(globals, "MAX_MEMBERS", nullptr, limits.members)) {
        return 0;
    }
    Host host;
    if (!host.read(globals)) {
        PyErr_Clear();
        return 0;
    }
    const bool strip = strip_top_level == Py_True;
    std::string encoded;
    struct stat st {};
    if (!is_bytes && (!fs_bytes(archive, encoded) || stat(encoded.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        return 0;
    }
    if ((is_bytes ? PyBytes_GET_SIZE(archive) : st.st_size) > limits.archive) {
        return refuse(Rejection{texts::kCompressedSize, std::string()}, nullptr);
    }
    if (is_bytes) {
        Ref hold = Ref::borrow(archive);
        Input input(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(archive)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(archive)));
        return extract_input(host, input, nullptr, limits, destination, strip);
    }
    const Descriptor file(open(encoded.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (file.fd < 0 || fstat(file.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return 0;
    }
    Input input(file.fd);
    if (!input.usable()) {
        PyErr_NoMemory();
        return -1;
    }
    return extract_input(host, input, archive, limits, destination, strip);
}

}  // namespace native
}  // namespace
}  // namespace korvex
