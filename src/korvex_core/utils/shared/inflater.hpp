// Raw deflate decoding and CRC-32 for the gzip reader, with one of two
// libraries chosen when the module is built: zlib-ng (KORVEX_INFLATE_ZLIB_NG,
// through its own API; its inflate refuses exactly the streams zlib's does)
// or zlib.  Plain C++, no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// zlib-ng's API is zlib's with a prefix.
#if defined(KORVEX_INFLATE_ZLIB_NG)
#include <zlib-ng.h>
#define KORVEX_Z(name) zng_##name
#define KORVEX_Z_STREAM zng_stream
#else
#include <zlib.h>
#define KORVEX_Z(name) name
#define KORVEX_Z_STREAM z_stream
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

// At most 1 GiB a library call, which every library's length type holds.
constexpr std::size_t kStep = std::size_t{1} << 30;

// The CRC-32 of `size` bytes, in steps of at most kStep.
inline std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t step = std::min(size, kStep);
        crc = static_cast<std::uint32_t>(::KORVEX_Z(crc32)(crc, data, static_cast<std::uint32_t>(step)));
        data += step;
        size -= step;
    }
    return crc;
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
        const auto in_step = static_cast<std::uint32_t>(std::min(in_size, kStep));
        const auto out_step = static_cast<std::uint32_t>(std::min(out_size, kStep));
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

}  // namespace inflate
}  // namespace
}  // namespace korvex
