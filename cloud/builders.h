#pragma once
// The seven cloud requests, built from the shared state.
#include "core/shared_state.h"

// Each builder sends one request built from the copies it is given. What a
// 200 answer carries for the shared state goes into `answer` (may be null),
// for the caller to store with StoreAnswer.

// Stores `email` and `password` as the account's, then logs in with them.
RequestResult UserLogin(const char* email, const char* password, CloudAnswer* answer = nullptr);
// Logs in with the stored account.
RequestResult UserLogin(CloudAnswer* answer = nullptr);
RequestResult ParkingMode(const NodeRecord& node, const AccountSnapshot& account);
RequestResult TripInit(const NodeRecord& node, const AccountSnapshot& account,
                       CloudAnswer* answer = nullptr);
RequestResult CreateTripNode(const NodeRecord& node, const AccountSnapshot& account,
                             CloudAnswer* answer = nullptr);

// The upload pipeline's steps work on `run`, the upload run's own copy of
// the event node: they build from it, and the full URLs go into it as well
// as into gEventNode. The event thread may rewrite gEventNode meanwhile; the
// run keeps to the values it started with.
RequestResult CreateTripNodeEvent(const NodeRecord& run, const AccountSnapshot& account,
                                  const char* node_kind, CloudAnswer* answer = nullptr);
RequestResult TripNodeUpload(NodeRecord& run, const AccountSnapshot& account,
                             CloudAnswer* answer = nullptr);
RequestResult TripNodeUploadStatus(NodeRecord& run, const AccountSnapshot& account);
