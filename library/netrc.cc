// netrc credentials: entries per host and the reader of the file format.
#include "private.h"

using namespace zelk;

namespace
{

// Reads netrc files into a hash map keyed by host and looks credentials up in it.
// zelk_netrc_db_load passes each line to one netrc_reader, whose entry under construction carries
// over from line to line. That entry goes to the map when the next machine or default begins, or
// when the input ends. Hashing and comparing use the host alone, so a lookup needs only a
// temporary record with the host filled in.
uint32_t hash_netrc(const void *key)
{
	// No host hashes to 0; "ab" gives 97 * 101 + 98 = 9895. Overflow simply wraps.
	uint32_t h = 0;
	if (const char *host = static_cast<const zelk_netrc *>(key)->host)
		for (const unsigned char *p = (const unsigned char *)host; *p; p++)
			h = h * 101 + *p;
	return h;
}

int compare_netrc(const void *a, const void *b)
{
	return zelk_strcmp(static_cast<const zelk_netrc *>(a)->host,
	                   static_cast<const zelk_netrc *>(b)->host);
}

void free_netrc(void *netrc)
{
	zelk_netrc_free(static_cast<zelk_netrc *>(netrc));
}

// 0, or ZELK_E_NO_MEMORY when the map could not take the entry (it is freed either way on failure).
int add_entry(zelk_netrc_db *db, zelk_netrc *netrc)
{
	// Nothing being built is no error: the reader's first machine finds no earlier entry to
	// finish.
	if (!netrc)
		return 0;
	if (!db) {
		zelk_netrc_free(netrc);
		return 0;
	}
	// the map hashes the host: an entry without one can be neither stored nor found
	if (!netrc->host) {
		zelk_debug_printf("drop .netrc entry without a host (login=%s)\n", netrc->login);
		zelk_netrc_free(netrc);
		return 0;
	}
	zelk_debug_printf("add .netrc %s (login=%s, password=*)\n", netrc->host, netrc->login);
	// Key and value are the same record, so the host used as key lives as long as the entry.
	if (zelk_hashmap_put(db->entries, netrc, netrc) < 0) {
		zelk_netrc_free(netrc);
		return ZELK_E_NO_MEMORY;
	}
	return 0;
}

// Lets unique_ptr close the file on every return path of the loader.
struct file_closer {
	void operator()(FILE *fp) const noexcept { fclose(fp); }
};

enum class keyword { machine, login, password, port, force, macdef, other };

// Matching is exact and case-sensitive. "default" is left to the line reader, as it takes no
// value.
keyword classify(std::string_view word)
{
	if (word == "machine")
		return keyword::machine;
	if (word == "login" || word == "user")
		return keyword::login;
	if (word == "password" || word == "passwd")
		return keyword::password;
	if (word == "port")
		return keyword::port;
	if (word == "force")
		return keyword::force;
	if (word == "macdef")
		return keyword::macdef;
	return keyword::other;
}

// One value of a line: where its text lies and where reading goes on.
struct value_span {
	const char *begin = nullptr, *end = nullptr; // raw text, backslashes as written
	bool found = false;
	bool escaped = false; // holds a backslash
};

// Leaves p behind the value and its closing quote. An unclosed quote runs to the end of the line,
// and "" is found but empty.
value_span read_value(const char *&p)
{
	value_span v;
	while (*p && ascii_isspace(*p))
		p++;
	if (!*p)
		return v;
	v.found = true;
	bool quoted = *p == '"';
	if (quoted)
		p++;
	v.begin = p;
	while (*p) {
		if (*p == '\\') {
			v.escaped = true;
			if (!p[1]) {
				p++; // a backslash ending the line ends the value with it
				break;
			}
			// Skipping the pair keeps an escaped blank or quote from ending the value.
			p += 2;
			continue;
		}
		if (quoted ? *p == '"' : ascii_isspace(*p))
			break;
		p++;
	}
	v.end = p;
	if (quoted && *p == '"')
		p++;
	return v;
}

// The value as a heap text; for a password every escaping backslash is dropped.
char *value_text(const value_span &v, bool unescape)
{
	if (!unescape || !v.escaped)
		return zelk_strmemdup(v.begin, v.end - v.begin);
	char *text = (char *)zelk_malloc(v.end - v.begin + 1), *out = text;
	if (!text)
		return nullptr;
	for (const char *p = v.begin; p < v.end; p++) {
		if (*p == '\\' && ++p == v.end)
			break;
		*out++ = *p;
	}
	*out = 0;
	return text;
}

// The reader's state across lines.
struct netrc_reader {
	zelk_netrc_db *db;
	zelk_netrc *entry = nullptr; // being built
	bool in_macdef = false;

