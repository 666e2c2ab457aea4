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
// The store OpenKeptQueue opened, which the upload worker alone writes from
// then on; null before.
QueueStore* KeptQueueStore();

// Writes what changed in `queue` since the last call: one write per changed
// entry. A failed write is said in a line; the entry stays queued in memory.
void KeepQueueChanges(UploadQueue* queue, QueueStore* store);
