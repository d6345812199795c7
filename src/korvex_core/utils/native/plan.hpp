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
    std::uint32_t member;  // the member whose name spelled it first ...
    std::uint32_t offset;  // ... at this offset of the name
    std::uint32_t length;
    std::uint32_t key;     // its key's offset in the key pool, or kAsciiKey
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
        nodes_.push_back(Node{0, 0, 0, 0, kAsciiKey, 0, false, false});
    }

    // 1: planned; 0: `rejection` set; -1: an exception is set; 2: declined.
    int build(PyObject* normalize, bool strip, Rejection& rejection) {
        const bool stripped = strip && strips_common_root();
        std::vector<std::string> keys;
        std::vector<bool> ascii;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& m = members_[i];
            const std::size_t first = stripped && !m.parts.empty() ? 1 : 0;
            if (m.parts.size() <= first) {
                continue;
            }
            if (m.parts.size() - first > kMaxDepth) {
                return 2;
            }
            keys.clear();
            ascii.clear();
            for (std::size_t p = first; p < m.parts.size(); ++p) {
                keys.emplace_back();
                bool plain = false;
                if (!part_key(normalize, spelling(m, m.parts[p]), keys.back(), plain)) {
                    return -1;
                }
                ascii.push_back(plain);
            }
            // The whole path first, then each leading sub-path's spelling.
            std::uint32_t node = 0;
            for (const std::string& key : keys) {
                node = find(node, key);
                if (node == kNone) {
                    break;
                }
            }
            if (node != kNone && nodes_[node].planned) {
                return reject(rejection, texts::kDuplicate, m);
            }
            node = 0;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::pair<std::uint32_t, std::uint32_t>& part = m.parts[first + k];
                std::uint32_t child = find(node, keys[k]);
                if (child == kNone) {
                    child = add(node, static_cast<std::uint32_t>(i), part, keys[k], ascii[k]);
                } else if (spelling(nodes_[child]) != spelling(m, part)) {
                    return reject(rejection, texts::kCollision, m);
                }
                node = child;
            }
            nodes_[node].planned = true;
            nodes_[node].file = m.kind == Kind::kFile;
            planned_.push_back(Planned{i, node});
        }
        for (const Planned& p : planned_) {
            for (std::uint32_t up = nodes_[p.node].parent; up != 0; up = nodes_[up].parent) {
                if (nodes_[up].file) {
                    rejection = Rejection{texts::kConflict, std::string()};
                    return 0;
                }
            }
        }
        return 1;
    }

    const std::vector<Planned>& planned() const { return planned_; }
    const std::vector<Node>& nodes() const { return nodes_; }

    std::string_view spelling(const Node& node) const {
        return std::string_view(members_[node.member].name).substr(node.offset, node.length);
    }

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
            out.append(spelling(nodes_[chain[--depth]]));
            if (depth > 0) {
                out += '/';
            }
        }
    }

    std::string path(std::uint32_t node) const {
        std::string out;
        path(node, out);
        return out;
    }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::uint32_t kAsciiKey = UINT32_MAX;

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

    static bool part_key(PyObject* normalize, std::string_view part, std::string& key, bool& plain) {
        plain = ascii(part);
        key.assign(part.data(), part.size());
        if (plain) {
            for (char& c : key) {
                c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            return true;
        }
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(part.data(), static_cast<Py_ssize_t>(part.size()), "surrogateescape"));
        Ref form = text ? Ref::steal(PyUnicode_FromString("NFC")) : Ref();
        Ref normal = form ? Ref::steal(PyObject_CallFunctionObjArgs(normalize, form.get(), text.get(), nullptr)) : Ref();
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

    bool key_is(const Node& node, const std::string& key) const {
        if (node.key != kAsciiKey) {
            return std::string_view(pool_).substr(node.key, node.key_length) == key;
        }
        const std::string_view text = spelling(node);
        if (text.size() != key.size()) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
            if (c != key[i]) {
                return false;
            }
        }
        return true;
    }

    static std::size_t hash(std::uint32_t parent, const std::string& key) {
        return std::hash<std::string_view>()(key) * 31 + parent;
    }

    std::uint32_t find(std::uint32_t parent, const std::string& key) const {
        if (slots_.empty()) {
            return kNone;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(parent, key) & mask;; i = (i + 1) & mask) {
            const std::uint32_t n = slots_[i];
            if (n == kNone) {
                return kNone;
            }
            if (nodes_[n].parent == parent && key_is(nodes_[n], key)) {
                return n;
            }
        }
    }

    void place(std::uint32_t n, const std::string& key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(nodes_[n].parent, key) & mask;
        while (slots_[i] != kNone) {
            i = (i + 1) & mask;
        }
        slots_[i] = n;
    }

    std::uint32_t add(std::uint32_t parent, std::uint32_t member, const std::pair<std::uint32_t, std::uint32_t>& part,
                      const std::string& key, bool ascii) {
        const std::uint32_t n = static_cast<std::uint32_t>(nodes_.size());
        Node node{parent, member, part.first, part.second, kAsciiKey, 0, false, false};
        if (!ascii) {
            node.key = static_cast<std::uint32_t>(pool_.size());
            node.key_length = static_cast<std::uint32_t>(key.size());
            pool_ += key;
        }
        nodes_.push_back(node);
        if (nodes_.size() * 2 > slots_.size()) {
            // Grown: every node placed again by its key.
            slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), kNone);
            std::string again;
            for (std::uint32_t k = 1; k < nodes_.size(); ++k) {
                const Node& old = nodes_[k];
                if (old.key != kAsciiKey) {
                    again.assign(pool_, old.key, old.key_length);
                } else {
                    const std::string_view text = spelling(old);
                    again.assign(text.data(), text.size());
                    for (char& c : again) {
                        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                    }
                }
                place(k, again);
            }
        } else {
            place(n, key);
        }
        return n;
    }

    static int reject(Rejection& rejection, const char* message, const Member& m) {
        rejection = Rejection{message, m.name};
        return 0;
    }

    const std::vector<Member>& members_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;
    std::string pool_;  // the keys of the parts that are not ASCII
    std::vector<Planned> planned_;
};

}  // namespace native
}  // namespace
}  // namespace korvex
