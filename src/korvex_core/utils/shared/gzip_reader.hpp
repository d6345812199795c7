// The gzip reader of both passes over an archive: its bytes in memory or
// one open descriptor, inflated member after member with every member's
// CRC-32 and length checked.  Plain C++, no Python: it runs with the
// interpreter lock released.
//
// Strict, for the native engine: anything the reader is not sure the
// interpreter's gzip reads the same way (reserved or header-CRC flags, other
// bytes after a member, a cut or damaged stream, no member at all) is a
// fault, and the engine declines.  Lenient, for the proof pass: reserved
// flag bits are ignored, a header CRC is skipped unchecked, and the stream
// ends where no member starts after a member's trailer and its zero
// padding; whatever the interpreter's own reader makes of those is left to
// it.  Either way fault() tells what real damage was found.
#pragma once

#include "inflater.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace korvex {
namespace {
namespace native {

// What a fault was, for a message: a member's stored CRC-32 or length that
// is not its data's, the input ending inside a member, or other damage.
enum class Fault { kOther, kCrc, kLength, kCut };

// The compressed input: a buffer held by the caller, or a descriptor read
// with pread from offset 0 (so that a second pass reads the same bytes).
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), end_(size) {}
    explicit Input(int fd) : fd_(fd), buffer_(new (std::nothrow) std::uint8_t[kBuffer]) {}

    // False when the buffer of a descriptor's input could not be allocated.
    bool usable() const { return fd_ < 0 || buffer_ != nullptr; }

    void rewind() {
        pos_ = 0;
        if (fd_ >= 0) {
            end_ = 0;
            file_pos_ = 0;
            eof_ = false;
        }
    }

    // At least `want` bytes available, unless the input ends first.  False
    // on a read error.
    bool fill(std::size_t want) {
        if (fd_ < 0 || end_ - pos_ >= want || eof_) {
            return true;
        }
        std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ - pos_ < want && !eof_ && end_ < kBuffer) {
            const ssize_t got = pread(fd_, buffer_.get() + end_, kBuffer - end_, file_pos_);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            eof_ = got == 0;
            end_ += static_cast<std::size_t>(got);
            file_pos_ += got;
        }
        return true;
    }

    const std::uint8_t* data() const { return fd_ >= 0 ? buffer_.get() + pos_ : data_ + pos_; }
    std::size_t available() const { return end_ - pos_; }

    void consume(std::int64_t n) { pos_ += static_cast<std::size_t>(n); }

  private:
    static constexpr std::size_t kBuffer = std::size_t{256} << 10;
    const std::uint8_t* data_ = nullptr;
    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    off_t file_pos_ = 0;
    bool eof_ = false;
};

class GzipReader {
  public:
    enum class Status { kData, kEnd, kFault, kNoMemory, kReadError };

    explicit GzipReader(Input& input, bool lenient = false) : input_(input), lenient_(lenient) {}

    void rewind() {
        input_.rewind();
        state_ = kHeader;
        members_ = 0;
    }

    Fault fault() const { return fault_; }

    // Inflates up to `capacity` bytes into `out`: kData with `produced` > 0,
    // or kEnd once the stream has ended.
    Status read(std::uint8_t* out, std::size_t capacity, std::size_t& produced) {
        produced = 0;
        for (;;) {
            if (state_ == kHeader) {
                const Status status = header();
                if (status != Status::kData) {
                    return status;
                }
                continue;
            }
            if (state_ == kDone) {
                return Status::kEnd;
            }
            if (!input_.fill(1)) {
                return Status::kReadError;
            }
            if (input_.available() == 0) {
                return fail(Fault::kOther);  // cut short inside the deflate data
            }
            std::int64_t consumed = 0;
            std::size_t made = 0;
            const std::size_t available = input_.available();
            const inflate::Status status = inflater_.run(input_.data(), available, out, capacity, consumed, made);
            if (status == inflate::Status::kNoMemory) {
                return Status::kNoMemory;
            }
            if (status == inflate::Status::kError) {
                return fail(Fault::kOther);
            }
            input_.consume(consumed);
            crc_ = inflate::crc32(crc_, out, made);
            length_ += made;
            produced = made;
            if (status == inflate::Status::kEnd) {
                const Status trailer_status = trailer();
                if (trailer_status != Status::kData) {
                    return trailer_status;
                }
            }
            if (made > 0) {
                return Status::kData;
            }
            if (status != inflate::Status::kEnd && consumed == 0) {
                // No progress: an inflater that waits for more input gets it,
                // when there is more to come.
                if (!input_.fill(available + 1)) {
                    return Status::kReadError;
                }
                if (input_.available() <= available) {
                    return fail(Fault::kOther);
                }
            }
        }
    }

  private:
    enum State { kHeader, kBody, kDone };

    Status fail(Fault fault) {
        fault_ = fault;
        return Status::kFault;
    }

    // `n` bytes available, unless the input ends first (a cut) or cannot be
    // read.
    Status want(std::size_t n) {
        if (!input_.fill(n)) {
            return Status::kReadError;
        }
        return input_.available() < n ? fail(Fault::kCut) : Status::kData;
    }

    Status pass_over(std::size_t n) {
        const Status status = want(n);
        if (status == Status::kData) {
            input_.consume(static_cast<std::int64_t>(n));
        }
        return status;
    }

