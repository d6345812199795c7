// The header guard of the index passes: the bounds on what the tar
// reader would hold for each member's headers, and the PAX bodies it would
// parse.  The header-chain reader (tar_reader.hpp) hands it every
// header byte the reader would read during its index, by kind: a
// 512-byte header block, the body of an extended header (PAX `x`, `g`, `X`,
// GNU long name `L`, long link `K`), a GNU sparse extension block.  A
// member's chain of header blocks ends with its own header; a header block
// anywhere else starts the chain of the next member.
//
// Bounds: a chain may hold at most kMemberLimit bytes, the whole archive at
// most kArchiveLimit.  The charges are the memory an extraction keeps for
// what they charge, measured in both engines (bench/bench_bounds.py), so
// that an archive at the bound stays within 96 MiB: every header block read
// costs its 512 bytes; an extended header's body is charged with its header
// block, so a body over the bound is refused before it is inflated.
// Each PAX record costs kRecordCost on top of its bytes (a dictionary entry
// with two strings: about 100 to 125 bytes measured), and the global
// records in force are charged again to every member that follows, since
// the reader copies them into each one.  Toward the archive's bound, the
// declared bytes of an extended body count kTextWeight times more (about
// 1.5 bytes a byte measured for text, up to two for bytes that are not
// UTF-8, and a name's parts are kept besides).  Each part of a member's name
// (a non-empty piece between slashes other than ".") costs kPartCost as
// well: the extraction keeps every part as a string of its own and a node of
// its plan, about 90 bytes however short the part (measured).  The parts are
// counted in the header's name and prefix fields, in a GNU long name and in
// PAX path records, wherever they occur.  Each distinct leading sub-path
// of a name costs kSubPathCost and two bytes a byte toward the archive's
// bound (see sub_paths()).  So 10,000 members with PAX headers, paths of
// 255 bytes and 30 levels, pass (about 62 MiB charged).
//
// Time: a PAX parser that searches its body with a backtracking pattern
// (CPython before the fix of CVE-2024-6232, 3.10.13 among them) spends time
// quadratic in the length of every run of digits in a body.  The squares of
// those runs' lengths, summed over the archive, may reach kDigitWork: about
// 0.6 s of such a parser's time, while ordinary records (times, sizes, ids)
// cost a few hundred each.
//
// A PAX body must be a well-formed sequence of length-prefixed records
// ("%d %s=%s\n", the length counting the whole record), filling the declared
// size or ending where a record would start with a NUL, with nothing but NUL
// up to the end of its last block: no parser of the interpreter then has
// anything to search.  A body cut short by the end of the data is still
// parsed by the reader, up to the cut, before it fails at the missing header
// or (a strict parser) ends the archive there: it is held to the same rule up
// to the cut, the record the cut goes through as far as it reaches.  Past
// the last newline of such a body, a backtracking parser's search for the
// `hdrcharset` record runs to the end once for every "hdrcharset=" there;
// those searches count toward kDigitWork too (kTailWeight a byte, measured
// against the runs of digits).
//
// Plain C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvex {
namespace {
namespace tar_guard {

constexpr std::int64_t kBlock = 512;
constexpr std::int64_t kMemberLimit = std::int64_t{1} << 20;   // 1 MiB
constexpr std::int64_t kArchiveLimit = std::int64_t{72} << 20;  // 72 MiB
constexpr std::int64_t kRecordCost = 128;
constexpr std::int64_t kTextWeight = 4;
constexpr std::int64_t kPartCost = 96;
constexpr std::int64_t kDigitWork = std::int64_t{1} << 29;
constexpr std::int64_t kSubPathCost = 140;
constexpr std::int64_t kTailWeight = 4;
constexpr std::int64_t kUnbounded = INT64_MAX / 4;

enum class Verdict { kOk, kTooLarge, kMalformed };

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// tarfile's nts(): up to the first NUL.
inline std::string_view field_text(const std::uint8_t* field, std::size_t size) {
    const std::string_view text = text_of(field, size);
    return text.substr(0, text.find('\0'));
}

inline bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline bool is_base256(const std::uint8_t* field) { return field[0] == 0x80 || field[0] == 0xff; }

// Python's int(text, 8) on what tarfile's nti() hands it: the field up to
// its first NUL, ASCII, stripped of whitespace; an optional sign, an
// optional 0o prefix, octal digits with single underscores between them.
// False when int() would raise.
inline bool octal_field(const std::uint8_t* field, std::size_t size, std::int64_t& value) {
    if (is_base256(field)) {
        // The remaining bytes big-endian, negative for 0xff.
        std::int64_t n = 0;
        for (std::size_t i = 1; i < size; ++i) {
            if (n > (kUnbounded >> 8)) {
                n = kUnbounded;  // far past any bound; the exact value does not matter
                break;
            }
            n = (n << 8) | field[i];
        }
        value = field[0] == 0xff ? -1 : n;  // any negative value is refused alike
        return true;
    }
    std::string_view text = field_text(field, size);
    if (!ascii(text)) {
        return false;  // the decode fails
    }
    constexpr std::string_view kSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";  // what str.strip() strips of ASCII
    text.remove_prefix(std::min(text.find_first_not_of(kSpace), text.size()));
    text.remove_suffix(text.size() - (text.find_last_not_of(kSpace) + 1));
    if (text.empty()) {
        value = 0;  // int("0", 8)
        return true;
    }
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') {
        text.remove_prefix(1);
    }
    const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O');
    text.remove_prefix(prefixed ? 2 : 0);
    std::int64_t n = 0;
    bool digit_before = prefixed;  // "0o_7" is valid, "_7" is not
    bool any_digit = false;
    for (const char c : text) {
        if (c == '_') {
            if (!digit_before) {
                return false;
            }
            digit_before = false;
            continue;
        }
        if (c < '0' || c > '7') {
            return false;
        }
        digit_before = true;
        any_digit = true;
        n = n > (kUnbounded >> 3) ? kUnbounded : (n << 3) | (c - '0');
    }
    if (!any_digit || !digit_before) {
        return false;
    }
    value = negative ? -n : n;
    return true;
}

// Whether a numeric field is one that every version of the reader reads
// alike: octal digits between spaces, up to a NUL.
inline bool plain_field(const std::uint8_t* field, std::size_t size) {
    std::size_t i = 0;
    for (const bool digits : {false, true, false}) {
        while (i < size && (digits ? field[i] >= '0' && field[i] <= '7' : field[i] == ' ')) {
            ++i;
        }
    }
    return i == size || field[i] == 0;
}

// A PAX record's decimal value as the reader's int() takes it, when it is
// plain digits (and far from overflowing).
inline bool decimal(std::string_view text, std::int64_t& value) {
    value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9' || value > kUnbounded / 10) {
            return false;
        }
        value = value * 10 + (digit - '0');
    }
    return !text.empty();
}

