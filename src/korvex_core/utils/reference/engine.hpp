// The reference engine: the steps of extract_tar_gz_safely as the host's
// own calls, through the module namespace at each use, in order.
//
// Limits, measuring, opening with tarfile in gzip mode, the index of every
// member header, the plan and the writing.  Each step calls the host's
// functions exactly as a Python implementation of the steps does; the only
// shortcuts are C API operations on exact built-in types, which run no
// Python code.  Every helper returns an owning Ref (empty with an exception
// set on error) or a bool (false with an exception set), and its caller
// returns at once on failure.
#pragma once

#include "../shared/common.hpp"
#include "parts.hpp"
#include "../shared/proof.hpp"
#include "../state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {
namespace {

// <global>(*args), or <global>.<name>(*args) when a name is given, with
// <global> read from the module namespace now.
Ref call_global(PyObject* module, PyObject* Names::*global, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) {
    Ref function = lookup(module, global);
    if (function && name != nullptr) {
        function = attr(function.get(), name);
    }
    return function ? call(function.get(), args, kwnames) : Ref();
}

// os.path.join(root, *relative)
Ref join_path(PyObject* module, PyObject* root, PyObject* relative) {
    Ref join = os_path(module, names_of(module).join);
    Ref head = join ? Ref::steal(PyTuple_Pack(1, root)) : Ref();
    Ref args = head ? Ref::steal(PySequence_Concat(head.get(), relative)) : Ref();
    return args ? Ref::steal(PyObject_Call(join.get(), args.get(), nullptr)) : Ref();
}

// os.makedirs(path, exist_ok=True)
bool make_dirs(PyObject* module, PyObject* path) {
    const Names& names = names_of(module);
    return bool(call_global(module, &Names::os, names.makedirs, {path, Py_True}, names.exist_ok));
}

// A rejection naming the member: the text, then the repr of its name.
bool reject_member(const Names& names, const char* text, PyObject* member) {
    Ref name = attr(member, names.name);
    return name && raise_rejection(text, name.get());
}

// --- context managers: the interpreter's own with statement ------------------

// The archive's `with` statement, run by the interpreter itself: entered by
// the first next(), left by the second (the block completed) or by throw()
// of the block's error.  Each step ends at a yield, of None where execution
// goes on, or of a StopIteration that left the statement: the generator
// neither raises it (which would turn it into a RuntimeError) nor returns
// it (which PyIter_Next would drop).
constexpr const char kWithinSource[] =
    "def within(manager):\n"
    "    try:\n"
    "        with manager:\n"
    "            yield\n"
    "    except StopIteration as error:\n"
    "        yield error\n"
    "    yield\n";

// What a step of the statement yielded: true for None; a StopIteration is
// raised again.
bool resumed(Ref yielded) {
    if (!yielded || yielded.get() == Py_None) {
        return bool(yielded);
    }
    restore_error(std::move(yielded));
    return false;
}

// `with manager:` around `block()`, a bool as every step gives.  True when
// execution goes on after the statement: the block completed and __exit__
// succeeded, or __exit__ suppressed the block's exception.
template <typename Block>
bool with(const Names& names, PyObject* manager, Block&& block) {
    Ref steps = call(names.within, {manager});
    if (!steps || !resumed(Ref::steal(PyIter_Next(steps.get())))) {
        return false;
    }
    if (block()) {
        return resumed(Ref::steal(PyIter_Next(steps.get())));
    }
    Handling handling;
    return resumed(Ref::steal(PyObject_CallMethodOneArg(steps.get(), names.throw_, handling.error())));
}

// --- limits and measuring ---------------------------------------------------

struct Limits {
    Ref archive;   // compressed size
    Ref expanded;  // sum of the regular files' declared sizes
    Ref member;    // declared size of one regular file
};

bool choose_limits(PyObject* module, PyObject* max_bytes, Limits& limits) {
    if (max_bytes != Py_None) {
        limits = {Ref::borrow(max_bytes), Ref::borrow(max_bytes), Ref::borrow(max_bytes)};
        return true;
    }
    limits.archive = lookup(module, &Names::max_archive_bytes);
    limits.expanded = limits.archive ? lookup(module, &Names::max_expanded_bytes) : Ref();
    limits.member = limits.expanded ? lookup(module, &Names::max_member_bytes) : Ref();
    return bool(limits.member);
}

// The archive's compressed size: the length of its bytes, or of the file at
// its path.
Ref measure(PyObject* module, PyObject* archive) {
    if (PyBytes_Check(archive)) {
        Py_ssize_t length = PyObject_Size(archive);
        return length < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(length));
    }
    return call_os_path(module, names_of(module).getsize, archive);
}

