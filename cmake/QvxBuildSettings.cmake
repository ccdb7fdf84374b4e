# Build-time settings of a product build. The defaults point at servers on
# loopback, which is what the demo and the tests serve; a product build sets
# its own hosts and its own release-signing key.

set(QVX_CHANNEL_BASE_URL "http://127.0.0.1:18765/updater-images/client/" CACHE STRING
    "Default update channel base URL (stable and beta); must end with '/'")
set(QVX_VERSION_QUERY_URL "http://127.0.0.1:18765/qvx-client-2" CACHE STRING
    "URL the version query asks for the latest release of each channel")
set(QVX_BANNER_HOST "localhost" CACHE STRING
    "Host name of the banner server (UDP port 2009)")
set(QVX_WEBSITE_URL "http://127.0.0.1:18765/" CACHE STRING
    "Product website opened by a click on the logo")
set(QVX_PUBLIC_KEY "${CMAKE_CURRENT_SOURCE_DIR}/keys/demo/demo_public.der" CACHE FILEPATH
    "Release signer's RSA public key (DER PKCS #1 RSAPublicKey) embedded into the updater")
# The modern signature: an updater built with a modern key requires the
# Ed25519 signature beside every product ini; empty for an updater that checks
# the legacy RSA signature alone. The next key is the one a key rollover moves
# to (see the README); releases signed with either key verify.
set(QVX_MODERN_PUBLIC_KEY "${CMAKE_CURRENT_SOURCE_DIR}/keys/demo/demo_modern_public.der" CACHE STRING
    "Release signer's current Ed25519 public key (DER SubjectPublicKeyInfo), or empty for none")
set(QVX_MODERN_NEXT_PUBLIC_KEY "${CMAKE_CURRENT_SOURCE_DIR}/keys/demo/demo_modern_next_public.der"
    CACHE STRING "Release signer's next Ed25519 public key (DER SubjectPublicKeyInfo), or empty")
if(QVX_MODERN_NEXT_PUBLIC_KEY AND NOT QVX_MODERN_PUBLIC_KEY)
    message(FATAL_ERROR "QVX_MODERN_NEXT_PUBLIC_KEY needs QVX_MODERN_PUBLIC_KEY")
endif()

if(NOT QVX_CHANNEL_BASE_URL MATCHES "/$")
    message(FATAL_ERROR "QVX_CHANNEL_BASE_URL must end with '/'")
endif()

# The tests run the real updater, which asks these hosts by itself: a build
# with tests must not be able to reach a product's servers.
if(QVX_BUILD_TESTS)
    include(QvxLoopback)
    foreach(setting QVX_CHANNEL_BASE_URL QVX_VERSION_QUERY_URL QVX_BANNER_HOST)
        qvx_is_loopback("${${setting}}" on_loopback)
        if(NOT on_loopback)
            message(FATAL_ERROR
                "${setting} is '${${setting}}', which is not on loopback, and the tests "
                "are on: the tests run the real updater, which would contact that host. "
                "A product build turns the tests off: -DQVX_BUILD_TESTS=OFF.")
        endif()
    endforeach()
endif()
