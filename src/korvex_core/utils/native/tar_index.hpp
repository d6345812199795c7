// The native engine's index pass: every tar header of the inflated stream,
// through the header-chain reader (tar_reader.hpp), read as the
// interpreter's tarfile reads the ones this pass takes (ustar, GNU long
// names, PAX `x` records of the usual keywords, a global `g` header holding
// only a comment), and the member checks and limits in their order.  Every
// other header or field, and any gzip fault anywhere in the stream, makes it
// decline.
#pragma once

#include "korvex_native.hpp"
#include "../shared/proof.hpp"
#include "../shared/tar_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace native {

enum class Kind : std::uint8_t { kFile, kDirectory, kOther };

struct Member {
    std::string name;  // TarInfo.name, as the bytes it was decoded from
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // (offset, length) in `name`
    std::int64_t size = 0;
    std::uint64_t data = 0;  // where its data starts in the tar stream
    Kind kind = Kind::kFile;
    // Its data, copied out during the index pass when the data of all the
    // members fits in Indexer::kKeptBytes: the writer then needs no second
    // pass over the stream.
    bool kept = false;
    std::string content;
};

struct Limits {
    std::int64_t archive;
    std::int64_t expanded;
    std::int64_t member;
    std::int64_t members;
};

// A rejection found by a pass: its text (texts::), and the member's name
// that a text ending in ": " is followed by.
struct Rejection {
    const char* message = nullptr;
    std::string name;
};

inline void strip_slashes(std::string& name) {
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
}

// The checks and split of one name, on the bytes its text decodes from
// (every character tested is ASCII, and ASCII bytes decode one to one).
inline bool split_parts(Member& m) {
    const std::string& n = m.name;
    if (n.empty() || n[0] == '/' || n[0] == '\\' || n.find('\\') != std::string::npos ||
        n.find('\0') != std::string::npos) {
        return false;
    }
    bool dot_dot = false;
    tar_guard::for_each_part(n, [&](std::size_t start, std::size_t length) {
        m.parts.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length));
        dot_dot = dot_dot || (length == 2 && n.compare(start, 2, "..") == 0);
    });
    return !dot_dot && (m.parts.empty() || n.find(':', m.parts[0].first) >= m.parts[0].first + m.parts[0].second);
}

// A PAX keyword that the tar reader keeps in the member's pax_headers or
// sets on a field that extraction never reads (times, owners, the link
// target of a file), on every supported version: the times and ids the
// usual tools write, the device, inode, link count, file flags, ACLs and
// creation time that bsdtar and star write, SELinux contexts, comments and
// extended attributes.
inline bool ignored_keyword(std::string_view key) {
    static const char* const kIgnored[] = {
        "mtime", "atime", "ctime", "uid", "gid", "uname", "gname", "linkpath", "comment",
        "SCHILY.dev", "SCHILY.ino", "SCHILY.nlink", "SCHILY.fflags", "SCHILY.acl.access", "SCHILY.acl.default",
        "SCHILY.acl.ace", "LIBARCHIVE.creationtime", "RHT.security.selinux"};
    return std::any_of(std::begin(kIgnored), std::end(kIgnored), [key](const char* k) { return key == k; }) ||
           key.compare(0, 13, "SCHILY.xattr.") == 0 || key.compare(0, 17, "LIBARCHIVE.xattr.") == 0;
}

// The extended headers of the member's chain read so far.
struct Chain {
    std::optional<std::string> long_name;  // a GNU long name
    std::optional<std::string> path;       // a PAX path record
    std::optional<std::int64_t> size;      // a PAX size record
    bool has_link = false;  // a GNU long link name
    bool pax = false;       // a PAX header
    bool global = false;    // a global PAX header
    bool any() const { return long_name || has_link || pax || global; }
};

// The records of a PAX body, as the index takes them.  `global`: a `g`
// header, which may hold only a comment.  What is not UTF-8 in the others
// is decoded with the reader's error handler, the standard one's
// surrogateescape (the captured world holds it), which never fails.
struct PaxRecords {
    Chain& chain;
    bool global;
    bool ok = true;
    std::int64_t charsets = 0;

    void operator()(std::string_view key, std::string_view value, bool zero_first) {
        ok = ok && !zero_first;
        if (global) {
            ok = ok && key == "comment";
        } else if (key == "path") {
            chain.path = std::string(value);
        } else if (key == "size") {
            std::int64_t size = 0;
            ok = ok && value.size() <= 18 && tar_guard::decimal(value, size);
            chain.size = size;
        } else if (key == "hdrcharset") {
            ok = ok && (value == "BINARY" || value == "ISO-IR 10646 2000 UTF-8");
            ++charsets;
        } else {
            ok = ok && ignored_keyword(key);
        }
    }