// tarfile.open in gzip mode, over the bytes in memory or on the path.
Ref open_archive(PyObject* module, PyObject* archive) {
    const Names& names = names_of(module);
    const bool in_memory = PyBytes_Check(archive);
    Ref source = in_memory ? call_global(module, &Names::io, names.bytes_io, {archive}) : Ref::borrow(archive);
    return source ? call_global(module, &Names::tarfile, names.open, {names.gzip_mode, source.get()},
                                in_memory ? names.open_fileobj : names.open_name)
                  : Ref();
}

// --- the index --------------------------------------------------------------

// Whether the parts (str; others are left to fail where they are used) are
// longer than any path (common.hpp), as the file system encodes them.
bool parts_longer_than_any_path(const Names& names, PyObject* parts) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    Py_ssize_t length = count > 0 ? count - 1 : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts, i);
        if (!PyUnicode_Check(part)) {
            return false;
        }
        length += PyUnicode_GET_LENGTH(part);
    }
    const auto characters = static_cast<std::size_t>(length);
    if (longer_than_any_path(characters) || !longer_than_any_path(4 * characters)) {
        return longer_than_any_path(characters);  // one to four bytes a character
    }
    Ref joined = Ref::steal(PyUnicode_Join(names.slash, parts));
    Ref encoded = joined ? Ref::steal(PyUnicode_EncodeFSDefault(joined.get())) : Ref();
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    return longer_than_any_path(static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// _parts(member.name), through whatever the module namespace binds to
// _parts.
Ref split_name(PyObject* module, PyObject* member) {
    Ref function = lookup(module, &Names::parts);
    Ref name = function ? attr(member, names_of(module).name) : Ref();
    return name ? call(function.get(), {name.get()}) : Ref();
}

// The parts as the plan works on them: a tuple.  A replaced _parts may give
// any sequence, or a false value, which counts as no parts.
Ref as_tuple(Ref parts) {
    if (PyTuple_CheckExact(parts.get())) {
        return parts;
    }
    int has = PyObject_IsTrue(parts.get());
    return has < 0 ? Ref() : Ref::steal(has ? PySequence_Tuple(parts.get()) : PyTuple_New(0));
}

bool check_member_count(PyObject* module, const Entries& indexed) {
    Ref limit = lookup(module, &Names::max_members);
    Ref count = limit ? Ref::steal(PyLong_FromSize_t(indexed.size())) : Ref();
    int full = count ? compare(count.get(), limit.get(), Py_GE) : -1;
    return full == 0 || (full > 0 && raise_rejection(texts::kMemberLimit));
}

// The declared size of a regular file, against the member limit and, added
// to the running total, against the expanded limit.
bool check_file_size(const Names& names, PyObject* member, const Limits& limits, Ref& expanded, Ref& size) {
    size = attr(member, names.size);
    int bad = size ? compare(size.get(), names.zero, Py_LT) : -1;
    if (bad == 0) {
        bad = compare(size.get(), limits.member.get(), Py_GT);
    }
    if (bad != 0) {
        return bad > 0 && reject_member(names, texts::kMemberSize, member);
    }
    expanded = Ref::steal(PyNumber_InPlaceAdd(expanded.get(), size.get()));
    int over = expanded ? compare(expanded.get(), limits.expanded.get(), Py_GT) : -1;
    return over == 0 || (over > 0 && raise_rejection(texts::kExpandedSize));
}

bool index_member(PyObject* module, Ref member, const Limits& limits, Ref& expanded, Entries& indexed) {
    const Names& names = names_of(module);
    int kind = member_is(member.get(), names.isfile);
    if (kind == 0) {
        kind = member_is(member.get(), names.isdir);
    }
    if (kind <= 0) {
        return kind == 0 && reject_member(names, texts::kUnsupported, member.get());
    }
    Ref parts = split_name(module, member.get());
    const int has_parts = truth(parts);
    // A member with no parts passes only as a directory.
    const int placed = has_parts != 0 ? has_parts : member_is(member.get(), names.isdir);
    if (placed <= 0) {
        return placed == 0 && raise_rejection(texts::kEmptyPath);
    }
    int is_file = member_is(member.get(), names.isfile);
    Ref size;
    if (is_file < 0 || (is_file > 0 && !check_file_size(names, member.get(), limits, expanded, size))) {
        return false;
    }
    parts = as_tuple(std::move(parts));
    if (!parts) {
        return false;
    }
    if (parts_longer_than_any_path(names, parts.get())) {
        return reject_member(names, texts::kUnsafePath, member.get());
    }
    return append(indexed, std::move(member), std::move(parts), std::move(size));
}

// Walks every member header in archive order; member data is not read.
bool index_archive(PyObject* module, PyObject* archive, const Limits& limits, Entries& indexed,
                   const proof::Result& proven) {
    const Names& names = names_of(module);
    Ref iterator = Ref::steal(PyObject_GetIter(archive));
    if (!iterator) {
        return false;
    }
    Ref expanded = Ref::borrow(names.zero);
    while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!check_member_count(module, indexed) || !index_member(module, std::move(member), limits, expanded, indexed)) {
            return false;
        }
    }
    // A gzip fault the proof pass met and the index did not: refused now,
    // before anything is written.
    if (!PyErr_Occurred() && proven.outcome == proof::Outcome::kFault) {
        proof::raise_fault(proven.fault);
        return false;
    }
    return !PyErr_Occurred() && (!indexed.empty() || raise_rejection(texts::kNoMembers));
}

