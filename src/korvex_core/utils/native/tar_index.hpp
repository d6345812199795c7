// The native engine's index pass (and the proof pass's walk, see follow()):
// every tar header of the inflated stream,
// read as the interpreter's tarfile reads the ones this pass takes (ustar,
// GNU long names, PAX `x` records of the usual keywords, a global `g`
// header holding only a comment), with the header bounds of tar_guard.hpp
// and the member checks and limits in their order.  Every other header or
// field, and any gzip fault anywhere in the stream, makes it decline.
// Plain C++, no Python, but for index_pass(), which runs a pass with the
// interpreter lock released.
#pragma once

#include "korvex_native.hpp"
#include "../common.hpp"
#include "gzip_reader.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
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

enum class Pass { kDone, kRejected, kDeclined, kNoMemory, kReadError, kInterrupted };

// A tarfile numeric field that every version reads alike: octal digits,
// optionally padded with spaces or ended by a NUL or space.
inline bool plain_octal(const std::uint8_t* field, std::size_t size, std::int64_t& value) {
    std::size_t i = 0;
    while (i < size && field[i] == ' ') {
        ++i;
    }
    std::int64_t n = 0;
    std::size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        n = n * 8 + (field[i] - '0');
    }
    for (; i < size && field[i] != 0; ++i) {
        if (field[i] != ' ') {
            return false;
        }
    }
    value = n;
    return digits <= 21;
}

// tarfile's nts(): up to the first NUL.
inline std::string text_field(const std::uint8_t* field, std::size_t size) {
    const void* nul = std::memchr(field, 0, size);
    return std::string(reinterpret_cast<const char*>(field),
                       nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : size);
}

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
    std::size_t start = 0;
    for (std::size_t i = 0; i <= n.size(); ++i) {
        if (i < n.size() && n[i] != '/') {
            continue;
        }
        const std::size_t length = i - start;
        if (length > 0 && !(length == 1 && n[start] == '.')) {
            m.parts.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length));
        }
        start = i + 1;
    }
    for (const auto& part : m.parts) {
        if (part.second == 2 && n.compare(part.first, 2, "..") == 0) {
            return false;
        }
    }
    return m.parts.empty() || n.find(':', m.parts[0].first) >= m.parts[0].first + m.parts[0].second;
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
    for (const char* k : kIgnored) {
        if (key == k) {
            return true;
        }
    }
    return key.compare(0, 13, "SCHILY.xattr.") == 0 || key.compare(0, 17, "LIBARCHIVE.xattr.") == 0;
}

// One PAX record list (well formed: the guard has seen it).  `global`: a
// `g` header, which may hold only a comment.  What is not UTF-8 in the
// others is decoded with the reader's error handler, the standard one's
// surrogateescape (the captured world holds it), which never fails.
inline bool pax_records(const std::uint8_t* body, std::int64_t size, bool global, std::string& path, bool& has_path,
                        std::int64_t& pax_size, bool& has_size) {
    std::int64_t pos = 0;
    std::int64_t charsets = 0;
    std::string_view key;
    std::string_view value;
    while (pos < size && body[pos] != '0' && tar_guard::next_record(body, size, pos, key, value)) {
        if (global) {
            if (key != "comment") {
                return false;
            }
            continue;
        }
        if (key == "path") {
            path = std::string(value);
            has_path = true;
        } else if (key == "size") {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            pax_size = std::stoll(std::string(value));
            has_size = true;
        } else if (key == "hdrcharset") {
            if (value != "BINARY" && value != "ISO-IR 10646 2000 UTF-8") {
                return false;
            }
            ++charsets;
        } else if (!ignored_keyword(key)) {
            return false;
        }
    }
    if (pos < size && body[pos] == '0') {
        return false;
    }
    // Older readers find the charset by searching the whole body.
    std::int64_t found = 0;
    const char* text = reinterpret_cast<const char*>(body);
    for (std::int64_t at = 0; at + 11 <= size; ++at) {
        found += std::memcmp(text + at, "hdrcharset=", 11) == 0;
    }
    return found == charsets;
}