    // The next member's header, or the end: after a member, its zero
    // padding and then nothing (or, lenient, anything but a member).
    Status header() {
        if (!input_.fill(10)) {
            return Status::kReadError;
        }
        while (members_ > 0 && input_.available() > 0 && input_.data()[0] == 0) {
            const std::uint8_t* at = input_.data();
            input_.consume(std::find_if(at, at + input_.available(), [](std::uint8_t c) { return c != 0; }) - at);
            if (!input_.fill(10)) {
                return Status::kReadError;
            }
        }
        const std::uint8_t* h = input_.data();
        const bool magic = input_.available() >= 2 && h[0] == 0x1f && h[1] == 0x8b;
        if ((input_.available() == 0 && (members_ > 0 || lenient_)) || (!magic && lenient_ && members_ > 0)) {
            state_ = kDone;
            return Status::kEnd;
        }
        if (!magic) {
            return fail(Fault::kOther);
        }
        if (input_.available() < 10) {
            return fail(Fault::kCut);
        }
        const std::uint8_t flags = h[3];
        if (h[2] != 8 || (!lenient_ && (flags & 0xe2) != 0)) {
            return fail(Fault::kOther);
        }
        input_.consume(10);
        const Status status = pass_optional_fields(flags);
        if (status != Status::kData) {
            return status;
        }
        if (!inflater_.reset()) {
            return Status::kNoMemory;
        }
        crc_ = 0;
        length_ = 0;
        state_ = kBody;
        return Status::kData;
    }

    // The optional fields of a member's header that its flags announce.
    Status pass_optional_fields(std::uint8_t flags) {
        Status status = Status::kData;
        if ((flags & 4) != 0) {  // FEXTRA: a length of two bytes, then as many bytes
            status = want(2);
            if (status == Status::kData) {
                status = pass_over(2 + (input_.data()[0] | (std::size_t{input_.data()[1]} << 8)));
            }
        }
        for (const std::uint8_t text_flag : {8, 16}) {  // FNAME, FCOMMENT
            if ((flags & text_flag) != 0 && status == Status::kData) {
                status = pass_text();
            }
        }
        if ((flags & 2) != 0 && status == Status::kData) {  // FHCRC (lenient only): skipped
            status = pass_over(2);
        }
        return status;
    }

    // A text field of a member's header, up to its NUL.
    Status pass_text() {
        for (;;) {
            const Status status = want(1);
            if (status != Status::kData) {
                return status;
            }
            const void* nul = std::memchr(input_.data(), 0, input_.available());
            if (nul != nullptr) {
                input_.consume(static_cast<const std::uint8_t*>(nul) - input_.data() + 1);
                return Status::kData;
            }
            input_.consume(static_cast<std::int64_t>(input_.available()));
        }
    }

    static std::uint32_t little_endian32(const std::uint8_t* p) {
        return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    }

    Status trailer() {
        const Status status = want(8);
        if (status != Status::kData) {
            return status;
        }
        if (little_endian32(input_.data()) != crc_) {
            return fail(Fault::kCrc);
        }
        if (little_endian32(input_.data() + 4) != static_cast<std::uint32_t>(length_)) {
            return fail(Fault::kLength);
        }
        input_.consume(8);
        ++members_;
        state_ = kHeader;
        return Status::kData;
    }

    Input& input_;
    bool lenient_;
    inflate::Inflater inflater_;
    State state_ = kHeader;
    Fault fault_ = Fault::kOther;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t members_ = 0;
};
// The tar stream on top of the reader: a window of inflated bytes from
// which headers are taken whole and member data is passed over or copied.
class TarStream {
  public:
    explicit TarStream(GzipReader& reader) : reader_(reader) {}

    void rewind() {
        reader_.rewind();
        start_ = end_ = 0;
        pos_ = 0;
        status_ = GzipReader::Status::kData;
    }

    // `n` contiguous bytes at the position; false at the end or on a fault
    // (status() tells which).
    bool need(std::size_t n) {
        while (end_ - start_ < n) {
            if (status_ != GzipReader::Status::kData) {
                return false;
            }
            if (start_ > 0) {
                std::memmove(window_.data(), window_.data() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            if (window_.size() < std::max(n, kChunk) + end_) {
                // Run without the interpreter lock: no C++ exception may leave.
                try {
                    window_.resize(std::max(n, kChunk) + end_);
                } catch (const std::bad_alloc&) {
                    status_ = GzipReader::Status::kNoMemory;
                    return false;
                }
            }
            std::size_t got = 0;
            status_ = reader_.read(window_.data() + end_, window_.size() - end_, got);
            end_ += got;
        }
        return true;
    }

    const std::uint8_t* data() const { return window_.data() + start_; }
    std::size_t held() const { return end_ - start_; }
    std::uint64_t position() const { return pos_; }

    void consume(std::size_t n) {
        start_ += n;
        pos_ += n;
    }

    // Passes over `n` bytes, handing each stretch of them to `each` (its
    // bytes and their count; it returns false to stop); false at the end, on
    // a fault or at a stop.
    template <typename Each>
    bool take(std::uint64_t n, Each&& each) {
        while (n > 0) {
            if (held() == 0 && !need(1)) {
                return false;
            }
            const std::size_t step = held() < n ? held() : static_cast<std::size_t>(n);
            if (!each(data(), step)) {
                return false;
            }
            consume(step);
            n -= step;
        }
        return true;
    }

    bool skip(std::uint64_t n) {
        return take(n, [](const std::uint8_t*, std::size_t) { return true; });
    }

    GzipReader::Status status() const { return status_; }

    // Bytes inflated so far (for the signal checks every few MiB).
    std::uint64_t inflated() const { return pos_ + (end_ - start_); }

  private:
    static constexpr std::size_t kChunk = std::size_t{256} << 10;
    GzipReader& reader_;
    std::vector<std::uint8_t> window_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t pos_ = 0;
    GzipReader::Status status_ = GzipReader::Status::kData;
};

}  // namespace native
}  // namespace
}  // namespace korvex
