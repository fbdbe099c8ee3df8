#include "tests/support/FakeCarrier.h"

#include <algorithm>
#include <cstring>

ComCarrier FakeCarrier::Carrier(const Options& options) const {
  ComCarrier carrier{};
  carrier.context = const_cast<FakeCarrier*>(this);
  if (options.connect) carrier.Connect = Connect;
  if (options.read) carrier.Read = Read;
  if (options.write) carrier.Write = Write;
  if (options.poll) carrier.Poll = Poll;
  if (options.disconnect) carrier.Disconnect = Disconnect;
  if (options.dead) carrier.Dead = Dead;
  return carrier;
}

void FakeCarrier::ScriptConnect(std::initializer_list<int> results) {
  connectScript_.insert(connectScript_.end(), results.begin(), results.end());
}

void FakeCarrier::Feed(const Bytes& chunk) {
  if (!chunk.empty()) inbound_.push_back(chunk);
}

void FakeCarrier::Feed(const uint8_t* bytes, size_t count) { Feed(Bytes(bytes, bytes + count)); }

void FakeCarrier::FeedSplit(const Bytes& bytes, std::initializer_list<size_t> sizes) {
  size_t at = 0;
  for (size_t size : sizes) {
    size_t n = std::min(size, bytes.size() - at);
    Feed(bytes.data() + at, n);
    at += n;
  }
  if (at < bytes.size()) Feed(bytes.data() + at, bytes.size() - at);
}

void FakeCarrier::FeedBytewise(const Bytes& bytes) {
  for (uint8_t b : bytes) inbound_.push_back(Bytes{b});
}

void FakeCarrier::ScriptWrite(std::initializer_list<int> results) {
  writeScript_.insert(writeScript_.end(), results.begin(), results.end());
}

FakeCarrier::Bytes FakeCarrier::TakeWritten() {
  Bytes out;
  out.swap(written_);
  return out;
}

int FakeCarrier::Connect(void* context) {
  auto* self = static_cast<FakeCarrier*>(context);
  self->connects++;
  if (self->connectScript_.empty()) return self->connectDefault_;
  int result = self->connectScript_.front();
  self->connectScript_.pop_front();
  return result;
}

int FakeCarrier::Read(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* self = static_cast<FakeCarrier*>(context);
  self->reads++;
  if (self->inbound_.empty()) return self->idleRead_;
  Bytes& chunk = self->inbound_.front();
  size_t n = std::min<size_t>(chunk.size(), capacity);
  memcpy(buffer, chunk.data(), n);
  if (n == chunk.size()) {
    self->inbound_.pop_front();
  } else {
    chunk.erase(chunk.begin(), chunk.begin() + (ptrdiff_t)n);
  }
  return (int)n;
}

int FakeCarrier::Write(void* context, const uint8_t* bytes, uint32_t count) {
  auto* self = static_cast<FakeCarrier*>(context);
  self->writes++;
  self->writeOffers.push_back(count);
  int allowed = self->writeLimit_;
  if (!self->writeScript_.empty()) {
    allowed = self->writeScript_.front();
    self->writeScript_.pop_front();
    if (allowed <= 0) return allowed;
  }
  uint32_t n = allowed < 0 ? count : std::min<uint32_t>(count, (uint32_t)allowed);
  self->written_.insert(self->written_.end(), bytes, bytes + n);
  return (int)n;
}

void FakeCarrier::Poll(void* context, uint64_t nowMs) {
  auto* self = static_cast<FakeCarrier*>(context);
  self->polls++;
  self->lastPollMs = nowMs;
}

int FakeCarrier::Disconnect(void* context) {
  auto* self = static_cast<FakeCarrier*>(context);
  self->disconnects++;
  self->dead_ = false;  // the next connection starts alive
  return 1;
}

int FakeCarrier::Dead(void* context) { return static_cast<FakeCarrier*>(context)->dead_ ? 1 : 0; }