// A PAX body's records that decide the proof pass's walk: a size, and
// whether it speaks of GNU sparse maps.  False when a size record is not
// plain digits (the walk then stops: the reader's int() takes more forms
// than it models).
inline bool pax_fields(const std::uint8_t* data, std::int64_t size, bool& has_size, std::int64_t& value,
                       bool& sparse) {
    std::int64_t pos = 0;
    std::string_view key;
    std::string_view text;
    while (tar_guard::next_record(data, size, pos, key, text)) {
        if (key.compare(0, 11, "GNU.sparse.") == 0) {
            sparse = true;
        } else if (key == "size") {
            has_size = true;
            value = 0;
            if (text.empty()) {
                return false;
            }
            for (const char digit : text) {
                if (digit < '0' || digit > '9' || value > (tar_guard::kUnbounded / 10)) {
                    return false;
                }
                value = value * 10 + (digit - '0');
            }
        }
    }
    return true;
}

// The index pass, and the proof pass's walk (`lenient`), which follows the
// reader wherever its index goes and indexes nothing.  `checkpoint` is
// called now and then (between stretches of inflating) and returns false
// when the pass must stop (a signal).
class Indexer {
  public:
    Indexer(TarStream& tar, const Limits& limits, std::vector<Member>& members, Rejection& rejection,
            bool lenient = false)
        : tar_(tar), limits_(limits), members_(members), rejection_(rejection), lenient_(lenient) {}

    Pass run(const std::function<bool()>& checkpoint) {
        checkpoint_ = &checkpoint;
        Pass pass = lenient_ ? follow() : walk();
        if (pass == Pass::kRejected && !lenient_ && verdict_ == tar_guard::Verdict::kOk) {
            pass = after_rejection();
        }
        // After a refused header the proof pass inflates no more.
        if (pass != Pass::kDone && (pass != Pass::kRejected || lenient_)) {
            return pass;
        }
        // Whatever the tar holds, the whole gzip stream must be sound.
        bool stopped = false;
        if (!tar_.drain(kCheckEvery, checkpoint, stopped)) {
            return stopped ? Pass::kInterrupted : stream_failure();
        }
        if (pass == Pass::kDone && members_.empty() && !lenient_) {
            rejection_.message = texts::kNoMembers;
            return Pass::kRejected;
        }
        return pass;
    }

    // The guard's refusal, after kRejected from the guard.
    tar_guard::Verdict verdict() const { return verdict_; }

  private:
    // After a member's rejection, the rest of the headers as the proof pass
    // walks them: that pass reads every header before any member is
    // checked, so a header the guard refuses further on comes first.
    Pass after_rejection() {
        const Rejection member = rejection_;
        Pass rest = skip(rejected_data_);
        if (rest == Pass::kDone) {
            rest = follow();
        }
        if (rest == Pass::kInterrupted || rest == Pass::kNoMemory) {
            return rest;
        }
        if (rest != Pass::kRejected) {
            rejection_ = member;
        }
        return Pass::kRejected;
    }

    Pass stream_failure() const {
        switch (tar_.status()) {
            case GzipReader::Status::kNoMemory:
                return Pass::kNoMemory;
            case GzipReader::Status::kReadError:
                return Pass::kReadError;
            default:
                return Pass::kDeclined;
        }
    }

    Pass reject(const char* message, const std::string* name = nullptr) {
        rejection_.message = message;
        rejection_.name = name != nullptr ? *name : std::string();
        return Pass::kRejected;
    }

    Pass guard(tar_guard::Verdict verdict) {
        verdict_ = verdict;
        return reject(texts::refusal(verdict));
    }

    // One read of the tar reader, through the guard: a header block, or
    // the body of the extended header before it.  kDone: `n` bytes held,
    // or (`held` false) the stream ended first; with `partial` the guard
    // still judges the part of a body there is, as the reader reads it.
    Pass read(std::size_t n, bool body, bool& held, bool partial = false) {
        const std::int64_t at = static_cast<std::int64_t>(tar_.position());
        held = tar_.need(n);
        if (!held && !(body && partial)) {
            return Pass::kDone;
        }
        const std::int64_t got = static_cast<std::int64_t>(held ? n : std::min(n, tar_.held()));
        const tar_guard::Verdict judged = body ? guard_.body(at, tar_.data(), got) : guard_.header(at, tar_.data());
        return judged == tar_guard::Verdict::kOk ? Pass::kDone : guard(judged);
    }