    // Older readers find the charset by searching the whole body.
    bool taken(std::string_view body) const {
        std::int64_t found = 0;
        for (std::size_t at = body.find("hdrcharset="); at != std::string_view::npos; at = body.find("hdrcharset=", at + 1)) {
            ++found;
        }
        return ok && found == charsets;
    }
};

// The index pass.
class Indexer {
  public:
    Indexer(TarStream& tar, const Limits& limits, std::vector<Member>& members, Rejection& rejection)
        : reader_(tar), limits_(limits), members_(members), rejection_(rejection) {}

    Pass run() {
        return reader_.released([this]() {
            Pass pass = walk();
            if (pass == Pass::kRejected && reader_.verdict() == tar_guard::Verdict::kOk) {
                // A member's rejection: the proof pass reads every header
                // before any member is checked, so a header the guard
                // refuses further on comes first.
                Pass rest = reader_.skip(rejected_data_);
                rest = rest == Pass::kDone ? proof::walk(reader_) : rest;
                if (rest == Pass::kInterrupted || rest == Pass::kNoMemory) {
                    return rest;
                }
            }
            if (reader_.verdict() != tar_guard::Verdict::kOk) {
                reject(texts::refusal(reader_.verdict()));
            }
            if (pass != Pass::kDone && pass != Pass::kRejected) {
                return pass;
            }
            const Pass drained = reader_.drain();
            if (drained != Pass::kDone) {
                return drained;
            }
            return pass == Pass::kDone && members_.empty() ? reject(texts::kNoMembers) : pass;
        });
    }

  private:
    Pass reject(const char* message, const std::string* name = nullptr) {
        rejection_ = Rejection{message, name != nullptr ? *name : std::string()};
        return Pass::kRejected;
    }

    Pass walk() {
        for (;;) {
            tar_guard::Header h;
            bool held = false;
            Pass pass = reader_.next(h, held);
            if (pass != Pass::kDone) {
                return pass;
            }
            if (!held || h.zero) {
                return end(h, held);
            }
            if (!h.plain) {
                return Pass::kDeclined;
            }
            pass = tar_guard::extension_type(h.type) ? extension(h) : member(h);
            if (pass != Pass::kDone) {
                return pass;
            }
        }
    }

    // The data ends without the end-of-archive blocks (or within a header),
    // or at a zero block: after a member, the reader's index ends there.
    Pass end(const tar_guard::Header& h, bool held) const {
        if (!held && !reader_.ended()) {
            return reader_.stream_failure();
        }
        return chain_.any() || h.at == 0 ? Pass::kDeclined : Pass::kDone;
    }

    // An extended header, in the chains the usual tools write: a global
    // header, then a PAX header, or a long link name and then a long name.
    Pass extension(const tar_guard::Header& h) {
        Chain& c = chain_;
        const std::uint8_t type = h.type;
        if (type == 'X' || h.size <= 0 || c.pax || (type == 'g' && c.any()) ||
            (type == 'x' && (c.long_name || c.has_link)) || (type == 'L' && c.long_name) ||
            (type == 'K' && (c.has_link || c.long_name))) {
            return Pass::kDeclined;
        }
        PaxRecords records{c, type == 'g'};
        const std::uint8_t* body = nullptr;
        const Pass pass = reader_.body(h, false, body, records);
        if (pass != Pass::kDone) {
            return pass;
        }
        if (body == nullptr) {
            return reader_.stream_failure();
        }
        if (type == 'L') {
            c.long_name = std::string(tar_guard::field_text(body, static_cast<std::size_t>(tar_guard::blocked(h.size))));
        } else if (type == 'K') {
            c.has_link = true;
        } else if (!records.taken(tar_guard::text_of(body, static_cast<std::size_t>(h.size)))) {
            return Pass::kDeclined;
        } else {
            c.pax = c.pax || type == 'x';
            c.global = c.global || type == 'g';
        }
        return Pass::kDone;
    }

