#pragma once
// The seven cloud requests, built from the shared state.
#include "shared_state.h"

RequestResult UserLogin(const char* email, const char* password);
RequestResult ParkingMode();
RequestResult TripInit();
RequestResult CreateTripNode();
RequestResult CreateTripNodeEvent(const char* node_kind);
RequestResult TripNodeUpload();
RequestResult TripNodeUploadStatus();
