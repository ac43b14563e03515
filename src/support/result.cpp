#include "support/result.h"

#include <ostream>

#include "support/files.h"

namespace quillory {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Failed: return "failed";
    case ErrorCode::InvalidArguments: return "invalid_arguments";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::AlreadyExists: return "already_exists";
    case ErrorCode::Busy: return "busy";
    case ErrorCode::Io: return "io";
    case ErrorCode::Sqlite: return "sqlite";
    case ErrorCode::Network: return "network";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::Cancelled: return "cancelled";
    case ErrorCode::Wire: return "wire";
  }
  return "failed";
}

Error Error::io(int err) { return Error(ErrorCode::Io, os_error_text(err), err); }
Error Error::io(int err, std::string text) { return Error(ErrorCode::Io, std::move(text), err); }

Error Error::sqlite(int extended_code, std::string text) {
  // SQLITE_BUSY and SQLITE_LOCKED (support does not include SQLite's header).
  const int primary = extended_code & 0xff;
  const bool busy = primary == 5 || primary == 6;
  return Error(busy ? ErrorCode::Busy : ErrorCode::Sqlite, std::move(text), extended_code);
}

Error Error::network(std::string text, bool timeout) {
  return Error(ErrorCode::Network, std::move(text), timeout ? 1 : 0);
}

Error Error::wire(std::string code, std::string text) {
  Error out(ErrorCode::Wire, std::move(text));
  out.wire_code_ = std::move(code);
  return out;
}

std::string Error::code_name() const {
  if (code_ == ErrorCode::Wire) return wire_code_;
  if (code_ == ErrorCode::Failed) return {};
  return std::string(error_code_name(code_));
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace quillory
