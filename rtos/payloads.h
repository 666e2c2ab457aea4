#pragma once
// The JSON payloads of the data-carrying events and where their members land.
#include <json-c/json.h>

#include "shared_state.h"

// Each takes the parsed payload (null when it is no JSON) and stores what it
// carries; a missing member leaves its field as it was.
void StoreUserInfo(json_object* payload);
void StoreConnectionStatus(json_object* payload);
void StoreNodeIds(json_object* payload);
void StoreNodeData(json_object* payload, NodeRecord* record);
void StoreParkingReport(json_object* payload);

void ExportGpsEnv(const char* latitude, const char* longitude);