// --- the plan ---------------------------------------------------------------

// A path's parts joined with "/", and the texts of its leading sub-paths.
// Every sub-path is a prefix of the whole text, so it is cut from it rather
// than joined again.
class Spelling {
  public:
    Spelling(const Names& names, PyObject* parts)
        : parts_(parts), text_(Ref::steal(PyUnicode_Join(names.slash, parts))) {}

    // The whole text; null, with an exception set, when the parts cannot be
    // joined.
    PyObject* full() const { return text_.get(); }

    // The first `end` parts joined with "/"; calls must come in increasing
    // order of `end`.
    Ref head(Py_ssize_t end) {
        if (end == PyTuple_GET_SIZE(parts_)) {
            return Ref::borrow(text_.get());
        }
        for (; counted_ < end; ++counted_) {
            length_ += PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts_, counted_)) + (counted_ > 0);
        }
        return Ref::steal(PyUnicode_Substring(text_.get(), 0, length_));
    }

  private:
    PyObject* parts_;
    Ref text_;
    Py_ssize_t counted_ = 0;
    Py_ssize_t length_ = 0;
};

// The key under which two spellings land on the same file on a
// case-insensitive or normalising file system: NFC, then case folding.
Ref portable_key(PyObject* module, PyObject* spelling) {
    const Names& names = names_of(module);
    Ref normalized = call_global(module, &Names::unicodedata, names.normalize, {names.nfc, spelling});
    return normalized ? call_method(normalized.get(), names.casefold) : Ref();
}

