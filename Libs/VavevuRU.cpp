// VavevuRU time-series store. The file is the only state that matters: the header's endTime is
// only what the last header write saw, so the end is always recomputed from the file size, and
// a block that a crash left half-written reads as beyond the end (its presence byte is
// missing) or as the bytes that made it to the disk.
//
// Every time and offset is computed in 64 bits; a block number whose block would not fit in
// the first 2^32 bytes is treated as beyond the end by readers and refused by writers. The
// series' type and interval come from a header that might be damaged or forged despite its
// CRC, so they are checked before anything divides by the interval or sizes a slot.
#include "Libs/VavevuRU.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "Libs/BitHelper.h"
#include "Libs/Buffer.h"
#include "Libs/CRC.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

namespace {

constexpr uint16_t kCrcSeed = 0xFFFF;
constexpr uint32_t kPathCapacity = 1024;
constexpr uint32_t kWorkSize = COMVALUE_PAYLOAD_SIZE;  // the largest storage form

bool ValidType(uint8_t type) { return type < COMVALUE_TYPE_COUNT; }

// S: the type's bit size taken as a byte count; eight slots of S/8 bytes fill it (BOOL: one
// byte holds the eight bits).
uint64_t SlotArea(uint8_t type) { return ComValue_GetBitSize(type); }
uint32_t SlotBytes(uint8_t type) { return type == ComValue_Type_BOOL ? 1u : ComValue_GetBitSize(type) / 8u; }
uint64_t BlockBytes(uint8_t type) { return SlotArea(type) + 2; }

uint64_t MulSat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t AddSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool HeaderValid(uint64_t interval, uint8_t type) { return interval != 0 && ValidType(type); }

uint64_t FileSize(const VavevuRU* db) { return db->store.size; }

uint64_t WholeBlocks(VavevuRU* db) {
  uint64_t size = FileSize(db);
  if (!ValidType(db->type) || size <= VAVEVURU_HEADER_SIZE) return 0;
  return (size - VAVEVURU_HEADER_SIZE) / BlockBytes(db->type);
}

// The sample's presence and flag bytes. Results: 2 both read; 1 only the presence byte (a torn
// trailing block); 0 the block lies beyond the end of the file. Unread bytes are zero.
int ReadMarks(VavevuRU* db, const VavevuRU_Location& at, uint8_t marks[2]) {
  marks[0] = marks[1] = 0;
  int64_t n = FileEEPROM_Read(&db->store, at.presenceAddress, marks, 2);
  return n >= 2 ? 2 : n == 1 ? 1 : 0;
}

bool Bit(uint8_t byte, uint8_t n) { return BitHelper_GetBit(byte, n) == 1; }

// Brings a value into the series' type: FLOAT and DOUBLE take each other. False for any other
// type.
bool ToSeriesType(const VavevuRU* db, const ComValue* value, ComValue* out) {
  *out = *value;
  if (value->type == db->type) return true;
  if (db->type == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE) {
    ComValue_Clear(out);
    out->type = ComValue_Type_FLOAT;
    out->size = 4;
    out->payload.FLOAT = (float)value->payload.DOUBLE;
    return true;
  }
  if (db->type == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT) {
    ComValue_Clear(out);
    out->type = ComValue_Type_DOUBLE;
    out->size = 8;
    out->payload.DOUBLE = value->payload.FLOAT;
    return true;
  }
  return false;
}

}  // namespace

// ---- locations -----------------------------------------------------------------------------

uint64_t VavevuRU_AlignFloor(const VavevuRU* db, uint64_t t) { return db->interval ? t - t % db->interval : t; }

bool VavevuRU_Calculate(const VavevuRU* db, uint64_t t, VavevuRU_Location* location) {
  if (!db->interval || !ValidType(db->type) || t < db->startTime) return false;
  uint64_t index = (t - db->startTime) / db->interval;  // the sample's number
  location->alignedTime = db->startTime + index * db->interval;
  location->block = index / 8;
  location->slot = (uint8_t)(index & 7u);
  // Saturated: a block this far out lies beyond any file and is caught by its address.
  location->blockAddress = AddSat(VAVEVURU_HEADER_SIZE, MulSat(location->block, BlockBytes(db->type)));
  location->slotAddress = AddSat(location->blockAddress, (uint64_t)location->slot * SlotBytes(db->type));
  if (db->type == ComValue_Type_BOOL) location->slotAddress = location->blockAddress;
  location->presenceAddress = AddSat(location->blockAddress, SlotArea(db->type));
  return true;
}

