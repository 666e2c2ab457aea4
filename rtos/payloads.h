#pragma once
// The JSON payloads of the data-carrying events and where their members land.
#include <json-c/json.h>

#include "core/shared_state.h"

// Each takes the parsed payload (null when it is no JSON) and stores what it
// carries, as one step under the state lock, then prints the lines of any
// values it refused; a missing member leaves its field as it was.
void StoreUserInfo(json_object* payload);
void StoreConnectionStatus(json_object* payload);
void StoreNodeIds(json_object* payload);
void StoreNodeData(json_object* payload, SharedNode which);
void StoreParkingReport(json_object* payload);

// Adds the two position variables to the environment before any thread runs.
// Adding a variable can move the environment array, and libcurl reads the
// environment (its proxy settings) on the workers' threads without our lock;
// once both exist, every export rewrites them in place.
void PrepareGpsEnv();
void ExportGpsEnv(const char* latitude, const char* longitude);
