/*
 * Turns error values into text and I/O failures into canonical codes. Every code name comes from
 * one table, read both by the plain rendering and by the debug rendering. An I/O error is mapped
 * to a code through one of two switches and its own text becomes the message. Context entries live
 * in a vector that is allocated on the first add, so code that reads them has to cope with a null
 * pointer.
 */
#include "core/status.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/debug_text.h"

namespace wkz {
namespace {

struct CodeNames {
  std::string_view text;
  std::string_view diagnostic;
};

// Indexed by the numeric value of CanonicalCode, so the order must follow the enum:
// kInvalidArgument is 3 and picks the fourth entry. A new code needs its row here and a higher
// bound in names_of.
constexpr CodeNames kCodeNames[] = {
    {"UNKNOWN", "Unknown"},  // never used: canonical codes start at 1
    {"CANCELLED", "Cancelled"},
    {"UNKNOWN", "Unknown"},
    {"INVALID_ARGUMENT", "InvalidArgument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {"NOT_FOUND", "NotFound"},
    {"ALREADY_EXISTS", "AlreadyExists"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition"},
    {"ABORTED", "Aborted"},
    {"OUT_OF_RANGE", "OutOfRange"},
    {"UNIMPLEMENTED", "Unimplemented"},
    {"INTERNAL", "Internal"},
    {"UNAVAILABLE", "Unavailable"},
    {"DATA_LOSS", "DataLoss"},
    {"UNAUTHENTICATED", "Unauthenticated"},
};

const CodeNames& names_of(CanonicalCode code) {
  // A value above 16, possible through a cast, falls back to entry 0 and reads as "UNKNOWN"
  // instead of indexing past the table.
  auto index = static_cast<uint16_t>(code);
  return kCodeNames[index <= 16 ? index : 0];
}

// Errno values not listed, EIO for instance, become kInternal. Failures present in both switches
// get the same code here as in canonical_for_kind, so ENOENT and IoErrorKind::kNotFound both give
// kNotFound.
CanonicalCode canonical_for_errno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return CanonicalCode::kPermissionDenied;
    case ENOENT:
      return CanonicalCode::kNotFound;
    case EEXIST:
      return CanonicalCode::kAlreadyExists;
    case EINVAL:
      return CanonicalCode::kInvalidArgument;
    case ETIMEDOUT:
      return CanonicalCode::kDeadlineExceeded;
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
      return CanonicalCode::kUnavailable;
    default:
      return CanonicalCode::kInternal;
  }
}

CanonicalCode canonical_for_kind(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return CanonicalCode::kNotFound;
    case IoErrorKind::kPermissionDenied:
      return CanonicalCode::kPermissionDenied;
    case IoErrorKind::kConnectionRefused:
    case IoErrorKind::kConnectionReset:
    case IoErrorKind::kConnectionAborted:
    case IoErrorKind::kNotConnected:
      return CanonicalCode::kUnavailable;
    case IoErrorKind::kAlreadyExists:
      return CanonicalCode::kAlreadyExists;
    case IoErrorKind::kInvalidInput:
    case IoErrorKind::kInvalidData:
      return CanonicalCode::kInvalidArgument;
    case IoErrorKind::kTimedOut:
      return CanonicalCode::kDeadlineExceeded;
    // Takes kUnexpectedEof and kOther.
    default:
      return CanonicalCode::kInternal;
  }
}

}  // namespace

std::string_view canonical_code_text(CanonicalCode code) { return names_of(code).text; }
std::string_view canonical_code_diagnostic_name(CanonicalCode code) { return names_of(code).diagnostic; }

std::string StatusCode::to_string() const {
  std::string out(canonical_code_text(canonical));
  // User code 0 means none and is left out, so it can't be told from an explicit 0 in this text;
  // debug_string prints it always.
  if (user_code != 0) {
    out += '(';
    out += std::to_string(user_code);
    out += ')';
  }
  return out;
}

std::string IoError::to_string() const {
  // With an errno set, the text member is ignored; ENOENT on Linux gives "No such file or
  // directory (os error 2)".
  if (os_error == 0) return text;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* description = strerror_r(os_error, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(os_error) + ")";
}

Status Status::clone() const {
  Status copy(code_, message_);
  // Copies the vector itself, so context added to the clone later does not show up in the
  // original.
  if (contexts_) copy.contexts_ = std::make_unique<std::vector<ContextEntry>>(*contexts_);
  return copy;
}

std::span<const ContextEntry> Status::contexts() const {
  if (!contexts_) return {};
  return *contexts_;
}

Status& Status::add_context(std::string message, std::string location) {
  // Entries are appended, which keeps the one nearest to the failure first.
  if (!contexts_) contexts_ = std::make_unique<std::vector<ContextEntry>>();
  contexts_->push_back(ContextEntry{std::move(message), std::move(location)});
  return *this;
}

Status& Status::add_context(std::string message, const std::source_location& loc) {
  return add_context(std::move(message), location_text(loc));
}

std::string Status::to_string() const {
  std::string out = code_.to_string();
  out += ": ";
  out += message_;
  for (const ContextEntry& entry : contexts()) {
    out += "\n  at ";
    out += entry.location;
    out += ": ";
    out += entry.message;
  }
  return out;
}

std::string Status::debug_string() const {
  std::string out = "Status { code: StatusCode { canonical: ";
  out += canonical_code_diagnostic_name(code_.canonical);
  out += ", user_code: ";
  out += std::to_string(code_.user_code);
  out += " }, message: ";
  append_debug_quoted(out, message_);
  // Tests for both null and empty, so the contexts part appears only when there is an entry to
  // print.
  if (contexts_ && !contexts_->empty()) {
    out += ", contexts: [";
    bool first = true;
    for (const ContextEntry& entry : *contexts_) {
      if (!first) out += ", ";
      first = false;
      out += "ContextEntry { message: ";
      append_debug_quoted(out, entry.message);
      out += ", location: ";
      append_debug_quoted(out, entry.location);
      out += " }";
    }
    out += "]";
  }
  out += " }";
  return out;
}

Status Status::from_io_error(const IoError& error) {
  CanonicalCode canonical =
      error.os_error != 0 ? canonical_for_errno(error.os_error) : canonical_for_kind(error.kind);
  return Status(canonical, error.to_string());
}

bool Status::operator==(const Status& other) const {
  if (code_ != other.code_ || message_ != other.message_) return false;
  auto a = contexts();
  auto b = other.contexts();
  // The four-iterator form also compares lengths, so a status whose contexts are a prefix of the
  // other's is unequal. Order matters too.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

}  // namespace wkz