static bool _VavevuRU_WithinFileLimit(const VavevuRU* db, const VavevuRU_Location& at) {
  uint64_t blockEnd = AddSat(at.blockAddress, BlockBytes(db->type));
  return blockEnd <= VAVEVURU_MAX_FILE_SIZE;
}

uint64_t VavevuRU_GetEndTime(VavevuRU* db) {
  return AddSat(db->startTime, MulSat(MulSat(WholeBlocks(db), 8), db->interval));
}

uint64_t VavevuRU_GetMinEndTime(VavevuRU* db) {
  // With seven blocks or fewer the formula would reach before the start.
  uint64_t blocks = WholeBlocks(db);
  if (blocks <= 7) return db->startTime;
  return AddSat(db->startTime, MulSat(MulSat(blocks - 7, 8), db->interval));
}

uint64_t VavevuRU_GetNextMonTime(const VavevuRU* db, uint64_t offsetMs) {
  uint64_t now = SystemTimeMS(nullptr);
  if (!db->interval) return offsetMs;
  uint64_t next = AddSat(VavevuRU_AlignFloor(db, now), db->interval);
  return AddSat(next - now, offsetMs);
}

// ---- header --------------------------------------------------------------------------------

int VavevuRU_WriteHeaderToMemory(VavevuRU* db, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < VAVEVURU_HEADER_SIZE) return -1;
  db->endTime = VavevuRU_GetEndTime(db);
  uint8_t* p = buffer;
  p += Memory_WriteUInt8(p, db->version);
  memcpy(p, db->id.bytes, 16);
  p += 16;
  p += Memory_UInt64ToBuffer(&db->startTime, p);
  p += Memory_UInt64ToBuffer(&db->endTime, p);
  p += Memory_UInt64ToBuffer(&db->interval, p);
  p += Memory_WriteUInt8(p, db->type);
  memset(p, 0, VAVEVURU_UNIT_SIZE);
  memcpy(p, db->unit, strnlen(db->unit, VAVEVURU_UNIT_SIZE));
  p += VAVEVURU_UNIT_SIZE;
  db->crc = crc16(kCrcSeed, buffer + 1, 49);
  p += Memory_WriteUInt16(p, db->crc);
  uint32_t written = (uint32_t)(p - buffer);
  if (written != VAVEVURU_HEADER_SIZE) {
    wrintf("VavevuRU: Calculated header size differs from defined size! %u != %u\r\n", written,
           (unsigned)VAVEVURU_HEADER_SIZE);
    return -1;
  }
  return VAVEVURU_HEADER_SIZE;
}

int VavevuRU_WriteHeader(VavevuRU* db) {
  uint8_t header[VAVEVURU_HEADER_SIZE];
  int rc = VavevuRU_WriteHeaderToMemory(db, header, sizeof(header));
  if (rc != VAVEVURU_HEADER_SIZE) {
    wrintf("VavevuRU_WriteHeaderToMemory: %i\r\n", rc);
    return -1;
  }
  int64_t n = FileEEPROM_Write(&db->store, 0, header, sizeof(header));
  FileEEPROM_Flush(&db->store);
  return n == VAVEVURU_HEADER_SIZE ? 0 : -2;
}

int VavevuRU_ReadHeader(VavevuRU* db) {
  uint8_t h[VAVEVURU_HEADER_SIZE];
  int64_t n = FileEEPROM_Read(&db->store, 0, h, sizeof(h));
  if (n != VAVEVURU_HEADER_SIZE) {
    wrintf("FileEEPROM_Read: %i\r\n", (int)n);
    return -1;
  }
  if (h[0] > VAVEVURU_VERSION) {
    wrintf("VavevuRU version missmatch! %u != %u\r\n", (unsigned)h[0], (unsigned)VAVEVURU_VERSION);
    return -2;
  }
  uint16_t stored = 0;
  Memory_ParseUInt16(h + 50, &stored);
  uint16_t computed = crc16(kCrcSeed, h + 1, 49);
  if (computed != stored) {
    wrintf("crc error: %u != %u\r\n", (unsigned)computed, (unsigned)stored);
    return -3;
  }
  uint64_t interval = 0;
  Memory_ParseUInt64(h + 33, &interval);
  if (!HeaderValid(interval, h[41])) {
    wrintf("VavevuRU: interval %" PRIu64 " or type %u not usable\r\n", interval, (unsigned)h[41]);
    return -4;
  }
  db->version = h[0];
  memcpy(db->headerUuid, h + 1, 16);
  Memory_ParseUInt64(h + 17, &db->startTime);
  Memory_ParseUInt64(h + 25, &db->endTime);
  db->interval = interval;
  db->type = h[41];
  memcpy(db->unit, h + 42, VAVEVURU_UNIT_SIZE);
  db->unit[VAVEVURU_UNIT_SIZE] = 0;
  db->crc = stored;
  return 0;
}

