// HTTP/2 frames for scripted peers, and a server-side decoder of what a client sent. Header
// blocks go through nghttp2's HPACK deflater; the decoder is an nghttp2 server session.
//
//   zelk_test::h2::encoder hpack;
//   peer.expect(h2::client_preface).send(h2::settings() + h2::headers(1, hpack.block({{":status",
//   "200"}}), false) + h2::data(1, "hi", true));
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk_test::h2
{

using fields = std::vector<std::pair<std::string, std::string>>;

// The bytes that open every client connection.
extern const std::string client_preface;

enum frame_type : uint8_t {
	DATA = 0,
	HEADERS = 1,
	RST_STREAM = 3,
	SETTINGS = 4,
	PUSH_PROMISE = 5,
	PING = 6,
	GOAWAY = 7,
	WINDOW_UPDATE = 8,
	CONTINUATION = 9
};
enum flag : uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

// Any frame: the 9-byte header and the payload as given (raw, so broken frames can be made).
std::string frame(uint8_t type, uint8_t flags, int32_t stream, const std::string &payload);

// An HPACK deflater; its dynamic table lives as long as the encoder, as a server's does.
class encoder
{
      public:
	encoder();
	~encoder();
	encoder(const encoder &) = delete;
	encoder &operator=(const encoder &) = delete;
	std::string block(const fields &f);

      private:
	void *deflater_;
};

std::string settings(const std::vector<std::pair<uint16_t, uint32_t>> &values = {});
std::string settings_ack();
std::string headers(int32_t stream, const std::string &block, bool end_stream, bool end_headers = true);
std::string continuation(int32_t stream, const std::string &block, bool end_headers);
std::string data(int32_t stream, const std::string &bytes, bool end_stream);
std::string rst_stream(int32_t stream, uint32_t code);
std::string goaway(int32_t last_stream, uint32_t code);
std::string window_update(int32_t stream, uint32_t increment);
std::string push_promise(int32_t stream, int32_t promised, const std::string &block);

// A whole response on a stream: status, fields, body (no DATA frame when empty).
std::string response(encoder &hpack, int32_t stream, int status, const fields &f = {},
                     const std::string &body = "");

// What a client sent, decoded by a server session.
struct request {
	int32_t stream = 0;
	fields header; // in order, as received
	std::string body;
	std::vector<size_t> data_frames; // payload lengths of its DATA frames
	bool ended = false;              // END_STREAM arrived
};
struct client_bytes {
	bool ok = false;                                     // the bytes were valid HTTP/2 to the end
	std::vector<request> requests;                       // in order of their HEADERS
	std::vector<std::pair<uint16_t, uint32_t>> settings; // of the client's first SETTINGS
	uint32_t connection_window = 0;                      // WINDOW_UPDATE increments on stream 0
};
client_bytes decode_client(const std::string &bytes);

} // namespace zelk_test::h2
