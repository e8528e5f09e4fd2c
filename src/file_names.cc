#include "file_names.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "failures.h"
#include "host_errors.h"
#include "utf8.h"

namespace kalmorix {

namespace {

// Besides the control bytes, the characters that a DOS name may not hold.
constexpr std::string_view kForbiddenCharacters = "\"+,:;<=>[]|";
constexpr std::size_t kMaxTypedLength = 129;
constexpr std::size_t kNamePartWidth = 8;
constexpr std::size_t kExtensionWidth = 3;

NameCharacters g_name_characters = NameCharacters::bytes;

// The length in bytes of the character that starts at `text[at]`: one byte, or in UTF-8 a
// well-formed sequence. A byte that starts no well-formed sequence is a character of its own.
std::size_t character_length(std::string_view text, std::size_t at) {
  if (g_name_characters == NameCharacters::bytes) return 1;
  return std::max<std::size_t>(utf8_sequence_length(text.substr(at, 4)), 1);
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

// Whether an ordinary file's DOS form matches `pattern`.
bool any_file_matches(const std::vector<DirEntry>& entries, std::string_view pattern) {
  for (const DirEntry& entry : entries) {
    if (entry.type != EntryType::regular || entry.name.empty() || entry.name[0] == '.') continue;
    const std::string form = dos_form(entry.name);
    if (!form.empty() && matches_83_pattern(pattern, form)) return true;
  }
  return false;
}

// Lists `directory`: true with its entries, false when the user may not read it. Any other
// failure (no memory, no descriptor, the device) is a failure of the run: searching on by
// the shaped name could reach or create a second file beside the one the listing would show.
bool list(FileSystem& files, Handle directory, std::vector<DirEntry>& entries) {
  const int error = files.list_directory(directory, entries);
  if (error == 0) return true;
  if (error == EACCES) return false;
  raise_failure(failure_for_errno(error, FileOperation::open));
}

// Opens `name` in `parent` as the walk's next directory. false when it cannot be entered,
// with the state of `result` saying why.
bool enter(FileSystem& files, Handle parent, const std::string& name, DirectoryHandle& directory,
           BufferPath& result) {
  Handle opened = -1;
  const int error = files.open_directory(parent, name, opened);
  if (error == 0) {
    directory = DirectoryHandle(files, opened);
    return true;
  }
  if (error == ENOENT || error == ENOTDIR) {
    result.state = BufferPath::State::directory_missing;
    return false;
  }
  // Not the user's to enter: the open reports it; the existence test finds nothing.
  if (error == EACCES || error == kEntryRefused) {
    result.state = BufferPath::State::unreachable;
    result.error = error;
    return false;
  }
  raise_failure(failure_for_errno(error, FileOperation::open));
}

void walk(std::string_view name, FileSystem& files, BufferPath& result) {
  const FullPath path = full_path(name, files);
  const std::vector<std::string>& typed = path.typed_components;
  const std::string& last = typed.back();
  result.wildcard = has_wildcard(last);
  std::string text = host_directory(path);

  DirectoryHandle directory;
  const bool absolute = !name.empty() && is_separator(name[0]);
  if (!enter(files, kWorkingDirectory, absolute ? "/" : ".", directory, result)) return;
  for (std::size_t step = 0; step < path.parent_steps; ++step) {
    if (!enter(files, directory.get(), "..", directory, result)) return;
  }
  std::vector<DirEntry> entries;
  for (std::size_t i = 0; i + 1 < typed.size(); ++i) {
    const std::string& shaped = typed[i];
    std::string entry_name = shaped;
    if (list(files, directory.get(), entries)) {
      const DirEntry* entry = pick_entry(entries, shaped);
      if (entry == nullptr) {
        result.state = BufferPath::State::directory_missing;
        return;
      }
      entry_name = entry->name;
    } else if (has_wildcard(shaped)) {
      result.state = BufferPath::State::directory_missing;
      return;
    }
    text = child_path(text, entry_name);
    if (!enter(files, directory.get(), entry_name, directory, result)) return;
  }

  const bool listed = list(files, directory.get(), entries);
  if (last.empty() || result.wildcard) {
    // The directory itself, or a pattern, which the open refuses.
    result.state = last.empty() ? BufferPath::State::existing : BufferPath::State::missing;
    result.name = last.empty() ? "." : last;
    result.text = last.empty() ? text : child_path(text, last);
    result.exists = listed && any_file_matches(entries, last.empty() ? "*.*" : last);
    result.directory = std::move(directory);
    return;
  }
  const DirEntry* entry = listed ? pick_entry(entries, last) : nullptr;
  result.name = entry != nullptr ? entry->name : last;
  result.text = child_path(text, result.name);
  result.state = BufferPath::State::missing;
  if (entry != nullptr || !listed) {
    FileInfo info;
    const int error = files.stat(directory.get(), result.name, info);
    if (error == 0) result.info = info;
    // An entry that leads nowhere (a dangling link) exists all the same.
    if (entry != nullptr || error == 0) result.state = BufferPath::State::existing;
  }
  result.exists = result.info && result.info->kind == FileKind::regular;
  result.directory = std::move(directory);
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
        ++path.parent_steps;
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

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : files_(std::exchange(other.files_, nullptr)), handle_(std::exchange(other.handle_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    reset();
    files_ = std::exchange(other.files_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void DirectoryHandle::reset() {
  if (files_ != nullptr) files_->close(handle_);
  files_ = nullptr;
  handle_ = -1;
}

BufferPath walk_buffer_path(std::string_view name, FileSystem& files) {
  // Running out of memory on the way is running out of memory for the file's bookkeeping, as
  // in the open.
  try {
    BufferPath result;
    walk(name, files, result);
    return result;
  } catch (const std::bad_alloc&) {
    raise_failure(FailureNumber::out_of_memory);
  }
}

bool buffer_exists(std::string_view name, FileSystem& files) {
  return walk_buffer_path(name, files).exists;
}

}  // namespace kalmorix
