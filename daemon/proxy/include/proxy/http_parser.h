#pragma once
// Resumable HTTP/1.x request and response parsers. The proxy feeds every received block to the connection's parser,
// which remembers where in the grammar it stopped; it picks out what the rules need (method, target, Host, header
// fields, status) and finds where the message ends. Body bytes are stepped over, never copied.
//
// Framing is strict because the proxy forwards the raw bytes to another parser: a size above 2^32-1,
// Content-Length together with Transfer-Encoding, differing Content-Lengths, a repeated Host, a bare CR, a field
// name that is not a token and a control character in the request target are refused, so that the proxy and the
// server can never see a different number of messages in the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One block of received bytes; the parser advances `cursor` (and may move it back, never before `begin`).
struct HttpInputView {
  const char* begin = nullptr;
  const char* end = nullptr;
  const char* cursor = nullptr;
};

struct HttpHeaderField {
  std::string name;  // A to Z stored as a to z
  std::string value;
  bool operator==(const HttpHeaderField&) const = default;
};

// The parts common to both directions: token collection, header fields and body framing.
class HttpMessageParser {
public:
  static constexpr size_t kTokenLimit = 8192;           // one token (target, field name or value, reason phrase)
  static constexpr size_t kHeaderSectionLimit = 65536;  // all field lines of one message
  // Field lines of one message: each is kept as a record many times the size of the shortest line, so the count
  // has a bound of its own, far above what clients and servers send.
  static constexpr size_t kFieldCountLimit = 256;

  bool isComplete() const { return step_ == Step::Done; }
  // The empty line after the fields has been read: the rules may be decided. The parser stops right after it
  // when a body follows, so the owner sees the end of the header section before any body byte.
  bool headersComplete() const { return headersComplete_; }
  // Null while the message is well formed.
  const char* error() const { return error_; }
  // The status the owner answers a refused message with (400, 414, 431 for requests; 502 for responses); 0 while
  // there is no error.
  uint32_t errorStatus() const { return errorStatus_; }
  // The Content-Length value, or the sum of the chunk sizes of a chunked body read so far.
  uint64_t contentLength() const { return contentLength_; }
  bool hasContentLength() const { return contentLengthSeen_; }
  bool chunked() const { return chunked_; }
  const std::vector<HttpHeaderField>& headers() const { return headers_; }

  // Appends a finished field to the list.
  void addHeader(std::string name, std::string value);

protected:
  virtual ~HttpMessageParser() = default;

  enum class Step : uint8_t {
    Start,
    Method,
    Target,
    Version,
    Minor,
    LineEnd,
    StatusSpace,
    StatusDigit1,
    StatusDigit2,
    StatusDigit3,
    ReasonSpace,
    Reason,
    FieldLineStart,
    FieldName,
    FieldBlanks,
    FieldValue,
    Body,
    ChunkSize,
    ChunkSizeEnd,
    ChunkData,
    ChunkDataEnd,
    LastChunkEnd,
    BodyToClose,
    Done,
  };
  enum class LiteralResult : uint8_t { Matched, NeedMore, Mismatch };

  void resetCommon();
  void fail(const char* text, uint32_t status);
  // Matches `literal` from literalIndex_ on; a literal may be split across blocks.
  LiteralResult matchLiteral(HttpInputView& view, std::string_view literal);

  void tokenClear();
  // False (and the error set with `tooLongStatus`) when the token would pass kTokenLimit.
  bool tokenAppend(char c, const char* tooLongText, uint32_t tooLongStatus);
  std::string_view token() const;

