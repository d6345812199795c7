// The decompressed bytes of a gzip stream, produced natively: gzip framing
// (any number of members, the optional header fields, CRC-32 and length of
// each member, zero padding between and after members) over inflater.hpp.
//
// It reports an anomaly instead of an error: real damage (a bad magic or
// method, a wrong CRC or length, bad deflate data, data cut short, other
// bytes where a member should start) stops production where it was found,
// for the proof pass (proof.hpp) to report.  Headers are read leniently:
// reserved flag bits are ignored and a header CRC is skipped, unchecked;
// whatever the interpreter's own reader makes of those is left to it.
// Plain C++, no Python; nothing here may be used with the GIL held but what
// is noted.
#pragma once

#include "inflater.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace korvex {
namespace {
namespace gzip_core {

constexpr std::size_t kInputBytes = std::size_t{256} * 1024;  // file input is read in blocks of this size
constexpr std::size_t kStep = std::size_t{256} * 1024;        // output produced per inflate call, at most

enum class Produced { kMore, kEnd, kAnomaly, kNoMemory };

// The compressed input: the bytes of an object held by the caller, or a file
// descriptor read with pread.
class Input {
  public:
    void use_memory(const std::uint8_t* data, std::size_t size) {
        memory_ = data;
        memory_size_ = size;
    }
    bool use_file(int fd) {
        fd_ = fd;
        buffer_.reset(new (std::nothrow) std::uint8_t[kInputBytes]);
        return bool(buffer_);
    }

    // Back to the start of the input.
    void rewind() {
        offset_ = 0;
        begin_ = end_ = 0;
        file_end_ = false;
        file_error_ = false;
    }

    // The unread bytes available now (at least `want` unless the input ends
    // first or the file's block is full).
    const std::uint8_t* peek(std::size_t want, std::size_t& available) {
        if (memory_ != nullptr) {
            available = memory_size_ - offset_;
            return memory_ + offset_;
        }
        if (end_ - begin_ < want && !file_end_ && (begin_ > kHistory || end_ < kInputBytes)) {
            fill();
        }
        available = end_ - begin_;
        return buffer_.get() + begin_;
    }

    // Takes `n` bytes, or gives back -n (at most kHistory) taken before.
    void consume(std::int64_t n) {
        offset_ += n;
        if (memory_ == nullptr) {
            begin_ += n;
        }
    }

    // True once nothing more can come (after peek() gave all there is).
    bool at_end() const { return memory_ != nullptr || file_end_; }
    bool failed() const { return file_error_; }

  private:
    void fill() {
        // The last kHistory bytes taken stay, so that they can be given back.
        const std::size_t from = begin_ > kHistory ? begin_ - kHistory : 0;
        if (from > 0) {
            std::memmove(buffer_.get(), buffer_.get() + from, end_ - from);
            end_ -= from;
            begin_ -= from;
        }
        while (end_ < kInputBytes) {
            const off_t at = static_cast<off_t>(offset_ + (end_ - begin_));
            const ssize_t got = pread(fd_, buffer_.get() + end_, kInputBytes - end_, at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                file_end_ = true;
                file_error_ = got < 0;
                return;
            }
            end_ += static_cast<std::size_t>(got);
            return;
        }
    }

    static constexpr std::size_t kHistory = 16;
    const std::uint8_t* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;  // of the first unread byte
    bool file_end_ = false;
    bool file_error_ = false;
};

// What an anomaly at a member's end was, when it is one the caller can
// report itself: the interpreter's reader raises it at the first call that
// needs a byte past the member's data, whatever was read before.
enum class Fault {
    kOther,       // anything else: the interpreter's reader must decide
    kCrc,         // the stored CRC-32 (stored_crc) is not the data's (crc)
    kLength,      // the stored length is not the data's
    kCutTrailer,  // the input ends inside the trailer
    kCut,         // the input ends inside a member's header
    kBadMagic,    // other bytes where a member should start (magic())
    kBadMethod,   // a compression method other than deflate
};
constexpr int kFaults = 7;

class Decoder {
  public:
    Input& input() { return input_; }

    Fault fault() const { return fault_; }
    std::uint32_t stored_crc() const { return stored_crc_; }
    std::uint32_t crc() const { return crc_; }
    const std::uint8_t* magic() const { return magic_; }
    std::size_t magic_size() const { return magic_size_; }

