#pragma once
// The seven cloud requests, built from the shared state.
#include "core/records.h"

// Each builder sends one request built from the copies it is given. What a
// 200 answer carries for the shared state goes into `answer` (may be null),
// for the caller to store with StoreAnswer.

// Logs in with the stored account.
RequestResult UserLogin(CloudAnswer* answer = nullptr);

// A request other than the login that is answered 401 logs in again with
// the stored account, stores the token and is sent once more. The RTOS hears
// of that login as of one it asked for: `report` gets its outcome (set once,
// before the workers start; none: no report).
using LoginReporter = void (*)(const RequestResult& login);
void SetLoginReporter(LoginReporter report);
RequestResult ParkingMode(const NodeRecord& node, const Account& account);
RequestResult TripInit(const NodeRecord& node, const Account& account,
                       CloudAnswer* answer = nullptr);
RequestResult CreateTripNode(const NodeRecord& node, const Account& account,
                             CloudAnswer* answer = nullptr);

// The upload pipeline's steps work on `run`, the upload run's own copy of
// the event node: they build from it, and the full URLs go into it as well
// as into the event node. The event thread may rewrite the event node meanwhile; the
// run keeps to the values it started with.
RequestResult CreateTripNodeEvent(const EventRecord& run, const Account& account,
                                  const char* node_kind, CloudAnswer* answer = nullptr);
RequestResult TripNodeUpload(EventRecord& run, const Account& account,
                             CloudAnswer* answer = nullptr);
RequestResult TripNodeUploadStatus(EventRecord& run, const Account& account);
