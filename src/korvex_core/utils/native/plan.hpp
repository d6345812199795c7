// The native engine's plan: the common root, duplicates, portable-name
// collisions and files that would have to be directories, over a tree of
// the planned paths.  A node stands for one portable key of a sub-path and
// is reached from its parent by the key of its last part (the key of a
// path is the keys of its parts joined with "/": "/" neither composes under
// NFC nor changes under case folding).  It keeps the part it was first
// spelled with.  An ASCII part's key is its lower case; any other part's is
// the interpreter's unicodedata.normalize("NFC", part).casefold().
#pragma once

#include "korvex_native.hpp"
#include "tar_index.hpp"

#include <cstdint>
#include <string>
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace native {

// obj.<name>, by an interned name: the interpreter's attribute cache keeps
// the names it is asked for, so a fresh string each call would pile up there.
inline Ref attr_of(PyObject* obj, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return key ? Ref::steal(PyObject_GetAttr(obj, key.get())) : Ref();
}

struct Node {
    std::uint32_t parent;
    std::string_view part;  // as first spelled, in that member's name
    std::uint32_t key;      // its key's offset in the key pool
    std::uint32_t key_length;
    bool planned;
    bool file;
};

struct Planned {
    std::size_t member;
    std::uint32_t node;
};

class Plan {
  public:
    // Deeper paths than this are left to the host's steps, whose
    // os.makedirs recurses once for every missing level.
    static constexpr std::size_t kMaxDepth = 256;

    explicit Plan(const std::vector<Member>& members) : members_(members) {
        nodes_.push_back(Node{0, {}, 0, 0, false, false});
    }

    // 1: planned; 0: `rejection` set; -1: an exception is set; 2: declined.
    int build(PyObject* normalize, bool strip, Rejection& rejection) {
        const bool stripped = strip && strips_common_root();
        std::string key;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& m = members_[i];
            const std::size_t first = stripped && !m.parts.empty() ? 1 : 0;
            if (m.parts.size() <= first) {
                continue;
            }
            if (m.parts.size() - first > kMaxDepth) {
                return 2;
            }
            // The path is walked whole before it is judged: a duplicate is
            // refused before a collision, and the nodes a refused path added
            // go with the plan.
            std::uint32_t node = 0;
            bool collides = false;
            for (std::size_t p = first; p < m.parts.size(); ++p) {
                const std::string_view part = spelling(m, m.parts[p]);
                if (!part_key(normalize, part, key)) {
                    return -1;
                }
                std::uint32_t child = find(node, key);
                if (child == kNone) {
                    child = add(node, part, key);
                } else {
                    collides = collides || nodes_[child].part != part;
                }
                node = child;
            }
            if (nodes_[node].planned || collides) {
                rejection = Rejection{nodes_[node].planned ? texts::kDuplicate : texts::kCollision, m.name};
                return 0;
            }
            nodes_[node].planned = true;
            nodes_[node].file = m.kind == Kind::kFile;
            planned_.push_back(Planned{i, node});
        }
        // Every node is on the path of an entry planned: a file with a node
        // below it is a file that would have to be a directory.
        for (const Node& node : nodes_) {
            if (nodes_[node.parent].file) {
                rejection = Rejection{texts::kConflict, std::string()};
                return 0;
            }
        }
        return 1;
    }

    const std::vector<Planned>& planned() const { return planned_; }
    const std::vector<Node>& nodes() const { return nodes_; }

    // The node's path below the root (or below its ancestor `from`), its
    // parts joined with "/", into `out` (whose capacity is kept from one call
    // to the next).
    void path(std::uint32_t node, std::string& out, std::uint32_t from = 0) const {
        std::uint32_t chain[kMaxDepth];
        std::size_t depth = 0;
        for (; node != from && depth < kMaxDepth; node = nodes_[node].parent) {
            chain[depth++] = node;
        }
        out.clear();
        while (depth > 0) {
            out.append(nodes_[chain[--depth]].part);
            if (depth > 0) {
                out += '/';
            }
        }
    }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    static std::string_view spelling(const Member& m, const std::pair<std::uint32_t, std::uint32_t>& part) {
        return std::string_view(m.name).substr(part.first, part.second);
    }

    bool strips_common_root() const {
        std::string_view root;
        bool found = false;
        for (const Member& m : members_) {
            if (!m.parts.empty()) {
                const std::string_view first = spelling(m, m.parts[0]);
                if (found && first != root) {
                    return false;
                }
                root = first;
                found = true;
            }
            if (m.parts.size() <= 1 && m.kind != Kind::kDirectory) {
                return false;
            }
        }
        return found;
    }

    static bool part_key(PyObject* normalize, std::string_view part, std::string& key) {
        if (ascii(part)) {
            key.assign(part.data(), part.size());
            std::transform(key.begin(), key.end(), key.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            return true;
        }
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(part.data(), static_cast<Py_ssize_t>(part.size()), "surrogateescape"));
        Ref normal = text ? Ref::steal(PyObject_CallFunction(normalize, "sO", "NFC", text.get())) : Ref();
        Ref casefold = normal ? attr_of(normal.get(), "casefold") : Ref();
        Ref folded = casefold ? Ref::steal(PyObject_CallNoArgs(casefold.get())) : Ref();
        Ref encoded = folded && PyUnicode_Check(folded.get())
                          ? Ref::steal(PyUnicode_AsEncodedString(folded.get(), "utf-8", "surrogatepass"))
                          : Ref();
        if (!encoded) {
            if (folded && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "casefold() gave no str");
            }
            return false;
        }
        // Keys compare as their UTF-8 bytes: the encoding is one to one, and
        // an ASCII key is its own encoding.
        key.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
        return true;
    }

    std::string_view key_of(const Node& node) const {
        return std::string_view(pool_).substr(node.key, node.key_length);
    }

    static std::size_t hash(std::uint32_t parent, std::string_view key) {
        return std::hash<std::string_view>()(key) * 31 + parent;
    }

    // The slot of the node reached from `parent` by `key`, or the free slot
    // where it goes.
    std::size_t slot(std::uint32_t parent, std::string_view key) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(parent, key) & mask;
        while (slots_[i] != kNone && (nodes_[slots_[i]].parent != parent || key_of(nodes_[slots_[i]]) != key)) {
            i = (i + 1) & mask;
        }
        return i;
    }

    std::uint32_t find(std::uint32_t parent, std::string_view key) const {
        return slots_.empty() ? kNone : slots_[slot(parent, key)];
    }

    std::uint32_t add(std::uint32_t parent, std::string_view part, const std::string& key) {
        const auto n = static_cast<std::uint32_t>(nodes_.size());
        const auto at = static_cast<std::uint32_t>(pool_.size());
        nodes_.push_back(Node{parent, part, at, static_cast<std::uint32_t>(key.size()), false, false});
        pool_ += key;
        if (nodes_.size() * 2 > slots_.size()) {
            // Grown: every node placed again by its key.
            slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), kNone);
            for (std::uint32_t k = 1; k < nodes_.size(); ++k) {
                slots_[slot(nodes_[k].parent, key_of(nodes_[k]))] = k;
            }
        } else {
            slots_[slot(parent, key)] = n;
        }
        return n;
    }

    const std::vector<Member>& members_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;
    std::string pool_;  // the nodes' keys
    std::vector<Planned> planned_;
};

}  // namespace native
}  // namespace
}  // namespace korvex
