// The outputs' streams, csv quoting, and the DNS, OCSP and TLS lines written as events happen.
#include "stats.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Quotes text for csv, opens and closes the streams the statistics go to, and formats the DNS,
// OCSP and TLS events. stats_open_outputs gives the records their streams, the callbacks write to
// the stream passed as their context, and stats_close_outputs ends them, so it must come after the
// last event. A callback chooses csv or human form from the global config at every event, and uses
// the human form when its option has no record. A csv_field owns its quoted copy, so it has to
// live until the print that uses get() is done.
csv_field::csv_field(const char *text) : text_(text)
{
	// strcspn stops at the first special character or at the terminator, so finding the terminator
	// there means no quoting is needed. The caller's text is then used without a copy and must
	// stay valid as long as the field.
	if (!text || !text[strcspn(text, ",\"\r\n")])
		return;
	size_t length = strlen(text), quotes = 0;
	for (const char *p = text; (p = strchr(p, '"')); p++)
		quotes++;
	// Without memory the field goes out empty: raw, it would shift every later column.
	char *out = static_cast<char *>(zelk_malloc(length + quotes + 3));
	if (!out) {
		text_ = "";
		return;
	}
	// The 3 extra bytes are the two outer quotes and the terminator: a,"b" has 5 characters and 2
	// quotes, so its quoted form "a,""b""" and the NUL fill exactly 10 bytes.
	char *q = out;
	*q++ = '"';
	for (const char *p = text; *p; p++) {
		if (*p == '"')
			*q++ = '"';
		*q++ = *p;
	}
	*q++ = '"';
	*q = 0;
	quoted_ = out;
}

