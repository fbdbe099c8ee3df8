// An emulated I2C slave for the bit-banged master, driven only by the SDA and SCL levels the
// master sets, as a chip on real lines would be: it sees a start where SDA falls while SCL is
// high and a stop where SDA rises while SCL is high, samples written bits on rising clock
// edges, and changes SDA (acknowledges, its own data bits) only after falling edges. SDA is
// open-drain: the line is low when either side pulls it low.
//
// It acknowledges one address and serves a register file the way the gesture sensor does: the
// first byte written selects the register, further bytes are stored with auto-increment, reads
// go on from the selected register. The gesture registers are scripted per pass: each read of
// GSTATUS starts the next pass, GFLVL gives that pass's level and GFIFO_U its bytes.
//
// The line binding records every master call in `trace` (D/d SDA high/low, C/c SCL high/low,
// r0/r1 an SDA read and what it gave, H the bus hook) and the line levels after each change.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

class I2CSlave {
 public:
  struct Write {
    uint8_t reg;
    std::vector<uint8_t> data;
    bool operator==(const Write& o) const { return reg == o.reg && data == o.data; }
  };
  struct Pass {
    bool valid;
    uint8_t level;
    std::vector<uint8_t> fifo;
  };

  static I2CSlave& Instance() {
    static I2CSlave slave;
    return slave;
  }

  void Reset(uint8_t address8) {
    *this = I2CSlave();
    address_ = address8 & 0xFE;
  }

  uint8_t regs[256] = {};
  std::vector<Write> writes;   // every write transaction: register and data bytes
  std::vector<Pass> passes;    // the gesture script
  bool repeatLastPass = false; // once the script is used up: repeat its last pass (else invalid)
  int ackBytes = -1;            // data bytes of a write it acknowledges; -1 every one
  bool ackReadAddress = true;   // false: its address with the read bit is not acknowledged
  int gstatusReads = 0;
  std::string trace;
  std::vector<std::pair<uint8_t, uint8_t>> levels;  // (SDA, SCL) on the line after each change

  // A new gesture script, started from its first pass.
  void Script(std::vector<Pass> script, bool repeatLast = false) {
    passes = std::move(script);
    repeatLastPass = repeatLast;
    pass_ = -1;
    fifoAt_ = 0;
  }

  // ---- the line side ------------------------------------------------------------------------
  uint8_t Line() const { return (masterSda_ && slaveSda_) ? 1 : 0; }

  void MasterSda(uint8_t level) {
    trace += level ? 'D' : 'd';
    uint8_t before = Line();
    masterSda_ = level ? 1 : 0;
    uint8_t after = Line();
    if (scl_ && before != after) {
      if (after == 0) Start();
      else Stop();
    }
    Record();
  }

  void MasterScl(uint8_t level) {
    trace += level ? 'C' : 'c';
    uint8_t before = scl_;
    scl_ = level ? 1 : 0;
    if (!before && scl_) Rise();
    if (before && !scl_) Fall();
    Record();
  }

  uint8_t MasterRead() {
    uint8_t v = Line();
    trace += v ? "r1" : "r0";
    return v;
  }

  void Hook() { trace += 'H'; }

 private:
  enum class State { Idle, Address, Receive, Transmit, Ignore };
  enum class Phase { Bits, Ack, MasterAck };

  void Record() {
    std::pair<uint8_t, uint8_t> now{Line(), scl_};
    if (levels.empty() || levels.back() != now) levels.push_back(now);
  }

  void Flush(bool byStop) {
    // A write that only selected a register counts as a write when a stop ends it (a command
    // such as the interrupt clear); before a restart it selects the register to read.
    if (pointerSet_ && (!pending_.empty() || byStop)) writes.push_back({firstReg_, pending_});
    pointerSet_ = false;
    pending_.clear();
  }

  void Start() {
    Flush(false);
    state_ = State::Address;
    phase_ = Phase::Bits;
    bits_ = 0;
    shift_ = 0;
    slaveSda_ = 1;
  }

