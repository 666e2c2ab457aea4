#pragma once
// The upload queue across restarts: its entries in the durable store of the
// state folder, loaded at start and written once per change of an entry.
#include <string>

#include "queue/queue_store.h"
#include "queue/upload_queue.h"

// Opens the store in `state_folder` (null or empty: the queue lives in
// memory, and a line says so) and restores its entries into `queue`; call
// once, before the threads start. An entry whose values are refused is
// removed with a line; it never stops the start. Returns where the queue
// lives ("in <folder>", "in memory: <why>").
std::string OpenKeptQueue(const char* state_folder, UploadQueue* queue);
// The store OpenKeptQueue opened, which only KeepQueueChanges writes from
// then on; null before.
QueueStore* KeptQueueStore();

// Writes what changed in `queue` since the last call: one write per changed
// entry, on the card when it returns. The upload worker and the queue keeper
// both call it; one writer's turn at a time keeps their writes in the order
// of the changes, and no lock is held across a write or its lines. A failed
// write or removal is said in a line and tried again at the next call; the
// entry stays queued in memory.
void KeepQueueChanges(UploadQueue* queue, QueueStore* store);