// Whether the single top-level directory is to be stripped: there is one
// first part, and no regular file lies directly at the top.
int strips_common_root(const Names& names, const Entries& indexed) {
    Ref roots = Ref::steal(PySet_New(nullptr));
    if (!roots) {
        return -1;
    }
    for (const Entry& entry : indexed) {
        if (PyTuple_GET_SIZE(entry.parts.get()) > 0 &&
            PySet_Add(roots.get(), PyTuple_GET_ITEM(entry.parts.get(), 0)) < 0) {
            return -1;
        }
    }
    if (PySet_GET_SIZE(roots.get()) != 1) {
        return 0;
    }
    for (const Entry& entry : indexed) {
        if (PyTuple_GET_SIZE(entry.parts.get()) > 1) {
            continue;
        }
        int is_dir = member_is(entry.member.get(), names.isdir);
        if (is_dir <= 0) {
            return is_dir;
        }
    }
    return 1;
}

// Every leading sub-path of the entry must keep the spelling under which its
// key was first met.  The sub-paths are keyed by their whole text (the
// calls a replaced normalize gets).
bool check_spellings(PyObject* module, const Entry& entry, Spelling& spelling, PyObject* spellings) {
    const Names& names = names_of(module);
    for (Py_ssize_t end = 1; end <= PyTuple_GET_SIZE(entry.parts.get()); ++end) {
        Ref text = spelling.head(end);
        Ref key = text ? portable_key(module, text.get()) : Ref();
        if (!key) {
            return false;
        }
        Ref stored;
        const int found = dict_get(spellings, key.get(), stored);
        if (found <= 0) {
            if (found < 0 || PyDict_SetItem(spellings, key.get(), text.get()) < 0) {
                return false;
            }
            continue;
        }
        int same = PyObject_RichCompareBool(stored.get(), text.get(), Py_EQ);
        if (same <= 0) {
            return same == 0 && reject_member(names, texts::kCollision, entry.member.get());
        }
    }
    return true;
}

// One entry against the paths planned before it, by the keys of their texts.
bool plan_by_text(PyObject* module, Entry entry, PyObject* seen, PyObject* spellings, Entries& planned) {
    const Names& names = names_of(module);
    Spelling spelling(names, entry.parts.get());
    Ref key = spelling.full() ? portable_key(module, spelling.full()) : Ref();
    if (!key) {
        return false;
    }
    int duplicate = PySet_Contains(seen, key.get());
    if (duplicate != 0) {
        return duplicate > 0 && reject_member(names, texts::kDuplicate, entry.member.get());
    }
    if (PySet_Add(seen, key.get()) < 0 || !check_spellings(module, entry, spelling, spellings)) {
        return false;
    }
    return append(planned, std::move(entry.member), std::move(entry.parts), std::move(entry.size));
}

// No entry may need a planned regular file to be a directory above it, by
// the keys of the texts.
bool check_conflicts_by_text(PyObject* module, const Entries& planned) {
    const Names& names = names_of(module);
    Ref file_keys = Ref::steal(PySet_New(nullptr));
    if (!file_keys) {
        return false;
    }
    for (const Entry& entry : planned) {
        int is_file = member_is(entry.member.get(), names.isfile);
        if (is_file < 0) {
            return false;
        }
        if (is_file == 0) {
            continue;
        }
        Spelling spelling(names, entry.parts.get());
        Ref key = spelling.full() ? portable_key(module, spelling.full()) : Ref();
        if (!key || PySet_Add(file_keys.get(), key.get()) < 0) {
            return false;
        }
    }
    for (const Entry& entry : planned) {
        const Py_ssize_t count = PyTuple_GET_SIZE(entry.parts.get());
        Spelling spelling(names, entry.parts.get());
        if (!spelling.full()) {
            return false;
        }
        for (Py_ssize_t end = 1; end < count; ++end) {
            Ref text = spelling.head(end);
            Ref key = text ? portable_key(module, text.get()) : Ref();
            int conflict = key ? PySet_Contains(file_keys.get(), key.get()) : -1;
            if (conflict != 0) {
                return conflict > 0 && raise_rejection(texts::kConflict);
            }
        }
    }
    return true;
}

