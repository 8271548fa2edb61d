// Help, version and plugin listings. The four printers (print_help, print_version,
// list_plugins, print_plugin_help) are option parsers, declared with the others in options.h.
#pragma once

// The first line of an option's help: "  -x  --name" with the name padded so that the text
// starts in column 28; a name longer than 18 characters stands alone and the text follows on
// the next line, in column 28 too. A short letter of 0 leaves the "-x" blank.
void print_first(char short_name, const char *long_name, const char *help);
// A further help line, starting in column 30.
void print_next(const char *help);
