/*
 * Builds HTTP/2 frames as byte strings and decodes the bytes a client sent. The builders put their
 * payload together and pass it to frame(), which adds the header; they check nothing, so a test
 * can also join frames in an invalid order. decode_client() feeds the bytes to an nghttp2 server
 * session whose callbacks collect the result in a decoding object.
 */
#include "h2_frames.h"

#include <nghttp2/nghttp2.h>

#include <map>

namespace zelk_test::h2
{

const std::string client_preface = NGHTTP2_CLIENT_MAGIC;

namespace
{

// Network byte order, whatever the host's: 300 becomes 00 00 01 2c.
std::string be32(uint32_t v)
{
	return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

} // namespace

std::string frame(uint8_t type, uint8_t flags, int32_t stream, const std::string &payload)
{
	size_t n = payload.size();
	// The length takes 24 bits, high byte first, and leaves out the header itself: a payload of
	// 300 bytes gives 00 01 2c.
	std::string out = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags)};
	// The mask clears the reserved top bit of the stream id.
	return out + be32((uint32_t)stream & 0x7fffffff) + payload;
}

encoder::encoder()
{
	nghttp2_hd_deflater *d = nullptr;
	nghttp2_hd_deflate_new(&d, 4096);
	deflater_ = d;
}

encoder::~encoder()
{
	nghttp2_hd_deflate_del(static_cast<nghttp2_hd_deflater *>(deflater_));
}

// The deflater remembers fields from earlier blocks, so blocks must reach the peer in the order
// they were made, or its table no longer matches. A deflate error gives an empty string.
std::string encoder::block(const fields &f)
{
	std::vector<nghttp2_nv> nva;
	for (auto &[name, value] : f)
		nva.push_back({(uint8_t *)name.data(), (uint8_t *)value.data(), name.size(), value.size(),
		               NGHTTP2_NV_FLAG_NONE});
	auto d = static_cast<nghttp2_hd_deflater *>(deflater_);
	std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
	ssize_t n = nghttp2_hd_deflate_hd(d, (uint8_t *)out.data(), out.size(), nva.data(), nva.size());
	out.resize(n > 0 ? (size_t)n : 0);
	return out;
}

std::string settings(const std::vector<std::pair<uint16_t, uint32_t>> &values)
{
	std::string p;
	// Six bytes a setting: a 16-bit id, then a 32-bit value.
	for (auto &[id, v] : values)
		p += std::string{char(id >> 8), char(id)} + be32(v);
	return frame(SETTINGS, 0, 0, p);
}

std::string settings_ack()
{
	return frame(SETTINGS, ACK, 0, "");
}

std::string headers(int32_t stream, const std::string &block, bool end_stream, bool end_headers)
{
	// Without END_HEADERS the block is unfinished, and continuation() frames on the same stream
	// have to follow.
	return frame(HEADERS, uint8_t((end_stream ? END_STREAM : 0) | (end_headers ? END_HEADERS : 0)),
	             stream, block);
}

std::string continuation(int32_t stream, const std::string &block, bool end_headers)
{
	return frame(CONTINUATION, end_headers ? END_HEADERS : 0, stream, block);
}

std::string data(int32_t stream, const std::string &bytes, bool end_stream)
{
	std::string out;
	size_t pos = 0;
	// The loop body runs once even for no bytes, giving an empty DATA frame that can still carry
	// END_STREAM. 40000 bytes become frames of 16384, 16384 and 7232, with only the last one
	// ending the stream.
	do { // in frames of at most the default maximum size
		size_t n = std::min<size_t>(16384, bytes.size() - pos);
		bool last = pos + n == bytes.size();
		out += frame(DATA, last && end_stream ? END_STREAM : 0, stream, bytes.substr(pos, n));
		pos += n;
	} while (pos < bytes.size());
	return out;
}

std::string rst_stream(int32_t stream, uint32_t code)
{
	return frame(RST_STREAM, 0, stream, be32(code));
}

std::string goaway(int32_t last_stream, uint32_t code)
{
	return frame(GOAWAY, 0, 0, be32((uint32_t)last_stream) + be32(code));
}

