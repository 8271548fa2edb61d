// Help, version and plugin listings. These texts go straight to standard output through the
// platform's printf: they are the program's answer, not log lines, and are never translated.
#include "help.h"

#include "exit_status.h"
#include "options.h"
#include "plugin_db.h"

#include <cstdio>
#include <cstring>

namespace
{

// Indexed directly by an option's section number, so the order here must match the SECTION_
// constants from SECTION_STARTUP to SECTION_PLUGIN; a section added to that range needs its title
// at the same position.
constexpr const char *section_titles[] = {
        "Startup:\n",
        "Download:\n",
        "HTTP related options:\n",
        "HTTPS (SSL/TLS) related options:\n",
        "Directory options:\n",
        "Plugin options:\n",
};

constexpr const char version_banner[] = "Plim Zelk2 2.2.1 - multithreaded metalink/file/website downloader\n";

constexpr const char version_features[] =
        "+digest +https +ssl/gnutls +ipv6 +iri +large-file +nls -ntlm -opie +psl -hsts\n"
        "+iconv +idn2 +zlib +lzma +brotlidec +zstd +bzip2 -lzip +http2 -gpgme";

constexpr const char version_notice[] =
        "\n"
        "Copyright (C) 2026 the Zelk2 developers.\n"
        "Zelk2 comes with NO WARRANTY, to the extent permitted by law; you may use, change and\n"
        "share it under the terms of the licence that comes with its source.\n"
        "\n"
        "Please send bug reports and questions to the Zelk2 developers at <bugs@zelk2.invalid>.";

// Shared ending of the four printers. The result is -1 even though the answer was printed, so the
// success has to be recorded separately in the exit status.
int done()
{
	set_exit_status(EXIT_STATUS_SUCCESS);
	return -1;
}

} // namespace

// Both layouts put the text at the same column: 2 blanks, marker, 2 for the letter, a blank, "--",
// 18 for the name and 2 blanks make 28, the width of the empty string in the long form. A name of
// 18 characters still fits; one of 19 takes the second form. No newline is added after help, so
// the text must bring its own.
void print_first(char short_name, const char *long_name, const char *help)
{
	// A NUL passed to %c would be written out as a byte, so blanks take its place and keep the
	// width.
	char marker = short_name ? '-' : ' ';
	char letter = short_name ? short_name : ' ';
	if (strlen(long_name) <= 18)
		printf("  %c%-2c --%-18.18s  %s", marker, letter, long_name, help);
	else
		printf("  %c%-2c --%s\n%28s%s", marker, letter, long_name, "", help);
}

void print_next(const char *help)
{
	printf("%30s%s", "", help);
}

int print_help(const option *, const char *, int)
{
	printf("Plim Zelk2 V2.2.1 - multithreaded metalink/file/website downloader\n\n"
	       "Usage: zelk [options...] <url>...\n\n");
	for (int section = SECTION_STARTUP; section <= SECTION_PLUGIN; section++) {
		printf("%s", section_titles[section]);
		// The whole table is scanned once per section, so options need not be grouped by section;
		// within one they appear in table order.
		for (const option &o : options) {
			// n is a shorthand of the -nX switches, not an option of its own
			if (o.section != section || o.short_name == 'n')
				continue;
			print_first(o.short_name, o.long_name, o.help[0]);
			// Help has at most four lines and a NULL ends it early; the first is printed unchecked
			// above, so it must be set.
			for (int i = 1; i < 4 && o.help[i]; i++)
				print_next(o.help[i]);
		}
		printf("\n");
	}
	printf("\n"
	       "Example boolean option:\n --quiet=no is the same as --no-quiet or --quiet=off or --quiet "
	       "off\n"
	       "Example string option:\n --user-agent=SpecialAgent/1.3.5 or --user-agent "
	       "\"SpecialAgent/1.3.5\"\n"
	       "\n"
	       "To reset string options use --[no-]option\n"
	       "\n");
	return done();
}

int print_version(const option *, const char *, int)
{
	printf("%s\n%s\n%s\n", version_banner, version_features, version_notice);
	return done();
}

int list_plugins(const option *, const char *, int)
{
	// Returns 0 instead of going through done(): nothing is printed and the exit status stays as
	// it was.
	if (!plugin_loading_enabled)
		return 0;
	zelk_vector *names = zelk_vector_create(16, nullptr);
	if (!names) {
		zelk_error_printf("%s\n", zelk_strerror(ZELK_E_NO_MEMORY));
		return ZELK_E_NO_MEMORY;
	}
	// Set before the vector is filled, so that freeing it below also frees the names;
	// plugin_db_list must therefore add strings that zelk_free can release.
	zelk_vector_set_destructor(names, [](void *name) { zelk_free(name); });
	plugin_db_list(names);
	for (int i = 0; i < zelk_vector_size(names); i++)
		printf("%s\n", (const char *)zelk_vector_get(names, i));
	zelk_vector_free(&names);
	return done();
}

int print_plugin_help(const option *, const char *, int)
{
	if (!plugin_loading_enabled)
		return 0;
	plugin_db_show_help();
	return done();
}
