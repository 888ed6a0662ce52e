// The HTTP/1.x parsers: a step machine that resumes on every block and may stop inside any token or literal.
#include <proxy/http_parser.h>

#include <algorithm>
#include <cstring>

namespace {

// fail() keeps the pointer to these texts and makes no copy, so a text handed to it must live as
// long as the parser; string constants do.
constexpr const char* kErrToken = "Read failed: http_token_, ' '";
constexpr const char* kErrVersion = "Read failed: \"HTTP/1.\"";
constexpr const char* kErrCrlf = "Read failed: CRLF";
constexpr const char* kErrCheckCrlf = "Check failed: CRLF";
constexpr const char* kErrName = "Read failed: http_name_to_locase_, ':'";
constexpr const char* kErrValue = "Read failed: http_value_, CRLF";
constexpr const char* kErrContentLength = "Content-Length malformed";
constexpr const char* kErrTransferEncoding = "Transfer-Encoding malformed or unsupported";
constexpr const char* kErrSpace = "Read failed: \" \"";
constexpr const char* kErrRange19 = "Read failed: RANGE_('1', '9')";
constexpr const char* kErrRange09 = "Read failed: RANGE_('0', '9')";
constexpr const char* kErrState = "Unexpected state";
constexpr const char* kErrTarget = "Read failed: request target";
constexpr const char* kErrTargetTooLong = "Request target too long";
constexpr const char* kErrMethodTooLong = "Method too long";
constexpr const char* kErrFieldTooLong = "Header field too long";
constexpr const char* kErrSectionTooLong = "Header section too long";
constexpr const char* kErrTooManyFields = "Too many header fields";
constexpr const char* kErrReasonTooLong = "Reason phrase too long";
constexpr const char* kErrContentLengthTooLarge = "Content-Length too large";
constexpr const char* kErrContentLengthDiffers = "Content-Length values differ";
constexpr const char* kErrLengthAndChunked = "Content-Length with Transfer-Encoding";
constexpr const char* kErrChunkSize = "Read failed: chunk size";
constexpr const char* kErrChunkTooLarge = "Chunk size too large";
constexpr const char* kErrHostRepeated = "Host header repeated";

// The largest unsigned 32-bit value. Sizes are summed in 64 bits and checked after each digit, so
// the value before a step is at most this; times 16 plus 15 still fits, and the sum cannot wrap
// before the check.
constexpr uint64_t kMaxSize = 0xFFFFFFFFu;

// tchar of RFC 9110: visible ASCII but the separators.
bool is_token_char(unsigned char c) {
  // Space is 0x20, so the lower bound refuses it and the separator list below need not hold it.
  if (c < 0x21 || c > 0x7E) return false;
  return std::strchr("()<>[]{},/:;=?@\\\"", c) == nullptr;
}

// Gives 0 to 15, as 'f' gives 5 + 10, or -1 for any other character. read_chunk_size takes -1 as
// the end of the digits, not as an error in itself.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void trim_trailing_blanks(std::string& value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
}

}  // namespace

