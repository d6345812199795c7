// Raw deflate decoding and CRC-32 for gzip_stream.hpp, with one of two
// libraries chosen when the module is built: ISA-L (KORVEX_INFLATE_ISAL) or
// zlib.  Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(KORVEX_INFLATE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace korvex {
namespace {
namespace inflate {

enum class Status {
    kOk,     // progress; call again
    kEnd,    // the deflate stream ended; `consumed` stops right after it (it may be
             // negative: bytes taken by an earlier call were not part of the stream)
    kError,  // the data is not valid deflate
    kNoMemory,
};

// The CRC-32 of `size` bytes, in steps of at most 1 GiB, which every
// library's length type holds.
template <typename Update>
std::uint32_t crc32_in_steps(std::uint32_t crc, const std::uint8_t* data, std::size_t size, Update update) {
    while (size > 0) {
        const std::size_t step = size > (1u << 30) ? (1u << 30) : size;
        crc = update(crc, data, step);
        data += step;
        size -= step;
    }
    return crc;
}

#if defined(KORVEX_INFLATE_ISAL)

constexpr const char* kLibrary = "isa-l";

inline std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return crc32_in_steps(crc, data, size, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) {
        return crc32_gzip_refl(c, d, static_cast<std::uint64_t>(n));
    });
}

class Inflater {
  public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { delete state_; }

    // A new deflate stream.
    bool reset() {
        if (state_ == nullptr) {
            state_ = new (std::nothrow) inflate_state;
            if (state_ == nullptr) {
                return false;
            }
        }
        isal_inflate_init(state_);
        state_->crc_flag = ISAL_DEFLATE;
        return true;
    }

    Status run(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
               std::int64_t& consumed, std::size_t& produced) {
        const std::uint32_t in_step = in_size > (1u << 30) ? (1u << 30) : static_cast<std::uint32_t>(in_size);
        const std::uint32_t out_step = out_size > (1u << 30) ? (1u << 30) : static_cast<std::uint32_t>(out_size);
        state_->next_in = const_cast<std::uint8_t*>(in);
        state_->avail_in = in_step;
        state_->next_out = out;
        state_->avail_out = out_step;
        const int status = isal_inflate(state_);
        produced = out_step - state_->avail_out;
        // At the end, ISA-L may hand back bytes taken by an earlier call:
        // avail_in then exceeds what this call gave.
        consumed = static_cast<std::int64_t>(in_step) - static_cast<std::int64_t>(state_->avail_in);
        if (status < 0) {
            return Status::kError;
        }
        if (state_->block_state == ISAL_BLOCK_FINISH) {
            // Whole bytes still held in the bit buffer were read ahead and are
            // not part of the deflate stream.
            consumed -= state_->read_in_length / 8;
            return Status::kEnd;
        }
        return Status::kOk;
    }

  private:
    inflate_state* state_ = nullptr;
};

#else

constexpr const char* kLibrary = "zlib";

inline std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return crc32_in_steps(crc, data, size, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) {
        return static_cast<std::uint32_t>(::crc32(c, d, static_cast<uInt>(n)));
    });
}

class Inflater {
  public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }

    bool reset() {
        if (ready_) {
            return inflateReset(&stream_) == Z_OK;
        }
        stream_ = z_stream{};
        ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        return ready_;
    }

    Status run(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
               std::int64_t& consumed, std::size_t& produced) {
        const uInt in_step = in_size > (1u << 30) ? (1u << 30) : static_cast<uInt>(in_size);
        const uInt out_step = out_size > (1u << 30) ? (1u << 30) : static_cast<uInt>(out_size);
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = in_step;
        stream_.next_out = out;
        stream_.avail_out = out_step;
        const int status = ::inflate(&stream_, Z_NO_FLUSH);
        produced = out_step - stream_.avail_out;
        consumed = static_cast<std::int64_t>(in_step) - static_cast<std::int64_t>(stream_.avail_in);
        switch (status) {
            case Z_OK:
            case Z_BUF_ERROR:
                return Status::kOk;
            case Z_STREAM_END:
                return Status::kEnd;
            case Z_MEM_ERROR:
                return Status::kNoMemory;
            default:
                return Status::kError;
        }
    }

  private:
    z_stream stream_{};
    bool ready_ = false;
};

#endif

}  // namespace inflate
}  // namespace
}  // namespace korvex