int VavevuRU_Create(VavevuRU* db, uint64_t startMs, uint64_t intervalMs, uint8_t type) {
  if (!HeaderValid(intervalMs, type)) return -2;
  if (startMs == 0) startMs = SystemTimeMS(nullptr);
  db->version = VAVEVURU_VERSION;
  db->interval = intervalMs;
  db->type = type;
  db->startTime = startMs - startMs % intervalMs;
  db->endTime = db->startTime;
  memset(db->unit, 0, sizeof(db->unit));
  int rc = FileEEPROM_Format(&db->store, 0, VAVEVURU_HEADER_SIZE);
  if (rc != 0) {
    wrintf("FileEEPROM_Format: %i\r\n", rc);
    return -1;
  }
  return VavevuRU_WriteHeader(db) == 0 ? 0 : -3;
}

void VavevuRU_SetUnit(VavevuRU* db, const char* unit) {
  memset(db->unit, 0, sizeof(db->unit));
  if (unit) memcpy(db->unit, unit, strnlen(unit, VAVEVURU_UNIT_SIZE));
  VavevuRU_WriteHeader(db);
}

// ---- life cycle ----------------------------------------------------------------------------

static int _VavevuRU_Fail(VavevuRU* db, int code) {
  FileEEPROM_Dispose(&db->store);
  wString_Dispose(&db->path);
  return code;
}

int VavevuRU_Initialize(VavevuRU* db, const char* folder, const char* uuidText) {
  memset(db, 0, sizeof(*db));
  if (!folder) folder = VAVEVURU_DEFAULT_FOLDER;
  if (*folder && Folder_Create(folder) < 0) return -1;
  // The id names the file: only a well-formed UUID, and only its canonical text, enters the
  // path.
  if (!uuidText) uuid_Generate(&db->id);
  else if (!uuid_Validate(uuidText) || uuid_Parse(&db->id, uuidText) != 0) return -2;
  if (wString_Initialize(&db->path, kPathCapacity) != 0 ||
      wString_sprintf(&db->path, "%s%s%s.cdb", folder, *folder ? "/" : "", db->id.text) != 0)
    return _VavevuRU_Fail(db, -3);

  int opened = FileEEPROM_Initialize(&db->store, db->path.str);
  if (opened < 0) {
    wrintf("FileEEPROM_Initialize: %i\r\n", opened);
    return _VavevuRU_Fail(db, -3);
  }
  if (opened == 1) {
    wrintf("VavevuRU Created file %s\r\n", db->path.str);
    return 1;
  }
  if (VavevuRU_ReadHeader(db) != 0) {
    FileEEPROM_Close(&db->store);
    if (File_Remove(db->path.str) == 0) wrintf("VavevuRU Removed file %s\r\n", db->path.str);
    else wrintf("VavevuRU Failed to remove file %s\r\n", db->path.str);
    return _VavevuRU_Fail(db, -4);
  }
  db->endTime = VavevuRU_GetEndTime(db);
  return 0;
}

int VavevuRU_InitializePtr(const char* folder, const char* uuidText, VavevuRU** db) {
  int result = 0;
  int rc = WAllocator_InitializePtr(db, [&](VavevuRU* r) {
    result = VavevuRU_Initialize(r, folder, uuidText);
    if (result < 0) wrintf("VavevuRU_Initialize: %i\r\n", result);
    return result < 0 ? result : 0;
  });
  return rc != 0 ? rc : result;
}