// Each indexed entry, with the common root taken off when it is stripped,
// against the paths planned before it; then no planned file may lie above
// another entry.  Entries left with no path (nameless directories, the
// stripped root itself) are not planned.
bool plan_entries(PyObject* module, const Entries& indexed, bool strip, Entries& planned) {
    Ref seen = Ref::steal(PySet_New(nullptr));
    Ref spellings = Ref::steal(PyDict_New());
    if (!seen || !spellings) {
        return false;
    }
    for (const Entry& entry : indexed) {
        const Py_ssize_t count = PyTuple_GET_SIZE(entry.parts.get());
        Ref relative = strip && count > 0 ? Ref::steal(PyTuple_GetSlice(entry.parts.get(), 1, count))
                                          : Ref::borrow(entry.parts.get());
        if (!relative) {
            return false;
        }
        if (PyTuple_GET_SIZE(relative.get()) == 0) {
            continue;
        }
        Entry next{Ref::borrow(entry.member.get()), std::move(relative), Ref::borrow(entry.size.get())};
        if (!plan_by_text(module, std::move(next), seen.get(), spellings.get(), planned)) {
            return false;
        }
    }
    return check_conflicts_by_text(module, planned);
}

// --- writing ----------------------------------------------------------------

// Puts the parts of `text` between slashes, but "" and ".", on `rest`, the
// first on top.
void push_parts(std::string_view text, std::vector<std::string>& rest) {
    for (std::size_t end = text.size(); end > 0;) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            rest.emplace_back(part);
        }
        end = start == 0 ? 0 : slash;
    }
}

// Resolves the absolute `start` as the kernel does (a link's target replaces
// it; ".." takes off the last resolved part): whether an lstat after a link
// failed with ENAMETOOLONG.  Throws std::bad_alloc; runs without the
// interpreter lock.
bool long_after_link_walk(const std::string& start) {
    constexpr int kMaxLinks = 40;
    std::vector<std::string> rest;  // the parts still to resolve
    push_parts(start, rest);
    std::string path = "/";
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == "..") {
            const std::size_t cut = path.rfind('/');
            path.erase(cut == 0 ? 1 : cut);
            continue;
        }
        std::string next = path == "/" ? path : path + '/';
        next += name;
        struct stat st;
        const bool found = ::lstat(next.c_str(), &st) == 0;
        if (!found && errno == ENAMETOOLONG && links > 0) {
            return true;
        }
        if (!found || !S_ISLNK(st.st_mode)) {
            path = std::move(next);
            continue;
        }
        char target[PATH_MAX + 1];
        const ssize_t length = ::readlink(next.c_str(), target, PATH_MAX);
        if (length < 0 || ++links > kMaxLinks) {
            return false;
        }
        const std::string_view text(target, static_cast<std::size_t>(length));
        if (!text.empty() && text.front() == '/') {
            path = "/";
        }
        push_parts(text, rest);
    }
    return false;
}

// Whether resolving `parent` (an exact str) meets, after following a link,
// a path longer than the system accepts: 1, 0, or -1 when memory runs out.
// realpath takes such a part for "not a link" and goes on with the text,
// while the kernel, walking the shorter path through the links, may follow
// one more, out of the destination (links planted in it beforehand can
// arrange that); so realpath's result proves nothing and the parent is
// refused as leaving.  What cannot be walked (not an exact str, not
// absolute) counts as 0.
int long_after_link(PyObject* parent) {
    std::string bytes;
    if (!fs_bytes(parent, bytes) || bytes.empty() || bytes.front() != '/') {
        return 0;
    }
    int found = 0;
    if (!native::released(true, [&](PyThreadState*&) { found = int(long_after_link_walk(bytes)); })) {
        PyErr_NoMemory();
        return -1;
    }
    return found;
}

