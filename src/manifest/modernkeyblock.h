#pragma once

// The release signer's modern (Ed25519) public keys, compiled into the updater
// from the QVX_MODERN_PUBLIC_KEY and QVX_MODERN_NEXT_PUBLIC_KEY build settings:
// the current key first, then the key of the next rollover. With count 0 the
// updater checks the legacy RSA signature alone; otherwise it requires the
// modern signature and a product ini signed by either key verifies.
namespace ModernKeyBlock {
extern const unsigned char keys[][32];
extern const int count;
} // namespace ModernKeyBlock