// The checksum test of tarfile's frombuf: the stored value (nti of bytes
// 148..156) is the unsigned or the signed sum of the block with the
// checksum field counted as spaces.
inline bool checksum_ok(const std::uint8_t* block) {
    std::int64_t stored = 0;
    if (!octal_field(block + 148, 8, stored)) {
        return false;
    }
    std::int64_t unsigned_sum = 256;
    std::int64_t signed_sum = 256;
    for (int i = 0; i < kBlock; ++i) {
        if (i >= 148 && i < 156) {
            continue;
        }
        unsigned_sum += block[i];
        signed_sum += static_cast<std::int8_t>(block[i]);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

// One header block, read once for the guard and for the walk that reads it.
struct Header {
    std::uint64_t at = 0;     // where it starts in the tar stream
    bool zero = false;        // all NUL
    bool valid = false;       // one the reader takes: its checksum, and a size that int() reads
    bool plain = false;       // ... with numeric fields that every version reads alike
    bool posix = false;       // the POSIX magic
    bool extended = false;    // an old GNU sparse header that extension blocks follow
    std::uint8_t type = 0;
    std::int64_t size = 0;
    std::string_view name;    // the name field, up to its first NUL
    std::string_view prefix;  // the prefix field, up to its first NUL
};

inline Header decode(const std::uint8_t* block) {
    Header h;
    h.zero = std::all_of(block, block + kBlock, [](std::uint8_t c) { return c == 0; });
    h.valid = !h.zero && checksum_ok(block) && octal_field(block + 124, 12, h.size);
    h.type = block[156];
    h.name = field_text(block, 100);
    h.prefix = field_text(block + 345, 155);
    h.posix = std::memcmp(block + 257, "ustar\0", 6) == 0;
    h.extended = block[482] != 0;
    // The mode, ids, size, time, checksum and device numbers.  The ids and
    // the time may be base-256, as GNU tar and bsdtar write an id over
    // 2,097,151 or a time before 1970: the reader takes any such field, and
    // extraction reads none.
    static constexpr struct {
        int at;
        int size;
        bool base256;
    } kFields[] = {{100, 8, false}, {108, 8, true},  {116, 8, true},  {124, 12, false},
                   {136, 12, true}, {148, 8, false}, {329, 8, false}, {337, 8, false}};
    h.plain = h.valid;
    for (const auto& f : kFields) {
        const std::uint8_t* field = block + f.at;
        h.plain = h.plain && ((f.base256 && is_base256(field)) || plain_field(field, static_cast<std::size_t>(f.size)));
    }
    return h;
}

// Calls `visit(start, length)` for each part of `name`: the non-empty
// pieces between slashes other than ".".
template <typename Visit>
void for_each_part(std::string_view name, Visit&& visit) {
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::size_t length = slash - start;
        if (length > 1 || (length == 1 && name[start] != '.')) {
            visit(start, length);
        }
        start = slash + 1;
    }
}

inline std::int64_t name_parts(std::string_view name) {
    std::int64_t parts = 0;
    for_each_part(name, [&parts](std::size_t, std::size_t) { ++parts; });
    return parts;
}

// The header types whose body is read as a header: PAX `x`, `g` and `X`,
// GNU long name `L` and long link `K`.
inline bool extension_type(std::uint8_t type) {
    return type == 'x' || type == 'g' || type == 'X' || type == 'L' || type == 'K';
}

inline std::int64_t blocked(std::int64_t size) {
    return size < 0 ? kUnbounded : (size + kBlock - 1) / kBlock * kBlock;
}

// What a backtracking PAX parser spends on the runs of digits in `text`.
inline std::int64_t digit_work(std::string_view text) {
    std::int64_t work = 0;
    for (std::size_t i = 0, run = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++run;
            continue;
        }
        work += static_cast<std::int64_t>(run * run);  // a body is at most kMemberLimit bytes: no overflow
        run = 0;
    }
    return work;
}

