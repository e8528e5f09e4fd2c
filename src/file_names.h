// DOS file names on a Linux tree: the canonical full path of a typed name, the existence
// test, and the host file that a full path names.
#pragma once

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
  // The typed components after shaping: upper-cased a-z, 8.3 parts, "." and ".." applied.
  // The last one is the file's own name; it is empty when the name ended in a separator or
  // its last component was "." or "..".
  std::vector<std::string> typed_components;

  // "/" followed by all components joined with "/": "/home/me/XP/PUFFERDA.TEI".
  std::string text() const;
};

// The canonical full path of `name`. Raises "Bad file name" or "Device unavailable".
FullPath full_path(std::string_view name, FileSystem& files);

// Whether an ordinary file matches `name` (8.3 wildcards in its last component). Raises what
// full_path raises; a failing directory search gives false.
bool buffer_exists(std::string_view name, FileSystem& files);

// The DOS form of a host name (upper-cased, 8.3-shaped), or "" when the name has none.
std::string dos_form(std::string_view host_name);

// Whether `text` holds a wildcard, "*" or "?".
bool has_wildcard(std::string_view text);

// Whether a DOS name matches an 8.3 pattern with "*" and "?".
bool matches_83_pattern(std::string_view pattern, std::string_view dos_name);

// Where a full path lands on the host.
struct HostPath {
  enum class State {
    existing,          // `path` names an existing entry
    missing,           // the directory exists, the entry not: create it as `path`
    directory_missing  // a directory on the way does not exist
  };
  State state;
  std::string path;  // absolute host path
};

// Resolves each typed component to the entry of its directory with the same DOS form: a
// byte-identical name wins, otherwise the first in byte order. A missing last component is
// named by its shaped form.
HostPath resolve_host_path(const FullPath& path, FileSystem& files);

}  // namespace kalmorix
