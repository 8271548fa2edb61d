// Module loading over the platform's loader, and the plugin file names in directories.
#include "dl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

struct dl_file {
	// Set once from a successful dlopen, so it is not NULL in any dl_file that dl_file_open
	// returns.
	void *handle;
};

namespace
{

struct pattern {
	const char *prefix, *suffix;
};

// tried in this order, so «libx.so» is found before «x.so»
constexpr pattern patterns[] = {{"lib", ".so"}, {"", ".so"}};

// Takes ownership of text, which must be heap memory or NULL. The log line comes first because it
// still reads the old text that is freed next.
void replace_text(dl_error *e, char *text)
{
	if (e->text && text)
		zelk_error_printf("Piling up error '%s' over error '%s'", text, e->text);
	zelk_free(e->text);
	e->text = text;
}

bool is_regular_file(const char *path)
{
	// stat follows symbolic links, so a link to a regular file counts as one.
	struct stat st;
	return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The name between prefix and suffix, or NULL.
char *match(const char *file, const pattern &p)
{
	size_t len = strlen(file), pre = strlen(p.prefix), suf = strlen(p.suffix);
	// The length test keeps the suffix comparison inside the string and refuses an empty name:
	// "lib.so" has 6 characters, 3 + 3, so it fails the first pattern and yields "lib" through the
	// second.
	if (len <= pre + suf || strncmp(file, p.prefix, pre) || strcmp(file + len - suf, p.suffix))
		return nullptr;
	return zelk_strmemdup(file + pre, len - pre - suf);
}

void set_loader_error(dl_error *e)
{
	// dlerror clears the pending error as it returns it, so it is called once and its text kept
	// for the test and the copy.
	const char *text = dlerror();
	dl_error_set(e, text ? text : "Unknown loader error");
}

} // namespace

void dl_error_init(dl_error *e)
{
	e->text = nullptr;
}

const char *dl_error_get_msg(const dl_error *e)
{
	return e->text;
}

void dl_error_set(dl_error *e, const char *text)
{
	replace_text(e, text ? zelk_strdup(text) : nullptr);
}

void dl_error_set_printf(dl_error *e, const char *fmt, ...)
{
	char *text = nullptr;
	va_list args;
	va_start(args, fmt);
	if (zelk_vasprintf(&text, fmt, args) < 0)
		text = nullptr;
	va_end(args);
	replace_text(e, text);
}

int dl_supported()
{
	return 1;
}

dl_file *dl_file_open(const char *name, dl_error *e)
{
	char *local = nullptr;
	// The "./" matters because dlopen searches the library path for a name without a slash. If the
	// allocation fails, name is NULL and must not reach dlopen, which would then return the main
	// program's handle.
	if (!strchr(name, '/'))
		name = local = zelk_aprintf("./%s", name);
	// RTLD_NOW: a missing symbol fails here with the loader's text, not later in some thread
	void *handle = name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
	zelk_free(local);
	if (!handle) {
		set_loader_error(e);
		return nullptr;
	}
	auto *dm = static_cast<dl_file *>(zelk_malloc(sizeof(dl_file)));
	if (!dm) {
		dlclose(handle);
		dl_error_set(e, zelk_strerror(ZELK_E_NO_MEMORY));
		return nullptr;
	}
	dm->handle = handle;
	return dm;
}

void *dl_file_lookup(dl_file *dm, const char *symbol, dl_error *e)
{
	// Drops any error left from an earlier call, so that a text reported below belongs to this
	// lookup.
	dlerror();
	void *address = dlsym(dm->handle, symbol);
	if (!address)
		set_loader_error(e);
	return address;
}

void dl_file_close(dl_file *dm)
{
	if (dm) {
		dlclose(dm->handle);
		zelk_free(dm);
	}
}

char *dl_get_name_from_path(const char *path, int strict)
{
	const char *file = path;
	for (const char *s = path; *s; s++)
		if (*s == '/' || *s == '\\')
			file = s + 1;
	for (const pattern &p : patterns)
		if (char *name = match(file, p))
			return name;
	return strict ? nullptr : zelk_strdup(file);
}

char *dl_search(const char *name, const zelk_vector *dirs)
{
	for (int i = 0; i < zelk_vector_size(dirs); i++) {
		const char *dir = static_cast<const char *>(zelk_vector_get(dirs, i));
		for (const pattern &p : patterns) {
			// An empty dir gets no slash, which would otherwise turn the relative "libx.so" into
			// "/libx.so" in the root.
			char *path = *dir ? zelk_aprintf("%s/%s%s%s", dir, p.prefix, name, p.suffix)
			                  : zelk_aprintf("%s%s%s", p.prefix, name, p.suffix);
			if (path && is_regular_file(path))
				return path;
			zelk_free(path);
		}
	}
	return nullptr;
}

void dl_list(const zelk_vector *dirs, zelk_vector *names)
{
	for (int i = 0; i < zelk_vector_size(dirs); i++) {
		const char *dir = static_cast<const char *>(zelk_vector_get(dirs, i));
		DIR *d = opendir(dir);
		if (!d)
			continue;
		while (const dirent *entry = readdir(d)) {
			char *name = dl_get_name_from_path(entry->d_name, 1);
			if (!name)
				continue;
			char *path = zelk_aprintf("%s/%s", dir, entry->d_name);
			// Once added, the name belongs to names; clearing the local pointer keeps the
			// zelk_free below from releasing it.
			if (path && is_regular_file(path) && zelk_vector_add(names, name) >= 0)
				name = nullptr;
			zelk_free(path);
			zelk_free(name);
		}
		closedir(d);
	}
}
