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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace native {

struct Node {
    std::uint32_t parent;
    std::string part;  // the spelling it was first met with
    bool planned = false;
    bool file = false;
    bool has_child = false;
};

struct Planned {
    std::size_t member;
    std::uint32_t node;
};

class Plan {
  public:
    Plan() { nodes_.push_back(Node{0, std::string(), false, false, false}); }

    // 1: planned; 0: `rejection` set; -1: an exception is set.
    int build(PyObject* normalize, const std::vector<Member>& members, bool strip, Rejection& rejection) {
        const bool stripped = strip && strips_common_root(members);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            const std::size_t first = stripped && !m.parts.empty() ? 1 : 0;
            if (m.parts.size() <= first) {
                continue;
            }
            keys.clear();
            for (std::size_t p = first; p < m.parts.size(); ++p) {
                keys.emplace_back();
                if (!part_key(normalize, m.name.substr(m.parts[p].first, m.parts[p].second), keys.back())) {
                    return -1;
                }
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
                return reject(rejection, "Duplicate archive path: ", m);
            }
            node = 0;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::pair<std::uint32_t, std::uint32_t>& part = m.parts[first + k];
                std::uint32_t child = find(node, keys[k]);
                if (child == kNone) {
                    child = static_cast<std::uint32_t>(nodes_.size());
                    nodes_.push_back(Node{node, m.name.substr(part.first, part.second), false, false, false});
                    index_.emplace(edge(node, keys[k]), child);
                } else if (nodes_[child].part.compare(0, std::string::npos, m.name, part.first, part.second) != 0) {
                    return reject(rejection, "Portable archive path collision: ", m);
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
                    rejection.message = "Archive file path conflicts with a directory";
                    rejection.named = false;
                    return 0;
                }
            }
        }
        return 1;
    }

    const std::vector<Planned>& planned() const { return planned_; }
    const std::vector<Node>& nodes() const { return nodes_; }

    // The node's path below the root, its parts joined with "/".
    std::string path(std::uint32_t node) const {
        std::string out;
        for (; node != 0; node = nodes_[node].parent) {
            out.insert(0, nodes_[node].part);
            if (nodes_[node].parent != 0) {
                out.insert(0, 1, '/');
            }
        }
        return out;
    }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    static bool strips_common_root(const std::vector<Member>& members) {
        std::unordered_set<std::string> roots;
        for (const Member& m : members) {
            if (!m.parts.empty()) {
                roots.insert(m.name.substr(m.parts[0].first, m.parts[0].second));
            }
            if (m.parts.size() <= 1 && m.kind != Kind::kDirectory) {
                return false;
            }
        }
        return roots.size() == 1;
    }

    static bool part_key(PyObject* normalize, const std::string& part, std::string& key) {
        bool ascii = true;
        for (const char c : part) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
        if (ascii) {
            key = part;
            for (char& c : key) {
                c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            return true;
        }
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(part.data(), static_cast<Py_ssize_t>(part.size()), "surrogateescape"));
        Ref form = text ? Ref::steal(PyUnicode_FromString("NFC")) : Ref();
        Ref normal = form ? Ref::steal(PyObject_CallFunctionObjArgs(normalize, form.get(), text.get(), nullptr)) : Ref();
        Ref folded = normal ? Ref::steal(PyObject_CallMethod(normal.get(), "casefold", nullptr)) : Ref();
        Ref encoded =
            folded && PyUnicode_Check(folded.get()) ? Ref::steal(PyUnicode_AsEncodedString(folded.get(), "utf-8", "surrogatepass"))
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

    static std::string edge(std::uint32_t parent, const std::string& key) {
        std::string e(reinterpret_cast<const char*>(&parent), sizeof parent);
        e += key;
        return e;
    }

    std::uint32_t find(std::uint32_t parent, const std::string& key) const {
        auto it = index_.find(edge(parent, key));
        return it == index_.end() ? kNone : it->second;
    }

    static int reject(Rejection& rejection, const char* message, const Member& m) {
        rejection.message = message;
        rejection.named = true;
        rejection.name = m.name;
        return 0;
    }

    std::vector<Node> nodes_;
    std::unordered_map<std::string, std::uint32_t> index_;
    std::vector<Planned> planned_;
};

}  // namespace native
}  // namespace
}  // namespace korvex