// Keeps fields in order of arrival and does not merge repeated names.
void HttpMessageParser::addHeader(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

// Brings the shared state back to the start of a message. An error or a finished message blocks
// parse() until this has run, so a parser reused on one connection needs a reset between messages.
void HttpMessageParser::resetCommon() {
  step_ = Step::Start;
  literalIndex_ = 0;
  crSeen_ = false;
  crInBlock_ = false;
  headersComplete_ = false;
  contentLength_ = 0;
  remaining_ = 0;
  chunkSize_ = 0;
  chunkDigits_ = 0;
  chunked_ = false;
  contentLengthSeen_ = false;
  headerBytes_ = 0;
  fieldCount_ = 0;
  error_ = nullptr;
  errorStatus_ = 0;
  fieldName_.clear();
  headers_.clear();
  tokenClear();
}

// Records the failure but leaves step_ as it is. The parse() methods test error_ first, so the
// parser stays stopped until reset.
void HttpMessageParser::fail(const char* text, uint32_t status) {
  error_ = text;
  errorStatus_ = status;
}

// Compares byte by byte and keeps its place in literalIndex_, so "HTT" may end one block and
// "P/1." begin the next. The index must be 0 when a new literal begins; a match restores that, a
// mismatch does not, and the callers here turn a mismatch into an error. The byte that differs has
// already been consumed.
HttpMessageParser::LiteralResult HttpMessageParser::matchLiteral(HttpInputView& view, std::string_view literal) {
  while (literalIndex_ < literal.size()) {
    if (view.cursor == view.end) return LiteralResult::NeedMore;
    const char c = *view.cursor++;
    if (c != literal[literalIndex_]) return LiteralResult::Mismatch;
    ++literalIndex_;
  }
  literalIndex_ = 0;
  return LiteralResult::Matched;
}

void HttpMessageParser::tokenClear() {
  tokenLength_ = 0;
  spill_.clear();
}

// Collects a token across blocks. Bytes go to the fixed buffer first, and to spill_ once that is
// full, so short tokens need no heap memory. Returns false with the caller's error when the token
// already holds kTokenLimit bytes.
bool HttpMessageParser::tokenAppend(char c, const char* tooLongText, uint32_t tooLongStatus) {
  if (tokenLength_ >= kTokenLimit) {
    fail(tooLongText, tooLongStatus);
    return false;
  }
  if (tokenLength_ < sizeof tokenBuffer_) {
    tokenBuffer_[tokenLength_] = c;
  } else {
    // The first byte past the buffer moves the whole buffered part over, so that spill_ holds the
    // full token and not just its tail.
    if (tokenLength_ == sizeof tokenBuffer_) spill_.assign(tokenBuffer_, sizeof tokenBuffer_);
    spill_.push_back(c);
  }
  ++tokenLength_;
  return true;
}

// The view points into the parser's own storage and is good only until the next tokenAppend or
// tokenClear. Callers copy it before they clear.
std::string_view HttpMessageParser::token() const {
  if (tokenLength_ <= sizeof tokenBuffer_) return {tokenBuffer_, tokenLength_};
  return spill_;
}

// Counts over the whole header section, not per field, so many small fields reach the limit as
// surely as one large one.
bool HttpMessageParser::countFieldByte() {
  if (++headerBytes_ > kHeaderSectionLimit) {
    fail(kErrSectionTooLong, fieldErrorStatus());
    return false;
  }
  return true;
}

// Reads up to CRLF and leaves the text in the token. False means either that the block ran out or
// that an error was set, and callers just return in both cases. A CR at the end of a block is
// remembered in crSeen_, so "abc" CR in one block and LF in the next still ends the line.
bool HttpMessageParser::parseValue(HttpInputView& view, const char* tooLongText, uint32_t tooLongStatus) {
  // The reason phrase is read here too, but it belongs to the status line and does not count
  // towards the header section limit.
  const bool field = step_ == Step::FieldValue;
  while (view.cursor != view.end) {
    const char c = *view.cursor++;
    if (field && !countFieldByte()) return false;
    if (crSeen_) {
      crSeen_ = false;
      if (c == '\n') return true;
      // A CR that does not end the line would be dropped by some readers and kept by others.
      fail(kErrValue, badStatus());
      return false;
    }
    if (c == '\r') {
      crSeen_ = true;
      continue;
    }
    if (c == '\n' || c == '\0') {
      fail(kErrValue, badStatus());
      return false;
    }
    if (!tokenAppend(c, tooLongText, tooLongStatus)) return false;
  }
  return false;
}

// Reads header fields until the empty line and returns true there. Each field goes through
// FieldLineStart, FieldName, FieldBlanks and FieldValue, and then to the derived class by
// finishField. False means that more input is needed or that error_ is set.
bool HttpMessageParser::parseFields(HttpInputView& view) {
  for (;;) {
    switch (step_) {
      case Step::FieldLineStart:
        if (view.cursor == view.end) return false;
        // In this step literalIndex_ serves as a flag: 0 at the start of a line, 1 when a CR has
        // been taken and the LF of the empty line is due. It must be 0 on the first entry.
        if (literalIndex_ == 0) {
          if (*view.cursor == '\r') {
            ++view.cursor;
            if (!countFieldByte()) return false;
            literalIndex_ = 1;
            crInBlock_ = true;
            continue;
          }
          tokenClear();
          step_ = Step::FieldName;
          continue;
        }
        literalIndex_ = 0;
        if (*view.cursor == '\n') {
          ++view.cursor;
          return true;
        }
        // Not the empty line: the CR starts a field name, which refuses it.
        if (!crInBlock_) {
          // The CR came in an earlier block, so the cursor cannot step back to it; the error is
          // raised here instead.
          ++view.cursor;
          fail(kErrCheckCrlf, badStatus());
          return false;
        }
        --view.cursor;
        // FieldName will read and count the same CR again, so its first count is taken back.
        --headerBytes_;
        tokenClear();
        step_ = Step::FieldName;
        continue;
      case Step::FieldName:
        while (view.cursor != view.end) {
          const char c = *view.cursor++;
          if (!countFieldByte()) return false;
          // A colon with no name before it falls through to the token check, which refuses it as a
          // separator.
          if (c == ':' && !token().empty()) {
            fieldName_.assign(token());
            tokenClear();
            step_ = Step::FieldBlanks;
            break;
          }
          if (!is_token_char(static_cast<unsigned char>(c))) {
            fail(kErrName, badStatus());
            return false;
          }
          // Names are stored in lower case, which lets finishField compare them with plain
          // equality. Only A to Z change: "Content-Length" becomes "content-length".
          const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
          if (!tokenAppend(lower, kErrFieldTooLong, fieldErrorStatus())) return false;
        }
        // The loop above ends either on the colon, which changed the step, or because the block
        // ran out.
        if (step_ == Step::FieldName) return false;
        continue;
      case Step::FieldBlanks:
        while (view.cursor != view.end && (*view.cursor == ' ' || *view.cursor == '\t')) {
          ++view.cursor;
          if (!countFieldByte()) return false;
        }
        // Blanks may go on in the next block, so the value starts only once some other byte is in
        // sight.
        if (view.cursor == view.end) return false;
        crSeen_ = false;
        step_ = Step::FieldValue;
        continue;
      case Step::FieldValue: {
        if (!parseValue(view, kErrFieldTooLong, fieldErrorStatus())) return false;
        if (++fieldCount_ > kFieldCountLimit) {
          fail(kErrTooManyFields, fieldErrorStatus());
          return false;
        }
        std::string value(token());
        tokenClear();
        // The step is moved on and the token cleared before finishField, which may fail; the
        // error_ test after it then stops the loop.
        step_ = Step::FieldLineStart;
        finishField(std::move(fieldName_), std::move(value));
        fieldName_.clear();
        if (error_) return false;
        continue;
      }
      default:
        return false;
    }
  }
}

// Reads decimal digits, then allows blanks alone up to the end, so "12 " passes and "1 2" fails.
// 4294967295 is the largest length taken. Together with takeTransferEncoding it refuses a message
// that has both fields, whichever comes first, because the two would give the body different ends.
bool HttpMessageParser::takeContentLength(std::string_view value) {
  uint64_t length = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    length = length * 10 + static_cast<uint64_t>(value[i] - '0');
    if (length > kMaxSize) {
      fail(kErrContentLengthTooLarge, badStatus());
      return false;
    }
  }
  for (; i < value.size(); ++i) {
    if (value[i] != ' ' && value[i] != '\t') {
      fail(kErrContentLength, badStatus());
      return false;
    }
  }
  // Repeated fields are compared as numbers, so "5" and "05" agree while "5" and "6" fail.
  if (contentLengthSeen_ && length != contentLength_) {
    fail(kErrContentLengthDiffers, badStatus());
    return false;
  }
  if (chunked_) {
    fail(kErrLengthAndChunked, badStatus());
    return false;
  }
  contentLength_ = length;
  contentLengthSeen_ = true;
  return true;
}

