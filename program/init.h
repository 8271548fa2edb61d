// Start-up: the command line, the environment and the configuration files become the finished
// config record, and the library gets its settings; deinit releases all of it.
#pragma once

#include "zelk.h"

#include <cstdio>

// Runs once, in the main thread, before any other thread starts. Returns the index in argv of
// the first URL argument (argc when there is none), or -1 when the run ends now with the exit
// status recorded so far (2 after an error, 0 after help, version or plugin listing).
int init(int argc, char **argv);
// Releases the record and everything init made, after every other thread has ended.
void deinit();

// The cached directories, made on first use. get_home_dir(true), and the other two given NULL,
// free their cache and return NULL. The data directory is created with its parents.
const char *get_home_dir(bool free_cache);
const char *get_xdg_config_home(const char *home_dir);
const char *get_xdg_data_home(const char *home_dir);

// Asks for the password on the terminal, without echo: an owned text, NULL when nothing was
// read.
char *prompt_for_password();
// Asks the use-askpass program for the user and then the password, which replace config's:
// 0, or -1 after its message.
int use_askpass();
// Runs the use-askpass program with prompt as its one argument and reads its answer, up to the
// end of data or a line end: 0 with *answer an owned text, or -1 after its message.
int run_use_askpass(const char *prompt, char **answer);

// Adds the address and host name of each line to the DNS cache, for ports 80 and 443. "-"
// reads standard input. 0, or -1 after an error.
int preload_dns_cache(const char *fname);
// The stream's error state after reading it to its end.
int scan_from_file(FILE *fp);

// The resolver init made (with its DNS cache), NULL before.
zelk_dns *program_dns();

// The ALPN list offered for these HTTP/2 switches; NULL offers none.
const char *alpn_protocols(bool http2, bool http2_only);

// The allocation hooks: they never return NULL, the process ends with "No memory" instead.
void set_allocation_functions();
void *my_malloc(size_t size);
void *my_calloc(size_t nmemb, size_t size);
void *my_realloc(void *ptr, size_t size);
void my_free(void *ptr);
[[noreturn]] void no_memory();
