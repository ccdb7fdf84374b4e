#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

// SHA-512 (FIPS 180-4), incremental. Every installed and downloaded file of a
// session is hashed with it, so it is OpenSSL's libcrypto underneath: its
// assembly picks the fastest code the processor has (AVX2, SHA extensions)
// and is maintained for every new one, where a hand-written C loop is not.
// libcrypto is on every machine that runs Qt's network stack.
class Sha512
{
public:
    static constexpr std::size_t digestSize = 64;
    static constexpr std::size_t blockSize = 128;
    using Digest = std::array<std::uint8_t, digestSize>;

    Sha512();
    ~Sha512();
    Sha512(const Sha512 &) = delete;
    Sha512 &operator=(const Sha512 &) = delete;

    void update(const void *data, std::size_t size);
    // Finishes the hash; the object must not be updated afterwards.
    Digest finish();

    static Digest hash(const void *data, std::size_t size);
    // The digest of the bytes in lower-case hex, as product ini lines state it.
    static std::string hashHex(const void *data, std::size_t size);

private:
    evp_md_ctx_st *m_Context;
};