// What a backtracking PAX parser spends on a body cut short at the end of
// `text`: its searches for "hdrcharset=" past the last newline.
inline std::int64_t tail_work(std::string_view text) {
    std::int64_t work = 0;
    std::size_t at = text.rfind('\n') + 1;  // npos + 1: 0, without a newline
    while ((at = text.find("hdrcharset=", at)) != std::string_view::npos) {
        work += kTailWeight * static_cast<std::int64_t>(text.size() - at);  // at most 2^40 in all
        ++at;
    }
    return work;
}

// What the guard charges for a PAX body: its records, the parts of the
// names in its path records, the last of those names, and what a
// backtracking parser spends on it (see above).
struct PaxCost {
    std::int64_t records = 0;
    std::int64_t parts = 0;
    std::int64_t work = 0;
    std::string_view path;
};

// The one parser of PAX bodies: counts the records of a body, handing each
// whole one to `visit` (its keyword, its value, and whether its length
// starts with "0"); false when the body is not well formed.  `data` holds
// `size` declared bytes followed by `padded - size` padding, of which the
// first `present` are there (fewer when the data ends within the body).
template <typename Visit>
bool pax_records(const std::uint8_t* data, std::int64_t size, std::int64_t padded, std::int64_t present,
                 PaxCost& cost, Visit&& visit) {
    const bool cut = present < size;                // the data ends before the declared bytes do
    const std::int64_t end = cut ? present : size;  // the declared bytes there are
    cost.work = digit_work(text_of(data, static_cast<std::size_t>(end)));
    std::int64_t pos = 0;
    while (pos < end && data[pos] != 0) {
        std::int64_t length = 0;
        std::int64_t i = pos;
        // Once the length passes the body's size the record is refused
        // anyway, so accumulation stops there and cannot overflow.
        while (i < end && data[i] >= '0' && data[i] <= '9' && i - pos < 20) {
            if (length <= size) {
                length = length * 10 + (data[i] - '0');
            }
            ++i;
        }
        if (i == end && cut) {
            pos = end;  // cut within the length
            break;
        }
        if (i == pos || i >= end || data[i] != ' ' || length < 5 || length > size - pos) {
            return false;
        }
        const std::uint8_t* keyword = data + i + 1;
        if (pos + length > end) {
            // Cut within the record: its keyword, as far as it reaches.
            if (keyword < data + end && *keyword == '=') {
                return false;
            }
            pos = end;
            break;
        }
        const std::int64_t last = pos + length - 1;  // the record's newline (so past the space)
        if (data[last] != '\n') {
            return false;
        }
        const std::string_view record = text_of(keyword, static_cast<std::size_t>(data + last - keyword));
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return false;
        }
        const std::string_view key = record.substr(0, equals);
        const std::string_view value = record.substr(equals + 1);
        if (key == "path" || key == "GNU.sparse.name") {
            cost.parts += name_parts(value);
            cost.path = value;
        }
        visit(key, value, data[pos] == '0');
        ++cost.records;
        pos += length;
    }
    const std::int64_t there = std::min(present, padded);
    if (std::any_of(data + pos, data + there, [](std::uint8_t c) { return c != 0; })) {
        return false;
    }
    if (there < padded) {
        cost.work += tail_work(text_of(data, static_cast<std::size_t>(there)));
    }
    return true;
}

