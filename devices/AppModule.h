// What every app module of the devices layer does with its registry record: check whether the
// registry still holds it (a registry that went first disposed the record with itself), and
// detach from it at the module's disposal.
#pragma once

struct App;

// True when the registry holds app under uuidText.
bool AppModule_IsRegistered(const App* app, const char* uuidText);
// When the registry still holds app: stops it and clears its context and every slot, so the
// registry never calls into a freed module.
void AppModule_Detach(App* app, const char* uuidText);