// The resolved parent must lie at or below the root, by whole path parts,
// and not be long after a link.
bool check_containment(PyObject* module, PyObject* root, PyObject* parent, PyObject* member) {
    const Names& names = names_of(module);
    Ref resolved = call_os_path(module, names.realpath, parent);
    const int long_path = resolved ? long_after_link(parent) : -1;
    Ref pair = long_path >= 0 ? Ref::steal(PyTuple_Pack(2, root, resolved.get())) : Ref();
    Ref common = pair ? call_os_path(module, names.commonpath, pair.get()) : Ref();
    int outside = common ? compare(common.get(), root, Py_NE) : -1;
    if (outside == 0) {
        outside = long_path;
    }
    return outside == 0 || (outside > 0 && reject_member(names, texts::kLeaves, member));
}

bool write_directory(PyObject* module, PyObject* target, PyObject* member) {
    const Names& names = names_of(module);
    int link = truth(call_os_path(module, names.islink, target));
    if (link != 0) {
        return link > 0 && reject_member(names, texts::kLink, member);
    }
    return make_dirs(module, target);
}

// The copy's length against member.size, the size read afresh as the steps
// read it: `copied <op> size` is a mismatch.
bool check_copied(const Names& names, PyObject* copied, PyObject* member, int op) {
    Ref size = attr(member, names.size);
    const int mismatch = size ? compare(copied, size.get(), op) : -1;
    return mismatch == 0 || (mismatch > 0 && reject_member(names, texts::kMismatch, member));
}

// Streams the member into `output` in blocks, stopping at the first block
// that would exceed the declared size.
bool copy_blocks(const Names& names, PyObject* source, PyObject* output, PyObject* member) {
    Ref copied = Ref::borrow(names.zero);
    // The previous block is let go only when the next one has arrived, as an
    // assignment in a loop does: freeing it first lets the allocator hand
    // the memory back and fault it in again for every block.
    Ref block;
    int more = 0;
    while ((more = truth(block = call_method(source, names.read, names.block))) > 0) {
        const Py_ssize_t length = PyObject_Size(block.get());
        Ref length_object = length < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(length));
        copied = length_object ? Ref::steal(PyNumber_InPlaceAdd(copied.get(), length_object.get())) : Ref();
        if (!copied || !check_copied(names, copied.get(), member, Py_GT) ||
            !call_method(output, names.write, block.get())) {
            return false;
        }
    }
    return more == 0 && check_copied(names, copied.get(), member, Py_NE);
}

// open(target, "xb") as the output, and the copy into it.  `created` tells
// whether the file was created, which decides the clean-up.
bool copy_into_new_file(PyObject* module, PyObject* source, PyObject* target, PyObject* member, bool& created) {
    const Names& names = names_of(module);
    Ref output = call_global(module, &Names::open, nullptr, {target, names.exclusive});
    created = bool(output);
    return created && with(names, output.get(), [&] { return copy_blocks(names, source, output.get(), member); });
}

// After an error, the partly written file at `target` is removed and the
// same error raised again.  An interruption (KeyboardInterrupt, SystemExit)
// is cleaned up too, so that no partly written file is ever left looking
// like an extracted one.
bool remove_partial_file(PyObject* module, PyObject* target) {
    const Names& names = names_of(module);
    Handling handling;
    int is_file = truth(call_os_path(module, names.isfile, target));
    if (is_file < 0 || (is_file > 0 && !call_global(module, &Names::os, names.remove, {target}))) {
        return false;
    }
    return handling.reraise();
}

bool write_file(PyObject* module, PyObject* archive, PyObject* target, PyObject* member) {
    const Names& names = names_of(module);
    Ref source = call_method(archive, names.extractfile, member);
    if (!source) {
        return false;
    }
    if (source.get() == Py_None) {
        return reject_member(names, texts::kUnreadable, member);
    }
    bool created = false;
    auto copy = [&] { return copy_into_new_file(module, source.get(), target, member, created); };
    return with(names, source.get(), copy) || (created && remove_partial_file(module, target));
}

