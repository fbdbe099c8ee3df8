// A peripheral is one channel of the I/O board: a digital or analog input or output, an RGB light,
// the board's real-time clock. Each has a definition (type, channel, direction, name and per-type
// settings) held in step with the board and stored on the board file system as "/PIO/%u.pio", a
// commanded value the controller sends to the board, a received value the board reported and, on
// the master, a virtual point on the device "IO". Logic blocks find peripherals by type, channel
// and direction or by name, take exclusive ownership, read the received value and set the
// commanded one. The link object (Hardware) creates them, carries their values and works them.
//
// Board input is bounded: a definition whose type is above 10 is refused wherever one is read
// (the per-type tables have 11 entries), and names are copied bounded and terminated. A board
// that answers the definition exchange with what does not parse is asked again only after a
// growing wait, and the lines the board's answers cause share one per-site log limit.
#pragma once

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "com/ComMessage.h"

struct Hardware;
struct VirtualPoint;

enum Peripheral_Type : uint8_t {
  Peripheral_Type_None = 0,
  Peripheral_Type_DigitalInput = 2,
  Peripheral_Type_DigitalOutput = 3,
  Peripheral_Type_AnalogInput = 5,
  Peripheral_Type_AnalogOutput = 6,
  Peripheral_Type_RGB = 9,
  Peripheral_Type_RTC = 10,
};
#define Peripheral_TYPE_COUNT 11u
#define Peripheral_NAME_LENGTH 32u
#define Peripheral_DEFINITION_VERSION 2u
#define Peripheral_RECORD_FIXED 46u  // version .. name with its NUL at most
#define Peripheral_RECORD_MAX 80u
#define Peripheral_RESEND_MS 10000u
#define Peripheral_SYNC_TIMEOUT_MS 1000u
// After an answer to its "Peripheral" request that does not parse (no code, an error code, an
// unknown code, a definition that does not read or cannot be stored) the request waits before it
// goes again: 1 s, then twice as long after each such answer, at most 60 s; an answer that
// settles the definition ends the waiting.
#define Peripheral_RETRY_FIRST_MS 1000u
#define Peripheral_RETRY_MAX_MS 60000u

#define Peripheral_DIRECTION_INPUT 1u
#define Peripheral_DIRECTION_OUTPUT 2u

// Sync states.
#define Peripheral_SYNC_SEND 0
#define Peripheral_SYNC_IN_FLIGHT 1
#define Peripheral_SYNC_DONE 2

// Peripheral_ReadBuffer results.
#define Peripheral_READ_VERSION_MISSING -1
#define Peripheral_READ_VERSION -2
#define Peripheral_READ_SAVETIME -3
#define Peripheral_READ_TYPE -4
#define Peripheral_READ_CHANNEL -5
#define Peripheral_READ_DIRECTION -6
#define Peripheral_READ_SPARE -7
#define Peripheral_READ_NAME -8
#define Peripheral_READ_TYPE_RANGE -9  // a type above 10

extern const uint8_t Peripheral_ComValueType[Peripheral_TYPE_COUNT];
extern const uint8_t Peripheral_Function_FileSize[Peripheral_TYPE_COUNT];

// A definition as read from a record.
struct Peripheral_Definition {
  uint64_t saveTime;
  uint8_t type, channel, direction, spare;
  char name[Peripheral_NAME_LENGTH + 1];
};

// Per-type settings; the controller carries them and interprets only the analog sensor type.
struct Peripheral_DigitalIO {
  struct Peripheral* peripheral;
  uint8_t setting;
  uint64_t settings[4];
};
struct Peripheral_AnalogInput {
  struct Peripheral* peripheral;
  uint8_t sensorType;  // the measurement type (0, 1 or 2) the analog input block writes
  uint32_t settings[3];
};
struct Peripheral_AnalogOutput {
  struct Peripheral* peripheral;
  uint32_t settings[3];
};
struct Peripheral_RGB {
  struct Peripheral* peripheral;
  uint8_t reserved;
};
struct Peripheral_RTC {
  struct Peripheral* peripheral;
  uint16_t setting;
};