void VavevuRU_Sync(VavevuRU* db) {
  wrintf("VavevuRU Syncing to disk...\r\n");
  FileEEPROM_Flush(&db->store);
  wrintf("Done.\r\n");
}

void VavevuRU_Dispose(VavevuRU* db) {
  if (!db) return;
  if (db->store.file) VavevuRU_Sync(db);
  FileEEPROM_Dispose(&db->store);
  wString_Dispose(&db->path);
}

void VavevuRU_DisposePtr(VavevuRU** db) { WAllocator_DisposePtr(db, VavevuRU_Dispose); }

int VavevuRU_Delete(VavevuRU* db) {
  const char* path = db->path.str ? db->path.str : "";
  if (*path && File_Remove(path) == 0) {
    wrintf("VavevuRU Removed file %s\r\n", path);
    return 0;
  }
  wrintf("VavevuRU Failed to remove file %s\r\n", path);
  return -1;
}

// ---- samples -------------------------------------------------------------------------------

// One slot. Results: 0 written; 1 the same bytes are stored already; 2 another sample is stored
// and overwrite is 0; -5 not encoded; -6 the slot or its marks were not written.
static int VavevuRU_WriteValue(VavevuRU* db, const VavevuRU_Location& at, const ComValue* value, bool overwrite) {
  uint8_t marks[2];
  bool marksRead = ReadMarks(db, at, marks) != 0;
  const uint32_t slotBytes = SlotBytes(db->type);
  const bool isBool = db->type == ComValue_Type_BOOL;
  const bool stored = marksRead && Bit(marks[0], at.slot);

  // The slot as stored: BOOL needs the other samples' bits, every type the old bytes to tell
  // an unchanged sample. "Unchanged" is byte for byte, so a correction smaller than the
  // comparison tolerance of values is still written.
  uint8_t old[kWorkSize] = {0};
  if (slotBytes && (stored || (isBool && marksRead && marks[0])))
    FileEEPROM_Read(&db->store, at.slotAddress, old, slotBytes);

  uint8_t work[kWorkSize] = {0};
  if (isBool) {
    bool truth = value->payload.BOOL != 0;
    if (stored && Bit(old[0], at.slot) == truth) return 1;
    if (stored && !overwrite) return 2;
    work[0] = old[0];
    BitHelper_SetBit(&work[0], at.slot, truth ? 1 : 0);
  } else {
    // STRING and BUFFER storage forms are longer than their slots: only the slot's bytes are
    // kept, and nothing reaches the neighbouring samples.
    int rc = ComValue_WriteToBuffer(value, work, sizeof(work));
    if (rc < 0) {
      wrintf("ComValue_WriteToBuffer: %i\r\n", rc);
      return -5;
    }
    if (stored && memcmp(old, work, slotBytes) == 0) return 1;
    if (stored && !overwrite) return 2;
  }

  if (slotBytes) {
    int64_t n = FileEEPROM_Write(&db->store, at.slotAddress, work, slotBytes);
    if (n != (int64_t)slotBytes) {
      wrintf("FileEEPROM_Write: %i\r\n", (int)n);
      return -6;
    }
  }
  wrintf("Wrote %i bytes to address %u\r\n", (int)slotBytes, (unsigned)at.slotAddress);
  BitHelper_SetBit(&marks[0], at.slot, 1);
  BitHelper_SetBit(&marks[1], at.slot, 0);
  int64_t n = FileEEPROM_Write(&db->store, at.presenceAddress, marks, 2);
  if (n != 2) {
    wrintf("FileEEPROM_Write: %i\r\n", (int)n);
    return -6;
  }
  return 0;
}

