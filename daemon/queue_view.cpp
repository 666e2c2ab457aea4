/*
 * Lists the upload queue kept in a state folder, either as text or as one JSON object. ShowQueue
 * opens the folder and has ReadFolder fill a Folder: it sorts the entry files, decodes each into a
 * Shown, counts leftovers by name and looks up the daemon's process id. Only after that is the
 * clock read, and the finished Folder goes to PrintText or PrintJson, which do no file access of
 * their own. A clip that can't be read or decoded stays in the list with its reason, so one bad
 * file never hides the others.
 */
#include "daemon/queue_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/json_ptr.h"
#include "core/log_text.h"
#include "queue/entry_file.h"
#include "queue/state_folder.h"
#include "queue/upload_entry_codec.h"

namespace {

// A clip queued before the camera set its clock has no known age.
constexpr std::int64_t kClockSetAfter = 1577836800;  // 2020-01-01

// One entry file as found. `entry` is meaningful only when `whole` is true; both printers check
// that before they touch it.
struct Shown {
  std::string file;
  bool whole = false;
  std::string why;  // when not whole
  UploadEntry entry;
};

struct Folder {
  std::vector<Shown> clips;  // in queue order
  // Counted by file name alone: these files are never opened and are not part of `clips`.
  int corrupt = 0, newer = 0, unread = 0, previous = 0;
  pid_t daemon = 0;  // the process that holds the folder's lock, 0: none
};

// The comparison is strict, so a file named just ".corrupt", with nothing before the suffix, does
// not match.
bool EndsWith(const std::string& text, const char* tail) {
  const std::size_t size = std::strlen(tail);
  return text.size() > size && text.compare(text.size() - size, size, tail) == 0;
}

// The kernel's table of locks names the holder of the daemon's flock by the
// lock file's device and inode, so nobody's lock is taken to learn it: a
// shared lock taken just as a daemon starts would send it into memory.
pid_t LockHolder(int folder) {
  struct stat info {};
  if (fstatat(folder, kLockFileName, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  char wanted[64];
  // Has to match the table's spelling exactly, since it is compared as text: device numbers in hex
  // with at least two digits, inode in decimal. Major 8, minor 1, inode 1234 gives "08:01:1234".
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%ju", major(info.st_dev), minor(info.st_dev),
                static_cast<std::uintmax_t>(info.st_ino));
  // No iostreams: the daemon links none of the C++ library's stream code.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> locks(std::fopen("/proc/locks", "re"),
                                                        std::fclose);
  if (!locks) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get()) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 812 08:01:1234 0 EOF"; a waiter's line has
    // "->" after the number.
    char kind[16] = "", access[16] = "", where[64] = "";
    long pid = 0;
    const char* rest = std::strchr(line, ':');
    if (rest == nullptr) continue;
    ++rest;
    while (*rest == ' ') ++rest;
    // A waiter's line carries the same device and inode as the holder's, so without this skip a
    // process still waiting could be reported as the daemon.
    if (std::strncmp(rest, "->", 2) == 0) continue;
    // Five fields are read but four counted, because %*15s skips the ADVISORY column without
    // storing it. Each width is one less than its array, leaving room for the NUL.
    if (std::sscanf(rest, "%15s %*15s %15s %ld %63s", kind, access, &pid, where) != 4) continue;
    // An exclusive flock is listed as WRITE and a shared one as READ, so a process that merely
    // shares the lock is passed over.
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
        std::strcmp(where, wanted) == 0) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// Appends to `bytes`, so the caller passes it empty. Going over kMaxEntryPayload also returns
// false, but leaves the excess in `bytes`; that is how ReadClip tells this case from a system
// error. O_NOFOLLOW makes a symbolic link fail to open.
bool ReadWhole(int folder, const std::string& name, std::string* bytes) {
  FileDescriptor file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->append(buffer, static_cast<std::size_t>(got));
    if (bytes->size() > kMaxEntryPayload) return false;
  }
}

Shown ReadClip(int folder, const std::string& name) {
  Shown shown;
  shown.file = name;
  std::string bytes;
  if (!ReadWhole(folder, name, &bytes)) {
    // Size is tested first because errno says nothing about a file that was merely too long.
    shown.why = bytes.size() > kMaxEntryPayload ? "larger than 64 KiB" : std::strerror(errno);
    return shown;
  }
  shown.whole = DecodeUploadEntry(bytes, &shown.entry, &shown.why) == EntryDecode::kWhole;
  return shown;
}

