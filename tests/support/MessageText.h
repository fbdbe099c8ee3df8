// Small helpers for message tests: values from their text form, texts of values, and the
// unread bytes of a message body.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "com/ComMessage.h"

// The value of a text form such as "UI16(7)"; a text that does not parse fails the test.
inline ComValue TestValue(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

// The text form of a value, copied out of the shared buffer.
inline std::string TestText(const ComValue& v) { return ComValue_ToString(&v); }

// The bytes of the body from its read position on.
inline std::vector<uint8_t> TestUnread(const ComMessage& m) {
  if (!m.body.readPtr) return {};
  return std::vector<uint8_t>(m.body.readPtr, m.body.readPtr + m.body.available);
}

// Every stored byte of the body.
inline std::vector<uint8_t> TestStored(const ComMessage& m) {
  if (!m.body.data) return {};
  return std::vector<uint8_t>(m.body.data, m.body.data + m.body.length);
}
