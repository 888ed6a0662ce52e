// Base64 (RFC 4648, standard alphabet) and PEM certificate wrapping with CRLF line ends.
// Results are byte or character counts, or -1 for failure.
#pragma once

#include <cipherutil/export.h>

#include <cstdint>

// One line of text and a NUL; outCap must be at least 4 * ceil(srcLen / 3) + 1.
CIPHERUTIL_API int base64_encode(const uint8_t* src, uint32_t srcLen, char* out, uint32_t outCap);
// Skips whitespace, ends at the first '=' with strict padding checks. A null out only
// measures the decoded length.
CIPHERUTIL_API int base64_decode(const char* src, uint8_t* out, uint32_t outCap);

// Header, body lines of 64 characters, footer, NUL; returns the characters written with
// the NUL. out must hold base64_encode_cert_len(_hf) of the same arguments.
CIPHERUTIL_API int base64_encode_cert(const uint8_t* der, int derLen, char* out);
CIPHERUTIL_API int base64_encode_cert_hf(const uint8_t* der, int derLen, char* out, const char* header,
                                         const char* footer);
CIPHERUTIL_API int base64_encode_cert_len(int derLen);
CIPHERUTIL_API int base64_encode_cert_len_hf(int derLen, const char* header, const char* footer);

// Decodes the body of one PEM block (the lines between the header line and the footer).
CIPHERUTIL_API int base64_decode_cert(const char* pem, int pemLen, uint8_t* out, uint32_t outCap);
// True when text, after its leading dashes, begins with "BEGIN " and holds at least 9 characters.
CIPHERUTIL_API bool is_base64_encoded_cert(const char* text, int len);
