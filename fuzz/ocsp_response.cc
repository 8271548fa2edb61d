// OCSP answers: arbitrary bytes checked as the answer about a fixed certificate and its issuer
// (the seeds were made for these two by an openssl responder).
#include "private.h"

#include <cstddef>
#include <cstdint>

namespace
{

// Hands each fuzz input unchanged to the OCSP response check, while the two PEM texts and the
// nonce bytes stay constant. Only the input length varies the setup: its two lowest bits choose
// the nonce option and whether a nonce pointer is passed, giving four combinations. The outcome of
// the check is ignored, so a run fails only through a crash or a sanitizer report.
const char leaf[] = "-----BEGIN CERTIFICATE-----\n"
                    "MIIBujCCAWCgAwIBAgIUfTsrFxa2vHGfmV3MO3Z7/D4Pdv4wCgYIKoZIzj0EAwIw\n"
                    "FzEVMBMGA1UEAxMMemVsayBmdXp6IGNhMB4XDTI2MTIyNzAwNDQwOVoXDTM2MTIy\n"
                    "NDAwNDQwOVowFDESMBAGA1UEAxMJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZI\n"
                    "zj0DAQcDQgAEOaPYa+IF0izaljoo81ZU4THBqv+eJJAEfahYsc0m36SIngN9hftm\n"
                    "qMKnqykXqRRRa5hFrbwgp60NesBMM+fOh6OBjDCBiTAMBgNVHRMBAf8EAjAAMBQG\n"
                    "A1UdEQQNMAuCCWxvY2FsaG9zdDATBgNVHSUEDDAKBggrBgEFBQcDATAOBgNVHQ8B\n"
                    "Af8EBAMCB4AwHQYDVR0OBBYEFGhENdcxjh6bwh/s3r5fcbcz2qeHMB8GA1UdIwQY\n"
                    "MBaAFMoNvaw2utmQxZ1yc58EZ6JLgatLMAoGCCqGSM49BAMCA0gAMEUCIQDcyv5f\n"
                    "wiVv1xExKVtUDr/XABXXvQSghfMpRj4dP6YoUAIgC4ei4GgZGI33ViFVx7Geuo4h\n"
                    "TAtLJ5b5hcmPVSkJyh4=\n"
                    "-----END CERTIFICATE-----\n";

const char issuer[] = "-----BEGIN CERTIFICATE-----\n"
                      "MIIBcjCCARigAwIBAgIUTjAQXZzKZ4bEe3bY+kzWLU8OxRUwCgYIKoZIzj0EAwIw\n"
                      "FzEVMBMGA1UEAxMMemVsayBmdXp6IGNhMB4XDTI2MTIyNzAwNDQwOVoXDTM2MTIy\n"
                      "NDAwNDQwOVowFzEVMBMGA1UEAxMMemVsayBmdXp6IGNhMFkwEwYHKoZIzj0CAQYI\n"
                      "KoZIzj0DAQcDQgAEhZ01g2UIrJy+LsuVjAS5Z3EOB53F+z25fWhDpkbIY9Kh8M8i\n"
                      "plJNn6z18Y+eusWJFMHS0DPnpOkOtKIfcbzFXaNCMEAwDwYDVR0TAQH/BAUwAwEB\n"
                      "/zAOBgNVHQ8BAf8EBAMCAgQwHQYDVR0OBBYEFMoNvaw2utmQxZ1yc58EZ6JLgatL\n"
                      "MAoGCCqGSM49BAMCA0gAMEUCIDxcnS0dTTopcb8Ggw5VGH0iZC+y0n2Zsys9NBBJ\n"
                      "O7fFAiEAlUcoON0TeAmQr9EqEUll4MykT3TgRXoJPx2hnhXfVsk=\n"
                      "-----END CERTIFICATE-----\n";

// Three bytes are given and the language sets the other 20 to zero, so the nonce is the same in
// every run.
const unsigned char nonce[23] = {1, 2, 3};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The static initializer runs on the first call only; the date option then keeps its value for
	// the later inputs.
	static bool once = [] {
		zelk_ssl_set_config_int(ZELK_SSL_OCSP_DATE, 1);
		return true;
	}();
	(void)once;
	// the nonce switch and whether one was sent, from the length, so that each path is reached
	zelk_ssl_set_config_int(ZELK_SSL_OCSP_NONCE, size & 1);
	// Length 5 (binary 101) sets the nonce option to 1 and passes the nonce; length 6 (binary 110)
	// sets it to 0 and passes null.
	zelk_ssl_check_ocsp_response(leaf, issuer, data, size, size & 2 ? nullptr : nonce, sizeof(nonce));
	return 0;
}
