/*
 * Keeps an in-memory tree of nodes that answers file system calls with errno-style results, so
 * that faults, full disks, locks and crashes can be staged. As a rule a call resolves its path or
 * handle, passes through begin, which counts and logs it and picks a planned fault or crash, then
 * works on the node and returns through end, which logs the result. Handles share ownership of
 * their nodes, so an open file outlives its removal from the tree. A node holds its current bytes
 * apart from the synced ones, and restart chooses which of them survive. The setup methods change
 * the tree directly and are not logged.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace kalmorix {

namespace {

// Empty parts are dropped, so "//a///b/" gives "a" and "b", while "/" and "" give an empty list,
// which callers read as the root. "." and ".." stay as plain names here; entry_path resolves them.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it must be cleared before the next part
      // is gathered in it.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::string join_path(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

}  // namespace

// put refuses to replace the root and remove ignores it, so root_ can be used without a null
// check.
FakeFileSystem::FakeFileSystem() : root_(std::make_shared<Node>()) {
  root_->kind = FileKind::directory;
}

// --- The tree -------------------------------------------------------------------------------

std::string FakeFileSystem::absolute(const std::string& path) const {
  // Both branches split and rejoin, so one place has one spelling: "/a//b/" becomes "/a/b". With
  // no working directory set, a relative path counts from the root.
  if (!path.empty() && path.front() == '/') return join_path(split_path(path));
  return join_path(split_path(working_directory_.value_or("/") + "/" + path));
}

// Walks down from the root one part at a time. The error pointer may be null and is written only
// on failure; the kind of the node found is left for the caller to check.
std::shared_ptr<FakeFileSystem::Node> FakeFileSystem::find(const std::string& path,
                                                           int* error) const {
  std::shared_ptr<Node> node = root_;
  for (const std::string& part : split_path(absolute(path))) {
    // Tested before the lookup, so a path that runs through a file, such as "/f/x" with f a
    // regular file, gives ENOTDIR and not ENOENT.
    if (node->kind != FileKind::directory) {
      if (error) *error = ENOTDIR;
      return nullptr;
    }
    auto child = node->children.find(part);
    if (child == node->children.end()) {
      if (error) *error = ENOENT;
      return nullptr;
    }
    node = child->second;
  }
  return node;
}

// Puts a node in the tree for the setup methods, making missing parents on the way. Whatever held
// the last name is swapped out together with its children. A parent that is not a directory is a
// mistake in the test setup, hence a throw and not an error code.
std::shared_ptr<FakeFileSystem::Node> FakeFileSystem::put(const std::string& path,
                                                          std::shared_ptr<Node> node) {
  const std::vector<std::string> parts = split_path(absolute(path));
  if (parts.empty()) throw std::logic_error("FakeFileSystem: cannot replace the root");
  Node* directory = root_.get();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // operator[] inserts a null pointer for a missing name. The reference lets the new directory
    // below be stored straight into the map.
    std::shared_ptr<Node>& child = directory->children[parts[i]];
    if (!child) {
      child = std::make_shared<Node>();
      child->kind = FileKind::directory;
    } else if (child->kind != FileKind::directory) {
      throw std::logic_error("FakeFileSystem: " + parts[i] + " is not a directory");
    }
    directory = child.get();
  }
  directory->children[parts.back()] = node;
  return node;
}

void FakeFileSystem::add_directory(const std::string& path) {
  auto node = std::make_shared<Node>();
  node->kind = FileKind::directory;
  if (split_path(absolute(path)).empty()) return;  // the root is always there
  put(path, node);
}

// The current bytes, the durable bytes and the allocated space start out equal: the contents count
// as synced and take up capacity from the start.
void FakeFileSystem::add_file(const std::string& path, std::string bytes, bool owner_writable) {
  auto node = std::make_shared<Node>();
  node->kind = FileKind::regular;
  node->bytes = std::move(bytes);
  node->durable = node->bytes;
  node->allocated = node->bytes.size();
  node->owner_writable = owner_writable;
  put(path, node);
}

// A missing path is ignored here, whereas set_locked_elsewhere throws. The flag makes truncate
// fail with EPERM; append does not look at it.
void FakeFileSystem::set_append_only(const std::string& path) {
  if (const std::shared_ptr<Node> node = find(path)) node->append_only = true;
}

void FakeFileSystem::add_char_device(const std::string& path, bool is_terminal) {
  auto node = std::make_shared<Node>();
  node->kind = FileKind::char_device;
  node->is_terminal = is_terminal;
  put(path, node);
}

// Without a reader, open refuses the fifo with ENXIO.
void FakeFileSystem::add_fifo(const std::string& path, bool has_reader) {
  auto node = std::make_shared<Node>();
  node->kind = FileKind::fifo;
  node->has_reader = has_reader;
  put(path, node);
}

void FakeFileSystem::add_other(const std::string& path) {
  auto node = std::make_shared<Node>();
  node->kind = FileKind::other;
  put(path, node);
}

// Takes away a whole subtree if the path is a directory, and does nothing if the path is missing.
// Handles already open keep working on their node.
void FakeFileSystem::remove(const std::string& path) {
  std::vector<std::string> parts = split_path(absolute(path));
  if (parts.empty()) return;
  const std::string name = parts.back();
  parts.pop_back();
  std::shared_ptr<Node> directory = find(join_path(parts));
  if (directory) directory->children.erase(name);
}

// The node is looked up once and held, so a later replacement at the same path does not change
// standard output. A path that is not there counts as no standard output, and info then gives
// EBADF.
void FakeFileSystem::set_standard_output(std::optional<std::string> path) {
  standard_output_ = path ? find(*path) : nullptr;
}

// The path is made absolute against the previous working directory before it is stored. Whether it
// exists is not checked.
void FakeFileSystem::set_working_directory(std::optional<std::string> path) {
  working_directory_ = path ? std::optional<std::string>(absolute(*path)) : std::nullopt;
}

bool FakeFileSystem::exists(const std::string& path) const { return find(path) != nullptr; }

// The empty optional tells a missing or non-regular entry from an empty file, which gives an empty
// string.
std::optional<std::string> FakeFileSystem::file_bytes(const std::string& path) const {
  std::shared_ptr<Node> node = find(path);
  if (!node || node->kind != FileKind::regular) return std::nullopt;
  return node->bytes;
}

// Devices and fifos collect what write_stream sends them in the same bytes field that holds a
// file's contents.
std::string FakeFileSystem::device_output(const std::string& path) const {
  std::shared_ptr<Node> node = find(path);
  if (!node || (node->kind != FileKind::char_device && node->kind != FileKind::fifo)) return {};
  return node->bytes;
}

bool FakeFileSystem::raw_output(const std::string& path) const {
  std::shared_ptr<Node> node = find(path);
  return node && node->raw;
}

std::vector<std::string> FakeFileSystem::all_paths() const {
  std::vector<std::string> paths;
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& node,
                                                                  const std::string& path) {
    // The root is walked with an empty path so that its children become "/a" and not "//a"; only
    // its own entry needs the "/" put in.
    paths.push_back(path.empty() ? "/" : path);
    for (const auto& [name, child] : node.children) walk(*child, path + "/" + name);
  };
  walk(*root_, "");
  // Sorting whole paths differs from walking by name: "/a-b" comes before "/a/b", because '-'
  // sorts below '/'.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// --- Faults and the log ---------------------------------------------------------------------

void FakeFileSystem::fail(Call call, int error, int nth, std::size_t bytes_done) {
  // nth counts from now, not from the first call ever: after 3 calls of a kind, nth 2 plans the
  // fault for call 5. Values below 1 mean the next call.
  const std::size_t ahead = nth < 1 ? 1 : static_cast<std::size_t>(nth);
  faults_.push_back({call, call_counts_[call] + ahead, error, bytes_done});
}

void FakeFileSystem::set_capacity(std::uint64_t bytes) { capacity_ = bytes; }

void FakeFileSystem::set_locked_elsewhere(const std::string& path, bool locked) {
  std::shared_ptr<Node> node = find(path);
  if (!node) throw std::logic_error("FakeFileSystem: no entry " + path);
  node->locked_elsewhere = locked;
  // Drops a release time left by the timed overload, so this hold lasts until it is lifted by
  // another call.
  node->released_after.reset();
}

void FakeFileSystem::set_locked_elsewhere(const std::string& path,
                                          std::chrono::milliseconds held_for) {
  // Must come first: it clears released_after, which is set next, and it throws for a missing
  // path, so the find below cannot return null.
  set_locked_elsewhere(path, true);
  find(path)->released_after = held_for;
}

// begin logs a call before it decides its fate, so failed calls and calls made after a crash are
// counted too.
std::size_t FakeFileSystem::count(Call call) const {
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const LoggedCall& c) { return c.call == call; }));
}

std::vector<FakeFileSystem::LoggedCall> FakeFileSystem::calls_of(Call call) const {
  std::vector<LoggedCall> found;
  for (const LoggedCall& c : log_) {
    if (c.call == call) found.push_back(c);
  }
  return found;
}

// The operation is a zero-based index into the calls begin has let through since the last restart.
// With pages_kept 0 the operation leaves no change; with more, it takes effect in part or whole
// and the crash follows.
void FakeFileSystem::crash_at(std::size_t operation, std::size_t pages_kept) {
  planned_crash_ = {operation, pages_kept};
}

// Starts the process afresh: handles, planned faults and the crash state go, while the log and the
// call counts carry on. Only with power_lost do contents change, and only then do written_back_to
// and cut_block matter.
void FakeFileSystem::restart(Survival survival, std::uint64_t written_back_to,
                             std::uint64_t cut_block) {
  handles_.clear();
  faults_.clear();
  planned_crash_.reset();
  crashed_ = false;
  throw_at_end_ = false;
  operations_ = 0;
  std::function<void(Node&)> walk = [&](Node& node) {
    node.lock_owner = -1;
    if (survival == Survival::power_lost) {
      // Runs before the walk goes deeper, so a directory whose entry was never synced takes its
      // whole subtree with it.
      std::erase_if(node.children, [](const auto& entry) { return !entry.second->entry_durable; });
      if (node.kind == FileKind::regular) {
        std::string kept = node.durable;
        // An unsynced append may have reached the disk in part while the file's length reached it
        // in full. With 100 durable bytes, 300 current ones and written_back_to 200, bytes 100 to
        // 199 survive and 200 to 299 read as zeros. It applies only where the file grew and its
        // durable start is unchanged.
        if (written_back_to > kept.size() && node.bytes.size() > kept.size() &&
            node.bytes.starts_with(kept)) {
          const std::size_t end =
              static_cast<std::size_t>(std::min<std::uint64_t>(written_back_to, node.bytes.size()));
          kept += node.bytes.substr(kept.size(), end - kept.size());
          kept.resize(node.bytes.size(), '\0');
        }
        const std::size_t cut = node.bytes.size();
        // An unsynced cut may come back with the rest of its last block zeroed. With 10000 durable
        // bytes cut to 5000 and a cut_block of 4096, the block ends at 8192, so bytes 5000 to 8191
        // become zeros and 8192 to 9999 return as they were. A cut on a block boundary zeroes
        // nothing.
        if (cut_block > 0 && cut < kept.size() && cut % cut_block != 0 &&
            kept.starts_with(node.bytes)) {
          const std::size_t block_end = static_cast<std::size_t>(
              std::min<std::uint64_t>((cut / cut_block + 1) * cut_block, kept.size()));
          std::fill(kept.begin() + static_cast<std::ptrdiff_t>(cut),
                    kept.begin() + static_cast<std::ptrdiff_t>(block_end), '\0');
        }
        // What survived is now both the current and the durable state. Space reserved beyond the
        // end is lost.
        node.bytes = kept;
        node.durable = kept;
        node.allocated = kept.size();
      }
    }
    for (auto& entry : node.children) walk(*entry.second);
  };
  walk(*root_);
}

// Decides how a call goes on. No value means carry on; a fault with an error means fail, for
// transfers after bytes_done bytes; a fault with error 0 only shortens a transfer, which is why
// other callers also test the error.
std::optional<FakeFileSystem::Fault> FakeFileSystem::begin(Call call, std::string path,
                                                           std::uint64_t offset, std::size_t size) {
  const std::size_t number = ++call_counts_[call];
  const bool transfer = call == Call::append;
  // The result is a placeholder until end fills it in.
  log_.push_back({call, std::move(path), offset, size, 0});
  // A crashed process makes no more changes.
  if (crashed_) return Fault{call, number, EIO, 0};
  // Calls made after the crash returned above, so they do not move the operation number.
  const std::size_t operation = operations_++;
  if (planned_crash_ && planned_crash_->first == operation) {
    const std::size_t pages = planned_crash_->second;
    planned_crash_.reset();
    std::size_t kept = 0;
    if (pages > 0) {
      // Pages are counted from the one the offset lies in, so the first may be partial: an append
      // that starts 100 bytes before a page boundary keeps at most 100 bytes with one page. Other
      // operations cannot be split and count as done in full.
      const std::uint64_t boundary = (offset / kPageSize + pages) * kPageSize;
      kept = transfer ? static_cast<std::size_t>(std::min<std::uint64_t>(size, boundary - offset))
                      : size;
    }
    crash_kept_everything_ = pages > 0 && kept == size;
    // The crash strikes before the change, so the caller must not get to run. An append goes on
    // instead with 0 bytes allowed and crashes in end.
    if (pages == 0 && !transfer) {
      crashed_ = true;
      // A call made while an exception unwinds (a put-back in a destructor) ends the process
      // without a throw of its own; the exception in flight goes on.
      if (std::uncaught_exceptions() > 0) return Fault{call, number, EIO, 0};
      throw SimulatedCrash{};
    }
    // The throw waits for end, so that the caller first applies the change and its result is
    // logged.
    throw_at_end_ = true;
    if (transfer) return Fault{call, number, 0, kept};
    return std::nullopt;
  }
  auto fault = std::find_if(faults_.begin(), faults_.end(),
                            [&](const Fault& f) { return f.call == call && f.at_count == number; });
  if (fault == faults_.end()) return std::nullopt;
  Fault fired = *fault;
  // A fault fires once; a retry of the same call goes through unless another fault is planned for
  // it.
  faults_.erase(fault);
  return fired;
}

// Writes to the last log entry, so no other logged call may run between a method's begin and its
// end.
int FakeFileSystem::end(int result) {
  log_.back().result = result;
  if (throw_at_end_) {
    throw_at_end_ = false;
    crashed_ = true;
    // A second throw during unwinding could end the program, so then the result is returned as
    // usual, with crashed_ already set for later calls.
    if (std::uncaught_exceptions() == 0) throw SimulatedCrash{};
  }
  return result;
}

// Adds up allocated space and not file sizes, so reservations count. A file removed from the tree
// no longer counts, even while a handle holds it.
std::uint64_t FakeFileSystem::used_space() const {
  std::uint64_t used = 0;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    if (node.kind == FileKind::regular) used += node.allocated;
    for (const auto& entry : node.children) walk(*entry.second);
  };
  walk(*root_);
  return used;
}

FakeFileSystem::OpenFile* FakeFileSystem::open_file(Handle handle) {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : &found->second;
}

Handle FakeFileSystem::add_handle(std::shared_ptr<Node> node, const std::string& path) {
  // Numbers are not reused, even across restart, so a stale handle is answered with EBADF and
  // cannot reach a newer file.
  const Handle handle = next_handle_++;
  handles_[handle] = {std::move(node), absolute(path)};
  return handle;
}

// --- FileSystem -----------------------------------------------------------------------------

std::optional<std::string> FakeFileSystem::working_directory() {
  if (auto fault = begin(Call::working_directory, ""); fault && fault->error != 0) {
    end(fault->error);
    return std::nullopt;
  }
  // The caller sees only an empty optional; the reason is kept in the log.
  end(working_directory_ ? 0 : ENOENT);
  return working_directory_;
}

// Resolves a name against a directory handle in the manner of openat: an absolute name ignores the
// handle. It works on text alone, so "a/../b" does not need a to exist. From "/x/y", "../z/./w"
// gives "/x/z/w", and ".." at the root stays there.
std::optional<std::string> FakeFileSystem::entry_path(Handle directory, const std::string& name,
                                                      int& error) const {
  std::string base;
  if (!name.empty() && name.front() == '/') {
    base = "/";
  } else if (directory == kWorkingDirectory) {
    // Stricter than absolute, which falls back to the root when there is no working directory.
    if (!working_directory_) {
      error = ENOENT;
      return std::nullopt;
    }
    base = *working_directory_;
  } else {
    auto open = handles_.find(directory);
    if (open == handles_.end() || open->second.node->kind != FileKind::directory) {
      error = EBADF;
      return std::nullopt;
    }
    base = open->second.path;
  }
  std::vector<std::string> parts = split_path(base);
  for (std::string& part : split_path(name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return join_path(parts);
}

void FakeFileSystem::fill(const Node& node, FileInfo& info) {
  info.kind = node.kind;
  // Devices and fifos keep their output in bytes, but their reported size is 0.
  info.size = node.kind == FileKind::regular ? node.bytes.size() : 0;
  info.owner_writable = node.owner_writable;
  info.is_terminal = false;
  info.device = 1;
  // The node's address serves as identity: two handles on one node agree, and a file put in its
  // place differs while the old node is still held.
  info.inode = reinterpret_cast<std::uintptr_t>(&node);
}

int FakeFileSystem::open_directory(Handle parent, const std::string& name, Handle& directory) {
  int error = 0;
  const std::optional<std::string> path = entry_path(parent, name, error);
  // The path is resolved first so that the log can name it, but its error is held back until begin
  // has run, so a planned fault wins. stat and open keep the same order.
  if (auto fault = begin(Call::open_directory, path.value_or("")); fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!path) return end(error);
  std::shared_ptr<Node> node = find(*path, &error);
  if (!node) return end(error);
  if (node->kind != FileKind::directory) return end(ENOTDIR);
  directory = add_handle(node, *path);
  return end(0);
}

namespace {

class FakeListedEntry final : public ListedEntry {
 public:
  FakeListedEntry(const std::string& name, FileKind kind) : name_(name), kind_(kind) {}
  std::string_view name() const override { return name_; }
  EntryType type() const override {
    if (kind_ == FileKind::regular) return EntryType::regular;
    if (kind_ == FileKind::directory) return EntryType::directory;
    return EntryType::other;
  }

 private:
  // Refers to the key in the directory's children, so a view from name() holds as long as that
  // entry stays in the tree, even after this object is gone.
  const std::string& name_;
  FileKind kind_;
};

}  // namespace

int FakeFileSystem::list_directory(Handle directory, ListingReader& reader) {
  OpenFile* file = open_file(directory);
  if (auto fault = begin(Call::list_directory, file ? file->path : "");
      fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file || file->node->kind != FileKind::directory) return end(EBADF);
  for (const auto& [name, child] : file->node->children) {
    // A reader that has seen enough ends the listing, which still counts as success. It must not
    // call back into the file system, or end would write its result into the wrong log entry.
    if (!reader.take(FakeListedEntry(name, child->kind))) break;
  }
  return end(0);
}

int FakeFileSystem::stat(Handle directory, const std::string& name, FileInfo& info) {
  int error = 0;
  const std::optional<std::string> path = entry_path(directory, name, error);
  if (auto fault = begin(Call::stat, path.value_or("")); fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!path) return end(error);
  std::shared_ptr<Node> node = find(*path, &error);
  if (!node) return end(error);
  fill(*node, info);  // is_terminal as on the host: only an open handle tells
  return end(0);
}

int FakeFileSystem::open(Handle directory_handle, const std::string& name, OpenMode mode,
                         Handle& handle) {
  int error = 0;
  const std::optional<std::string> path = entry_path(directory_handle, name, error);
  // Each mode is logged as its own kind of call, so a test can plan a fault for one without
  // touching the others.
  const Call call = mode == OpenMode::existing ? Call::open_existing
                    : mode == OpenMode::create ? Call::create_new
                                               : Call::open_regular_file;
  if (auto fault = begin(call, path.value_or("")); fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!path) return end(error);
  if (mode == OpenMode::create) {
    std::vector<std::string> parts = split_path(*path);
    if (parts.empty()) return end(EEXIST);
    const std::string entry = parts.back();
    parts.pop_back();
    // Unlike put, creating a file does not make missing parents.
    std::shared_ptr<Node> directory = find(join_path(parts), &error);
    if (!directory) return end(error);
    if (directory->kind != FileKind::directory) return end(ENOTDIR);
    if (directory->children.count(entry) != 0) return end(EEXIST);
    auto node = std::make_shared<Node>();
    node->kind = FileKind::regular;
    // Until the parent directory is synced, a power loss removes the new file, even if its
    // contents were synced.
    node->entry_durable = false;
    directory->children[entry] = node;
    handle = add_handle(node, *path);
    return end(0);
  }
  std::shared_ptr<Node> node = find(*path, &error);
  if (!node) return end(error);
  // Comes before the errno checks, so that directories, devices and fifos all get the same answer
  // in this mode.
  if (mode == OpenMode::regular_file && node->kind != FileKind::regular) {
    return end(kEntryRefused);
  }
  if (node->kind == FileKind::directory) return end(EISDIR);
  if (node->kind == FileKind::other) return end(ENXIO);
  if (node->kind == FileKind::fifo && !node->has_reader) return end(ENXIO);
  // The owner's write permission matters only for regular files, and superuser_ overrides it.
  if (node->kind == FileKind::regular && !node->owner_writable && !superuser_) return end(EACCES);
  handle = add_handle(node, *path);
  return end(0);
}

int FakeFileSystem::info(Handle handle, FileInfo& info) {
  // Standard output skips begin, so it is neither logged nor open to faults, and must therefore
  // not go through end. is_terminal stays false on this path.
  if (handle == kStandardOutput) {
    if (standard_output_ == nullptr) return EBADF;
    fill(*standard_output_, info);
    return 0;
  }
  OpenFile* file = open_file(handle);
  if (auto fault = begin(Call::info, file ? file->path : ""); fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file) return end(EBADF);
  const Node& node = *file->node;
  fill(node, info);
  info.is_terminal = node.kind == FileKind::char_device && node.is_terminal;
  return end(0);
}

int FakeFileSystem::lock(Handle handle, std::chrono::milliseconds limit) {
  const auto wait = [&](std::chrono::milliseconds length) {
    // Waiting only moves the given clock; without one, the outcome is the same but no time passes.
    if (clock_) clock_->sleep_for(length);
  };
  OpenFile* file = open_file(handle);
  if (auto fault = begin(Call::lock, file ? file->path : ""); fault && fault->error != 0) {
    // An EAGAIN fault stands for a lock held for the whole limit, so the time is spent as in a
    // real timeout. Other errors return at once.
    if (fault->error == EAGAIN) wait(limit);  // held past the wait
    return end(fault->error);
  }
  if (!file) return end(EBADF);
  Node& node = *file->node;
  // With a hold of 200 ms and a limit of 500 ms, the clock moves 200 ms and the lock is taken. A
  // hold equal to the limit is still a timeout.
  if (node.locked_elsewhere && node.released_after && *node.released_after < limit) {
    wait(*node.released_after);
    node.locked_elsewhere = false;
    node.released_after.reset();
  }
  // Ownership goes by handle: the owner may lock again, but a second handle on the same file is
  // refused.
  if (node.locked_elsewhere || (node.lock_owner != -1 && node.lock_owner != handle)) {
    wait(limit);
    return end(EAGAIN);
  }
  node.lock_owner = handle;
  return end(0);
}

int FakeFileSystem::read_at(Handle handle, std::uint64_t offset, char* data, std::size_t size,
                            std::size_t& done) {
  done = 0;
  OpenFile* file = open_file(handle);
  // The fault is kept and not returned at once, because a read may deliver some bytes before its
  // error.
  std::optional<Fault> fault = begin(Call::read_at, file ? file->path : "", offset, size);
  if (!file) return end(EBADF);
  const Node& node = *file->node;
  if (node.kind != FileKind::regular) return end(ESPIPE);
  // An offset at or past the end gives 0 bytes and no error, which is end of file; the test also
  // keeps the subtraction from wrapping.
  std::size_t available = offset < node.bytes.size() ? node.bytes.size() - offset : 0;
  std::size_t count = std::min(size, available);
  // If 8 bytes are wanted and available and the fault allows 3, the caller gets 3 bytes in done
  // together with the fault's error.
  if (fault) count = std::min(count, fault->bytes_done);
  // With nothing to copy, the offset may lie past the end, so it is left out of the pointer.
  std::copy_n(node.bytes.data() + (count > 0 ? offset : 0), count, data);
  done = count;
  return end(fault ? fault->error : 0);
}

int FakeFileSystem::append(Handle handle, const char* data, std::size_t size, std::size_t& done,
                           std::uint64_t& landed_at) {
  done = 0;
  OpenFile* file = open_file(handle);
  // Taken before begin, which logs it and needs it to find the page boundaries for a planned
  // crash.
  const std::uint64_t offset = file ? file->node->bytes.size() : 0;
  std::optional<Fault> fault = begin(Call::append, file ? file->path : "", offset, size);
  if (!file) return end(EBADF);
  Node& node = *file->node;
  if (node.kind != FileKind::regular) return end(ESPIPE);
  const int error = write_bytes(node, fault, offset, data, size, done);
  // The caller's landed_at is left as it was if no bytes landed or landing_untold_ is set.
  if (done > 0 && !landing_untold_) landed_at = offset;
  return end(error);
}

// Applies the size limit, then the capacity, then the fault; each can only lower the count. An
// error may come with done above 0, so callers must look at both.
int FakeFileSystem::write_bytes(Node& node, std::optional<Fault> fault, std::uint64_t offset,
                                const char* data, std::size_t size, std::size_t& done) {
  std::size_t count = size;
  int error = 0;
  if (offset + count > size_limit_) {
    count = static_cast<std::size_t>(offset < size_limit_ ? size_limit_ - offset : 0);
    // A write that partly fits under the limit is merely short: with a limit of 100, 20 bytes at
    // offset 90 store 10 without an error, and the next append gets EFBIG.
    if (count == 0) error = EFBIG;
  }
  if (capacity_) {
    // Bytes inside the file's allocated space cost nothing; beyond it each byte costs one.
    const std::uint64_t used = used_space();
    const std::uint64_t free_space = *capacity_ > used ? *capacity_ - used : 0;
    // With capacity 100, 80 used, 50 of them allocated to this file, and offset 40, the limit is
    // 50 + 20 = 70. So 30 bytes fit, and a write of 40 stores 30 and gives ENOSPC.
    const std::uint64_t limit = node.allocated + free_space;
    const std::uint64_t fits = limit > offset ? limit - offset : 0;
    if (fits < count) {
      count = static_cast<std::size_t>(fits);
      error = ENOSPC;
    }
  }
  // A tighter fault replaces the error found so far, even with 0, as a planned crash does. A fault
  // that allows every byte still reports its error after the full write.
  if (fault && fault->bytes_done < count) {
    count = fault->bytes_done;
    error = fault->error;
  } else if (fault && fault->error != 0) {
    error = fault->error;
  }
  if (count > 0) {
    if (node.bytes.size() < offset + count) node.bytes.resize(offset + count, '\0');
    std::copy_n(data, count, node.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    // The maximum keeps space reserved beyond the new end.
    node.allocated = std::max<std::uint64_t>(node.allocated, node.bytes.size());
  }
  done = count;
  return error;
}

int FakeFileSystem::write_stream(Handle handle, const char* data, std::size_t size,
                                 std::size_t& done) {
  done = 0;
  OpenFile* file = open_file(handle);
  std::optional<Fault> fault = begin(Call::write_stream, file ? file->path : "", 0, size);
  if (!file) return end(EBADF);
  Node& node = *file->node;
  // Only a fault shortens a stream write; the capacity and the size limit are not consulted here.
  const std::size_t count = fault ? std::min(size, fault->bytes_done) : size;
  // A regular file written as a stream is appended to.
  node.bytes.append(data, count);
  if (node.kind == FileKind::regular) {
    node.allocated = std::max<std::uint64_t>(node.allocated, node.bytes.size());
  }
  done = count;
  return end(fault ? fault->error : 0);
}

int FakeFileSystem::reserve(Handle handle, std::uint64_t offset, std::uint64_t length) {
  OpenFile* file = open_file(handle);
  std::optional<Fault> fault =
      begin(Call::reserve, file ? file->path : "", offset, static_cast<std::size_t>(length));
  if (fault && fault->error != 0) return end(fault->error);
  if (!file) return end(EBADF);
  Node& node = *file->node;
  if (node.kind == FileKind::fifo) return end(ESPIPE);
  if (node.kind != FileKind::regular) return end(ENODEV);
  if (reserve_unsupported_) return end(EOPNOTSUPP);
  const std::uint64_t wanted = offset + length;
  // Space already allocated costs nothing, so this succeeds even on a full disk. The file's size
  // does not change in either case.
  if (wanted <= node.allocated) return end(0);
  if (capacity_) {
    const std::uint64_t used = used_space();
    // All or nothing: only the part beyond the present allocation is charged, and if it does not
    // fit, nothing is reserved.
    if (used + (wanted - node.allocated) > *capacity_) return end(ENOSPC);
  }
  node.allocated = wanted;
  return end(0);
}

int FakeFileSystem::truncate(Handle handle, std::uint64_t length) {
  OpenFile* file = open_file(handle);
  if (auto fault = begin(Call::truncate, file ? file->path : "", length);
      fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file) return end(EBADF);
  Node& node = *file->node;
  if (node.kind != FileKind::regular) return end(EINVAL);
  if (node.append_only) return end(EPERM);
  // A length beyond the end extends the file with zeros. The durable bytes are left alone, so a
  // power loss before the next sync can bring the old contents back.
  node.bytes.resize(static_cast<std::size_t>(length), '\0');
  // Cutting a file frees its space beyond the new end, reserved space included.
  node.allocated = length;
  return end(0);
}

int FakeFileSystem::sync(Handle handle) {
  OpenFile* file = open_file(handle);
  // Handed over before begin runs, so the call is logged once, as sync_directory, and faults
  // planned for sync do not hit it.
  if (file != nullptr && file->node->kind == FileKind::directory) return sync_directory(handle);
  if (auto fault = begin(Call::sync, file ? file->path : ""); fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file) return end(EBADF);
  // Covers the contents only; the file's name becomes durable through a sync of its directory.
  file->node->durable = file->node->bytes;
  return end(0);
}

int FakeFileSystem::sync_directory(Handle directory) {
  OpenFile* file = open_file(directory);
  if (auto fault = begin(Call::sync_directory, file ? file->path : "");
      fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file || file->node->kind != FileKind::directory) return end(EBADF);
  // Reaches the direct children only: neither entries further down nor the contents of files
  // become durable.
  for (auto& entry : file->node->children) entry.second->entry_durable = true;
  return end(0);
}

int FakeFileSystem::set_raw_output(Handle handle, bool raw) {
  OpenFile* file = open_file(handle);
  if (auto fault = begin(Call::set_raw_output, file ? file->path : "");
      fault && fault->error != 0) {
    return end(fault->error);
  }
  if (!file) return end(EBADF);
  if (!file->node->is_terminal) return end(ENOTTY);
  // The mode belongs to the device and not to the handle, so it stays after close, where
  // raw_output can read it.
  file->node->raw = raw;
  return end(0);
}

int FakeFileSystem::close(Handle handle) {
  OpenFile* file = open_file(handle);
  if (file != nullptr && file->node->kind == FileKind::directory) {
    // Logged only: it changes nothing a crash could cut, and it runs in destructors.
    ++call_counts_[Call::close_directory];
    // Without begin the operation number does not move, so closing directories does not shift the
    // index given to crash_at.
    log_.push_back({Call::close_directory, file->path, 0, 0, 0});
    handles_.erase(handle);
    return 0;
  }
  // A planned error does not return early: the handle is closed and its lock released all the
  // same, and the error is reported last.
  std::optional<Fault> fault = begin(Call::close, file ? file->path : "");
  if (!file) return end(EBADF);
  // Closing another handle on the same file leaves the owner's lock in place.
  if (file->node->lock_owner == handle) file->node->lock_owner = -1;
  handles_.erase(handle);
  return end(fault ? fault->error : 0);
}

}  // namespace kalmorix
