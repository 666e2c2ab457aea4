#pragma once
// The seven cloud requests, built from the shared state.
#include "shared_state.h"

RequestResult UserLogin(const char* email, const char* password);
RequestResult ParkingMode();
RequestResult TripInit();
RequestResult CreateTripNode();

// The upload pipeline's steps work on `run`, the upload run's own copy of
// the event node: they build from it, and what the answers carry (the event
// node id, the upload targets) and the full URLs go into it as well as into
// gEventNode. The event thread may rewrite gEventNode meanwhile; the run
// keeps to the values it started with.
RequestResult CreateTripNodeEvent(NodeRecord& run, const char* node_kind);
RequestResult TripNodeUpload(NodeRecord& run);
RequestResult TripNodeUploadStatus(NodeRecord& run);