bool HttpMessageParser::takeTransferEncoding(std::string_view value) {
  // Only a single "chunked" is understood; a second one would mean the body is chunked twice.
  if (value != "chunked" || chunked_) {
    fail(kErrTransferEncoding, badStatus());
    return false;
  }
  if (contentLengthSeen_) {
    fail(kErrLengthAndChunked, badStatus());
    return false;
  }
  chunked_ = true;
  return true;
}

// Chooses how the body ends, in order of priority: no body at all, chunks, a known length, then
// the close of the connection. With bodyToClose false and no length, the message is complete here.
void HttpMessageParser::startBody(bool noBody, bool bodyToClose) {
  headersComplete_ = true;
  if (noBody) {
    step_ = Step::Done;
  } else if (chunked_) {
    // For a chunked body contentLength_ becomes a running total, raised as each chunk size is
    // accepted.
    contentLength_ = 0;
    chunkSize_ = 0;
    chunkDigits_ = 0;
    step_ = Step::ChunkSize;
  } else if (contentLength_ > 0) {
    remaining_ = contentLength_;
    step_ = Step::Body;
  } else {
    step_ = bodyToClose ? Step::BodyToClose : Step::Done;
  }
}

// Adds up hex digits across blocks: "1a" gives 1, then 1 * 16 + 10 = 26. A byte that is not a
// digit is left in the view for the CRLF match that follows.
void HttpMessageParser::read_chunk_size(HttpInputView& view) {
  while (view.cursor != view.end) {
    const int digit = hex_digit(*view.cursor);
    if (digit < 0) {
      // The digit count tells a missing size from a size of 0, which chunkSize_ alone cannot do.
      if (chunkDigits_ == 0) {
        ++view.cursor;
        fail(kErrChunkSize, badStatus());
        return;
      }
      literalIndex_ = 0;
      step_ = Step::ChunkSizeEnd;
      return;
    }
    ++view.cursor;
    ++chunkDigits_;
    chunkSize_ = chunkSize_ * 16 + static_cast<uint64_t>(digit);
    if (chunkSize_ > kMaxSize) {
      fail(kErrChunkTooLarge, badStatus());
      return;
    }
  }
}