    // Back to the start of the compressed input.
    void rewind() {
        input_.rewind();
        phase_ = Phase::kHeader;
        fault_ = Fault::kOther;
    }

    // When set, bytes after a member's trailer (and zero padding) that do not
    // start another member end the stream instead of being an anomaly.
    void set_trailing_ignored(bool ignored) { trailing_ignored_ = ignored; }

    // Produces up to `room` (> 0) bytes at `out`; `produced` tells how many.
    Produced produce(std::uint8_t* out, std::size_t room, std::size_t& produced) {
        produced = 0;
        for (;;) {
            switch (phase_) {
                case Phase::kHeader: {
                    const Step step = header();
                    if (step != Step::kDone) {
                        return step == Step::kEnd ? Produced::kEnd : failure(step);
                    }
                    break;
                }
                case Phase::kData: {
                    const Step step = data(out, room, produced);
                    if (step == Step::kDone) {
                        break;  // the member's data ended: its trailer
                    }
                    if (step == Step::kMore) {
                        return Produced::kMore;
                    }
                    return failure(step);
                }
                case Phase::kTrailer: {
                    const Step step = trailer();
                    if (step != Step::kDone) {
                        return step == Step::kEnd ? Produced::kEnd : failure(step);
                    }
                    if (produced > 0) {
                        return Produced::kMore;
                    }
                    break;
                }
                case Phase::kEnd:
                    return Produced::kEnd;
                case Phase::kAnomaly:
                    return Produced::kAnomaly;
            }
        }
    }

  private:
    enum class Phase { kHeader, kData, kTrailer, kEnd, kAnomaly };
    enum class Step { kDone, kMore, kEnd, kAnomaly, kNoMemory };

    Produced failure(Step step) {
        if (step == Step::kNoMemory) {
            return Produced::kNoMemory;
        }
        phase_ = Phase::kAnomaly;
        return Produced::kAnomaly;
    }

    // A member's header; kEnd when the input ends where one would start.
    Step header() {
        std::size_t want = 10;
        for (;;) {
            std::size_t available = 0;
            const std::uint8_t* p = input_.peek(want, available);
            if (available == 0 && input_.at_end()) {
                if (input_.failed()) {
                    fault_ = Fault::kOther;
                    return Step::kAnomaly;
                }
                phase_ = Phase::kEnd;
                return Step::kEnd;
            }
            std::size_t size = 0;
            const bool at_end = input_.at_end() && !input_.failed();
            const Header parsed = parse_header(p, available, at_end, size);
            switch (parsed) {
                case Header::kOk:
                    input_.consume(static_cast<std::int64_t>(size));
                    if (!inflater_.reset()) {
                        return Step::kNoMemory;
                    }
                    crc_ = 0;
                    length_ = 0;
                    phase_ = Phase::kData;
                    return Step::kDone;
                case Header::kBadMagic:
                    magic_size_ = available < 2 ? available : 2;
                    std::memcpy(magic_, p, magic_size_);
                    fault_ = Fault::kBadMagic;
                    return Step::kAnomaly;
                case Header::kBadMethod:
                    fault_ = Fault::kBadMethod;
                    return Step::kAnomaly;
                case Header::kMore:
                    break;
            }
            if (input_.at_end() || available + 64 >= kInputBytes) {
                // Cut short (the interpreter's reader runs out of input), or
                // too long to hold here.
                fault_ = at_end ? Fault::kCut : Fault::kOther;
                return Step::kAnomaly;
            }
            want = available + 1;
        }
    }

    enum class Header { kOk, kMore, kBadMagic, kBadMethod };