  // Field lines up to the empty line; true when the header section ended (the caller then picks the framing).
  bool parseFields(HttpInputView& view);
  // A field value or reason phrase up to CR LF; true at its end.
  bool parseValue(HttpInputView& view, const char* tooLongText, uint32_t tooLongStatus);
  // Content-Length and Transfer-Encoding checks shared by both directions; false on error.
  bool takeContentLength(std::string_view value);
  bool takeTransferEncoding(std::string_view value);
  // Body steps; return after the message ended or the view is exhausted.
  void parseBody(HttpInputView& view);
  // One step of reading a chunk-size line: hexadecimal digits, then CR LF (no extensions).
  void read_chunk_size(HttpInputView& view);
  // Enters the body: `bodyToClose` when the message ends only with the connection.
  void startBody(bool noBody, bool bodyToClose);

  // Counts one byte of the field lines; false (and the error set) past kHeaderSectionLimit.
  bool countFieldByte();

  virtual void finishField(std::string name, std::string value) = 0;
  // The status of a malformed message, and of a field or header section that is too long.
  virtual uint32_t badStatus() const = 0;
  virtual uint32_t fieldErrorStatus() const = 0;

  Step step_ = Step::Start;
  uint32_t literalIndex_ = 0;
  bool crSeen_ = false;  // a CR ended the previous byte of a value or of the empty line
  bool crInBlock_ = false;
  bool headersComplete_ = false;
  uint64_t contentLength_ = 0;
  uint64_t remaining_ = 0;
  uint64_t chunkSize_ = 0;
  uint32_t chunkDigits_ = 0;
  bool chunked_ = false;
  bool contentLengthSeen_ = false;
  size_t headerBytes_ = 0;
  size_t fieldCount_ = 0;
  const char* error_ = nullptr;
  uint32_t errorStatus_ = 0;
  std::string fieldName_;
  std::vector<HttpHeaderField> headers_;

private:
  // Tokens up to 256 bytes stay inside the parser; longer ones continue in spill_.
  char tokenBuffer_[256];
  size_t tokenLength_ = 0;
  std::string spill_;
};

class HttpRequestParser : public HttpMessageParser {
public:
  HttpRequestParser() { reset(); }
  virtual ~HttpRequestParser() = default;
  // Ready for the next message: every field and text cleared.
  void reset();
  void parse(HttpInputView& view);

  bool isHead() const { return head_; }
  const std::string& method() const { return method_; }
  const std::string& uri() const { return uri_; }
  // The Host value, empty when there is none.
  const std::string& host() const { return host_; }
  bool hasHost() const { return hostSeen_; }
  // Drops the first `count` bytes of the target (an absolute form cut to its path).
  void eraseUriPrefix(size_t count) { uri_.erase(0, count); }

private:
  void finishField(std::string name, std::string value) override;
  uint32_t badStatus() const override { return 400; }
  uint32_t fieldErrorStatus() const override { return 431; }

  bool head_ = false;
  bool hostSeen_ = false;
  std::string method_;
  std::string host_;
  std::string uri_;
};

class HttpResponseParser : public HttpMessageParser {
public:
  HttpResponseParser() { reset(); }
  virtual ~HttpResponseParser() = default;
  void reset();
  void parse(HttpInputView& view);
  // The server closed the connection: a body that runs to the close ends here. True when the message is complete.
  bool finishAtClose();
  // The header section is read and the body has neither length nor chunks: only the server's close ends it.
  bool bodyRunsToClose() const { return step_ == Step::BodyToClose; }

  // Set by the owner before parsing the response to a HEAD request.
  void setNoBody(bool noBody) { noBody_ = noBody; }
  bool noBody() const { return noBody_; }
  uint32_t statusCode() const { return statusCode_; }
  const std::string& reason() const { return reason_; }
  // A 1xx response other than 101: relayed to the client, and the final response to the same request follows.
  bool isInterim() const { return isComplete() && statusCode_ >= 100 && statusCode_ < 200 && statusCode_ != 101; }

private:
  void finishField(std::string name, std::string value) override;
  uint32_t badStatus() const override { return 502; }
  uint32_t fieldErrorStatus() const override { return 502; }

  bool noBody_ = false;
  uint32_t statusCode_ = 0;
  std::string reason_;
};