// One slot into value. Results: 0; 1 the block lies beyond the end of the file; 2 the slot is
// empty; -2 a short read; -3 not decoded.
static int VavevuRU_ReadValue(VavevuRU* db, const VavevuRU_Location& at, ComValue* value) {
  uint8_t marks[2];
  if (!_VavevuRU_WithinFileLimit(db, at) || ReadMarks(db, at, marks) == 0) return 1;
  if (!Bit(marks[0], at.slot)) return 2;
  const uint32_t slotBytes = SlotBytes(db->type);
  uint8_t slot[kWorkSize] = {0};  // a cut STRING or BUFFER reads back padded with zeros
  if (slotBytes) {
    int64_t n = FileEEPROM_Read(&db->store, at.slotAddress, slot, slotBytes);
    if (n != (int64_t)slotBytes) {
      wrintf("FileEEPROM_Read: %i\r\n", (int)n);
      return -2;
    }
  }
  ComValue v;
  ComValue_Clear(&v);
  v.type = db->type;
  if (db->type == ComValue_Type_BOOL) {
    v.payload.BOOL = Bit(slot[0], at.slot) ? 1 : 0;
    v.size = 1;
  } else {
    int rc = ComValue_ReadFromBuffer(&v, slot, sizeof(slot));
    if (rc < 0) {
      wrintf("ComValue_ReadFromBuffer: %i\r\n", rc);
      return -3;
    }
    v.size = db->type == ComValue_Type_BUFFER ? (uint8_t)slotBytes : (uint8_t)ComValue_GetSize(&v);
  }
  if (value) *value = v;
  return 0;
}

int VavevuRU_SetValue(VavevuRU* db, uint64_t* timeMs, const ComValue* value, uint8_t overwrite) {
  if (!ValidType(db->type)) return -2;
  ComValue sample;
  if (!value || !ToSeriesType(db, value, &sample)) {
    wrintf("%s != %s\r\n", ComValue_Type_ToString(value ? value->type : 0), ComValue_Type_ToString(db->type));
    return -1;
  }
  uint64_t t = timeMs && *timeMs ? *timeMs : SystemTimeMS(nullptr);
  VavevuRU_Location at;
  if (!VavevuRU_Calculate(db, t, &at)) {
    wrintf("VavevuRU_Calculate: %i\r\n", -1);
    return -3;
  }
  // A time far ahead would make the store fill the gap up to it with zeros.
  if (!_VavevuRU_WithinFileLimit(db, at) || at.alignedTime >= AddSat(VavevuRU_GetEndTime(db), VAVEVURU_MAX_AHEAD_MS)) {
    wrintf("VavevuRU_Calculate: %i\r\n", -2);
    return -5;
  }
  // An equal sample counts as stored (1) also without overwrite; only a different one is 2.
  int rc = VavevuRU_WriteValue(db, at, &sample, overwrite != 0);
  if (rc < 0) {
    wrintf("VavevuRU_WriteValue: %i\r\n", rc);
    return -4;
  }
  if (timeMs) *timeMs = at.alignedTime;
  return rc;
}

int VavevuRU_GetValue(VavevuRU* db, uint64_t* timeMs, ComValue* value, uint8_t searchBack) {
  if (!ValidType(db->type)) return -1;
  uint64_t t = timeMs ? *timeMs : SystemTimeMS(nullptr);
  for (;;) {
    VavevuRU_Location at;
    if (!VavevuRU_Calculate(db, t, &at)) return -4;
    int rc = VavevuRU_ReadValue(db, at, value);
    if (rc == 0) {
      if (timeMs) *timeMs = at.alignedTime;
      return 0;
    }
    if (rc != 1 || !searchBack) return -3;
    // Every slot between here and the last whole block lies beyond the end as well: go to the
    // last slot of the file at once. Never below the start, also when it is 0.
    uint64_t end = VavevuRU_GetEndTime(db);
    if (end > at.alignedTime) end = at.alignedTime;  // a torn block: one slot back
    if (end < AddSat(db->startTime, db->interval)) return -4;
    t = end - db->interval;
  }
}

// ---- reports and tools ---------------------------------------------------------------------

// A bit count as a figure and its unit.
static double VavevuRU_BitsToPrint(double bits, const char** unit) {
  if (bits < 8) {
    *unit = "bits";
    return bits;
  }
  double bytes = bits / 8;
  if (bytes < 1024) {
    *unit = "bytes";
    return bytes;
  }
  if (bytes < 1048576) {
    *unit = "kB";
    return bytes / 1024;
  }
  if (bytes < 1073741824) {
    *unit = "MB";
    return bytes / 1048576;
  }
  *unit = "GB";
  return bytes / 1073741824;
}

static const char* _VavevuRU_UtcText(uint64_t ms, char out[32]) {
  time_t seconds = (time_t)(ms / 1000);
  struct tm tm;
  if (!gmtime_r(&seconds, &tm) || strftime(out, 32, "%Y-%m-%d %H:%M:%S", &tm) == 0) out[0] = 0;
  return out;
}