class Guard {
  public:
    // A header block read at `pos`: it goes on the current member's chain
    // when it follows an extended header's body, else it starts a new one,
    // which the global records in force come with.
    Verdict header(std::int64_t pos, const Header& h) {
        if (pos != continue_at_) {
            chain_ = 0;
            name_replaced_ = false;
            if (charge(global_charge_, global_extra_) != Verdict::kOk) {
                return Verdict::kTooLarge;
            }
        }
        return charge(kBlock) == Verdict::kOk ? header_block(pos, h) : Verdict::kTooLarge;
    }

    // The body of the extended header `h`, the one last given to header():
    // `size` bytes of it at `data` (fewer than its padded size when the
    // stream ends), its PAX records handed to `visit`.
    template <typename Visit>
    Verdict body(std::int64_t pos, const Header& h, const std::uint8_t* data, std::int64_t size, Visit&& visit) {
        const std::uint8_t type = h.type;
        const std::int64_t padded = blocked(h.size);
        continue_at_ = pos + size;
        if (type == 'L') {
            name_replaced_ = true;
            const std::string_view name = field_text(data, static_cast<std::size_t>(std::min(h.size, size)));
            return charge(kPartCost * name_parts(name), sub_paths(name, {}));
        }
        if (type != 'x' && type != 'g' && type != 'X') {
            return Verdict::kOk;
        }
        PaxCost pax;
        if (!pax_records(data, h.size, padded, size, pax, visit)) {
            return Verdict::kMalformed;
        }
        const std::int64_t cost = pax.records * kRecordCost + pax.parts * kPartCost;
        if (charge(cost, type != 'g' ? sub_paths(pax.path, {}) : 0) != Verdict::kOk ||
            pax.work > kDigitWork - digit_work_) {
            return Verdict::kTooLarge;
        }
        digit_work_ += pax.work;
        name_replaced_ = name_replaced_ || (type != 'g' && pax.parts > 0);
        if (type == 'g') {
            global_charge_ += padded + cost;
            global_extra_ += kTextWeight * h.size;
        }
        return Verdict::kOk;
    }

    // An extension block of a GNU sparse member, on its chain.
    Verdict sparse_block() { return charge(kBlock); }

