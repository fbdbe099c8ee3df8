// Scoped storage for secrets: plain key DER, passphrases and derived keys are wiped when the
// scope ends on every path, with the crypto library's wipe that the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

template <size_t N>
struct XKV_Secret {
  uint8_t bytes[N];
  XKV_Secret() { zeromem(bytes, N); }
  ~XKV_Secret() { zeromem(bytes, N); }
  XKV_Secret(const XKV_Secret&) = delete;
  XKV_Secret& operator=(const XKV_Secret&) = delete;
  char* text() { return (char*)bytes; }
};

// Wipes a caller's record of type T when the scope ends.
template <typename T>
struct XKV_WipeOnExit {
  T* p;
  ~XKV_WipeOnExit() { zeromem(p, sizeof(T)); }
};