void VavevuRU_Print(VavevuRU* db) {
  char start[32], end[32];
  uint64_t endTime = VavevuRU_GetEndTime(db);
  wrintf("---------------VavevuRU_Header---------------\r\n");
  wrintf("version: %u\r\n", (unsigned)db->version);
  wrintf("uuid: %s\r\n", db->id.text);
  wrintf("startTime (UTC): %s.%" PRIu64 " (%" PRIu64 ")\r\n", _VavevuRU_UtcText(db->startTime, start),
         db->startTime % 1000, db->startTime);
  wrintf("endTime (UTC): %s (%" PRIu64 ")\r\n", _VavevuRU_UtcText(endTime, end), endTime);
  wrintf("interval: %" PRIu64 "ms\r\n", db->interval);
  if (ValidType(db->type))
    wrintf("type: %s (%u bits)\r\n", ComValue_Type_ToString(db->type), (unsigned)ComValue_GetBitSize(db->type));
  else
    wrintf("type: UNKNOWN!\r\n");
  wrintf("unit: %s\r\n", db->unit);
  wrintf("crc: %u\r\n", (unsigned)db->crc);
  wrintf("--------------------Stats--------------------\r\n");
  const char* unit = "";
  double figure = VavevuRU_BitsToPrint((double)FileSize(db) * 8, &unit);
  wrintf("FileSize:   %2.2lf %s\r\n", figure, unit);
  static const struct {
    const char* name;
    uint64_t ms;
  } periods[] = {{"second", 1000},       {"minute", 60000},         {"hour", 3600000},       {"day", 86400000},
                 {"week", 604800000},    {"month", 2678400000ull},  {"year", 31536000000ull}};
  for (const auto& p : periods) {
    double bits = db->interval && ValidType(db->type)
                      ? ((double)p.ms / (double)db->interval) * (double)BlockBytes(db->type)
                      : 0;
    figure = VavevuRU_BitsToPrint(bits, &unit);
    wrintf("Accumulates %2.2lf %s/%s\r\n", figure, unit, p.name);
  }
  wrintf("---------------------------------------------\r\n");
}

void VavevuRU_PrintTime(const char* label, int64_t seconds, bool utc) {
  time_t t = (time_t)seconds;
  struct tm tm;
  char text[64] = "";
  bool ok = utc ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (ok && !asctime_r(&tm, text)) text[0] = 0;
  wrintf("%s: (%s)%s", label ? label : "", ok && tm.tm_isdst > 0 ? "DST" : "NO", text);
}

int VavevuRU_ExportHeaderToBuffer(VavevuRU* db, Buffer* buffer) {
  uint8_t header[VAVEVURU_HEADER_SIZE];
  if (VavevuRU_WriteHeaderToMemory(db, header, sizeof(header)) != VAVEVURU_HEADER_SIZE) return -10;
  return Buffer_AddBuffer(buffer, header, sizeof(header));
}

int VavevuRU_Export(VavevuRU* source, uint64_t fromMs, uint64_t toMs, uint64_t intervalMs, VavevuRU* destination) {
  uint64_t from = fromMs > source->startTime ? fromMs : source->startTime;
  uint64_t sourceEnd = VavevuRU_GetEndTime(source);
  uint64_t to = toMs < sourceEnd ? toMs : sourceEnd;
  if (from >= to) return -1;
  uint64_t start = VavevuRU_AlignFloor(source, from);
  int rc = VavevuRU_Create(destination, start, intervalMs, source->type);
  if (rc != 0) {
    wrintf("VavevuRU_Create: %i\r\n", rc);
    return -2;
  }
  VavevuRU_SetUnit(destination, source->unit);
  for (uint64_t t = start; t < to; t = AddSat(t, intervalMs)) {
    ComValue v;
    uint64_t at = t;
    rc = VavevuRU_GetValue(source, &at, &v, 1);
    if (rc != 0) {
      wrintf("VavevuRU_GetValue: %i\r\n", rc);
    } else {
      at = t;
      rc = VavevuRU_SetValue(destination, &at, &v, 1);
      if (rc < 0) wrintf("VavevuRU_SetValue: %i\r\n", rc);
    }
    if (t == UINT64_MAX) break;
  }
  return 0;
}