std::string window_update(int32_t stream, uint32_t increment)
{
	return frame(WINDOW_UPDATE, 0, stream, be32(increment));
}

std::string push_promise(int32_t stream, int32_t promised, const std::string &block)
{
	// The promised stream's id comes first in the payload, ahead of the header block; the frame
	// itself travels on the existing stream.
	return frame(PUSH_PROMISE, END_HEADERS, stream, be32((uint32_t)promised) + block);
}

std::string response(encoder &hpack, int32_t stream, int status, const fields &f, const std::string &body)
{
	// Pseudo-header fields must come before the regular ones.
	fields all = {{":status", std::to_string(status)}};
	all.insert(all.end(), f.begin(), f.end());
	// With no body the HEADERS frame has to end the stream itself, as no DATA follows.
	std::string out = headers(stream, hpack.block(all), body.empty());
	if (!body.empty())
		out += data(stream, body, true);
	return out;
}

namespace
{

struct decoding {
	client_bytes out;
	// Maps a stream id to a position in out.requests, which stays valid when the vector grows; a
	// pointer would not.
	std::map<int32_t, size_t> index;

	// Finds the stream's request or appends a new one, so requests are in order of first use. The
	// reference holds only until another stream is added.
	request &of(int32_t stream)
	{
		auto it = index.find(stream);
		if (it == index.end()) {
			it = index.emplace(stream, out.requests.size()).first;
			out.requests.emplace_back();
			out.requests.back().stream = stream;
		}
		return out.requests[it->second];
	}
};

} // namespace

client_bytes decode_client(const std::string &bytes)
{
	decoding d;
	nghttp2_session_callbacks *cb;
	nghttp2_session_callbacks_new(&cb);
	nghttp2_session_callbacks_set_on_header_callback(
	        cb, [](nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
	               const uint8_t *value, size_t valuelen, uint8_t, void *ud) {
		        static_cast<decoding *>(ud)
		                ->of(frame->hd.stream_id)
		                .header.emplace_back(std::string((const char *)name, namelen),
		                                     std::string((const char *)value, valuelen));
		        return 0;
	        });
	nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
	        cb,
	        [](nghttp2_session *, uint8_t, int32_t stream, const uint8_t *data, size_t len, void *ud) {
		        // One DATA frame can arrive in several chunks, so they are appended here, while
		        // frame lengths are taken in the frame callback.
		        static_cast<decoding *>(ud)->of(stream).body.append((const char *)data, len);
		        return 0;
	        });
	nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session *,
	                                                            const nghttp2_frame *frame, void *ud) {
		auto d = static_cast<decoding *>(ud);
		// An acknowledgement carries no values, and once settings are stored later frames leave
		// them alone.
		if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
		    d->out.settings.empty())
			for (size_t i = 0; i < frame->settings.niv; i++)
				d->out.settings.emplace_back((uint16_t)frame->settings.iv[i].settings_id,
				                             frame->settings.iv[i].value);
		// Only the increments are added up; the initial window of 65535 is not included.
		if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0)
			d->out.connection_window += (uint32_t)frame->window_update.window_size_increment;
		// Stream 0 is the connection and has no request.
		if (frame->hd.stream_id &&
		    (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
			request &r = d->of(frame->hd.stream_id);
			// The header's length counts any padding too, so it can exceed the bytes added to
			// body.
			if (frame->hd.type == NGHTTP2_DATA)
				r.data_frames.push_back(frame->hd.length);
			if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
				r.ended = true;
		}
		return 0;
	});
	nghttp2_session *s;
	nghttp2_session_server_new(&s, cb, &d);
	// The session keeps its own copy of the callbacks, so they can go before any input is fed. d
	// is held by pointer and must outlive the session.
	nghttp2_session_callbacks_del(cb);
	// the client's window is the default: accept its bodies without answering
	ssize_t n = nghttp2_session_mem_recv(s, (const uint8_t *)bytes.data(), bytes.size());
	// A fatal error returns a negative code, so only input consumed in full counts as ok. What was
	// decoded before the error is still returned.
	d.out.ok = n == (ssize_t)bytes.size();
	nghttp2_session_del(s);
	return d.out;
}

} // namespace zelk_test::h2