bool ReadFolder(int folder, Folder* seen) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate; `folder` must
  // stay open for the openat and fstatat calls below.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(dup(folder)), closedir);
  if (!listing) return false;
  std::vector<std::pair<EntryName, std::string>> names;
  while (const dirent* item = readdir(listing.get())) {
    const std::string name = item->d_name;
    EntryName parsed;
    if (ParseEntryFileName(name, &parsed)) {
      names.emplace_back(parsed, name);
    } else if (EndsWith(name, ".corrupt")) {
      ++seen->corrupt;
    } else if (EndsWith(name, ".newer")) {
      ++seen->newer;
    } else if (EndsWith(name, ".unread")) {
      ++seen->unread;
    } else if (name.rfind("entry-", 0) == 0 && name.find('.') == std::string::npos) {
      // Reached only by names ParseEntryFileName refused: "entry-" at the start and no dot
      // anywhere. Names that match no branch, such as "." and "..", are ignored.
      ++seen->previous;
    }
  }
  // readdir returns names in no useful order; the parsed EntryName, not the text, decides the
  // queue order.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& named : names) seen->clips.push_back(ReadClip(folder, named.second));
  seen->daemon = LockHolder(folder);
  return true;
}

std::string UtcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  // A time whose year doesn't fit std::tm makes gmtime_r return null, and the text stays "?".
  if (gmtime_r(&time, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  }
  return text;
}

// Each unit is kept until two of the next are full, so rounding down never hides much: 119 gives
// "119 s", 120 "2 min", 7200 "2 h 0 min", 90061 "25 h 1 min" and 172800 "2 d 0 h".
std::string Duration(std::int64_t seconds) {
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  }
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds / 3600 % 24) + " h";
}

// -1: unknown.
std::int64_t AgeOf(const UploadEntry& entry, std::int64_t now) {
  // A clock set back after queueing would make the difference negative; it is shown as 0, which
  // keeps -1 free to mean unknown.
  return entry.queued_at_s >= kClockSetAfter ? std::max<std::int64_t>(now - entry.queued_at_s, 0)
                                             : -1;
}

std::string DueText(const UploadEntry& entry, std::int64_t now) {
  // Past this line the difference is above zero, so Duration gets no negative value.
  if (entry.due_at_s <= now) return "due now";
  return "next due " + UtcText(entry.due_at_s) + " (in " + Duration(entry.due_at_s - now) + ")";
}

void PrintText(const char* path, const Folder& seen, std::int64_t now) {
  // The temporary strings behind these c_str() calls live until the whole printf statement ends,
  // so the pointers are valid while it prints.
  std::printf("Queue in %s: %zu clip%s; %s\n", LogText(path).c_str(), seen.clips.size(),
              seen.clips.size() == 1 ? "" : "s",
              seen.daemon > 0
                  ? ("mediarelay " + std::to_string(seen.daemon) + " runs on it").c_str()
                  : "no daemon runs on it");
  for (const Shown& clip : seen.clips) {
    if (!clip.whole) {
      std::printf("%s: not readable (%s); the daemon sets it aside at its next start\n",
                  clip.file.c_str(), LogText(clip.why).c_str());
      continue;
    }
    const UploadEntry& entry = clip.entry;
    const std::int64_t age = AgeOf(entry, now);
    std::printf(
        "%s: node type %s, age %s, %d attempt%s, %s%s, last failure: %s\n",
        LogText(entry.node.video_name.c_str()).c_str(),
        entry.node.node_type.empty() ? "none" : LogText(entry.node.node_type.c_str()).c_str(),
        age < 0 ? "unknown" : Duration(age).c_str(), entry.attempts_counted,
        entry.attempts_counted == 1 ? "" : "s", DueText(entry, now).c_str(),
        entry.stored ? " (stored; the service not told yet)" : "",
        entry.last_failure.empty() ? "none" : LogText(entry.last_failure).c_str());
  }
  if (seen.corrupt + seen.newer + seen.unread + seen.previous > 0) {
    std::printf(
        "Also in the folder: %d set aside damaged (.corrupt), %d of a newer release (.newer), "
        "%d over the bound (.unread), %d of the previous release's form\n",
        seen.corrupt, seen.newer, seen.unread, seen.previous);
  }
}