    bool tick() {
        if (tar_.inflated() < next_check_) {
            return true;
        }
        next_check_ = tar_.inflated() + kCheckEvery;
        return (*checkpoint_)();
    }

    // Passes over `n` bytes, looking at signals between stretches.
    Pass skip(std::uint64_t n) {
        while (n > 0) {
            if (!tick()) {
                return Pass::kInterrupted;
            }
            const std::uint64_t step = n < kCheckEvery ? n : kCheckEvery;
            if (!tar_.skip(step)) {
                return tar_.status() == GzipReader::Status::kEnd ? Pass::kDeclined : stream_failure();
            }
            n -= step;
        }
        return Pass::kDone;
    }

    // The proof pass's walk: the headers as the reader's index walks them,
    // every header byte through the guard, up to where that index ends.
    Pass follow() {
        bool local = false;        // the member's chain has its own PAX header
        bool local_size = false;   // ... with a size record
        bool global_size = false;  // the global records in force hold a size
        std::int64_t local_value = 0;
        std::int64_t global_value = 0;
        for (;;) {
            bool held = false;
            Pass pass = tick() ? read(512, false, held) : Pass::kInterrupted;
            if (pass != Pass::kDone || !held) {
                return pass;
            }
            const std::uint8_t* block = tar_.data();
            bool zero = true;
            for (int i = 0; i < 512 && zero; ++i) {
                zero = block[i] == 0;
            }
            std::int64_t size = 0;
            if (zero || !tar_guard::checksum_ok(block) || !tar_guard::octal_field(block + 124, 12, size) || size < 0) {
                return Pass::kDone;
            }
            std::uint8_t type = block[156];
            const std::uint8_t* name_end = static_cast<const std::uint8_t*>(std::memchr(block, 0, 100));
            const std::int64_t name_size = name_end ? name_end - block : 100;
            if (type == 0 && name_size > 0 && block[name_size - 1] == '/') {
                type = '5';  // an old-style directory: a regular file whose name ends with "/"
            }
            bool extended = block[482] != 0;
            tar_.consume(512);
            if (tar_guard::extension_type(type)) {
                const std::size_t padded = static_cast<std::size_t>(tar_guard::blocked(size));
                pass = read(padded, true, held, true);
                if (pass != Pass::kDone || !held) {
                    return pass;
                }
                if (type == 'g' || type == 'x' || type == 'X') {
                    bool has_size = false;
                    std::int64_t value = 0;
                    bool sparse_map = false;
                    if (!pax_fields(tar_.data(), size, has_size, value, sparse_map) || sparse_map) {
                        return Pass::kDone;  // not modelled: the walk ends here
                    }
                    if (type == 'g') {
                        global_size = global_size || has_size;
                        global_value = has_size ? value : global_value;
                    } else {
                        local = true;
                        local_size = local_size || has_size;
                        local_value = has_size ? value : local_value;
                    }
                }
                tar_.consume(padded);
                continue;
            }
            // A GNU sparse member's extension blocks.
            while (type == 'S' && extended) {
                if (!tar_.need(512)) {
                    return Pass::kDone;
                }
                if (guard_.sparse_block() != tar_guard::Verdict::kOk) {
                    return guard(tar_guard::Verdict::kTooLarge);
                }
                extended = tar_.data()[504] != 0;
                tar_.consume(512);
            }
            if (type != 'S' && local && (local_size || global_size)) {
                size = local_size ? local_value : global_value;
            }
            local = local_size = false;
            // The reader skips the data of regular files, sparse members and
            // unknown types.
            static const char kKnown[] = "0\0" "1234567LK";
            if (type == 0 || type == '0' || type == '7' || type == 'S' ||
                std::memchr(kKnown, type, sizeof kKnown - 1) == nullptr) {
                pass = skip(static_cast<std::uint64_t>(tar_guard::blocked(size)));
                if (pass != Pass::kDone) {
                    return pass == Pass::kInterrupted ? pass : Pass::kDone;
                }
            }
        }
    }

