#include "support/result.h"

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
  }
  return "failed";
}

}  // namespace quillory
