// DOS file names on a Linux tree: the canonical full path of a typed name, the existence
// test, and the host file that a full path names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace kalmorix {

// How a name's bytes form the characters that the 8.3 shaping, the length limit, the drive
// test and "?" count: one byte each, or UTF-8 sequences (in a UTF-8 locale). One setting for
// the whole process, made before the first name is read; bytes until then.
enum class NameCharacters { bytes, utf8 };
void set_name_characters(NameCharacters characters);

// A canonical full path. Drive letters do not exist on this host; the host's root is the drive.
struct FullPath {
  // The working directory's components as the host spells them (what ".." left of them).
  std::vector<std::string> host_components;
  // How many of the working directory's components ".." took away.
  std::size_t parent_steps = 0;
  // The typed components after shaping: upper-cased a-z, 8.3 parts, "." and ".." applied.
  // The last one is the file's own name; it is empty when the name ended in a separator or
  // its last component was "." or "..".
  std::vector<std::string> typed_components;

  // "/" followed by all components joined with "/": "/home/me/XP/PUFFERDA.TEI".
  std::string text() const;
};

// The canonical full path of `name`. Raises "Bad file name" or "Device unavailable".
FullPath full_path(std::string_view name, FileSystem& files);

// walk_buffer_path(name, files).exists.
bool buffer_exists(std::string_view name, FileSystem& files);

// The DOS form of a host name (upper-cased, 8.3-shaped), or "" when the name has none.
std::string dos_form(std::string_view host_name);

// Whether `text` holds a wildcard, "*" or "?".
bool has_wildcard(std::string_view text);

// Whether a DOS name matches an 8.3 pattern with "*" and "?".
bool matches_83_pattern(std::string_view pattern, std::string_view dos_name);

// A directory handle, closed when it goes.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  DirectoryHandle(FileSystem& files, Handle handle) : files_(&files), handle_(handle) {}
  ~DirectoryHandle() { reset(); }
  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return files_ != nullptr; }
  void reset();

 private:
  FileSystem* files_ = nullptr;
  Handle handle_ = -1;
};

// Where a typed buffer name leads, as one walk down its directories found it. Each directory
// on the way is opened from the one before and listed at most once; the existence test and
// the open both use the last one, so no path is looked up twice.
struct BufferPath {
  enum class State {
    existing,           // `name` is an entry of `directory` ("." the directory itself)
    missing,            // `directory` has no such entry: create it as `name`
    directory_missing,  // a directory on the way does not exist
    unreachable,        // a directory on the way may not be entered: `error` says why
  };
  State state = State::directory_missing;
  DirectoryHandle directory;  // for existing and missing
  std::string name;           // the host's spelling, or the shaped name of a missing entry
  int error = 0;              // for unreachable: the errno of the directory's open
  bool wildcard = false;      // the last typed component holds "*" or "?"
  // The existence test: an ordinary file matches the name (8.3 wildcards in its last part).
  bool exists = false;
  // The object an existing entry names, links followed; nullopt where it cannot be had, with
  // the errno of the lookup in `info_error` (0 where none was made).
  std::optional<FileInfo> info;
  int info_error = 0;
  // The host path as text, for people to read: "/home/me/xp/PUFFER".
  std::string text;
};

// Walks `name` down to the directory that holds its file. A byte-identical name wins in each
// directory, otherwise the first entry in byte order with the same DOS form; a missing file
// is named by its shaped form. A directory that the user may not read is entered by the
// shaped name itself, which a wildcard never names; a listing that fails otherwise is a
// failure of the run. Raises what full_path raises, and the failures of the directories.
BufferPath walk_buffer_path(std::string_view name, FileSystem& files);

}  // namespace kalmorix
