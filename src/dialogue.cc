/*
 * Runs the dialogue once, from title to confirmation, and holds the German texts it prints, turned
 * into code page 437 bytes at compile time. run_dialogue makes a name from the arguments and walks
 * it to a path before any output; that path, kept in `where`, later decides about the warning and
 * tells where the record goes. A failed walk is stored and thrown after the title, unless standard
 * output may be the buffer itself. `site` is set ahead of the steps, so that the caller can tell
 * which one an exception came from.
 */
#include "dialogue.h"

#include <array>
#include <cerrno>
#include <exception>
#include <optional>

#include "buffer_append.h"
#include "cp437_text.h"
#include "failures.h"
#include "file_names.h"
#include "host_errors.h"
#include "memory_reserve.h"

namespace kalmorix {

namespace {

// The array size N comes from the UTF-8 literal, but view() counts converted bytes: the two ü here
// take two bytes each in the source and one each in the text.
constexpr Cp437Text kTitle = "Kalmorix 1.1 - legt interne Bretter für XP über einen Puffer an";

constexpr Cp437Text kU1 =
    "Der Sinn dieses Programmes ist das Generieren eines Puffers für XP, der beim";
constexpr Cp437Text kU2 =
    "Einlesen ein beliebiges Brett erzeugt. Das wurde notwendig, da die XP Versio-";
constexpr Cp437Text kU3 =
    "nen von 2.15 bis 2.92 freiwillig keine Bretter anlegen, die nur durch Kopien";
constexpr Cp437Text kU4 = "von Nachrichten angelegt werden.";
constexpr Cp437Text kU5 =
    "Da aber diverse Utilities für CrossPoint ihre Nachrichten nach genau diesem";
constexpr Cp437Text kU6 =
    "Prinzip ablegen, bestand die Notwendigkeit, diese Bretter manuell anzulegen,";
constexpr Cp437Text kU7 =
    "damit die Nachrichten wieder in die richtigen Bretter einsortiert werden.";
constexpr Cp437Text kU9 =
    "- Das Anlegen interner Bretter (gekennzeichnet durch '»') ist INNERHALB von XP";
// U10 ends in a blank.
constexpr Cp437Text kU10 =
    "  nicht möglich, nur über Umwege, und um dieses zu erleichtern, habe ich ";
constexpr Cp437Text kU11 = "  dieses einfache Utility geschrieben -";
constexpr Cp437Text kU13 = "Aufruf: C:\\XP>KALMORIX <Puffername>";
constexpr Cp437Text kU14 = " z. B.: C:\\XP>KALMORIX PUFFER";
constexpr Cp437Text kU16 = "KALMORIX erstellt daraufhin einen Puffer, der dann in XP nur noch über";
constexpr Cp437Text kU17 = "/XPoint/Import/Puffer einlesen in XP eingelesen werden muß.";

// Holds views into the constants above, which live as long as the program. The size must match the
// list: a larger one would add empty views at the end, printed as blank lines.
constexpr std::array<std::string_view, 17> kUsage{kU1,  kU2,  kU3, kU4,  kU5,  kU6, kU7,  "",  kU9,
                                                  kU10, kU11, "",  kU13, kU14, "",  kU16, kU17};

constexpr Cp437Text kW1 = "Dieser Puffer existiert bereits. Wenn Sie einen neuen Puffer erstellen";
constexpr Cp437Text kW2 =
    "möchten, löschen Sie zunächst bitte den alten. Ansonsten wird die Nachricht";
constexpr Cp437Text kW3 = "an den bereits bestehenden Puffer angehangen.";

constexpr std::array<std::string_view, 4> kWarning{kW1, kW2, kW3, ""};

constexpr Cp437Text kI1 =
    "Nun geben Sie bitte den Namen des zu erstellenden Brettes an. Beachten Sie da-";
constexpr Cp437Text kI2 =
    "bei bitte, daß über diese Methode nur sog. interne Bretter angelegt werden, d.h.";
constexpr Cp437Text kI3 =
    "solche Bretter, die in XP in der Brettübersicht durch ein '»' gekennzeichnet";
constexpr Cp437Text kI4 =
    "sind - das ist z.B. bei alles CrossSecretary Brettern der Fall, die kein $B oder";
constexpr Cp437Text kI5 = "$E-Makro enthalten.";
constexpr Cp437Text kI6 =
    "Sie brauchen nur den eigentlichen Namen des Brettes anzugeben, die Sonderzeichen";
constexpr Cp437Text kI7 = "werden automatisch ergänzt (aus 'MyMail' wird automatisch '/»MyMail').";
constexpr Cp437Text kI8 =
    "'Normale' Bretter können ganz normal in XP angelegt werden (in den Spezial-";
constexpr Cp437Text kI9 = "modus gehen und dann (h)inzufügen anwählen.";
constexpr Cp437Text kI11 = "Um das Programm hier zu verlassen, geben Sie einfach nur <RETURN> ein.";

constexpr std::array<std::string_view, 12> kInstructions{kI1, kI2, kI3, kI4, kI5,  kI6,
                                                         kI7, kI8, kI9, "",  kI11, ""};

// 33 characters, no blank after the colon.
constexpr std::string_view kPrompt = "Name des zu erstellenden Brettes:";
// ASCII texts have the same bytes in code page 437, so a plain string_view does; kConfirmationEnd
// has an ü and needs Cp437Text.
constexpr std::string_view kCancelled = "Programm abgebrochen";
constexpr std::string_view kConfirmationStart = "Der Puffer ";
constexpr Cp437Text kConfirmationEnd = " wurde erstellt. Bitte XP starten und den Puffer über";
constexpr std::string_view kConfirmationPath = "/XPoint/Import/Puffer einlesen.";

void print_lines(Console& console, std::span<const std::string_view> lines) {
  for (const std::string_view line : lines) console.print_line(line);
}

}  // namespace

namespace texts {
std::span<const std::string_view> usage() { return kUsage; }
std::span<const std::string_view> warning() { return kWarning; }
std::span<const std::string_view> instructions() { return kInstructions; }
}  // namespace texts

// Joins first and scans afterwards, so an empty argument still counts for its blank: {"a", "",
// "b"} becomes "a  b" and then "A  B". A CR or NUL inside one argument also cuts off the arguments
// after it.
std::string read_command_tail(const std::vector<std::string>& arguments) {
  std::string tail;
  for (const std::string& argument : arguments) {
    // Compares addresses, not contents, so that a later argument equal to the first still gets its
    // blank.
    if (&argument != &arguments.front()) tail += ' ';
    tail += argument;
  }
  std::string name;
  // For an empty or all-blank tail this is npos, which fails the loop's first test and leaves the
  // name empty.
  std::size_t i = tail.find_first_not_of(' ');
  for (; i < tail.size() && tail[i] != '\r' && tail[i] != '\0'; ++i) {
    const char c = tail[i];
    // The range test does not depend on the locale. Bytes from 0x80 up fall outside it whether
    // char is signed or not, so umlauts stay as typed.
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

void run_dialogue(Console& console, Host& host, RandomGenerator& generator, CallSite& site) {
  site = CallSite::read_command_tail;
  // The buffer is found before the first byte of output: when standard output is the buffer
  // file itself, the dialogue's texts would go into it. A name that cannot be walked fails
  // where the existence test is made.
  std::string buffer_name;
  // Empty both without a name and after a failed walk; buffer_name and walk_failure tell the two
  // apart.
  std::optional<BufferPath> where;
  std::exception_ptr walk_failure;
  try {
    // Assigned before the walk starts: if walk_failure is set later, an empty name means that
    // reading the arguments failed, a filled one that the walk did.
    buffer_name = read_command_tail(host.process.arguments());
    if (!buffer_name.empty()) where.emplace(walk_buffer_path(buffer_name, host.files));
  } catch (...) {
    walk_failure = std::current_exception();
  }
  // Through a pipe or a device, the record in the output is what was asked for.
  if (where && where->info && where->info->kind == FileKind::regular &&
      is_standard_output(host.files, *where->info)) {
    // Diverted before the failure is raised, while nothing has been printed yet.
    host.screen.divert_stdout(StdoutRisk::buffer);
    site = CallSite::write_buffer_record;
    raise_failure(FailureNumber::permission_denied);
  }
  // Where the buffer's object could not be had, a standard output that is a file may be it:
  // the run fails at once, its report kept from standard output.
  const int unknown_error = where && !where->info ? where->info_error : 0;
  // ENOENT, the usual answer for a buffer still to be created, and kEntryRefused let the run go on
  // to the title. After a failed walk unknown_error is 0, and walk_failure alone decides.
  const bool unknown = walk_failure || (unknown_error != 0 && unknown_error != ENOENT &&
                                        unknown_error != kEntryRefused);
  // When this returns false the run goes on, and a stored walk failure waits for the existence
  // test below.
  if (unknown && host.screen.divert_stdout(StdoutRisk::maybe_buffer)) {
    // Without a name the failure came from reading the arguments, and `site` already says so.
    if (!buffer_name.empty()) site = CallSite::buffer_exists;
    if (walk_failure) std::rethrow_exception(walk_failure);
    raise_failure(failure_for_errno(unknown_error, FileOperation::open));
  }
  // The command tail's own failure comes before any output.
  if (walk_failure && buffer_name.empty()) std::rethrow_exception(walk_failure);

  site = CallSite::print_title;
  console.print_line(kTitle);
  console.print_line("");

  site = CallSite::read_command_tail;
  if (buffer_name.empty()) {
    site = CallSite::print_usage;
    print_lines(console, kUsage);
    return;
  }

  site = CallSite::buffer_exists;
  // Past this line `where` holds a value: the name is not empty and its walk did not throw. The
  // uses of `where` below rely on that.
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (where->exists) {
    site = CallSite::print_warning;
    console.beep();
    print_lines(console, kWarning);
    site = CallSite::pause_for_key;
    console.pause_for_key();
    // Must follow the pause: the key that ended it and anything typed before would otherwise start
    // the board's name. A new buffer skips this branch and keeps its type-ahead.
    site = CallSite::discard_typeahead;
    console.discard_typeahead();
  }

  site = CallSite::print_instructions;
  print_lines(console, kInstructions);

  site = CallSite::read_line;
  const std::string board_name = console.read_line(kPrompt);
  // Tests the length alone, so an answer of blanks is a board name and does not cancel.
  if (board_name.empty()) {
    site = CallSite::print_cancelled;
    console.print_line("");
    console.print_line(kCancelled);
    console.print_line("");
    return;
  }

  site = CallSite::write_buffer_record;
  // The dialogue so far is shown before the buffer is touched: a signal held during the write
  // ends the run before the console writes again.
  console.flush();
  // Can still refuse a name that passed the walk, such as one with a wildcard; the exception then
  // skips the confirmation.
  write_buffer_record(*where, board_name, host, generator);
  finish_on_the_memory_reserve();

  site = CallSite::print_confirmation;
  console.print_line("");
  console.print_text(kConfirmationStart);
  console.print_host_text(buffer_name);
  console.print_line(kConfirmationEnd);
  console.print_line(kConfirmationPath);
  console.print_line("");
}

}  // namespace kalmorix