namespace
{

bool is_stdout_name(const char *file)
{
	return !file || !*file || !strcmp(file, "-");
}

bool same_output(const stats_args *a, const stats_args *b)
{
	// NULL, "" and "-" count as the same output. Settling them here also keeps a NULL name away
	// from strcmp.
	if (is_stdout_name(a->file) || is_stdout_name(b->file))
		return is_stdout_name(a->file) && is_stdout_name(b->file);
	return !strcmp(a->file, b->file);
}

// Compares device and inode, which finds the links and other spellings that same_output misses.
// Terminals, pipes and devices never match because of S_ISREG, and a failed fstat counts as
// different.
bool same_file(FILE *a, FILE *b)
{
	struct stat sa, sb;
	return !fstat(fileno(a), &sa) && !fstat(fileno(b), &sb) && S_ISREG(sa.st_mode) &&
	       sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const char *or_dash(const char *text)
{
	return text ? text : "-";
}
const char *on_off(bool on)
{
	return on ? "On" : "Off";
}

} // namespace

int stats_open_outputs(stats_args *const *outputs, int n)
{
	for (int i = 0; i < n; i++) {
		stats_args *out = outputs[i];
		if (!out)
			continue;
		out->stream = nullptr;
		// Sharing by name comes before fopen, so a repeated name is not opened and truncated a
		// second time.
		for (int j = 0; j < i && !out->stream; j++)
			if (outputs[j] && outputs[j]->stream && same_output(outputs[j], out))
				out->stream = outputs[j]->stream;
		if (out->stream)
			continue;
		if (is_stdout_name(out->file)) {
			out->stream = stdout;
			continue;
		}
		// On failure the stream stays NULL, so stats_close_outputs passes over this record.
		if (!(out->stream = fopen(out->file, "w"))) {
			zelk_error_printf("Failed to open '%s' (%d)\n", out->file, errno);
			return -1;
		}
		// Another name of a file already open (a link, "./"): nothing is written yet, so the
		// second truncation lost nothing and the first stream serves both.
		for (int j = 0; j < i; j++) {
			if (outputs[j] && outputs[j]->stream && same_file(outputs[j]->stream, out->stream)) {
				fclose(out->stream);
				out->stream = outputs[j]->stream;
				break;
			}
		}
	}
	return 0;
}

void stats_close_outputs(stats_args *const *outputs, int n)
{
	for (int i = 0; i < n; i++) {
		if (!outputs[i] || !outputs[i]->stream)
			continue;
		FILE *stream = outputs[i]->stream;
		if (stream == stdout)
			fflush(stream);
		else
			fclose(stream);
		// Starts at i to clear the record itself as well. A sharing record left set would have the
		// same stream closed again when the outer loop reaches it.
		for (int j = i; j < n; j++)
			if (outputs[j] && outputs[j]->stream == stream)
				outputs[j]->stream = nullptr;
	}
}

const char *tlsversion_string(int version)
{
	static const char *const names[] = {"SSL3", "TLS1.0", "TLS1.1", "TLS1.2", "TLS1.3"};
	// Versions count from 1 and the table from 0: version 4 gives names[3], "TLS1.2".
	return version >= 1 && version <= 5 ? names[version - 1] : "?";
}

const char *hpkp_string(int result)
{
	static const char *const names[] = {"HPKP_NO", "HPKP_MATCH", "HPKP_NOMATCH", "HPKP_ERROR"};
	return result >= 0 && result <= 3 ? names[result] : "?";
}

void stats_callback_dns(zelk_dns *, zelk_dns_stats_data *stats, void *ctx)
{
	FILE *fp = static_cast<FILE *>(ctx);
	if (config.stats_dns && config.stats_dns->format == STATS_FORMAT_CSV) {
		csv_field host(stats->hostname), ip(stats->ip);
		zelk_fprintf(fp, "%s,%s,%hu,%lld\n", host.get(), ip.get(), stats->port,
		             (long long)stats->duration_ms);
	} else if (stats->hostname && zelk_ip_is_family(stats->hostname, ZELK_NET_FAMILY_IPV6)) {
		// The brackets keep the address's own colons apart from the one before the port: ::1 on
		// port 443 prints as [::1]:443.
		zelk_fprintf(fp, "  %4lld [%s]:%hu (%s)\n", (long long)stats->duration_ms, stats->hostname,
		             stats->port, or_dash(stats->ip));
	} else {
		zelk_fprintf(fp, "  %4lld %s:%hu (%s)\n", (long long)stats->duration_ms,
		             or_dash(stats->hostname), stats->port, or_dash(stats->ip));
	}
}

void stats_callback_ocsp(zelk_ocsp_stats_data *stats, void *ctx)
{
	FILE *fp = static_cast<FILE *>(ctx);
	if (config.stats_ocsp && config.stats_ocsp->format == STATS_FORMAT_CSV) {
		csv_field host(stats->hostname);
		zelk_fprintf(fp, "%s,%d,%d,%d,%d\n", host.get(), stats->stapling, stats->nvalid,
		             stats->nrevoked, stats->nignored);
	} else {
		zelk_fprintf(fp, "  %s:\n", stats->hostname);
		zelk_fprintf(fp, "    Stapling       : %d\n", stats->stapling);
		zelk_fprintf(fp, "    Valid          : %d\n", stats->nvalid);
		zelk_fprintf(fp, "    Revoked        : %d\n", stats->nrevoked);
		zelk_fprintf(fp, "    Ignored        : %d\n\n", stats->nignored);
	}
}

void stats_callback_tls(zelk_tls_stats_data *stats, void *ctx)
{
	FILE *fp = static_cast<FILE *>(ctx);
	if (config.stats_tls && config.stats_tls->format == STATS_FORMAT_CSV) {
		// A missing ALPN protocol becomes an empty field, so the line keeps its nine columns.
		csv_field host(stats->hostname), alpn(stats->alpn_protocol ? stats->alpn_protocol : "");
		zelk_fprintf(fp, "%s,%d,%d,%d,%d,%s,%d,%d,%lld\n", host.get(), stats->version,
		             stats->false_start, stats->tfo, stats->resumed, alpn.get(), stats->http_protocol,
		             stats->cert_chain_size, (long long)stats->duration_ms);
		return;
	}
	// Only the human form names the protocol; the csv line carries the raw number.
	const char *protocol = stats->http_protocol == 0   ? "HTTP/1.1"
	                       : stats->http_protocol == 1 ? "HTTP/2"
	                                                   : "-";
	zelk_fprintf(fp, "  %s:\n", stats->hostname);
	zelk_fprintf(fp, "    Version         : %s\n", tlsversion_string(stats->version));
	zelk_fprintf(fp, "    False Start     : %s\n", on_off(stats->false_start));
	zelk_fprintf(fp, "    TFO             : %s\n", on_off(stats->tfo));
	zelk_fprintf(fp, "    ALPN Protocol   : %s\n", or_dash(stats->alpn_protocol));
	zelk_fprintf(fp, "    Resumed         : %s\n", stats->resumed ? "Yes" : "No");
	zelk_fprintf(fp, "    TCP Protocol    : %s\n", protocol);
	zelk_fprintf(fp, "    Cert Chain Size : %d\n", stats->cert_chain_size);
	zelk_fprintf(fp, "    TLS negotiation\n");
	zelk_fprintf(fp, "    duration (ms)   : %lld\n\n", (long long)stats->duration_ms);
}
