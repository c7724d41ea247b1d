#pragma once
// libgcrypt is set up once per process before its first use.
namespace quorvel::studio::crypto::detail {

// Initialises libgcrypt (version check, no secure memory pool, initialisation finished); true when
// the library is usable. Safe to call from any thread, any number of times.
bool gcrypt_ready();

}  // namespace quorvel::studio::crypto::detail
