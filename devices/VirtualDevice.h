// A virtual device: one device of a model, with its JSON document, its identity and its points.
// The document lives in "virtual/<id>.<model key>": the creator's document is authoritative for
// everything but the input points' values ("values") and the points' connections
// ("connections"), which come back from the file as the owner re-creates its points. A device
// writes its file at most once per 10 s while points change, so a busy input costs one write per
// 10 s, not one per change.
//
// New model data is staged in "virtual/<id>.save" and swapped in by a commit, which rebuilds the
// model's object from the new data and rolls back to the old data when that fails.
//
// The points route values by address through the router that the device manager installs;
// tests install a recording one. Without a router every route fails and points report slowly.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComValue;
struct VirtualModel;
struct VirtualPoint;

#define VIRTUALDEVICE_FOLDER "virtual"
#define VIRTUALDEVICE_SAVE_SPACING_MS 10000u
#define VIRTUALDEVICE_PATH_MAX 256

struct VirtualDevice {
  VirtualModel* model;  // not owned
  json_t* document;     // one reference
  uuid id;              // from the document's "id"
  uint64_t lastSave;    // monotonic ms of the last successful save; 0 none yet
  uint64_t lastSaveTry; // monotonic ms of the last save the device's work tried
  LinkedList points;    // VirtualPoint, in creation order; owned
  void* handle;         // the model's own object; set and released by the model only
  // Set by a model whose devices produce no value of their own (webhooks): what a writer sets in
  // an output is its value, kept in "values" as an input's is. Other owners produce their
  // outputs themselves, so only their inputs are kept.
  uint8_t keepsOutputs;
};

// Where the points' values go: the device manager in the running system.
struct VirtualRouter {
  void* context;
  // Writes value into the point at address with VirtualPoint_ReceivedValue. 0, or nonzero.
  int (*transmit)(void* context, VirtualPoint* point, const char* address, const ComValue* value);
  // The current value of the point at address. 0 found; nonzero not found or bad address.
  int (*receive)(void* context, const char* address, ComValue* out);
  // Sends the point's report. 0 sent; nonzero not sent (the point reports again later).
  int (*pointUpdate)(void* context, VirtualPoint* point, int reserved, const ComValue* value);
  // True while the cloud's heartbeat is live (fast report pace).
  bool (*heartbeatLive)(void* context);
};

// Installs the router (copied); none removes it.
void VirtualDevice_SetRouter(const VirtualRouter* router);
// Removes the router only when it is the one with that context (a manager leaving).
void VirtualDevice_ClearRouter(void* context);

// 0 with the device; -1 out of memory; -2 initialisation failed (logged).
int VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out);
// Takes a reference to the document, loads the stored values and connections (or writes the
// file when there is none) and calls the model's create with the document's "data".
// 0; -2 a missing document file was not written; -3 the model's create failed (a file this
// call wrote is removed again). On failure what the device held is released.
int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document);
// Disposes every point and drops the document; neither files nor the model are touched.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// "virtual/<id>.<key>" and "virtual/<id>.save" into out. 0; -1 does not fit or no model.
int VirtualDevice_GetPath(const VirtualDevice* device, char* out, size_t size);
int VirtualDevice_GetSavePath(const VirtualDevice* device, char* out, size_t size);

// Takes over the description on every path. 0; -1 no "name"; -2 the point did not initialise.
// point may be none.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** point);
// 0; -1 no pointer or no point. Nulls the caller's pointer.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// By whole name, or by a connection entry "<name>><address>". 0 found; 1 not found.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* nameOrEntry, VirtualPoint** point);
// Applies the document's "connections"; the number of connections newly made.
int VirtualDevice_ConnectPoints(VirtualDevice* device);
// -1 no such point, else VirtualPoint_Connect's / VirtualPoint_Disconnect's result.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* address);
int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* address);

// The router's results; -100 without a router.
int VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address, const ComValue* value);
int VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* out);
int VirtualDevice_PointUpdate(VirtualDevice* device, VirtualPoint* point, int reserved, const ComValue* value);
bool VirtualDevice_HeartbeatLive(void);

// 0 loaded; 1 no readable file (one that exists but does not parse is kept as "<file>.bad").
int VirtualDevice_LoadFile(VirtualDevice* device);
// 0; -1 no document; -2 write failed (the points stay changed).
int VirtualDevice_SaveFile(VirtualDevice* device);
// Saves the file when a point changed since the last save (a failure is logged), so a device
// whose points or record go loses no outside write. 0 saved; 1 nothing changed; else SaveFile's.
int VirtualDevice_SaveChanges(VirtualDevice* device);
// Removes the document file. 0; -1 not removed.
int VirtualDevice_Delete(VirtualDevice* device);

// The staged data with "commited" false, else a copy of the committed "data" with "commited"
// true; none when neither exists. A new reference.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// Writes data (borrowed) to the staged file. 0; -1 write failed.
int VirtualDevice_SetData(VirtualDevice* device, json_t* data);
// 0; -1 nothing staged; -2 the staged file did not read (removed); -3 the model's destroy
// failed; -4 create with the new data failed (the old data was rebuilt); -5 the document was
// not saved (rolled back). The staged file stays on -3, -4 and -5.
int VirtualDevice_CommitData(VirtualDevice* device);

// Every point's work, then a save when a point changed and the 10 s spacing allows. 0.
int VirtualDevice_Work(VirtualDevice* device, uint64_t nowMs);
// The earliest monotonic ms at which the device's work has something to do: its points' (see
// VirtualPoint_Due) and the save of changed points; UINT64_MAX for nothing.
uint64_t VirtualDevice_Due(const VirtualDevice* device);
