// Statistics outputs: DNS look-ups, OCSP results, TLS handshakes, servers and site responses,
// each in human or csv form.
#pragma once

#include "options.h"
#include "zelk.h"

#include <cstdint>
#include <cstdio>

// The library callbacks; the context is the output stream, the format is read from the option's
// record at each call. One formatted write per line and no lock.
void stats_callback_dns(zelk_dns *dns, zelk_dns_stats_data *stats, void *stream);
void stats_callback_ocsp(zelk_ocsp_stats_data *stats, void *stream);
void stats_callback_tls(zelk_tls_stats_data *stats, void *stream);

// "SSL3" ... "TLS1.3" for 1 to 5, else "?".
const char *tlsversion_string(int version);
// The zelk_hpkp_result's name, else "?".
const char *hpkp_string(int result);

// One server (host, address, scheme): key and value of the server table.
struct server_stats_entry {
	char *host;
	char *ip; // may be NULL
	int scheme;
};

// Makes the server table, keeps the stream and installs server_stats_add in the HTTP client.
// 0, or ZELK_E_NO_MEMORY (nothing installed).
int server_stats_init(FILE *stream);
// Removes the callback and frees the table.
void server_stats_exit();
// Prints a server the first time it is seen; resp is NULL after a certificate error at connect.
void server_stats_add(zelk_http_connection *conn, zelk_http_response *resp);

// One response.
struct site_stats_entry {
	// A copy of the IRI's safe_uri: the job's IRI may be a mirror's, freed with its Metalink
	// description long before the table is printed.
	char *url;
	int64_t size;
	int64_t size_decompressed;
	int64_t request_start;
	int64_t response_end;
	int64_t response_time;
	int64_t id;
	int64_t parent_id;
	int status;
	int verification;
	int8_t encoding;
	int8_t method; // 1 GET, 2 HEAD, 3 POST, 0 other
	char *content_type;
	bool redirect;
	int64_t last_modified;
};

// Makes the site table and keeps the stream. 0, or ZELK_E_NO_MEMORY.
int site_stats_init(FILE *stream);
void site_stats_exit();
// Records one response of the job that is its request's user data; signature is always NULL.
void stats_site_add(zelk_http_response *resp, void *signature);
// Prints the table in the site option's format.
void site_stats_print();

// The csv form of a text field: the text itself, or a quoted copy when it holds ',', '"', CR or
// LF (a '"' doubled); an empty field when the copy cannot be made. NULL stays NULL.
class csv_field
{
      public:
	explicit csv_field(const char *text);
	~csv_field() { zelk_free(quoted_); }
	csv_field(const csv_field &) = delete;
	csv_field &operator=(const csv_field &) = delete;
	const char *get() const { return quoted_ ? quoted_ : text_; }

      private:
	const char *text_;
	char *quoted_ = nullptr;
};

// Opens the streams of the records given (NULL entries skipped) in order: standard output when
// the file is NULL, "" or "-", else the file truncated. Records naming the same file share one
// stream. A failed open prints "Failed to open '%s' (%d)" and returns -1; the streams opened so
// far stay set for stats_close_outputs.
int stats_open_outputs(stats_args *const *outputs, int n);
// Closes each distinct stream once (standard output is flushed, not closed) and clears the
// stream fields; the records stay.
void stats_close_outputs(stats_args *const *outputs, int n);
