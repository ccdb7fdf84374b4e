#include "sha512.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

// Running out of memory for a context, or a digest OpenSSL cannot set up,
// leaves no digest to give: a wrong one would pass or fail files at random.
void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

Sha512::Sha512()
    : m_Context(EVP_MD_CTX_new())
{
    require(m_Context && EVP_DigestInit_ex(m_Context, EVP_sha512(), nullptr) == 1);
}

Sha512::~Sha512()
{
    EVP_MD_CTX_free(m_Context);
}

void Sha512::update(const void *data, std::size_t size)
{
    if (size != 0)
        require(EVP_DigestUpdate(m_Context, data, size) == 1);
}

Sha512::Digest Sha512::finish()
{
    Digest digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(m_Context, digest.data(), &length) == 1 && length == digest.size());
    return digest;
}

Sha512::Digest Sha512::hash(const void *data, std::size_t size)
{
    Sha512 sha;
    sha.update(data, size);
    return sha.finish();
}

std::string Sha512::hashHex(const void *data, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digestSize);
    for (const std::uint8_t byte : hash(data, size)) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}