	// Frees an entry left unfinished when loading stops on an error.
	~netrc_reader() { zelk_netrc_free(entry); }

	int finish_entry()
	{
		zelk_netrc *done = entry;
		// Cleared first because add_entry takes over the record even when it fails; the destructor
		// would otherwise free it again.
		entry = nullptr;
		return add_entry(db, done);
	}

	// 0, or ZELK_E_NO_MEMORY.
	int line(const char *p)
	{
		while (*p && ascii_isspace(*p))
			p++;
		if (*p == '#')
			return 0;
		// Only a blank line ends a macro body; the comment test above comes first, so a # line
		// does not.
		if (!*p) {
			in_macdef = false;
			return 0;
		}
		if (in_macdef)
			return 0;

		// The rest of a macdef line is still read as keywords; skipping starts with the next line.
		bool macdef_seen = false;
		while (*p) {
			while (*p && ascii_isspace(*p))
				p++;
			if (!*p)
				break;
			const char *word = p;
			while (*p && !ascii_isspace(*p))
				p++;
			std::string_view name(word, p - word);

			bool is_default = name == "default";
			keyword kind = classify(name);
			if (is_default || kind == keyword::machine) {
				if (finish_entry() < 0 || !(entry = zelk_netrc_init(nullptr)))
					return ZELK_E_NO_MEMORY;
				if (is_default) {
					// Stored under the literal host "default", where zelk_netrc_get finds it by
					// that name.
					if (!(entry->host = zelk_strdup("default")))
						return ZELK_E_NO_MEMORY;
					continue;
				}
			} else if (!entry)
				continue; // before the first machine a keyword takes no value

			// Unknown keywords consume a value too, so that it is not mistaken for a keyword.
			value_span v = read_value(p);
			if (kind == keyword::macdef)
				macdef_seen = true;
			if (!v.found)
				continue;
			char **text = nullptr;
			switch (kind) {
			case keyword::machine: text = &entry->host; break;
			case keyword::login: text = &entry->login; break;
			case keyword::password: text = &entry->password; break;
			case keyword::port: {
				// a port beyond 65535 is none
				uint32_t port = 0;
				// Stopping above 65535 rules out overflow: "70000" ends as 0, "80x" as 80.
				for (const char *d = v.begin; d < v.end && ascii_isdigit(*d) && port <= 65535;
				     d++)
					port = port * 10 + (*d - '0');
				entry->port = port <= 65535 ? (uint16_t)port : 0;
				break;
			}
			case keyword::force:
				// Only the first three letters count, in either case. Unlike the texts, a repeated
				// force or port replaces the earlier one.
				entry->force =
				        v.end - v.begin >= 3 && !zelk_strncasecmp_ascii(v.begin, "yes", 3);
				break;
			case keyword::macdef:
			case keyword::other: break;
			}
			// the first value of an entry wins
			if (text && !*text && !(*text = value_text(v, kind == keyword::password)))
				return ZELK_E_NO_MEMORY;
		}
		if (macdef_seen)
			in_macdef = true;
		return 0;
	}
};

} // namespace

// A record passed in is overwritten without freeing its strings.
zelk_netrc *zelk_netrc_init(zelk_netrc *netrc)
{
	if (!netrc)
		return static_cast<zelk_netrc *>(zelk_calloc(1, sizeof(zelk_netrc)));
	*netrc = {};
	return netrc;
}