typedef int (*Peripheral_InitFn)(struct Peripheral* peripheral, void** object);
typedef int (*Peripheral_ReadFn)(void* object, Buffer* buffer);
typedef int (*Peripheral_WriteFn)(void* object, Buffer* buffer);
typedef int (*Peripheral_WorkFn)(void* object, uint64_t nowMs);
typedef void (*Peripheral_DisposeFn)(void** object);
extern const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TYPE_COUNT];
extern const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TYPE_COUNT];
extern const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TYPE_COUNT];
extern const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TYPE_COUNT];
extern const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT];

struct Peripheral {
  Hardware* link;
  uint16_t index;
  int32_t syncState;
  ComValue commanded;
  ComValue received;
  uint64_t resendTime;  // monotonic ms; 0 now
  uint64_t saveTime;    // wall-clock ms of the definition's last change
  uint8_t type, channel, direction, spare;
  char name[Peripheral_NAME_LENGTH + 1];
  void* object;         // per-type settings, or none
  void* owner;          // the one client that drives it, or none
  VirtualPoint* point;  // on the device "IO" (master), or none
  ComMessage* syncMessage;  // the "Peripheral" request in flight, or none
  uint32_t retryWaitMs;  // the wait after the last answer that did not parse; 0 none
  uint64_t retryAt;      // monotonic ms before which the request does not go again
};

// 0 or 1 (1: a new, empty definition was stored); -1 no memory; -2 initialisation failed (logs
// "Hardware: PIO Init: %i", the record is freed).
int Peripheral_InitializePtr(Hardware* hw, uint16_t index, Peripheral** out);
int Peripheral_Initialize(Peripheral* peripheral, Hardware* hw, uint16_t index);
// Detaches from a request in flight, destroys the point, disposes the per-type object.
void Peripheral_Dispose(Peripheral* peripheral);
void Peripheral_DisposePtr(Peripheral** peripheral);

int Peripheral_TakeOwnership(Peripheral* peripheral, void** object, void* owner);
int Peripheral_ReleaseOwnership(Peripheral* peripheral, void** object, void* owner);
// 1 equal to the commanded value (nothing changes); 0 taken, due at once (the loop is woken, the
// board link sends it on its next step).
int Peripheral_SetValue(Peripheral* peripheral, const ComValue* value);
// -1 the received value is not of that type; else copied out (when asked), emptied when clear. 0.
int Peripheral_GetValue(Peripheral* peripheral, uint8_t type, ComValue* out, int clear);

// 0; -1 open or write failed; -2 the record cannot be built.
int Peripheral_Save(Peripheral* peripheral);
// 0; -1 open failed; -2 read failed; -3 record invalid; -4 type above 10.
int Peripheral_Load(Peripheral* peripheral);
// 1 an exchange was started or is in flight; 2 the per-type work failed; 0 otherwise (also while
// the request waits after an answer that did not parse).
int Peripheral_Work(Peripheral* peripheral, uint64_t nowMs, bool allowed);
// The monotonic ms by which Peripheral_Work has something to do: nowMs while its point and its
// value differ (an input's point does not show the value yet, an unowned output's point holds a
// value not yet taken) or its request may go now (allowed: no other peripheral's is in flight);
// its request's retry while it waits; UINT64_MAX otherwise (a request in flight ends through the
// transport). The commanded value's sending is the link's: see Hardware_NextDue.
uint64_t Peripheral_NextDue(const Peripheral* peripheral, uint64_t nowMs, bool allowed);
// A "Peripheral" request of the board whose index selected this peripheral. 0.
int Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* message, uint64_t nowMs);
// Parses a definition record at the buffer's read position. 0 or a Peripheral_READ_ code.
int Peripheral_ReadBuffer(Peripheral* peripheral, Buffer* buffer, Peripheral_Definition* definition);
// Appends our definition record. 0; -1 (logged).
int Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer);
// 0; -1 the per-type object cannot be created; -2 its block did not read.
int Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* buffer);
// Sets the definition, recreates the object, stamps SaveTime and saves. 0; -1; -2.
int Peripheral_Setup(Peripheral* peripheral, uint8_t channel, uint8_t type, uint8_t direction, const char* name);