  private:
    // What the distinct leading sub-paths of a name cost that no name before
    // had: the name is `first` followed by "/" and `second` (either may be
    // empty), split as the extraction splits it (empty and "." pieces
    // dropped).  The reference engine keeps, for every distinct leading
    // sub-path, its text and its portable key: kSubPathCost and two bytes a
    // byte of its length (measured), so that a deep name costs the square of
    // its depth, while sub-paths shared by many members are charged once.
    std::int64_t sub_paths(std::string_view first, std::string_view second) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the joined parts
        std::int64_t length = 0;
        std::int64_t cost = 0;
        for (const std::string_view name : {first, second}) {
            for_each_part(name, [&](std::size_t start, std::size_t size) {
                if (length > 0) {
                    hash = (hash ^ '/') * 1099511628211ull;
                    ++length;
                }
                for (const char c : name.substr(start, size)) {
                    hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
                }
                length += static_cast<std::int64_t>(size);
                if (insert(hash ^ static_cast<std::uint64_t>(length))) {
                    cost += kSubPathCost + 2 * length;
                }
            });
        }
        return cost;
    }

    // Adds a sub-path's hash to the set of those met; false when it was there.
    bool insert(std::uint64_t hash) {
        hash |= 1;  // 0 marks an empty slot
        if ((seen_count_ + 1) * 4 > seen_.size() * 3) {
            std::vector<std::uint64_t> old(seen_.empty() ? 1024 : seen_.size() * 2, 0);
            old.swap(seen_);
            seen_count_ = 0;
            for (std::uint64_t h : old) {
                if (h != 0) {
                    insert(h);
                }
            }
        }
        const std::size_t mask = seen_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash * 0x9E3779B97F4A7C15ull) & mask;; i = (i + 1) & mask) {
            if (seen_[i] == hash) {
                return false;
            }
            if (seen_[i] == 0) {
                seen_[i] = hash;
                ++seen_count_;
                return true;
            }
        }
    }

    // `n` bytes to the chain, `n` + `extra` to the archive.
    Verdict charge(std::int64_t n, std::int64_t extra = 0) {
        if (n > kMemberLimit - chain_ || n > kArchiveLimit - total_ || extra > kArchiveLimit - total_ - n) {
            return Verdict::kTooLarge;
        }
        chain_ += n;
        total_ += n + extra;
        return Verdict::kOk;
    }

    Verdict header_block(std::int64_t pos, const Header& h) {
        continue_at_ = -1;
        if (!h.valid) {
            return Verdict::kOk;  // not a header the reader accepts: it ends or fails there
        }
        if (extension_type(h.type)) {
            const std::int64_t padded = blocked(h.size);
            continue_at_ = h.size < 0 ? -1 : pos + kBlock + padded;
            return charge(padded, h.size < 0 ? kUnbounded : kTextWeight * h.size);
        }
        // The member's own header, which ends its chain: its name's parts
        // (the prefix field holds other data in a GNU header: counting it
        // too overcounts by a part or two), unless a long name or a PAX path
        // of its chain replaces the name (those parts were counted there).
        // Its sub-paths are those of the name as the reader joins it: a
        // POSIX header's prefix field, "/", its name field.
        if (name_replaced_) {
            return Verdict::kOk;
        }
        const std::string_view prefix = h.posix ? h.prefix : std::string_view();
        return charge(kPartCost * (name_parts(h.name) + name_parts(h.prefix)), sub_paths(prefix, h.name));
    }

    std::int64_t chain_ = 0;  // the current member's chain
    std::int64_t total_ = 0;  // every chain so far
    std::int64_t digit_work_ = 0;  // squares of the PAX bodies' digit runs so far
    std::int64_t global_charge_ = 0;  // what the global records in force cost each chain
    std::int64_t global_extra_ = 0;   // ... and the archive besides
    std::int64_t continue_at_ = -1;  // where the current chain goes on, if it does
    bool name_replaced_ = false;  // the current chain's long name or PAX path replaces its header's name
    std::vector<std::uint64_t> seen_;  // hashes of the leading sub-paths met (open addressing)
    std::size_t seen_count_ = 0;
};

}  // namespace tar_guard
}  // namespace
}  // namespace korvex