bool write_entry(PyObject* module, PyObject* archive, PyObject* root, const Entry& entry) {
    const Names& names = names_of(module);
    Ref target = join_path(module, root, entry.parts.get());
    Ref parent = target ? call_os_path(module, names.dirname, target.get()) : Ref();
    if (!parent || !check_containment(module, root, parent.get(), entry.member.get()) ||
        !make_dirs(module, parent.get())) {
        return false;
    }
    int is_dir = member_is(entry.member.get(), names.isdir);
    if (is_dir < 0) {
        return false;
    }
    return is_dir ? write_directory(module, target.get(), entry.member.get())
                  : write_file(module, archive, target.get(), entry.member.get());
}

// The plan's event (common.hpp).
bool announce_plan(const Names& names, const Entries& planned) {
    return announce_plan(planned.size(), [&](std::size_t i, Ref& text, Ref& size) {
        text = Ref::steal(PyUnicode_Join(names.slash, planned[i].parts.get()));
        size = Ref::borrow(planned[i].size.get());
        return bool(text);
    });
}

// The destination is resolved and created here, the first change to the
// file system; then the entries are written in archive order.
bool write_plan(PyObject* module, PyObject* archive, PyObject* destination, const Entries& planned) {
    // The destination is the caller's: where its links lead is where the
    // caller sends the archive, so no walk asks whether it is long after one.
    Ref root = call_os_path(module, names_of(module).realpath, destination);
    if (!root || !make_dirs(module, root.get())) {
        return false;
    }
    for (const Entry& entry : planned) {
        if (!write_entry(module, archive, root.get(), entry)) {
            return false;
        }
    }
    return true;
}

// --- the whole call -----------------------------------------------------------

// Everything done while the archive is open: the index, the plan, the writing.
bool extract_open_archive(PyObject* module, PyObject* archive, PyObject* destination, PyObject* strip_top_level,
                          const Limits& limits, const proof::Result& proven) {
    Entries indexed;
    if (!index_archive(module, archive, limits, indexed, proven)) {
        return false;
    }
    int strip = PyObject_IsTrue(strip_top_level);
    if (strip > 0) {
        strip = strips_common_root(names_of(module), indexed);
    }
    if (strip < 0) {
        return false;
    }
    Entries planned;
    return plan_entries(module, indexed, strip > 0, planned) && announce_plan(names_of(module), planned) &&
           write_plan(module, archive, destination, planned);
}

// The reference engine's call: the limits, the compressed size and the proof
// pass, before any reader opens the archive; then, within the archive's
// with statement, the rest.
bool extract_reference(PyObject* module, PyObject* archive, PyObject* destination, PyObject* strip_top_level,
                       PyObject* max_bytes) {
    Limits limits;
    Ref size = choose_limits(module, max_bytes, limits) ? measure(module, archive) : Ref();
    const int over = size ? compare(size.get(), limits.archive.get(), Py_GT) : -1;
    if (over != 0) {
        return over > 0 && raise_rejection(texts::kCompressedSize);
    }
    // The proof pass runs while the reader bound is the standard library's:
    // another reader decides what its input is.
    State& s = state(module);
    proof::Result proven;
    if (world::standard_reader(s.world, PyModule_GetDict(module), s.names.tarfile, s.names.open) &&
        !proof::over(archive, PyBytes_Check(archive), proven)) {
        return false;
    }
    if (proven.outcome == proof::Outcome::kRefused) {
        return raise_rejection(texts::refusal(proven.verdict));
    }
    Ref opened = open_archive(module, archive);
    auto rest = [&] {
        return extract_open_archive(module, opened.get(), destination, strip_top_level, limits, proven);
    };
    return opened && with(s.names, opened.get(), rest);
}

}  // namespace
}  // namespace korvex