// Steps over body bytes and checks the chunk framing; it copies nothing. For "5", CRLF, "hello",
// CRLF, "0", CRLF, CRLF the steps are ChunkSize, ChunkSizeEnd, ChunkData, ChunkDataEnd, ChunkSize,
// ChunkSizeEnd, LastChunkEnd and Done. Bytes after Done stay in the view.
void HttpMessageParser::parseBody(HttpInputView& view) {
  while (!error_ && step_ != Step::Done) {
    switch (step_) {
      case Step::Body:
      case Step::ChunkData: {
        // Takes no more than the block holds: with 10 bytes due and 4 present the cursor moves 4
        // and remaining_ becomes 6.
        const uint64_t n = std::min<uint64_t>(remaining_, static_cast<uint64_t>(view.end - view.cursor));
        view.cursor += n;
        remaining_ -= n;
        if (remaining_ != 0) return;
        literalIndex_ = 0;
        step_ = step_ == Step::Body ? Step::Done : Step::ChunkDataEnd;
        break;
      }
      case Step::ChunkSize:
        read_chunk_size(view);
        // Still in the same step means that the block ran out or the size was refused.
        if (step_ == Step::ChunkSize) return;
        break;
      case Step::ChunkSizeEnd:
      case Step::ChunkDataEnd:
      case Step::LastChunkEnd: {
        const LiteralResult r = matchLiteral(view, "\r\n");
        if (r == LiteralResult::NeedMore) return;
        if (r == LiteralResult::Mismatch) {
          fail(kErrCrlf, badStatus());
          return;
        }
        if (step_ == Step::LastChunkEnd) {
          step_ = Step::Done;
        } else if (step_ == Step::ChunkDataEnd) {
          chunkSize_ = 0;
          chunkDigits_ = 0;
          // The size and digit count are zeroed above because read_chunk_size adds to what it
          // finds there.
          step_ = Step::ChunkSize;
        } else if (chunkSize_ == 0) {
          step_ = Step::LastChunkEnd;
        } else {
          contentLength_ += chunkSize_;
          remaining_ = chunkSize_;
          step_ = Step::ChunkData;
        }
        break;
      }
      case Step::BodyToClose:
        // No length is known, so the whole block is body. Only HttpResponseParser::finishAtClose
        // leaves this step.
        view.cursor = view.end;
        return;
      default:
        return;
    }
  }
}

