// Raw deflate decoding and CRC-32 for the gzip reader, with one of two
// libraries chosen when the module is built: zlib-ng (KORVEX_INFLATE_ZLIB_NG,
// through its own API; its inflate refuses exactly the streams zlib's does)
// or zlib.  Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(KORVEX_INFLATE_ZLIB_NG)
#include <zlib-ng.h>
// zlib-ng's API is zlib's with a prefix.
#define KORVEX_Z(name) zng_##name
#define KORVEX_Z_STREAM zng_stream
#define KORVEX_Z_LIBRARY "zlib-ng"
#else
#include <zlib.h>
#define KORVEX_Z(name) name
#define KORVEX_Z_STREAM z_stream
#define KORVEX_Z_LIBRARY "zlib"
#endif

namespace korvex {
namespace {
namespace inflate {

enum class Status {
    kOk,     // progress; call again
    kEnd,    // the deflate stream ended; `consumed` stops right after it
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

constexpr const char* kLibrary = KORVEX_Z_LIBRARY;

inline std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return crc32_in_steps(crc, data, size, [](std::uint32_t c, const std::uint8_t* d, std::size_t n) {
        return static_cast<std::uint32_t>(::KORVEX_Z(crc32)(c, d, static_cast<std::uint32_t>(n)));
    });
}

class Inflater {
  public:
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (ready_) {
            KORVEX_Z(inflateEnd)(&stream_);
        }
    }

    bool reset() {
        if (ready_) {
            return KORVEX_Z(inflateReset)(&stream_) == Z_OK;
        }
        stream_ = KORVEX_Z_STREAM{};
        ready_ = KORVEX_Z(inflateInit2)(&stream_, -MAX_WBITS) == Z_OK;
        return ready_;
    }

    Status run(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
               std::int64_t& consumed, std::size_t& produced) {
        const std::uint32_t in_step = in_size > (1u << 30) ? (1u << 30) : static_cast<std::uint32_t>(in_size);
        const std::uint32_t out_step = out_size > (1u << 30) ? (1u << 30) : static_cast<std::uint32_t>(out_size);
        stream_.next_in = const_cast<std::uint8_t*>(in);
        stream_.avail_in = in_step;
        stream_.next_out = out;
        stream_.avail_out = out_step;
        const int status = ::KORVEX_Z(inflate)(&stream_, Z_NO_FLUSH);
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
    KORVEX_Z_STREAM stream_{};
    bool ready_ = false;
};

#undef KORVEX_Z
#undef KORVEX_Z_STREAM
#undef KORVEX_Z_LIBRARY

}  // namespace inflate
}  // namespace
}  // namespace korvex
