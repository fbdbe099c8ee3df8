// The hardware app module and the board master. HardwareVAPP brings the I/O board up: the serial
// line ("/dev/ttyUSB4" unless the option hwport names another), the bus link over it, the
// settings image "hardware.dat" (held in memory, its changes written at most once per 10 s by the
// master's task and at once on stop) with its block store and file system, the link object
// g_Hardware as master, and HardwareMaster, whose priority task drives the link on every worker
// pass. The master answers the cloud's "Discover" on its session "Hardware" and once an hour
// compares the board's real-time clock with network time and corrects whichever is off.
//
// The clock check follows the board's clock only when network time failed or agrees with the
// board within 4000 ms, and never to a time before this build's date; otherwise only the board
// is set. Network time comes from the SNTP client g_NTPClient; when no query can be started the
// check runs as one whose query failed.
#pragma once

#include <cstdint>

#include "Libs/FileEEPROM.h"
#include "apps/App.h"
#include "com/wComLink.h"
#include "core/Serial.h"
#include "core/StateMachineWorker.h"
#include "devices/HWFS.h"
#include "devices/HardwareMemory.h"

struct Hardware;
struct EventHook;
struct NTPClient;
struct wComSession;

#define HARDWAREVAPP_UUID "0efaeefa-135f-487b-aea1-4067078e4d5f"
#define HARDWAREVAPP_NAME "Hardware"
#define HARDWAREVAPP_ICON "5807222"
#define HARDWAREVAPP_PORT "/dev/ttyUSB4"
#define HARDWAREVAPP_IMAGE "hardware.dat"
#define HARDWAREVAPP_IMAGE_SIZE 32768u
#define HARDWAREMASTER_SESSION "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"
#define HARDWAREMASTER_CHECK_MS 3600000u
#define HARDWAREMASTER_CLOCK_TOLERANCE_MS 4000
// Without a cloud device the session "Hardware" is tried again this often.
#define HARDWAREMASTER_SESSION_RETRY_MS 10000u

struct HardwareMaster {
  Hardware* hardware;   // g_Hardware, or none when it failed to start
  wComSession* session;  // the cloud session "Hardware", or none while there is no cloud device
  EventHook* sessionHook;  // forgets the session when its device disposes it first
  int32_t sessionResult;   // the last attempt at the session: 0 open, -1 not
  uint64_t sessionAt;      // monotonic ms of the next attempt while there is none
  StateMachineTask* task;
  wComLink* link;       // the bus link it works
  HardwareImage* image;  // the settings image whose writes the task paces, or none
  HWFS* fs;              // its file system, started again once an image that could not be read reads
};

struct HardwareVAPP {
  App* app;  // first field
  Serial port;
  wComLink link;
  FileEEPROM image;
  HardwareImage cache;  // the image in memory in front of "hardware.dat"
  HardwareMaster master;
  HardwareMemory store;
  HWFS fs;
  uint8_t started;
};

extern HardwareVAPP* g_HardwareVAPP;

// Registers the app and fills Start and Stop. 0; 1 registered already; -1 no memory; -2 the
// registration failed (logged).
int HardwareVAPP_Initialize(void);
// 0; -1 without module record.
int HardwareVAPP_Start(void* context);
// Disposes the link object, the master (session, timer, task) and the serial port, writes what
// the image still holds of changes and closes it. 0; -1 without module record.
int HardwareVAPP_Stop(void* context);
void HardwareVAPP_Dispose(void);

// Creates the task (the board is driven with or without the cloud), the hourly check and the
// cloud session "Hardware". 0; 1 without the session, which the task opens every 10 s until it
// stands (logged once per change); -1 no master; -2 the task cannot be created.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware, wComLink* link);
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_Work(StateMachineTask* task, uint64_t nowMs);
// The session's received hook: 1 answered or consumed, 0 otherwise.
int HardwareMaster_MessageReceived(void* master, ComMessage* message, uint64_t nowMs);
// The hourly timer.
void HardwareMaster_SchedulerTask(void* master, uint64_t nowMs, uint64_t wallMs, uint64_t nextDue);
// The network-time result: status 0 with ntpTime in wall-clock ms, else failed.
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t nowMs, int status, void* master, uint64_t ntpTime);
// This build's date as wall-clock ms (midnight UTC): the earliest time the controller follows.
uint64_t HardwareMaster_BuildTimeMS(void);