  void Stop() {
    Flush(true);
    state_ = State::Idle;
    slaveSda_ = 1;
  }

  void Rise() {
    if (state_ == State::Address || state_ == State::Receive) {
      if (phase_ == Phase::Bits) {
        shift_ = (uint8_t)((shift_ << 1) | Line());
        bits_++;
      }
    } else if (state_ == State::Transmit && phase_ == Phase::MasterAck) {
      masterAcked_ = Line() == 0;
    }
  }

  void Fall() {
    switch (state_) {
      case State::Address:
      case State::Receive:
        if (phase_ == Phase::Bits && bits_ == 8) {
          if (Accept(shift_)) {
            slaveSda_ = 0;
            phase_ = Phase::Ack;
          } else {
            state_ = State::Ignore;
            slaveSda_ = 1;
          }
        } else if (phase_ == Phase::Ack) {
          slaveSda_ = 1;
          bits_ = 0;
          shift_ = 0;
          if (reading_) {
            state_ = State::Transmit;
            LoadByte();
          } else {
            phase_ = Phase::Bits;
          }
        }
        break;
      case State::Transmit:
        if (phase_ == Phase::Bits) {
          if (txBit_ == 0) {
            slaveSda_ = 1;  // the master acknowledges
            phase_ = Phase::MasterAck;
          } else {
            txBit_--;
            slaveSda_ = (txByte_ >> txBit_) & 1;
          }
        } else if (phase_ == Phase::MasterAck) {
          if (masterAcked_) LoadByte();
          else state_ = State::Ignore;
        }
        break;
      default:
        break;
    }
  }

  bool Accept(uint8_t byte) {
    if (state_ == State::Address) {
      if ((byte & 0xFE) != address_) return false;
      reading_ = byte & 1;
      if (reading_ && !ackReadAddress) return false;
      accepted_ = 0;
      if (!reading_) state_ = State::Receive;
      return true;
    }
    if (ackBytes >= 0 && accepted_ >= ackBytes) return false;
    accepted_++;
    if (!pointerSet_) {
      pointer_ = firstReg_ = byte;
      pointerSet_ = true;
    } else {
      regs[pointer_] = byte;
      pending_.push_back(byte);
      pointer_++;
    }
    return true;
  }

  void LoadByte() {
    txByte_ = ReadRegister();
    txBit_ = 7;
    phase_ = Phase::Bits;
    slaveSda_ = (txByte_ >> 7) & 1;
  }

  const Pass* Current() const {
    if (pass_ >= 0 && pass_ < (int)passes.size()) return &passes[pass_];
    if (repeatLastPass && !passes.empty()) return &passes.back();
    return nullptr;
  }

  uint8_t ReadRegister() {
    uint8_t reg = pointer_;
    if (reg >= 0xFC) {
      pointer_ = (uint8_t)(0xFC + ((reg - 0xFC + 1) & 3));
      const Pass* p = Current();
      return p && fifoAt_ < p->fifo.size() ? p->fifo[fifoAt_++] : 0;
    }
    pointer_++;
    if (reg == 0xAF) {  // GSTATUS: the next pass
      gstatusReads++;
      pass_++;
      fifoAt_ = 0;
      const Pass* p = Current();
      return p && p->valid ? 0x01 : 0x00;
    }
    if (reg == 0xAE) {  // GFLVL
      const Pass* p = Current();
      return p ? p->level : 0;
    }
    return regs[reg];
  }

  uint8_t address_ = 0;
  uint8_t masterSda_ = 1, scl_ = 1, slaveSda_ = 1;
  State state_ = State::Idle;
  Phase phase_ = Phase::Bits;
  int bits_ = 0;
  uint8_t shift_ = 0;
  bool reading_ = false;
  bool masterAcked_ = false;
  uint8_t txByte_ = 0;
  int txBit_ = 0;
  uint8_t pointer_ = 0, firstReg_ = 0;
  bool pointerSet_ = false;
  int accepted_ = 0;
  std::vector<uint8_t> pending_;
  int pass_ = -1;
  size_t fifoAt_ = 0;
};