// Passes the length, so a NUL inside the text does not cut it short. The caller owns the result
// until it is added to a parent object, which then takes it over.
json_object* Text(const std::string& text) {
  return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

// An unreadable clip gets only "file" and "unreadable", so a script can test for the second key
// before it looks for the others.
json_object* ClipJson(const Shown& clip, std::int64_t now) {
  json_object* object = json_object_new_object();
  json_object_object_add(object, "file", Text(clip.file));
  if (!clip.whole) {
    json_object_object_add(object, "unreadable", Text(clip.why));
    return object;
  }
  const UploadEntry& entry = clip.entry;
  const std::int64_t age = AgeOf(entry, now);
  json_object_object_add(object, "video_name", Text(entry.node.video_name.c_str()));
  json_object_object_add(object, "node_type", Text(entry.node.node_type.c_str()));
  json_object_object_add(object, "queued_at_s", json_object_new_int64(entry.queued_at_s));
  // json-c writes a null pointer as JSON null, so an unknown age appears as null instead of -1.
  json_object_object_add(object, "age_s", age < 0 ? nullptr : json_object_new_int64(age));
  json_object_object_add(object, "attempts", json_object_new_int64(entry.attempts_counted));
  json_object_object_add(object, "attempts_ended", json_object_new_int64(entry.attempts_ended));
  json_object_object_add(object, "stored", json_object_new_boolean(entry.stored ? 1 : 0));
  json_object_object_add(object, "due_at_s",
                         json_object_new_int64(std::max(entry.due_at_s, std::int64_t{0})));
  json_object_object_add(object, "last_failure",
                         entry.last_failure.empty() ? nullptr : Text(entry.last_failure));
  return object;
}

void PrintJson(const char* path, const Folder& seen, std::int64_t now) {
  // Only the root needs an owner: each child is handed over as it is added and is freed with the
  // root.
  JsonPtr object(json_object_new_object());
  json_object_object_add(object.get(), "folder", Text(path));
  json_object_object_add(object.get(), "daemon_pid",
                         seen.daemon > 0 ? json_object_new_int64(seen.daemon) : nullptr);
  json_object_object_add(object.get(), "now_s", json_object_new_int64(now));
  json_object* clips = json_object_new_array();
  for (const Shown& clip : seen.clips) json_object_array_add(clips, ClipJson(clip, now));
  json_object_object_add(object.get(), "clips", clips);
  json_object* aside = json_object_new_object();
  json_object_object_add(aside, "corrupt", json_object_new_int64(seen.corrupt));
  json_object_object_add(aside, "newer", json_object_new_int64(seen.newer));
  json_object_object_add(aside, "unread", json_object_new_int64(seen.unread));
  json_object_object_add(aside, "previous_form", json_object_new_int64(seen.previous));
  json_object_object_add(object.get(), "set_aside", aside);
  int flags = JSON_C_TO_STRING_PLAIN;
#ifdef JSON_C_TO_STRING_NOSLASHESCAPE
  // Without this flag json-c writes "/" as "\/", which would clutter the folder path; the #ifdef
  // allows for json-c headers that don't define it.
  flags |= JSON_C_TO_STRING_NOSLASHESCAPE;
#endif
  // The returned text belongs to the root object, so it is printed while `object` still exists.
  std::printf("%s\n", json_object_to_json_string_ext(object.get(), flags));
}

}  // namespace

int ShowQueue(const char* path, bool json) {
  // Only a null path falls back to the environment; an empty one given by the caller is refused
  // below.
  if (path == nullptr) path = std::getenv("QX_ENV_STATE_DIR");
  if (path == nullptr || path[0] == '\0') {
    std::fputs("No state folder: set QX_ENV_STATE_DIR or name the folder\n", stderr);
    return 1;
  }
  FileDescriptor folder(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Folder seen;
  if (folder.get() < 0 || !ReadFolder(folder.get(), &seen)) {
    std::fprintf(stderr, "No queue to show in %s: %s\n", LogText(path).c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Read once, so every age and due time in one listing is measured from the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (json) {
    PrintJson(path, seen, now);
  } else {
    PrintText(path, seen, now);
  }
  return 0;
}