    Pass walk() {
        std::string long_name;
        std::string pax_path;
        bool has_long = false;
        bool has_link = false;
        bool has_path = false;
        bool has_pax = false;
        bool has_global = false;
        std::int64_t pax_size = 0;
        bool has_size = false;
        std::int64_t expanded = 0;
        std::int64_t kept = 0;
        for (;;) {
            if (!tick()) {
                return Pass::kInterrupted;
            }
            bool held = false;
            Pass pass = read(512, false, held);
            if (pass != Pass::kDone) {
                return pass;
            }
            const bool chain = has_long || has_link || has_pax || has_global;
            if (!held) {
                // The data ends without the end-of-archive blocks (or within
                // a header): after a member, the reader's index ends there.
                if (tar_.status() != GzipReader::Status::kEnd) {
                    return stream_failure();
                }
                return chain || tar_.position() == 0 ? Pass::kDeclined : Pass::kDone;
            }
            const std::uint8_t* block = tar_.data();
            bool zero = true;
            for (int i = 0; i < 512 && zero; ++i) {
                zero = block[i] == 0;
            }
            if (zero) {
                return chain || tar_.position() == 0 ? Pass::kDeclined : Pass::kDone;
            }
            std::int64_t size = 0;
            std::int64_t ignored = 0;
            if (!tar_guard::checksum_ok(block) || !plain_octal(block + 124, 12, size)) {
                return Pass::kDeclined;
            }
            for (const auto& field : {std::pair<int, int>{100, 8}, {108, 8}, {116, 8}, {136, 12}, {148, 8},
                                      {329, 8}, {337, 8}}) {
                // The ids and the time in base-256, as GNU tar and bsdtar write an id over 2,097,151
                // or a time before 1970: the reader takes any such field, and extraction reads none.
                const bool base256 = (field.first == 108 || field.first == 116 || field.first == 136) &&
                                     (block[field.first] == 0x80 || block[field.first] == 0xff);
                if (!base256 && !plain_octal(block + field.first, static_cast<std::size_t>(field.second), ignored)) {
                    return Pass::kDeclined;
                }
            }
            const std::uint8_t type = block[156];
            std::string own_name = text_field(block, 100);
            const std::string prefix = text_field(block + 345, 155);
            tar_.consume(512);
            if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
                // The chains the usual tools write: a global header, then a
                // PAX header, or a long link name and then a long name.
                if (size <= 0 || has_pax || (type == 'g' && (has_global || has_long || has_link)) ||
                    (type == 'x' && (has_long || has_link)) || (type == 'L' && has_long) ||
                    (type == 'K' && (has_link || has_long))) {
                    return Pass::kDeclined;
                }
                const std::size_t padded = static_cast<std::size_t>((size + 511) / 512 * 512);
                pass = read(padded, true, held);
                if (pass != Pass::kDone) {
                    return pass;
                }
                if (!held) {
                    return stream_failure();
                }
                const std::uint8_t* body = tar_.data();
                if (type == 'L') {
                    long_name = text_field(body, padded);
                    has_long = true;
                } else if (type == 'K') {
                    has_link = true;
                } else if (!pax_records(body, size, type == 'g', pax_path, has_path, pax_size, has_size)) {
                    return Pass::kDeclined;
                } else {
                    has_pax = has_pax || type == 'x';
                    has_global = has_global || type == 'g';
                }
                tar_.consume(padded);
                continue;
            }
            Member m;
            m.kind = type == '0' ? Kind::kFile : type == '5' ? Kind::kDirectory : Kind::kOther;
            if (type == 0) {
                // After an extended header, newer readers no longer take a
                // trailing slash for a directory.
                if (has_long || has_link || has_pax || has_global) {
                    return Pass::kDeclined;
                }
                m.kind = !own_name.empty() && own_name.back() == '/' ? Kind::kDirectory : Kind::kFile;
            } else if (m.kind == Kind::kOther && (type < '1' || type > '6' || type == '5')) {
                return Pass::kDeclined;
            }
            if (has_long) {
                m.name = long_name;
                if (m.kind == Kind::kDirectory && !m.name.empty() && m.name.back() == '/') {
                    m.name.pop_back();
                }
            } else if (has_path) {
                m.name = pax_path;
                strip_slashes(m.name);
            } else {
                m.name = std::move(own_name);
                if (m.kind == Kind::kDirectory) {
                    strip_slashes(m.name);
                }
                if (!prefix.empty()) {
                    m.name = prefix + "/" + m.name;
                }
                if (m.kind == Kind::kDirectory) {
                    strip_slashes(m.name);
                }
            }
            if (has_link && m.kind != Kind::kOther) {
                return Pass::kDeclined;
            }
            m.size = has_size ? pax_size : size;
            m.data = tar_.position();
            has_long = has_link = has_path = has_pax = has_global = has_size = false;
            if (m.kind != Kind::kFile && m.size != 0) {
                return Pass::kDeclined;  // the reader would take its data for headers
            }
            pass = check(m, expanded);
            if (pass != Pass::kDone) {
                rejected_data_ = m.kind == Kind::kFile ? static_cast<std::uint64_t>(tar_guard::blocked(m.size)) : 0;
                return pass;
            }
            std::uint64_t data = static_cast<std::uint64_t>((m.size + 511) / 512 * 512);
            if (m.kind == Kind::kFile && m.size > 0 && keeping_) {
                pass = keep(m, kept);
                if (pass != Pass::kDone) {
                    return pass;
                }
                data -= m.kept ? static_cast<std::uint64_t>(m.size) : 0;
            }
            members_.push_back(std::move(m));
            pass = skip(data);
            if (pass != Pass::kDone) {
                return pass;
            }
        }
    }

    // The member's data copied into it, while the data kept so far and its
    // own stay within kKeptBytes; past that, the data kept is let go and
    // none is kept any more (the writer reads the stream again).
    Pass keep(Member& m, std::int64_t& kept) {
        if (m.size > kKeptBytes - kept) {
            keeping_ = false;
            for (Member& earlier : members_) {
                earlier.kept = false;
                std::string().swap(earlier.content);
            }
            return Pass::kDone;
        }
        kept += m.size;
        m.content.reserve(static_cast<std::size_t>(m.size));
        std::size_t left = static_cast<std::size_t>(m.size);
        while (left > 0) {
            if (tar_.held() == 0 && !tar_.need(1)) {
                return tar_.status() == GzipReader::Status::kEnd ? Pass::kDeclined : stream_failure();
            }
            const std::size_t step = tar_.held() < left ? tar_.held() : left;
            m.content.append(reinterpret_cast<const char*>(tar_.data()), step);
            tar_.consume(step);
            left -= step;
        }
        m.kept = true;
        return Pass::kDone;
    }

    // The member's checks, in order.
    Pass check(Member& m, std::int64_t& expanded) {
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
            if (m.size > limits_.expanded - expanded) {
                return reject(texts::kExpandedSize);
            }
            expanded += m.size;
        }
        std::size_t length = m.parts.empty() ? 0 : m.parts.size() - 1;
        for (const auto& part : m.parts) {
            length += part.second;
        }
        if (length >= PATH_MAX) {
            return reject(texts::kUnsafePath, &m.name);
        }
        return Pass::kDone;
    }

    static constexpr std::uint64_t kCheckEvery = 8u << 20;
    // With the stream's window of 256 KiB, at most 1 MiB of member data is
    // held at any time.
    static constexpr std::int64_t kKeptBytes = std::int64_t{768} << 10;
    TarStream& tar_;
    const Limits& limits_;
    std::vector<Member>& members_;
    Rejection& rejection_;
    tar_guard::Guard guard_;
    tar_guard::Verdict verdict_ = tar_guard::Verdict::kOk;
    const std::function<bool()>* checkpoint_ = nullptr;
    std::uint64_t next_check_ = kCheckEvery;
    const bool lenient_;
    bool keeping_ = true;
    std::uint64_t rejected_data_ = 0;  // the data of the member last rejected
};

// A pass run with the interpreter lock released, looking at signals now and
// then; a failed allocation in it is kNoMemory.
inline Pass index_pass(Indexer& indexer) {
    PyThreadState* thread = PyEval_SaveThread();
    Pass pass = Pass::kNoMemory;
    try {
        pass = indexer.run([&thread]() {
            PyEval_RestoreThread(thread);
            const bool go_on = PyErr_CheckSignals() == 0;
            thread = PyEval_SaveThread();
            return go_on;
        });
    } catch (const std::bad_alloc&) {
        pass = Pass::kNoMemory;
    }
    PyEval_RestoreThread(thread);
    return pass;
}

}  // namespace native
}  // namespace
}  // namespace korvex
