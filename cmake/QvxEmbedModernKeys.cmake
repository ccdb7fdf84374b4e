# Script mode: cmake -DKEYS=<der files separated by '|'> -DOUT=<source file>
#                    -P QvxEmbedModernKeys.cmake
#
# Writes the release signer's modern public keys (the current one and the one
# that takes over at the next key rollover) as raw 32-byte Ed25519 keys. Each
# file is a DER SubjectPublicKeyInfo as `qvxrelease keygen` writes it; its
# fixed 12-byte prefix is checked so that a PEM file, a legacy RSA key or a
# private key given by mistake stops the build instead of every update.

set(prefix "302a300506032b6570032100")
string(REPLACE "|" ";" key_files "${KEYS}")
set(bytes "")
set(count 0)
foreach(key IN LISTS key_files)
    if(key STREQUAL "")
        continue()
    endif()
    if(NOT EXISTS "${key}")
        message(FATAL_ERROR "modern public key ${key} does not exist")
    endif()
    file(READ "${key}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    string(SUBSTRING "${hex}" 0 24 head)
    if(NOT hex_length EQUAL 88 OR NOT head STREQUAL prefix)
        message(FATAL_ERROR
            "${key} is not an Ed25519 public key in DER form (from qvxrelease keygen)")
    endif()
    string(SUBSTRING "${hex}" 24 64 raw)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," raw "${raw}")
    string(APPEND bytes "    {${raw}},\n")
    math(EXPR count "${count} + 1")
endforeach()
if(count GREATER 2)
    message(FATAL_ERROR "at most two modern public keys (current and next) are built in")
endif()
if(count EQUAL 0)
    # A zero-length array is not C++; the count says that none is built in.
    set(bytes "    {},\n")
endif()
file(WRITE "${OUT}.tmp"
"// Generated at build time from the modern public key settings; do not edit.
#include \"manifest/modernkeyblock.h\"

namespace ModernKeyBlock {
const unsigned char keys[][32] = {
${bytes}};
const int count = ${count};
} // namespace ModernKeyBlock
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
