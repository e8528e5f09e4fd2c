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

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A DOS form built without the heap: 8 + 1 + 3 characters of at most 4 bytes each.
class ShortName {
 public:
  bool empty() const { return size_ == 0; }
  char back() const { return bytes_[size_ - 1]; }
  void pop_back() { --size_; }
  void operator+=(char c) { bytes_[size_++] = c; }
  void operator+=(std::string_view bytes) {
    for (const char c : bytes) bytes_[size_++] = c;
  }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[48];
  std::size_t size_ = 0;
};

// Only a-z have capitals here; every other character is kept as it is.
template <typename Text>
void append_upper(std::string_view character, Text& out) {
  if (character.size() == 1) {
    out += upper(character[0]);
  } else {
    out += character;
  }
}

// The 8.3 form of one component that is neither "." nor "..": upper-cased, a dot put before
// the ninth character of the name part, extension characters after the third dropped, and an
// empty extension's dot dropped ("PUFFER." is the same 8+3 name as "PUFFER"). false when the
// component begins with a dot, holds a second dot (an inserted one counts) or a forbidden byte.
// Widths count characters, so a cut never falls inside one. `shaped` starts empty.
template <typename Text>
bool shape_83(std::string_view component, Text& shaped) {
  std::size_t name_length = 0;
  std::size_t extension_length = 0;
  bool dotted = false;
  for (std::size_t i = 0; i < component.size();) {
    const std::size_t length = character_length(component, i);
    const std::string_view character = component.substr(i, length);
    i += length;
    const char c = character[0];
    if (length == 1 && is_forbidden(c)) return false;
    if (c == '.') {
      if (dotted || shaped.empty()) return false;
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
  if (shaped.empty()) return false;
  if (shaped.back() == '.') shaped.pop_back();
  return true;
}

// dos_form without the heap: false when `host_name` has no DOS form.
bool shape_host_name(std::string_view host_name, ShortName& form) {
  for (char c : host_name) {
    if (is_separator(c) || is_wildcard(c)) return false;
  }
  return shape_83(host_name, form);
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

// Whether an entry named `host_name` can have the DOS form `shaped` at all, by what costs no
// shaping: the form begins with the name's first byte upper-cased, is at most one byte longer
// than the name (the dot put in after the eighth character), and a form without a dot is the
// name itself, upper-cased, with at most a last dot dropped.
bool may_shape_to(std::string_view host_name, std::string_view shaped) {
  if (host_name.empty() || upper(host_name[0]) != shaped[0]) return false;
  if (host_name.size() + 1 < shaped.size()) return false;
  return shaped.find('.') != std::string_view::npos || host_name.size() <= shaped.size() + 1;
}

// Keeps, of the entries a listing hands over, the one that the shaped name reaches: a
// byte-identical name (which ends the listing), else the first in byte order with the same
// DOS form. Nothing is allocated per entry: the chosen name's room is taken once.
class EntryPicker final : public ListingReader {
 public:
  EntryPicker() { chosen_.reserve(256); }  // a host name has at most 255 bytes

  void search_for(std::string_view shaped) {
    shaped_ = shaped;
    chosen_.clear();
    found_ = false;
  }
  bool take(const ListedEntry& entry) override {
    const std::string_view name = entry.name();
    if (name == shaped_) {
      choose(name);
      return false;
    }
    if (!may_shape_to(name, shaped_)) return true;
    if (found_ && name >= std::string_view(chosen_)) return true;
    ShortName form;
    if (shape_host_name(name, form) && form.view() == shaped_) choose(name);
    return true;
  }
  bool found() const { return found_; }
  const std::string& chosen() const { return chosen_; }

 private:
  void choose(std::string_view name) {
    chosen_.assign(name);
    found_ = true;
  }

  std::string_view shaped_;
  std::string chosen_;
  bool found_ = false;
};

// Looks for an ordinary file (not hidden, links followed) whose DOS form matches an 8.3
// pattern; the first one ends the listing.
class FileMatcher final : public ListingReader {
 public:
  explicit FileMatcher(std::string_view pattern) : pattern_(pattern) {}

  bool take(const ListedEntry& entry) override {
    const std::string_view name = entry.name();
    if (name.empty() || name[0] == '.') return true;
    // A pattern's first character is a wildcard or the form's first byte.
    if (!is_wildcard(pattern_[0]) && upper(name[0]) != pattern_[0]) return true;
    ShortName form;
    if (!shape_host_name(name, form) || !matches_83_pattern(pattern_, form.view())) return true;
    // The type last: for a link it is a lookup.
    if (entry.type() != EntryType::regular) return true;
    found_ = true;
    return false;
  }
  bool found() const { return found_; }

 private:
  std::string_view pattern_;
  bool found_ = false;
};

// Lists `directory` into `reader`: true when it was listed, false when the user may not read
// it. Any other failure (no memory, no descriptor, the device) is a failure of the run:
// searching on by the shaped name could reach or create a second file beside the one the
// listing would show.
bool list(FileSystem& files, Handle directory, ListingReader& reader) {
  const int error = files.list_directory(directory, reader);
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
  EntryPicker picker;
  for (std::size_t i = 0; i + 1 < typed.size(); ++i) {
    const std::string& shaped = typed[i];
    std::string entry_name = shaped;
    picker.search_for(shaped);
    if (list(files, directory.get(), picker)) {
      if (!picker.found()) {
        result.state = BufferPath::State::directory_missing;
        return;
      }
      entry_name = picker.chosen();
    } else if (has_wildcard(shaped)) {
      result.state = BufferPath::State::directory_missing;
      return;
    }
    text = child_path(text, entry_name);
    if (!enter(files, directory.get(), entry_name, directory, result)) return;
  }

  if (last.empty() || result.wildcard) {
    // The directory itself, or a pattern, which the open refuses.
    FileMatcher matcher(last.empty() ? std::string_view("*.*") : std::string_view(last));
    const bool listed = list(files, directory.get(), matcher);
    result.state = last.empty() ? BufferPath::State::existing : BufferPath::State::missing;
    result.name = last.empty() ? "." : last;
    result.text = last.empty() ? text : child_path(text, last);
    result.exists = listed && matcher.found();
    result.directory = std::move(directory);
    return;
  }
  picker.search_for(last);
  const bool listed = list(files, directory.get(), picker);
  const bool entry = listed && picker.found();
  result.name = entry ? picker.chosen() : last;
  result.text = child_path(text, result.name);
  result.state = BufferPath::State::missing;
  if (entry || !listed) {
    FileInfo info;
    const int error = files.stat(directory.get(), result.name, info);
    if (error == 0) result.info = info;
    result.info_error = error;
    // An entry that leads nowhere (a dangling link) exists all the same.
    if (entry || error == 0) result.state = BufferPath::State::existing;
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
      std::string shaped;
      if (!shape_83(part, shaped)) raise_failure(FailureNumber::bad_file_name);
      typed.push_back(std::move(shaped));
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
  ShortName form;
  return shape_host_name(host_name, form) ? std::string(form.view()) : std::string();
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