    // A member's header of `size` bytes at `p`, checked in the order the
    // interpreter's reader reads it: two bytes of magic, eight more, the
    // method, then the optional fields.
    Header parse_header(const std::uint8_t* p, std::size_t n, bool at_end, std::size_t& size) const {
        if (n < 2) {
            return at_end ? Header::kBadMagic : Header::kMore;
        }
        if (p[0] != 0x1f || p[1] != 0x8b) {
            return Header::kBadMagic;
        }
        if (n < 10) {
            return Header::kMore;
        }
        if (p[2] != 8) {
            return Header::kBadMethod;
        }
        const std::uint8_t flags = p[3];
        std::size_t at = 10;
        if (flags & 4) {  // FEXTRA
            if (n < at + 2) {
                return Header::kMore;
            }
            at += 2 + (p[at] | (std::size_t{p[at + 1]} << 8));
            if (n < at) {
                return Header::kMore;
            }
        }
        for (const int flag : {8, 16}) {  // FNAME, FCOMMENT
            if (flags & flag) {
                const void* nul = std::memchr(p + at, 0, n - at);
                if (nul == nullptr) {
                    return Header::kMore;
                }
                at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) + 1;
            }
        }
        if (flags & 2) {  // FHCRC: skipped
            if (n < at + 2) {
                return Header::kMore;
            }
            at += 2;
        }
        size = at;
        return Header::kOk;
    }

    Step data(std::uint8_t* out, std::size_t room, std::size_t& produced) {
        for (;;) {
            std::size_t available = 0;
            const std::uint8_t* p = input_.peek(1, available);
            if (available == 0 && input_.at_end()) {
                // Cut short inside the deflate data: zlib may still find an
                // error in the bits it has, where ISA-L waits for more.
                fault_ = Fault::kOther;
                return Step::kAnomaly;
            }
            std::int64_t consumed = 0;
            std::size_t made = 0;
            const inflate::Status status =
                inflater_.run(p, available, out + produced, room - produced, consumed, made);
            input_.consume(consumed);
            crc_ = inflate::crc32(crc_, out + produced, made);
            length_ += made;
            produced += made;
            switch (status) {
                case inflate::Status::kEnd:
                    phase_ = Phase::kTrailer;
                    return Step::kDone;
                case inflate::Status::kError:
                    fault_ = Fault::kOther;
                    return Step::kAnomaly;
                case inflate::Status::kNoMemory:
                    return Step::kNoMemory;
                case inflate::Status::kOk:
                    break;
            }
            if (produced == room) {
                return Step::kMore;
            }
            if (consumed == 0 && made == 0) {
                std::size_t left = 0;
                input_.peek(available + 1, left);
                if (left <= available) {
                    fault_ = Fault::kOther;  // no progress and nothing more to come, as above
                    return Step::kAnomaly;
                }
            }
        }
    }

    // The trailer, then zero padding, then either the end or a new member.
    Step trailer() {
        std::size_t available = 0;
        const std::uint8_t* p = input_.peek(8, available);
        if (available < 8) {
            fault_ = input_.failed() ? Fault::kOther : Fault::kCutTrailer;
            return Step::kAnomaly;
        }
        stored_crc_ = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
        const std::uint32_t stored_length = p[4] | (p[5] << 8) | (p[6] << 16) | (std::uint32_t{p[7]} << 24);
        if (stored_crc_ != crc_) {
            fault_ = Fault::kCrc;
            return Step::kAnomaly;
        }
        if (stored_length != static_cast<std::uint32_t>(length_)) {
            fault_ = Fault::kLength;
            return Step::kAnomaly;
        }
        input_.consume(8);
        for (;;) {
            p = input_.peek(1, available);
            std::size_t zeros = 0;
            while (zeros < available && p[zeros] == 0) {
                ++zeros;
            }
            input_.consume(static_cast<std::int64_t>(zeros));
            if (zeros < available) {
                break;  // a byte that is not padding
            }
            if (input_.at_end()) {
                if (input_.failed()) {
                    return Step::kAnomaly;
                }
                phase_ = Phase::kEnd;
                return Step::kEnd;
            }
        }
        if (trailing_ignored_) {
            p = input_.peek(2, available);
            if (available < 2 || p[0] != 0x1f || p[1] != 0x8b) {
                phase_ = Phase::kEnd;
                return Step::kEnd;
            }
        }
        phase_ = Phase::kHeader;
        return Step::kDone;
    }

    Input input_;
    inflate::Inflater inflater_;
    Phase phase_ = Phase::kHeader;
    std::uint32_t crc_ = 0;
    std::uint32_t stored_crc_ = 0;
    std::uint64_t length_ = 0;
    bool trailing_ignored_ = false;
    Fault fault_ = Fault::kOther;
    std::uint8_t magic_[2] = {0, 0};
    std::size_t magic_size_ = 0;
};

}  // namespace gzip_core
}  // namespace
}  // namespace korvex