    // A member's own header, which ends its chain: its checks, then its
    // data kept or passed over.
    Pass member(const tar_guard::Header& h) {
        Member m;
        if (!describe(h, m)) {
            return Pass::kDeclined;
        }
        m.data = reader_.stream().position();
        chain_ = Chain();
        if (m.kind != Kind::kFile && m.size != 0) {
            return Pass::kDeclined;  // the reader would take its data for headers
        }
        std::uint64_t data = static_cast<std::uint64_t>(tar_guard::blocked(m.size));
        Pass pass = check(m);
        if (pass != Pass::kDone) {
            rejected_data_ = data;
            return pass;
        }
        if (m.kind == Kind::kFile && m.size > 0 && keeping_) {
            pass = keep(m);
            if (pass != Pass::kDone) {
                return pass;
            }
            data -= m.kept ? static_cast<std::uint64_t>(m.size) : 0;
        }
        members_.push_back(std::move(m));
        return reader_.skip(data);
    }

    // The member's kind, name and size as the reader gives them, from its
    // header and its chain; false: the pass declines.
    bool describe(const tar_guard::Header& h, Member& m) const {
        const Chain& c = chain_;
        m.kind = h.type == '0' ? Kind::kFile : h.type == '5' ? Kind::kDirectory : Kind::kOther;
        if (h.type == 0) {
            // After an extended header, newer readers no longer take a
            // trailing slash for a directory.
            if (c.any()) {
                return false;
            }
            m.kind = !h.name.empty() && h.name.back() == '/' ? Kind::kDirectory : Kind::kFile;
        } else if (m.kind == Kind::kOther && (h.type < '1' || h.type > '6')) {
            return false;
        }
        if (c.long_name) {
            m.name = *c.long_name;
            if (m.kind == Kind::kDirectory && !m.name.empty() && m.name.back() == '/') {
                m.name.pop_back();
            }
        } else if (c.path) {
            m.name = *c.path;
            strip_slashes(m.name);
        } else {
            // The prefix field, "/", the name field; a directory's without its
            // trailing slashes (the same as when the name field's go first).
            m.name = h.prefix.empty() ? std::string(h.name) : std::string(h.prefix) + "/" + std::string(h.name);
            if (m.kind == Kind::kDirectory) {
                strip_slashes(m.name);
            }
        }
        m.size = c.size.value_or(h.size);
        return !c.has_link || m.kind == Kind::kOther;
    }

    // The member's data copied into it, while the data kept so far and its
    // own stay within kKeptBytes; past that, the data kept is let go and
    // none is kept any more (the writer reads the stream again).
    Pass keep(Member& m) {
        if (m.size > kKeptBytes - kept_) {
            keeping_ = false;
            for (Member& earlier : members_) {
                earlier.kept = false;
                std::string().swap(earlier.content);
            }
            return Pass::kDone;
        }
        kept_ += m.size;
        m.content.reserve(static_cast<std::size_t>(m.size));
        auto append = [&m](const std::uint8_t* data, std::size_t n) {
            m.content.append(reinterpret_cast<const char*>(data), n);
            return true;
        };
        m.kept = reader_.stream().take(static_cast<std::uint64_t>(m.size), append);
        return m.kept ? Pass::kDone : reader_.stream_failure();
    }

    // The member's checks, in order.
    Pass check(Member& m) {
        if (static_cast<std::int64_t>(members_.size()) >= limits_.members) {
            return reject(texts::kMemberLimit);
        }
        if (m.kind == Kind::kOther) {
            return reject(texts::kUnsupported, &m.name);
        }
        if (!split_parts(m)) {
            return reject(texts::kUnsafePath, &m.name);
        }
        if (m.parts.empty() && m.kind != Kind::kDirectory) {
            return reject(texts::kEmptyPath);
        }
        if (m.kind == Kind::kFile) {
            if (m.size < 0 || m.size > limits_.member) {
                return reject(texts::kMemberSize, &m.name);
            }
            if (m.size > limits_.expanded - expanded_) {
                return reject(texts::kExpandedSize);
            }
            expanded_ += m.size;
        }
        std::size_t length = m.parts.empty() ? 0 : m.parts.size() - 1;
        for (const auto& part : m.parts) {
            length += part.second;
        }
        if (longer_than_any_path(length)) {
            return reject(texts::kUnsafePath, &m.name);
        }
        return Pass::kDone;
    }

    // With the stream's window of 256 KiB, at most 1 MiB of member data is
    // held at any time.
    static constexpr std::int64_t kKeptBytes = std::int64_t{768} << 10;
    HeaderReader reader_;
    const Limits& limits_;
    std::vector<Member>& members_;
    Rejection& rejection_;
    Chain chain_;
    std::int64_t expanded_ = 0;
    std::int64_t kept_ = 0;
    bool keeping_ = true;
    std::uint64_t rejected_data_ = 0;  // the data of the member last rejected
};

}  // namespace native
}  // namespace
}  // namespace korvex
