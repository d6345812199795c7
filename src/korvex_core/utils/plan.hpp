// The plan's paths as one tree of portable keys (the native engine's way
// to test duplicates, collisions and file/directory conflicts).
#pragma once

#include "state.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace korvex {
namespace {

// The plan's paths as one tree, while the portable keys are the standard
// library's: a node per distinct portable key of a sub-path, reached from
// its parent by the key of its last part, since the key of a sub-path is the
// keys of its parts joined with "/" ("/" neither composes under NFC nor
// changes under case folding, and no part holds one).  Each node keeps the
// part it was first spelled with, whether a planned entry ends there and
// whether that entry is a regular file.
//
// An entry whose sub-path is spelled otherwise than its key was first met
// ends the plan, so every node walked by an entry that passed is spelled as
// it was first met: a child can be found by its spelling as well, and a part
// met again costs no key.  One open-addressed table of node numbers serves
// both lookups; a node whose key is its spelling (most ASCII) has one slot.
// About 24 bytes a node: memory and time grow with the number of parts, and
// each part's key is computed once per distinct sub-path.
class PathTrees {
  public:
    // Whether the tree can stand for the keys of these entries: every part
    // an exact str without "/", and normalize the standard library's.
    static bool apply(const Entries& indexed, bool native) {
        if (!native) {
            return false;
        }
        for (const Entry& entry : indexed) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entry.parts.get()); ++i) {
                PyObject* part = PyTuple_GET_ITEM(entry.parts.get(), i);
                if (!PyUnicode_CheckExact(part) ||
                    PyUnicode_FindChar(part, '/', 0, PyUnicode_GET_LENGTH(part), 1) != -1) {
                    return false;
                }
            }
        }
        return true;
    }

    // Room for `parts` parts at most.  False with an exception set on error.
    bool start(PyObject* module, std::size_t parts) {
        names_ = &names_of(module);
        Ref unicodedata = lookup(module, &Names::unicodedata);
        normalize_ = unicodedata ? attr(unicodedata.get(), names_->normalize) : Ref();
        computed_ = Ref::steal(PyDict_New());
        if (!normalize_ || !computed_) {
            return false;
        }
        try {
            // Reserved whole: no growth leaves half a vector unused.
            parts = std::min(parts, kMostNodes);
            nodes_.reserve(parts + 1);
            nodes_.push_back({nullptr, 0, 0});  // node 0: the empty path
            std::size_t slots = kFirstSlots;
            while (slots / 4 * 3 < parts + 2) {
                slots *= 2;
            }
            slots_.assign(slots, 0);
            keys_.emplace_back();  // key 0: the node's spelling
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    // Walks the parts of an entry about to be planned: its node (made as
    // needed) into `node`, and whether one of its sub-paths is spelled
    // otherwise than its key was first met.  False with an exception set on
    // error.  The tree holds `parts` from here on.
    bool walk(Ref parts, std::uint32_t& node, bool& collides) {
        try {
            held_.push_back(std::move(parts));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        PyObject* tuple = held_.back().get();
        node = 0;
        collides = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
            PyObject* part = PyTuple_GET_ITEM(tuple, i);  // held by `held_`
            // An exact str's hash: computed once, cached in the object, never fails.
            const Py_hash_t part_hash = PyObject_Hash(part);
            std::uint32_t child = find(node, part, part_hash, kBySpelling);
            if (child != 0) {
                node = child;
                continue;
            }
            Ref key = key_of(part);
            if (!key) {
                return false;
            }
            const bool own = key.get() == part;
            const Py_hash_t key_hash = own ? part_hash : PyObject_Hash(key.get());
            child = find(node, key.get(), key_hash, kByKey);
            if (child != 0) {
                collides = true;  // found by its key, not by its spelling
                node = child;
                continue;
            }
            if (!add(node, part, part_hash, own ? Ref() : std::move(key), key_hash, child)) {
                return false;
            }
            node = child;
        }
        return true;
    }

    // Marks the entry ending at `node` planned; false when an entry planned
    // before has the same key.
    bool plan(std::uint32_t node) {
        Node& n = nodes_[node];
        const bool first = (n.flags & kPlanned) == 0;
        n.flags |= kPlanned;
        return first;
    }

    void mark_file(std::uint32_t node) { nodes_[node].flags |= kFile; }

    // Whether a planned regular file has the key of a sub-path above `node`.
    bool below_file(std::uint32_t node) const {
        for (node = nodes_[node].parent; node != 0; node = nodes_[node].parent) {
            if (nodes_[node].flags & kFile) {
                return true;
            }
        }
        return false;
    }

  private:
    struct Node {
        PyObject* spelling;   // the part first met, held by `held_`
        std::uint32_t parent;
        std::uint32_t flags;  // kPlanned, kFile, and the key's number in `keys_`
    };
    // A slot holds a node's number shifted left twice, and whether it finds
    // the node by its spelling, by its key, or both; 0 is an empty slot.
    static constexpr std::uint32_t kBySpelling = 1;
    static constexpr std::uint32_t kByKey = 2;
    static constexpr std::uint32_t kPlanned = 1;
    static constexpr std::uint32_t kFile = 2;
    static constexpr std::uint32_t kKeyShift = 2;
    static constexpr std::size_t kFirstSlots = 1024;  // a power of two
    static constexpr std::size_t kMostNodes = (std::size_t{1} << 30) - 1;

    PyObject* key_at(const Node& n) const {
        const std::uint32_t index = n.flags >> kKeyShift;
        return index == 0 ? n.spelling : keys_[index].get();
    }

    static std::size_t slot_hash(std::uint32_t parent, Py_hash_t hash) {
        std::uint64_t h = static_cast<std::uint64_t>(hash) ^ (parent * 0x9E3779B97F4A7C15ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    // The child of `parent` reached by `text` (by spelling or by key, as
    // `by` says), or 0.  Exact str compares run no Python code.
    std::uint32_t find(std::uint32_t parent, PyObject* text, Py_hash_t hash, std::uint32_t by) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_hash(parent, hash) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                return 0;
            }
            if ((slot & by) == 0) {
                continue;
            }
            const std::uint32_t number = slot >> 2;
            const Node& n = nodes_[number];
            if (n.parent != parent) {
                continue;
            }
            PyObject* other = by == kBySpelling ? n.spelling : key_at(n);
            if (other == text || (PyObject_Hash(other) == hash && PyUnicode_Compare(other, text) == 0)) {
                return number;
            }
        }
    }

    void insert(std::uint32_t slot, std::size_t hash) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }

    // A new child of `parent`; `key` empty when the key is the spelling.
    bool add(std::uint32_t parent, PyObject* part, Py_hash_t part_hash, Ref key, Py_hash_t key_hash,
             std::uint32_t& child) {
        try {
            if (nodes_.size() >= kMostNodes || keys_.size() >= kMostNodes) {
                throw std::bad_alloc();
            }
            // Slots are at most three quarters full.
            if ((used_ + 2) * 4 > slots_.size() * 3) {
                grow();
            }
            std::uint32_t key_index = 0;
            if (key) {
                key_index = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(std::move(key));
            }
            child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({part, parent, key_index << kKeyShift});
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        const std::uint32_t number = child << 2;
        if (nodes_[child].flags >> kKeyShift == 0) {
            insert(number | kBySpelling | kByKey, slot_hash(parent, part_hash));
            used_ += 1;
        } else {
            insert(number | kBySpelling, slot_hash(parent, part_hash));
            insert(number | kByKey, slot_hash(parent, key_hash));
            used_ += 2;
        }
        return true;
    }

    // Doubles the table and puts every slot in again.
    void grow() {
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        for (std::uint32_t slot : old) {
            if (slot == 0) {
                continue;
            }
            const Node& n = nodes_[slot >> 2];
            PyObject* text = (slot & kBySpelling) ? n.spelling : key_at(n);
            insert(slot, slot_hash(n.parent, PyObject_Hash(text)));
        }
    }

    // unicodedata.normalize("NFC", part).casefold(), computed once per
    // distinct text: a key that is not its part's own text is kept in
    // `computed_`, so parts of the same text share one key object.
    Ref key_of(PyObject* part) {
        Ref key = host::ascii_portable_key(part);
        if (key.get() == part || (!key && PyErr_Occurred())) {
            return key;
        }
        Ref known;
        const int found = dict_get(computed_.get(), part, known);
        if (found < 0) {
            return {};
        }
        if (found > 0) {
            key = std::move(known);
        } else {
            if (!key) {
                Ref normalized = call(normalize_.get(), {names_->nfc, part});
                key = normalized ? call_method(normalized.get(), names_->casefold) : Ref();
            }
            if (!key || PyDict_SetItem(computed_.get(), part, key.get()) < 0) {
                return {};
            }
        }
        // A key of the part's own text is the part: its node needs no key of its own.
        return PyUnicode_CheckExact(key.get()) && PyUnicode_Compare(key.get(), part) == 0 ? Ref::borrow(part)
                                                                                          : std::move(key);
    }

    const Names* names_ = nullptr;
    Ref normalize_;
    Ref computed_;  // part -> key, for keys that differ from their part
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
    std::vector<Ref> keys_;  // the keys that are not their node's spelling
    std::vector<Ref> held_;  // the parts tuples the nodes' spellings come from
};


}  // namespace
}  // namespace korvex
