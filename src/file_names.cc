#include "file_names.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "failures.h"

namespace kalmorix {

namespace {

// Besides the control bytes, the characters that a DOS name may not hold.
constexpr std::string_view kForbiddenCharacters = "\"+,:;<=>[]|";
constexpr std::size_t kMaxTypedLength = 129;
constexpr std::size_t kNamePartWidth = 8;
constexpr std::size_t kExtensionWidth = 3;

NameCharacters g_name_characters = NameCharacters::bytes;

// The length in bytes of the character that starts at `text[at]`: one byte, or in UTF-8 a
// well-formed sequence (no overlong form, surrogate or value above U+10FFFF). A byte that
// starts no well-formed sequence is a character of its own.
std::size_t character_length(std::string_view text, std::size_t at) {
  if (g_name_characters == NameCharacters::bytes) return 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower after some leads
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (text.size() - at < length) return 1;
  if (byte(at + 1) < low || byte(at + 1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 1;
  }
  return length;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += character_length(text, i)) ++count;
  return count;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_wildcard(char c) { return c == '*' || c == '?'; }

bool is_forbidden(char c) {
  return static_cast<unsigned char>(c) < 0x20 ||
         kForbiddenCharacters.find(c) != std::string_view::npos;
}

// Only a-z have capitals here; every other character is kept as it is.
void append_upper(std::string_view character, std::string& out) {
  const char c = character[0];
  if (character.size() == 1 && c >= 'a' && c <= 'z') {
    out += static_cast<char>(c - 'a' + 'A');
  } else {
    out += character;
  }
}

// The 8.3 form of one component that is neither "." nor "..": upper-cased, a dot put before
// the ninth character of the name part, extension characters after the third dropped, and an
// empty extension's dot dropped ("PUFFER." is the same 8+3 name as "PUFFER"). nullopt when the
// component begins with a dot, holds a second dot (an inserted one counts) or a forbidden byte.
// Widths count characters, so a cut never falls inside one.
std::optional<std::string> shape_83(std::string_view component) {
  std::string shaped;
  std::size_t name_length = 0;
  std::size_t extension_length = 0;
  bool dotted = false;
  for (std::size_t i = 0; i < component.size();) {
    const std::size_t length = character_length(component, i);
    const std::string_view character = component.substr(i, length);
    i += length;
    const char c = character[0];
    if (length == 1 && is_forbidden(c)) return std::nullopt;
    if (c == '.') {
      if (dotted || shaped.empty()) return std::nullopt;
      dotted = true;
      shaped += '.';
    } else if (!dotted && name_length < kNamePartWidth) {
      append_upper(character, shaped);
      ++name_length;
    } else if (!dotted) {
      dotted = true;
      shaped += '.';
      append_upper(character, shaped);
      extension_length = 1;
    } else if (extension_length < kExtensionWidth) {
      append_upper(character, shaped);
      ++extension_length;
    }
  }
  if (shaped.empty()) return std::nullopt;
  if (shaped.back() == '.') shaped.pop_back();
  return shaped;
}

std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> host_components_of(const std::string& directory) {
  std::vector<std::string> components;
  for (std::string_view part : split_components(directory)) {
    if (!part.empty()) components.emplace_back(part);
  }
  return components;
}

// What the full path counts against its limit: the typed part as it stands after shaping,
// its components joined by single separators, with the leading one of an absolute name.
std::size_t typed_length(const std::vector<std::string>& typed, bool absolute) {
  std::size_t length = absolute ? 1 : 0;
  for (const std::string& component : typed) length += character_count(component);
  return typed.empty() ? length : length + typed.size() - 1;
}

std::string child_path(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string host_directory(const FullPath& path) {
  std::string directory = "/";
  for (const std::string& component : path.host_components) {
    directory = child_path(directory, component);
  }
  return directory;
}

// The entry whose DOS form is `shaped`: a byte-identical name, else the first in byte order.
const DirEntry* pick_entry(const std::vector<DirEntry>& entries, std::string_view shaped) {
  const DirEntry* chosen = nullptr;
  for (const DirEntry& entry : entries) {
    if (entry.name == shaped) return &entry;
    if (dos_form(entry.name) != shaped) continue;
    if (chosen == nullptr || entry.name < chosen->name) chosen = &entry;
  }
  return chosen;
}

enum class Lookup {
  found,         // `name` is the host entry
  not_found,     // the directory holds no entry of that DOS form
  no_directory,  // the directory does not exist (or is not one)
  unlistable,    // the directory exists but cannot be read: `name` is the shaped name itself
};

struct LookupResult {
  Lookup outcome;
  std::string name;
};

LookupResult look_up(const std::string& directory, const std::string& shaped, FileSystem& files) {
  std::vector<DirEntry> entries;
  const int error = files.list_directory(directory, entries);
  if (error == ENOENT) return {Lookup::no_directory, {}};
  if (error != 0) return {Lookup::unlistable, shaped};
  const DirEntry* entry = pick_entry(entries, shaped);
  if (entry == nullptr) return {Lookup::not_found, {}};
  return {Lookup::found, entry->name};
}

// The host directory that holds the last typed component; nullopt when one on the way is
// missing. A directory that cannot be listed is entered by the shaped name itself, which a
// wildcard never names.
std::optional<std::string> resolve_directory(const FullPath& path, FileSystem& files) {
  std::string directory = host_directory(path);
  for (std::size_t i = 0; i + 1 < path.typed_components.size(); ++i) {
    const std::string& shaped = path.typed_components[i];
    LookupResult result = look_up(directory, shaped, files);
    if (result.outcome == Lookup::not_found || result.outcome == Lookup::no_directory) {
      return std::nullopt;
    }
    if (result.outcome == Lookup::unlistable && has_wildcard(shaped)) return std::nullopt;
    directory = child_path(directory, result.name);
  }
  return directory;
}

// Whether an ordinary file's DOS form matches `pattern`, searching `directory`.
bool any_file_matches(const std::string& directory, std::string_view pattern, FileSystem& files) {
  std::vector<DirEntry> entries;
  if (files.list_directory(directory, entries) != 0) return false;
  for (const DirEntry& entry : entries) {
    if (entry.type != EntryType::regular || entry.name.empty() || entry.name[0] == '.') continue;
    const std::string form = dos_form(entry.name);
    if (!form.empty() && matches_83_pattern(pattern, form)) return true;
  }
  return false;
}

// One part of an 8.3 name (name part or extension) against its part of a pattern, as the
// fixed-width fields of a DOS directory search compare them: "*" turns the rest of the
// field into "?", and "?" also matches the padding after the end of a shorter name.
bool part_matches(std::string_view pattern, std::string_view part) {
  std::size_t p = 0;
  std::size_t n = 0;
  for (;;) {
    const bool pattern_ended = p >= pattern.size();
    const bool part_ended = n >= part.size();
    if (!pattern_ended && pattern[p] == '*') return true;
    const std::size_t part_length = part_ended ? 0 : character_length(part, n);
    if (!pattern_ended && pattern[p] == '?') {
      ++p;
      n += part_length;
      continue;
    }
    if (pattern_ended || part_ended) return pattern_ended && part_ended;
    const std::size_t pattern_length = character_length(pattern, p);
    if (pattern.substr(p, pattern_length) != part.substr(n, part_length)) return false;
    p += pattern_length;
    n += part_length;
  }
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

void set_name_characters(NameCharacters characters) { g_name_characters = characters; }

std::string FullPath::text() const {
  std::string text = "/";
  bool first = true;
  auto append = [&](const std::string& component) {
    if (!first) text += '/';
    text += component;
    first = false;
  };
  for (const std::string& component : host_components) append(component);
  for (const std::string& component : typed_components) append(component);
  return text;
}

FullPath full_path(std::string_view name, FileSystem& files) {
  // Whatever byte comes first, a ':' after it names a drive, and no drive exists here.
  if (!name.empty() && name.size() > character_length(name, 0) &&
      name[character_length(name, 0)] == ':') {
    raise_failure(FailureNumber::device_unavailable);
  }
  FullPath path;
  const bool absolute = !name.empty() && is_separator(name[0]);
  if (!absolute) {
    const std::optional<std::string> directory = files.working_directory();
    if (!directory || directory->empty() || (*directory)[0] != '/') {
      raise_failure(FailureNumber::device_unavailable);
    }
    path.host_components = host_components_of(*directory);
  }
  for (char c : name) {
    if (is_forbidden(c)) raise_failure(FailureNumber::bad_file_name);
  }

  std::vector<std::string>& typed = path.typed_components;
  const std::vector<std::string_view> parts = split_components(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part == "..") {
      if (!typed.empty()) {
        typed.pop_back();
      } else if (!path.host_components.empty()) {
        path.host_components.pop_back();
      } else {
        raise_failure(FailureNumber::bad_file_name);
      }
    } else if (!part.empty() && part != ".") {
      std::optional<std::string> shaped = shape_83(part);
      if (!shaped) raise_failure(FailureNumber::bad_file_name);
      typed.push_back(std::move(*shaped));
      continue;
    }
    // An empty part (a leading or doubled separator), "." and ".." name no file of their own;
    // at the end they leave the file's name empty.
    if (last) typed.emplace_back();
  }
  if (typed_length(typed, absolute) > kMaxTypedLength) raise_failure(FailureNumber::bad_file_name);
  return path;
}

bool has_wildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

std::string dos_form(std::string_view host_name) {
  for (char c : host_name) {
    if (is_separator(c) || is_wildcard(c)) return {};
  }
  std::optional<std::string> shaped = shape_83(host_name);
  return shaped ? std::move(*shaped) : std::string();
}

bool matches_83_pattern(std::string_view pattern, std::string_view dos_name) {
  const auto [pattern_name, pattern_extension] = split_extension(pattern);
  const auto [name, extension] = split_extension(dos_name);
  return part_matches(pattern_name, name) && part_matches(pattern_extension, extension);
}

bool buffer_exists(std::string_view name, FileSystem& files) {
  // Running out of memory on the way is running out of memory for the file's bookkeeping, as
  // in the open.
  try {
    const FullPath path = full_path(name, files);
    const std::string& last = path.typed_components.back();
    if (!last.empty() && !has_wildcard(last)) {
      // The very entry that the open will reach.
      const HostPath host = resolve_host_path(path, files);
      FileInfo info;
      return host.state == HostPath::State::existing && files.stat(host.path, info) == 0 &&
             info.kind == FileKind::regular;
    }
    const std::optional<std::string> directory = resolve_directory(path, files);
    if (!directory) return false;
    return any_file_matches(*directory, last.empty() ? "*.*" : last, files);
  } catch (const std::bad_alloc&) {
    raise_failure(FailureNumber::out_of_memory);
  }
}

HostPath resolve_host_path(const FullPath& path, FileSystem& files) {
  const std::optional<std::string> directory = resolve_directory(path, files);
  if (!directory) return {HostPath::State::directory_missing, host_directory(path)};
  const std::string& last = path.typed_components.back();
  if (last.empty()) return {HostPath::State::existing, *directory};

  LookupResult result = look_up(*directory, last, files);
  switch (result.outcome) {
    case Lookup::found:
      return {HostPath::State::existing, child_path(*directory, result.name)};
    case Lookup::not_found:
      return {HostPath::State::missing, child_path(*directory, last)};
    case Lookup::no_directory:
      return {HostPath::State::directory_missing, *directory};
    case Lookup::unlistable:
      break;
  }
  const std::string candidate = child_path(*directory, last);
  FileInfo info;
  const bool exists = files.stat(candidate, info) == 0;
  return {exists ? HostPath::State::existing : HostPath::State::missing, candidate};
}

}  // namespace kalmorix