void zelk_netrc_deinit(zelk_netrc *netrc)
{
	if (!netrc)
		return;
	xfree(netrc->host);
	xfree(netrc->login);
	xfree(netrc->password);
}

void zelk_netrc_free(zelk_netrc *netrc)
{
	if (!netrc)
		return;
	zelk_netrc_deinit(netrc);
	zelk_free(netrc);
}

zelk_netrc *zelk_netrc_new(const char *host, const char *login, const char *password)
{
	zelk_netrc *netrc = zelk_netrc_init(nullptr);
	if (!netrc)
		return nullptr;
	netrc->host = zelk_strdup(host);
	netrc->login = zelk_strdup(login);
	netrc->password = zelk_strdup(password);
	if ((host && !netrc->host) || (login && !netrc->login) || (password && !netrc->password)) {
		zelk_netrc_free(netrc);
		return nullptr;
	}
	return netrc;
}

zelk_netrc_db *zelk_netrc_db_init(zelk_netrc_db *db)
{
	// Created first, so a failure leaves the caller's db untouched.
	zelk_hashmap *entries = zelk_hashmap_create(16, hash_netrc, compare_netrc);
	if (!entries)
		return nullptr;
	if (!db && !(db = static_cast<zelk_netrc_db *>(zelk_malloc(sizeof(zelk_netrc_db))))) {
		zelk_hashmap_free(&entries);
		return nullptr;
	}
	*db = {};
	db->entries = entries;
	zelk_hashmap_set_key_destructor(entries, free_netrc);
	zelk_hashmap_set_value_destructor(entries, free_netrc);
	return db;
}

void zelk_netrc_db_deinit(zelk_netrc_db *db)
{
	if (db)
		zelk_hashmap_free(&db->entries);
}

void zelk_netrc_db_free(zelk_netrc_db **db)
{
	if (!db || !*db)
		return;
	zelk_netrc_db_deinit(*db);
	xfree(*db);
}

// Takes ownership of netrc; a failure is not reported.
void zelk_netrc_db_add(zelk_netrc_db *db, zelk_netrc *netrc)
{
	add_entry(db, netrc);
}

// Does not fall back to "default". The result still belongs to the db.
zelk_netrc *zelk_netrc_get(const zelk_netrc_db *db, const char *host)
{
	if (!db || !host)
		return nullptr;
	zelk_netrc key = {};
	key.host = const_cast<char *>(host);
	void *found = nullptr;
	if (!zelk_hashmap_get(db->entries, &key, &found))
		return nullptr;
	return static_cast<zelk_netrc *>(found);
}

// Returns the size of the whole map, including entries from earlier loads. After an error, entries
// already added stay.
int zelk_netrc_db_load(zelk_netrc_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return ZELK_E_INVALID_VALUE;
	std::unique_ptr<FILE, file_closer> fp(fopen(fname, "r"));
	if (!fp)
		return ZELK_E_OPEN_FILE;

	netrc_reader reader{db};
	char *buf = nullptr;
	size_t bufsize = 0;
	// Captured by reference, since zelk_getline may replace the buffer.
	scope_exit release([&buf] { zelk_free(buf); });
	int64_t length;
	while ((length = zelk_getline(&buf, &bufsize, fp.get())) >= 0)
		if (reader.line(buf) < 0)
			return ZELK_E_NO_MEMORY;
	if (length == -2)
		return ZELK_E_NO_MEMORY;
	// a read error is no end of file: what was read stays, but the caller hears of it
	bool read_error = ferror(fp.get());
	// The last entry has no following machine to store it.
	if (reader.finish_entry() < 0)
		return ZELK_E_NO_MEMORY;
	if (read_error)
		return ZELK_E_OPEN_FILE;

	int n = zelk_hashmap_size(db->entries);
	zelk_debug_printf("loaded %d .netrc %s\n", n, n == 1 ? "entry" : "entries");
	return n;
}
