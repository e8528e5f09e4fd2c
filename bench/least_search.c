/* The least search of a directory for a name: every entry read with readdir and compared with
 * the name case-insensitively, nothing kept. What kalmorix's directory walk is measured against
 * (bench/run-directory-bench).
 *
 * Usage: least_search DIRECTORY NAME; prints the name when an entry has it, status 0 either
 * way. */
#include <dirent.h>
#include <stdio.h>
#include <strings.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: least_search DIRECTORY NAME\n", stderr);
    return 2;
  }
  DIR* directory = opendir(argv[1]);
  if (directory == NULL) {
    perror(argv[1]);
    return 1;
  }
  int found = 0;
  struct dirent* entry;
  while ((entry = readdir(directory)) != NULL) {
    if (strcasecmp(entry->d_name, argv[2]) == 0) found = 1;
  }
  closedir(directory);
  if (found) puts(argv[2]);
  return 0;
}