void HttpRequestParser::reset() {
  resetCommon();
  head_ = false;
  hostSeen_ = false;
  method_.clear();
  host_.clear();
  uri_.clear();
}

// Takes as much of the block as it can and returns when the block is used up, an error is set, the
// header section ends or the body ends. The caller passes the rest of the view in again after the
// header section. A call after the end of the message is an error, so check for completion before
// calling again.
void HttpRequestParser::parse(HttpInputView& view) {
  if (error_) return;
  if (step_ == Step::Done) {
    fail(kErrState, 400);
    return;
  }
  // A CR taken in an earlier call may lie outside this view, and parseFields must not step back to
  // it.
  crInBlock_ = false;
  for (;;) {
    switch (step_) {
      case Step::Start:
        tokenClear();
        step_ = Step::Method;
        break;
      case Step::Method:
        while (view.cursor != view.end && step_ == Step::Method) {
          const char c = *view.cursor++;
          // A space ends the method only after at least one character; a leading space reaches the
          // token check and fails.
          if (c == ' ' && !token().empty()) {
            method_.assign(token());
            head_ = method_ == "HEAD";
            tokenClear();
            step_ = Step::Target;
          } else if (!is_token_char(static_cast<unsigned char>(c))) {
            fail(kErrToken, 400);
            return;
          } else if (!tokenAppend(c, kErrMethodTooLong, 400)) {
            return;
          }
        }
        if (step_ == Step::Method) return;
        break;
      case Step::Target:
        while (view.cursor != view.end && step_ == Step::Target) {
          const auto c = static_cast<unsigned char>(*view.cursor++);
          if (c == ' ' && !token().empty()) {
            uri_.assign(token());
            tokenClear();
            literalIndex_ = 0;
            step_ = Step::Version;
          } else if (c <= 0x20 || c == 0x7F) {
            fail(kErrTarget, 400);
            return;
          } else if (!tokenAppend(static_cast<char>(c), kErrTargetTooLong, 414)) {
            return;
          }
        }
        if (step_ == Step::Target) return;
        break;
      case Step::Version: {
        const LiteralResult r = matchLiteral(view, "HTTP/1.");
        if (r == LiteralResult::NeedMore) return;
        if (r == LiteralResult::Mismatch) {
          fail(kErrVersion, 400);
          return;
        }
        step_ = Step::Minor;
        break;
      }
      case Step::Minor:
        if (view.cursor == view.end) return;
        ++view.cursor;
        literalIndex_ = 0;
        step_ = Step::LineEnd;
        break;
      case Step::LineEnd: {
        const LiteralResult r = matchLiteral(view, "\r\n");
        if (r == LiteralResult::NeedMore) return;
        if (r == LiteralResult::Mismatch) {
          fail(kErrCrlf, 400);
          return;
        }
        step_ = Step::FieldLineStart;
        break;
      }
      case Step::FieldLineStart:
      case Step::FieldName:
      case Step::FieldBlanks:
      case Step::FieldValue:
        if (!parseFields(view)) return;
        startBody(false, false);
        // The owner sees the end of the header section before the first body byte.
        return;
      case Step::Done:
        return;
      default:
        parseBody(view);
        return;
    }
  }
}

// Host is kept apart in host_ and does not join the header list; the other fields do. The two
// length fields are checked first, and one that fails is not added.
void HttpRequestParser::finishField(std::string name, std::string value) {
  trim_trailing_blanks(value);
  if (name == "host") {
    // Two Host fields would let the rules see one name and the server the other.
    if (hostSeen_) {
      fail(kErrHostRepeated, 400);
      return;
    }
    host_ = std::move(value);
    hostSeen_ = true;
    return;
  }
  if (name == "content-length" && !takeContentLength(value)) return;
  if (name == "transfer-encoding" && !takeTransferEncoding(value)) return;
  addHeader(std::move(name), std::move(value));
}

