/* The floor for one redirected kalmorix run: the least work a program can do and still show
 * the same effects. It writes the dialogue's bytes to standard output (the part before the
 * prompt, then the rest), reads one answer line, looks for the buffer with a directory search
 * of the working directory, reads the last 128 bytes of the buffer when it exists, and writes a
 * record of the same size with one write. No locale, no C++ runtime, no lock.
 *
 *   floor BEFORE_PROMPT_BYTES AFTER_PROMPT_BYTES RECORD_BYTES BUFFER_NAME [sync] [date]
 *
 * With "sync" the record is also flushed with fdatasync before the close, as kalmorix does for
 * a disk file, so the figures can be read with and without the cost of the disk. With "date"
 * the record starts with the local date from localtime_r, as a record's creation stamp must:
 * the C library then reads the time zone (/etc/localtime, through stdio).
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kTailBytes = 128, kEndMark = 26 };

static void write_filler(int fd, size_t count) {
  static char block[8192];
  if (block[0] == 0) memset(block, 'x', sizeof block);
  while (count > 0) {
    size_t part = count < sizeof block ? count : sizeof block;
    ssize_t done = write(fd, block, part);
    if (done <= 0) return;
    count -= (size_t)done;
  }
}

static void read_answer_line(void) {
  char line[512];
  for (;;) {
    ssize_t got = read(0, line, sizeof line);
    if (got <= 0 || memchr(line, '\n', (size_t)got) != NULL) return;
  }
}

static int buffer_is_listed(const char* name) {
  DIR* dir = opendir(".");
  if (dir == NULL) return 0;
  int found = 0;
  struct dirent* entry;
  while (!found && (entry = readdir(dir)) != NULL) {
    found = entry->d_name[0] != '.' && strcasecmp(entry->d_name, name) == 0;
  }
  closedir(dir);
  return found;
}

static off_t end_mark_offset(int fd, off_t length) {
  if (length == 0) return 0;
  char tail[kTailBytes];
  off_t start = length > kTailBytes ? length - kTailBytes : 0;
  ssize_t got = pread(fd, tail, (size_t)(length - start), start);
  for (ssize_t i = 0; i < got; ++i) {
    if (tail[i] == kEndMark) return start + i;
  }
  return length;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    static const char usage[] =
        "usage: floor BEFORE_PROMPT_BYTES AFTER_PROMPT_BYTES RECORD_BYTES BUFFER_NAME [sync] "
        "[date]\n";
    write(2, usage, sizeof usage - 1);
    return 2;
  }
  size_t before = strtoul(argv[1], NULL, 10);
  size_t after = strtoul(argv[2], NULL, 10);
  size_t record_bytes = strtoul(argv[3], NULL, 10);
  const char* name = argv[4];
  int sync = 0;
  int date = 0;
  for (int i = 5; i < argc; ++i) {
    sync |= strcmp(argv[i], "sync") == 0;
    date |= strcmp(argv[i], "date") == 0;
  }

  write_filler(1, before);
  read_answer_line();
  int exists = buffer_is_listed(name);

  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 255;
  struct stat info;
  if (fstat(fd, &info) != 0) return 255;
  off_t at = exists ? end_mark_offset(fd, info.st_size) : 0;

  char* record = malloc(record_bytes);
  if (record == NULL) return 255;
  memset(record, 'r', record_bytes);
  if (date && record_bytes >= 8) {
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL) return 255;
    char stamp[8];
    int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    for (int i = 3; i >= 0; --i, year /= 10) stamp[i] = (char)('0' + year % 10);
    stamp[4] = (char)('0' + month / 10);
    stamp[5] = (char)('0' + month % 10);
    stamp[6] = (char)('0' + day / 10);
    stamp[7] = (char)('0' + day % 10);
    memcpy(record, stamp, 8);
  }
  if (pwrite(fd, record, record_bytes, at) != (ssize_t)record_bytes) return 255;
  if (sync && fdatasync(fd) != 0) return 255;
  if (close(fd) != 0) return 255;
  free(record);

  write_filler(1, after);
  return 0;
}