// noBody_ is cleared too, so it has to be set again for each response it applies to, before that
// response's header section ends.
void HttpResponseParser::reset() {
  resetCommon();
  noBody_ = false;
  statusCode_ = 0;
  reason_.clear();
}

// Works like the request parser, including the return after the header section, but reads a status
// line first and reports its errors as 502, since the fault lies with the upstream server.
void HttpResponseParser::parse(HttpInputView& view) {
  if (error_) return;
  if (step_ == Step::Done) {
    fail(kErrState, 502);
    return;
  }
  crInBlock_ = false;
  for (;;) {
    switch (step_) {
      case Step::Start:
        tokenClear();
        literalIndex_ = 0;
        step_ = Step::Version;
        break;
      case Step::Version: {
        const LiteralResult r = matchLiteral(view, "HTTP/1.");
        if (r == LiteralResult::NeedMore) return;
        if (r == LiteralResult::Mismatch) {
          fail(kErrVersion, 502);
          return;
        }
        step_ = Step::Minor;
        break;
      }
      case Step::Minor:
        if (view.cursor == view.end) return;
        ++view.cursor;
        step_ = Step::StatusSpace;
        break;
      case Step::StatusSpace:
      case Step::ReasonSpace:
        if (view.cursor == view.end) return;
        // Both spaces are required, the second one even when the reason phrase is empty.
        if (*view.cursor++ != ' ') {
          fail(kErrSpace, 502);
          return;
        }
        crSeen_ = false;
        // crSeen_ is cleared above because parseValue reads the reason phrase and would otherwise
        // start as if after a CR.
        step_ = step_ == Step::StatusSpace ? Step::StatusDigit1 : Step::Reason;
        break;
      case Step::StatusDigit1:
      case Step::StatusDigit2:
      case Step::StatusDigit3: {
        if (view.cursor == view.end) return;
        const char c = *view.cursor++;
        const char low = step_ == Step::StatusDigit1 ? '1' : '0';
        if (c < low || c > '9') {
          fail(step_ == Step::StatusDigit1 ? kErrRange19 : kErrRange09, 502);
          return;
        }
        // "204" builds up as 2, 20, 204. The first digit must be 1 to 9, so a complete code lies
        // between 100 and 999.
        statusCode_ = statusCode_ * 10 + static_cast<uint32_t>(c - '0');
        step_ = step_ == Step::StatusDigit1   ? Step::StatusDigit2
                : step_ == Step::StatusDigit2 ? Step::StatusDigit3
                                              : Step::ReasonSpace;
        break;
      }
      case Step::Reason:
        if (!parseValue(view, kErrReasonTooLong, 502)) return;
        reason_.assign(token());
        tokenClear();
        literalIndex_ = 0;
        step_ = Step::FieldLineStart;
        break;
      case Step::FieldLineStart:
      case Step::FieldName:
      case Step::FieldBlanks:
      case Step::FieldValue: {
        if (!parseFields(view)) return;
        // RFC 9112 6.3: no body after a HEAD request, nor in 1xx, 204 and 304; without a length the body runs to
        // the close.
        const bool noBody =
            noBody_ || (statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304;
        // What counts is whether Content-Length was seen, not its value: an explicit 0 ends the
        // message at once, while a missing one makes the body run to the close.
        startBody(noBody, !contentLengthSeen_);
        return;
      }
      case Step::Done:
        return;
      default:
        parseBody(view);
        return;
    }
  }
}

// Call this when the server closes. The close is a proper end only in BodyToClose; inside a
// counted body or a chunk the step stays as it is and the response remains incomplete.
bool HttpResponseParser::finishAtClose() {
  if (!error_ && step_ == Step::BodyToClose) step_ = Step::Done;
  return isComplete();
}

void HttpResponseParser::finishField(std::string name, std::string value) {
  if (name == "content-length" || name == "transfer-encoding") {
    // Only the two length fields are trimmed; other response values keep their trailing blanks.
    trim_trailing_blanks(value);
    if (name == "content-length" && !takeContentLength(value)) return;
    if (name == "transfer-encoding" && !takeTransferEncoding(value)) return;
  }
  addHeader(std::move(name), std::move(value));
}
